// Realistic card dumps for the benchmarks: a preamble of status lines, then data words of
// consecutive addresses, with a page header and its page word every 4096 words, spelled the
// ways a card may write them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "emulator/spelling.hpp"
#include "stream/frame.hpp"

namespace bench {

// The card's spellings of data words (emulator/spelling.hpp).
using emulator::name_of;
using emulator::Spelling;
using emulator::spelling_named;
using emulator::spellings;

// Sample of one pixel: a pedestal with noise, tag field 00, so that every eat flavour takes it.
inline std::uint32_t pixel_sample(std::uint32_t& noise) {
  noise = noise * 1664525u + 1013904223u;
  return 0x200u + ((noise >> 24) & 0x3fu);
}

// Appends the data line of word w to s, spelled as `spelling` says; `pick` drives the mixed
// spelling's choice.
inline void append_word(std::string& s, std::uint32_t w, Spelling spelling, std::uint32_t& pick) {
  emulator::Look look = emulator::look_of(spelling, w);
  if (spelling == Spelling::mixed) {
    pick = pick * 1103515245u + 12345u;
    look = emulator::mixed_look(w, (pick >> 16) & 0xffu);
  }
  char line[emulator::spelled_room];
  s.append(line, emulator::spell(line, w, look));
}

// A dump whose frames all assemble: the preamble, the words with addresses 0 to 3 (so that the
// first frame starts behind an address 3), then `frames` whole frames of addresses 4 ... 3.
inline std::string make_dump(int frames, Spelling spelling = Spelling::padded) {
  std::string s;
  s.reserve(static_cast<std::size_t>(frames) * 11u * stream::frame_size * 1003u / 1000u + 200000u);
  char line[64];
  for (int i = 0; i < stream::preamble_lines; ++i) {
    std::snprintf(line, sizeof line, "# rorc_receive status %04d: link up, fifo ok\n", i);
    s += line;
  }
  std::uint32_t noise = 12345, pick = 777;
  const long long words = 4 + static_cast<long long>(frames) * stream::frame_size;
  for (long long w = 0; w < words; ++w) {
    if (w % 4096 == 0) {
      std::snprintf(line, sizeof line, "# page %lld\n", w / 4096);
      s += line;
      append_word(s, static_cast<std::uint32_t>(0xa0000000ll + w / 4096), spelling, pick);
    }
    const auto address = static_cast<std::uint32_t>(w % stream::frame_size);
    append_word(s, (address << 14) | pixel_sample(noise), spelling, pick);
  }
  return s;
}

}  // namespace bench
