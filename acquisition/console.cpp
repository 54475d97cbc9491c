/*
 * Prints the decoder's findings with printf and hands out one shared printer, which console()
 * builds on its first call and keeps until exit.
 */
#include "acquisition/console.hpp"

#include <cstdio>

namespace acquisition {

void Console::first_pixel(int line) { std::printf("I find first pixel in %d line\n", line); }

void Console::out_of_sequence(int line, std::int32_t last, std::int32_t address) {
  std::printf("error at %d data is %x vs %x \n", line, static_cast<unsigned>(last),
              static_cast<unsigned>(address));
}

Console& console() {
  static Console the_console;
  return the_console;
}

}  // namespace acquisition
