// What the decoder has to tell whoever runs it. The stream library prints nothing itself: a
// program hands its Dump a Report and says it in its own words (acquisition/ prints what the
// card's users read).
#pragma once

#include <cstdint>

namespace stream {

class Report {
 public:
  // findfirst stopped behind the word of the first pixel, on line `line` of its call.
  virtual void first_pixel(int line) = 0;
  // eat gave up on line `line` of its call: the word's address is neither the last one placed
  // (`last`) nor the next, or its tag field is one that the flavour refuses.
  virtual void out_of_sequence(int line, std::int32_t last, std::int32_t address) = 0;

 protected:
  ~Report() = default;
};

}  // namespace stream
