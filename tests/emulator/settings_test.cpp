/*
 * Checks how settings text becomes a Settings value: the defaults, the syntax that is accepted and
 * the input that is refused. The accepting tests go through parse_ok, which reports a refusal
 * together with the parser's message. The refusing test calls the parser directly, because it
 * needs the error text and must see that the caller's settings survive. Defaults are spelled out
 * as literals here, so changing one means changing this file too.
 */
#include "emulator/settings.hpp"

#include <gtest/gtest.h>

#include <string>

using emulator::Burst;
using emulator::HotPixel;
using emulator::Settings;

namespace {

// The expectation is not fatal: after a refused text the caller still gets s and its own
// comparisons run as well.
Settings parse_ok(const std::string& text) {
  Settings s;
  std::string error;
  EXPECT_TRUE(emulator::parse_settings(text, "emulator.conf", s, error)) << error;
  return s;
}

}  // namespace

TEST(EmulatorSettings, GeneratedFileHoldsTheDocumentedDefaults) {
  const Settings s = parse_ok(emulator::default_settings_text());
  EXPECT_EQ(s, emulator::defaults());
  // Empty text gives the defaults too, so a key that is left out keeps its default value.
  EXPECT_EQ(s, parse_ok(""));
  EXPECT_EQ(s.seed, 1u);
  // 10 + 5 makes 15 frames, numbered from 0 to 14; the refusal of "break_frames = 15" further down
  // depends on this sum.
  EXPECT_EQ(s.bursts, (std::vector<Burst>{{10, {}}, {5, {2}}}));
  EXPECT_EQ(s.lead_words, 4);
  EXPECT_EQ(s.trigger_pixel, 1000);
  EXPECT_EQ(s.page_words, 4096);
  EXPECT_EQ(s.pedestal, (std::array<double, 3>{800, 900, 1000}));
  EXPECT_EQ(s.noise, (std::array<double, 3>{2.0, 2.5, 3.0}));
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(s.hot[c].size(), 3u) << c;
  EXPECT_NE(s.hot[0], s.hot[1]);
  EXPECT_TRUE(s.break_frames.empty());
  EXPECT_FALSE(s.truncate || s.keep_dump);
  EXPECT_EQ(s.dead_from, 0);
  EXPECT_EQ(s.sleep_scale, 1.0);
  EXPECT_EQ(s.word_spelling, emulator::Spelling::minimal);
}

TEST(EmulatorSettings, ReadsListsCommentsAndBlanks) {
  const Settings s = parse_ok(
      "# a comment\n"
      "\n"
      "   seed   =  77   # trailing comment\n"
      "bursts = 5:2 6:4,3,4 8:6 1\t0\n"
      "hot.1 =\n"
      "hot.2 = 5:10.5 84479:0\n"
      "break_frames = 7 2 7\n"
      "dead_kind = nofirst\r\n"
      "word_spelling = mixed\n");
  EXPECT_EQ(s.seed, 77u);
  // Tagged frames come out sorted and without duplicates: "6:4,3,4" becomes {3, 4}. The tab before
  // the last burst separates like a space.
  EXPECT_EQ(s.bursts, (std::vector<Burst>{{5, {2}}, {6, {3, 4}}, {8, {6}}, {1, {}}, {0, {}}}));
  EXPECT_TRUE(s.hot[1].empty());
  EXPECT_EQ(s.hot[2], (std::vector<HotPixel>{{5, 10.5}, {84479, 0}}));
  // "7 2 7" is sorted and reduced to {2, 7}. Frame 7 is allowed because the bursts above hold 5 +
  // 6 + 8 + 1 + 0 = 20 frames.
  EXPECT_EQ(s.break_frames, (std::vector<int>{2, 7}));
  EXPECT_EQ(s.dead_kind, emulator::DeadKind::nofirst);
  EXPECT_EQ(s.word_spelling, emulator::Spelling::mixed);
  EXPECT_EQ(parse_ok("word_spelling = padded").word_spelling, emulator::Spelling::padded);
  EXPECT_EQ(parse_ok("word_spelling = upper").word_spelling, emulator::Spelling::upper);
  // An empty list value means no bursts, not the default ones, whereas a number such as noise.1
  // must not be empty.
  EXPECT_TRUE(parse_ok("bursts =\n").bursts.empty());
}

