// siu_reset: resets the emulated link's source interface unit, which holds no state; only the
// command is recorded.
#include "emulator/card.hpp"

int main(int argc, char** argv) {
  return emulator::utility_main(argc, argv, [](int, char**) { return 0; });
}
