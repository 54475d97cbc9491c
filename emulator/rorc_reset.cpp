// rorc_reset: resets the emulated receiver card. The card keeps nothing that a reset clears
// (the selected channel and the acquisition count belong to the front end and the run), so
// this only records the command.
#include "emulator/card.hpp"
#include "program/program.hpp"

int main(int argc, char** argv) {
  program::start();
  return emulator::logged_status(0, emulator::log_command(argc, argv));
}
