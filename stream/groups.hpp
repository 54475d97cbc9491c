// Inside the decoder: the group readers, which take eight short data lines at a time straight
// from the dump's block, one per instruction set (groups_*.cpp), and what they share with the
// line-by-line rules of decode.cpp. One of them is chosen for the CPU when the program starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "stream/cpu.hpp"
#include "stream/frame.hpp"

namespace stream::groups {

// What eat does with a word's tag field: keeps it with the sample, refuses a nonzero one, or
// keeps it and reports the trigger tag.
enum class Tags { keep, refuse, report };

// The state of one eat call that the group readers share. Words are placed only in address
// order from 4 on, so the placed count is also the slot of the next word to place, and it fixes
// the last address (placed + 3) and the next one (placed + 4), both modulo the frame size.
struct Assembly {
  int placed = 0;
  int line = 0;
  // The word parsed last; before any, what an unparsable line stands for: a repeat of the
  // first pixel.
  std::uint32_t word = static_cast<std::uint32_t>(first_pixel) << 14;
  bool triggered = false;
};

// One instruction set's group reader. Each function takes groups of eight short data lines
// from p (not beyond end; 16 bytes in front of p and behind end may be loaded) for as long as
// they come and returns where it stopped: the lines there are left to the line-by-line rules.
struct Reader {
  const char* name;  // the instruction set, as the benchmarks name it
  // findfirst's groups: taken while none of their words has the first-pixel address; line and
  // word move on by the lines passed and to the last word passed.
  const char* (*find)(const char* p, const char* end, int& line, std::uint32_t& word);
  // eat's groups, indexed by Tags: taken while their words place the next eight samples with
  // tag fields the flavour accepts and the frame does not wrap within them.
  std::array<const char* (*)(const char* p, const char* end, Frame& frame, Assembly& a), 3> place;
};

#ifdef PIXDAQ_WIDE512
extern const Reader avx512;
#endif
#ifdef PIXDAQ_WIDE
extern const Reader avx2;
#endif
#ifdef PIXDAQ_SSE4
extern const Reader sse4;
#endif

// The reader for the CPU running the program, nullptr where only the plain path runs.
const Reader* chosen();

}  // namespace stream::groups
