// siu_reset: resets the emulated link's source interface unit, which holds no state; only the
// command is recorded.
#include "emulator/card.hpp"
#include "program/program.hpp"

int main(int argc, char** argv) {
  program::start();
  return emulator::logged_status(0, emulator::log_command(argc, argv));
}
