// siu_reset: resets the emulated link's source interface unit, which holds no state; only the
// command is recorded.
#include "emulator/card.hpp"
#include "stream/program.hpp"

int main(int argc, char** argv) {
  stream::start_program();
  return emulator::logged_status(0, emulator::log_command(argc, argv));
}
