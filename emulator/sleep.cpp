// sleep N: pauses N microseconds times the setting sleep_scale.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "emulator/card.hpp"
#include "emulator/settings.hpp"

namespace {

// Returns 2 unless there is exactly one argument that is wholly an unsigned number, 1 when the
// settings cannot be loaded, else 0. Without a settings file the default scale of 1.0 applies.
int pause(int argc, char** argv) {
  unsigned long long micros = 0;
  const char* end = argc == 2 ? argv[1] + std::strlen(argv[1]) : nullptr;
  const auto parsed = argc == 2 ? std::from_chars(argv[1], end, micros) : std::from_chars_result{};
  if (argc != 2 || parsed.ec != std::errc{} || parsed.ptr != end) {
    std::fprintf(stderr, "sleep: usage: sleep MICROSECONDS\n");
    return 2;
  }
  emulator::Settings settings;
  std::string error;
  if (!emulator::load_settings(emulator::settings_file, settings, error)) {
    std::fprintf(stderr, "sleep: %s\n", error.c_str());
    return 1;
  }
  const double pause = static_cast<double>(micros) * settings.sleep_scale;
  // The cast drops the fraction: 3 microseconds at a scale of 0.5 give 1.5 and sleep for 1. Below
  // 1 nothing is slept.
  if (pause >= 1) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(pause)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return emulator::utility_main(argc, argv, pause); }
