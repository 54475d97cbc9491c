// rorc_reset: resets the emulated receiver card. The card keeps nothing that a reset clears
// (the selected channel and the acquisition count belong to the front end and the run), so
// this only records the command.
#include "emulator/card.hpp"

int main(int argc, char** argv) {
  return emulator::utility_main(argc, argv, [](int, char**) { return 0; });
}
