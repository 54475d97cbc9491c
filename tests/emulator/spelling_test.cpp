// The one speller of data words, against the C library's printf: every width, case and line end
// that the emulated card, the tests, the fuzz targets and the benchmarks write.
#include "emulator/spelling.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::string printed(std::uint32_t w, int width, bool upper, bool crlf) {
  char line[32];
  std::snprintf(line, sizeof line, upper ? "0x%0*X%s" : "0x%0*x%s", width, w, crlf ? "\r\n" : "\n");
  return line;
}

constexpr std::uint32_t words[] = {0,      1,      0xf,        0x10,       0xabc,
                                   0x3fff, 0xc000, 0x1234abcd, 0x80000000, 0xffffffff};

TEST(Spelling, WritesWhatPrintfWritesForEveryWidthCaseAndLineEnd) {
  for (const std::uint32_t w : words) {
    for (int width = emulator::minimal_width(w); width <= 10; ++width) {
      for (const bool upper : {false, true}) {
        for (const bool crlf : {false, true}) {
          char out[emulator::spelled_room + 1];
          out[emulator::spelled_room] = '#';  // nothing is written past the room
          const std::size_t n = emulator::spell(out, w, {width, upper, crlf});
          EXPECT_EQ(std::string(out, n), printed(w, width, upper, crlf))
              << std::hex << w << " width " << width;
          EXPECT_EQ(out[emulator::spelled_room], '#');
        }
      }
    }
  }
}

TEST(Spelling, NamedSpellingsAreThePrintfFormats) {
  for (const std::uint32_t w : words) {
    EXPECT_EQ(emulator::spelled(w, emulator::look_of(emulator::Spelling::minimal, w)),
              printed(w, 1, false, false));
    EXPECT_EQ(emulator::spelled(w, emulator::look_of(emulator::Spelling::padded, w)),
              printed(w, 8, false, false));
    EXPECT_EQ(emulator::spelled(w, emulator::look_of(emulator::Spelling::upper, w)),
              printed(w, 1, true, false));
  }
  for (const emulator::Spelling s : emulator::spellings)
    EXPECT_EQ(emulator::spelling_named(emulator::name_of(s)), s);
  EXPECT_EQ(emulator::spelling_named("Padded"), std::nullopt);
  EXPECT_EQ(emulator::spelling_named(""), std::nullopt);
}

// Every choice of the mixed spelling is a width from the minimal one to eight, and over all
// choices every width and both cases occur.
TEST(Spelling, MixedChoicesCoverEveryWidthFromTheLeastToEightInBothCases) {
  for (const std::uint32_t w : words) {
    std::set<std::pair<int, bool>> seen;
    for (unsigned bits = 0; bits < 256; ++bits) {
      const emulator::Look look = emulator::mixed_look(w, bits);
      EXPECT_GE(look.width, emulator::minimal_width(w));
      EXPECT_LE(look.width, 8);
      EXPECT_FALSE(look.crlf);
      seen.insert({look.width, look.upper});
    }
    EXPECT_EQ(seen.size(), 2u * static_cast<unsigned>(9 - emulator::minimal_width(w))) << std::hex << w;
  }
}

}  // namespace