TEST(EmulatorSettings, RefusesWhatItCannotHonour) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"nosie.1 = 3\n", "emulator.conf:1: unknown key 'nosie.1'"},
      {"\n# x\nnoise.1 = -3\n", "emulator.conf:3: key 'noise.1': '-3' is out of range (0 to 1000)"},
      {"noise.1 = 3x\n", "emulator.conf:1: key 'noise.1': '3x' is not a number"},
      {"noise.1 =\n", "emulator.conf:1: key 'noise.1': '' is not a number"},
      {"seed = 1\nseed = 2\n", "emulator.conf:2: key 'seed' set again (first on line 1)"},
      {"seed = -1\n", "emulator.conf:1: key 'seed': '-1' is not a whole number"},
      {"seed = 18446744073709551616\n",
       "emulator.conf:1: key 'seed': '18446744073709551616' is out of range"},
      {"just words\n", "emulator.conf:1: 'just words' is not KEY = VALUE"},
      {"bursts = 3:3\n",
       "emulator.conf:1: key 'bursts': burst '3:3': tagged frame '3' is out of range (0 to 2)"},
      {"bursts = 0:0\n", "key 'bursts': burst '0:0': tagged frame '0' in a burst of no frames"},
      {"bursts = 4:1,\n", "key 'bursts': burst '4:1,': tagged frame '' is not a whole number"},
      {"bursts = 6000 5000\n", "key 'bursts': more than 10000 frames in one dump"},
      {"lead_words = 1\n", "key 'lead_words': '1' is out of range (2 to 1000)"},
      {"page_words = 1\n", "key 'page_words': '1' leaves no room for data"},
      {"trigger_pixel = 84480\n", "key 'trigger_pixel': '84480' is out of range (0 to 84479)"},
      {"repeat_rate = 1.5\n", "key 'repeat_rate': '1.5' is out of range (0 to 1)"},
      {"tag_rate = nan\n", "key 'tag_rate': 'nan' is not a number"},
      {"hot.0 = 12\n", "key 'hot.0': hot pixel '12' is not PIXEL:SIGMA"},
      {"hot.0 = 90000:3\n", "key 'hot.0': hot pixel '90000:3': '90000' is out of range (0 to 84479)"},
      {"truncate = 2\n", "key 'truncate': '2' is out of range (0 to 1)"},
      {"dead_kind = zombie\n", "key 'dead_kind': 'zombie' is none of empty, preamble, nofirst"},
      {"word_spelling = Padded\n", "key 'word_spelling': 'Padded' is none of minimal, padded, upper, mixed"},
      {"bursts = 2 1\nbreak_frames = 3\n",
       "emulator.conf:2: key 'break_frames': frame 3 is beyond the 3 frames of the dump (bursts on line 1)"},
      {"break_frames = 15\n",
       "key 'break_frames': frame 15 is beyond the 15 frames of the dump (bursts default)"},
  };
  for (const auto& c : cases) {
    Settings s = emulator::defaults();
    // 99 differs from the default seed and from the seeds in the cases, so a parser that stored
    // "seed = 1" before refusing the second line would be noticed.
    s.seed = 99;
    std::string error;
    EXPECT_FALSE(emulator::parse_settings(c.text, "emulator.conf", s, error)) << c.text;
    // A substring is enough, so cases without the "emulator.conf:1:" prefix leave the reported
    // line unchecked.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
    EXPECT_EQ(s.seed, 99u) << "settings changed by a failed parse: " << c.text;
  }
}
