// The decoder's findings as the card's users read them on standard output, in the words and
// order the card's programs have always printed them.
#pragma once

#include "stream/report.hpp"

namespace acquisition {

// "I find first pixel in %d line\n" and "error at %d data is %x vs %x \n", through stdout's
// buffer, so that they keep their place among the program's other lines.
class Console final : public stream::Report {
 public:
  void first_pixel(int line) override;
  void out_of_sequence(int line, std::int32_t last, std::int32_t address) override;
};

// The one console of the program.
Console& console();

}  // namespace acquisition
