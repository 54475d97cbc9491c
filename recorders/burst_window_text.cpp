// burst_window_text: five text frames around the first trigger-tagged frame of each burst.
#include "formats/programs.hpp"
#include "program/program.hpp"
#include "recorders/burst.hpp"

int main(int argc, char** argv) {
  program::start();
  static constexpr acquisition::AcquiringProgram recorder{
      formats::program("burst_window_text"),
      "Records five-frame windows around the first trigger-tagged frame of each burst, as text.",
      "COUNT of 0 or less writes none; the run ends when it finds event COUNT + 1, unwritten"};
  return recorders::burst<recorders::WindowText>(recorder, argc, argv);
}
