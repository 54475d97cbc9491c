// burst_fixed_sparse: every burst of exactly five frames, in the sparse encoding.
#include "formats/programs.hpp"
#include "program/program.hpp"
#include "recorders/burst.hpp"

int main(int argc, char** argv) {
  program::start();
  static constexpr acquisition::AcquiringProgram recorder{
      formats::program("burst_fixed_sparse"),
      "Records every burst of exactly five frames in the sparse 16-bit encoding.",
      "COUNT of 0 or less writes none; the run ends when it finds event COUNT + 1, unwritten"};
  return recorders::burst<recorders::FixedSparse>(recorder, argc, argv);
}
