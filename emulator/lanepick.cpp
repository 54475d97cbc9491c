// lanepick N: selects ADC channel N (0, 1 or 2); later dumps carry that channel's samples.
#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/card.hpp"

namespace {

int pick(int argc, char** argv) {
  // The length test refuses "10" or "1x" before the digit test looks at the one character.
  if (argc != 2 || std::strlen(argv[1]) != 1 || argv[1][0] < '0' || argv[1][0] > '2') {
    std::fprintf(stderr, "lanepick: usage: lanepick CHANNEL (0, 1 or 2)\n");
    return 2;
  }
  emulator::CardState state;
  std::string error;
  // The saved state is loaded first and only its channel changed, so the acquisition count
  // survives the save. Without a readable state nothing is written.
  if (!emulator::load_state(emulator::state_file, state, error)) {
    std::fprintf(stderr, "lanepick: %s\n", error.c_str());
    return 1;
  }
  state.channel = argv[1][0] - '0';
  if (!emulator::save_state(emulator::state_file, state, error)) {
    std::fprintf(stderr, "lanepick: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return emulator::utility_main(argc, argv, pick); }
