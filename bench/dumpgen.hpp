// Realistic card dumps for the benchmarks: a preamble of status lines, then data words of
// consecutive addresses, with a page header and its page word every 4096 words, spelled the
// ways a card may write them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "stream/frame.hpp"

namespace bench {

// How the data words are spelled: "0x%x", "0x%08x", "0x%X", or each line one of these or a
// width between the least and eight digits, in either case.
enum class Spelling { minimal, padded, upper, mixed };
inline constexpr Spelling spellings[] = {Spelling::minimal, Spelling::padded, Spelling::upper,
                                         Spelling::mixed};

inline const char* name_of(Spelling s) {
  switch (s) {
    case Spelling::minimal:
      return "minimal";
    case Spelling::padded:
      return "padded";
    case Spelling::upper:
      return "upper";
    case Spelling::mixed:
      return "mixed";
  }
  return "?";
}

// The spelling called name, or false.
inline bool spelling_named(std::string_view name, Spelling& s) {
  for (const Spelling t : spellings) {
    if (name == name_of(t)) {
      s = t;
      return true;
    }
  }
  return false;
}

// Sample of one pixel: a pedestal with noise, tag field 00, so that every eat flavour takes it.
inline std::uint32_t pixel_sample(std::uint32_t& noise) {
  noise = noise * 1664525u + 1013904223u;
  return 0x200u + ((noise >> 24) & 0x3fu);
}

// Appends the data line of word w to s, spelled as `spelling` says; `pick` drives the mixed
// spelling's choice.
inline void append_word(std::string& s, std::uint32_t w, Spelling spelling, std::uint32_t& pick) {
  char line[32];
  switch (spelling) {
    case Spelling::minimal:
      std::snprintf(line, sizeof line, "0x%x\n", w);
      break;
    case Spelling::padded:
      std::snprintf(line, sizeof line, "0x%08x\n", w);
      break;
    case Spelling::upper:
      std::snprintf(line, sizeof line, "0x%X\n", w);
      break;
    case Spelling::mixed: {
      pick = pick * 1103515245u + 12345u;
      const unsigned r = pick >> 16;
      const int least = std::snprintf(line, sizeof line, "%x", w);
      const int width = least + static_cast<int>((r >> 3) % static_cast<unsigned>(9 - least));
      switch (r & 3) {
        case 0:
          std::snprintf(line, sizeof line, "0x%08x\n", w);
          break;
        case 1:
          std::snprintf(line, sizeof line, "0x%x\n", w);
          break;
        case 2:
          std::snprintf(line, sizeof line, "0x%X\n", w);
          break;
        default:
          std::snprintf(line, sizeof line, r & 4 ? "0x%0*X\n" : "0x%0*x\n", width, w);
          break;
      }
      break;
    }
  }
  s += line;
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
      append_word(s, static_cast<std::uint32_t>(0xa0000000ull + w / 4096), spelling, pick);
    }
    const auto address = static_cast<std::uint32_t>(w % stream::frame_size);
    append_word(s, (address << 14) | pixel_sample(noise), spelling, pick);
  }
  return s;
}

}  // namespace bench
