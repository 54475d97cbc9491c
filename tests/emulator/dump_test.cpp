// The dumps of rorc_receive: their text, and what the stream decoder makes of them.
#include "emulator/dump.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "emulator/card.hpp"
#include "stream/frame.hpp"
#include "support/decode.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

using support::Burst;
using support::decode_dump;
using support::Flavour;
using support::lines_of;

namespace {

// Each spelling of the word_spelling setting and the data lines that it writes: "0x", digits
// of one case, and as many as the value needs (minimal), eight (padded) or any number up to
// eight.
enum class Digits { lower, upper, either };
const struct Spelling {
  const char* name;
  Digits digits;
  bool minimal, padded;
} spellings[] = {
    {"minimal", Digits::lower, true, false},
    {"padded", Digits::lower, false, true},
    {"upper", Digits::upper, true, false},
    {"mixed", Digits::either, false, false},
};

// Digits that "0x%x" writes for w.
std::size_t minimal_digits(std::uint32_t w) {
  char text[16];
  return static_cast<std::size_t>(std::snprintf(text, sizeof text, "%x", w));
}

std::string spelling_setting(const Spelling& s) { return std::string("word_spelling = ") + s.name + "\n"; }

bool is_word_line(std::string_view line, const Spelling& spelling = spellings[0]) {
  if (line.size() < 3 || line.size() > 10 || line.substr(0, 2) != "0x") return false;
  const std::string_view digits = line.substr(2);
  const auto all_of = [&](const char* set) {
    return digits.find_first_not_of(set) == std::string_view::npos;
  };
  const bool lower = all_of("0123456789abcdef"), upper = all_of("0123456789ABCDEF");
  if (!(spelling.digits == Digits::lower ? lower : spelling.digits == Digits::upper ? upper : lower || upper))
    return false;
  if (spelling.padded) return digits.size() == 8;
  return !spelling.minimal || digits.size() == 1 || digits[0] != '0';
}

std::uint32_t word_of(std::string_view line) {
  return static_cast<std::uint32_t>(std::stoul(std::string(line.substr(2)), nullptr, 16));
}

}  // namespace

TEST(EmulatorDump, PreamblePagesAndWords) {
  for (const std::size_t page : {0u, 5u, 100u, 4096u}) {
    for (const Spelling& spelling : spellings) {
      SCOPED_TRACE("page_words = " + std::to_string(page) + ", word_spelling = " + spelling.name);
      const support::Workdir card("bursts = 2 0 1\npage_words = " + std::to_string(page) + "\n" +
                                  spelling_setting(spelling));
      card.acquire();
      const std::string text = card.dump_text();
      ASSERT_EQ(text.back(), '\n');
      const auto lines = lines_of(text);
      ASSERT_GT(lines.size(), 2048u);
      for (std::size_t i = 0; i < 2048; ++i)
        ASSERT_TRUE(lines[i][0] != '0' && lines[i][0] != '#') << lines[i];

      // Behind the preamble: pages of page_words data lines, each opened by a header line and a
      // page word without a pixel; all other lines are words, their addresses counting up.
      std::size_t data = 0, headers = 0, pixel_words = 0;
      int last = -1;
      for (std::size_t i = 2048; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (page != 0 && data % page == 0) {
          ASSERT_EQ(line[0], '#') << "line " << i;
          ASSERT_LT(line.size(), 99u);
          ASSERT_TRUE(i + 1 < lines.size() && is_word_line(lines[i + 1], spelling)) << "line " << i + 1;
          const int address = stream::address_of(word_of(lines[i + 1]));
          ASSERT_TRUE(address < 0 || address >= stream::frame_size) << lines[i + 1];
          ++headers;
          ++data;
          ++i;
          continue;
        }
        ASSERT_TRUE(is_word_line(line, spelling)) << "line " << i << ": " << line;
        const std::uint32_t w = word_of(line);
        const int address = stream::address_of(w);
        EXPECT_EQ(stream::tag_of(w), 0u);
        if (last >= 0 && address != (last + 1) % stream::frame_size) {
          // A new burst: the lead words 84479, 0, 1, 2 before its first pixel.
          EXPECT_EQ(last, 3) << "line " << i;
          EXPECT_EQ(address, 84479) << "line " << i;
        }
        last = address;
        ++data;
        ++pixel_words;
      }
      EXPECT_EQ(pixel_words, 3u * 5 + 3u * stream::frame_size);
      EXPECT_EQ(headers, page == 0 ? 0 : (data + page - 1) / page);
      EXPECT_EQ(last, 3);
    }
  }
}

TEST(EmulatorDump, SameSettingsSameDump) {
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE(spelling.name);
    const std::string settings =
        "bursts = 2:1 1\nrepeat_rate = 0.01\nbad_line_rate = 0.01\ntag_rate = 0.01\n" +
        spelling_setting(spelling);
    const support::Workdir a(settings), b(settings), other_seed(settings + "seed = 2\n");
    a.acquire();
    b.acquire();
    other_seed.acquire();
    const std::string first = a.dump_text();
    EXPECT_EQ(first, b.dump_text());
    EXPECT_NE(first.substr(2048 * 30), other_seed.dump_text().substr(2048 * 30));

    // The noise of each acquisition and channel is its own.
    a.acquire();
    EXPECT_NE(first, a.dump_text());
    b.acquire();
    EXPECT_EQ(a.dump_text(), b.dump_text());
    b.pick(1);
    b.acquire();
    a.acquire();
    EXPECT_NE(a.dump_text(), b.dump_text());
  }
}

// The spelling changes how the words are written, never the words: line for line the dumps
// of every spelling hold the same words (and so the same frames), and the mixed spelling
// writes every kind of line.
TEST(EmulatorDump, SpellingsWriteTheSameWords) {
  const std::string settings =
      "bursts = 2:1 1\nrepeat_rate = 0.01\nbad_line_rate = 0.01\nlong_line_rate = 0.001\n";
  const support::Workdir padded(settings + "word_spelling = padded\n");
  padded.acquire();
  const std::string padded_text = padded.dump_text();
  const auto padded_lines = lines_of(padded_text);
  const auto want = decode_dump(padded.dump(), Flavour::trigger);
  ASSERT_EQ(want.lengths(), (std::vector<int>{2, 1}));
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE(spelling.name);
    const support::Workdir card(settings + spelling_setting(spelling));
    card.acquire();
    const std::string text = card.dump_text();
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), padded_lines.size());
    // Kinds of data lines in the mixed spelling: padded with a leading zero, minimal with
    // fewer than eight digits, upper case letters, and widths in between.
    int leading_zero = 0, short_lines = 0, upper = 0, between = 0;
    for (std::size_t i = 2048; i < lines.size(); ++i) {
      const std::string_view line = lines[i], before = padded_lines[i];
      if (line.size() > 99) {
        EXPECT_EQ(line.size() + 1, static_cast<std::size_t>(emulator::long_line_size));
        EXPECT_EQ(word_of(line), word_of(before)) << "line " << i;
        continue;
      }
      if (!is_word_line(before, spellings[1])) {
        EXPECT_EQ(line, before) << "line " << i;  // headers and unparsable lines
        continue;
      }
      ASSERT_TRUE(is_word_line(line, spelling)) << "line " << i << ": " << line;
      ASSERT_EQ(word_of(line), word_of(before)) << "line " << i << ": " << line << " vs " << before;
      const std::size_t digits = line.size() - 2, least = minimal_digits(word_of(line));
      leading_zero += digits == 8 && line[2] == '0';
      short_lines += digits < 8;
      upper += line.find_first_of("ABCDEF") != std::string_view::npos;
      between += digits > least && digits < 8;
    }
    if (std::string_view(spelling.name) == "mixed") {
      EXPECT_GT(leading_zero, 10000);
      EXPECT_GT(short_lines, 10000);
      EXPECT_GT(upper, 10000);
      EXPECT_GT(between, 100);
    }
    const auto got = decode_dump(card.dump(), Flavour::trigger);
    ASSERT_EQ(got.bursts, want.bursts);
    for (std::size_t i = 0; i < want.frames.size(); ++i)
      EXPECT_TRUE(got.frames[i] == want.frames[i]) << "frame " << i;
  }
}

// Every harmless fault and page layout leaves the bursts that the settings ask for.
TEST(EmulatorDump, DecoderSeesTheBursts) {
  const char* variants[] = {
      "",
      "page_words = 0\n",
      "page_words = 2\n",
      "page_words = 3\n",
      "lead_words = 2\n",
      "lead_words = 1000\n",
      "repeat_rate = 0.3\n",
      "repeat_rate = 1\n",
      "bad_line_rate = 0.2\n",
      "long_line_rate = 0.1\n",
      "trigger_pixel = 3\n",
      "lead_words = 2\npage_words = 2\nrepeat_rate = 0.5\nbad_line_rate = 0.5\nlong_line_rate = 0.5\n",
  };
  for (const char* variant : variants) {
    SCOPED_TRACE(variant);
    const support::Workdir card(std::string("bursts = 3 2 5:1\n") + variant);
    card.acquire();
    const auto d = decode_dump(card.dump(), Flavour::trigger);
    ASSERT_TRUE(d.synchronised);
    EXPECT_EQ(d.bursts, (std::vector<Burst>{{3, {}}, {2, {}}, {5, {1}}}));
  }
  const support::Workdir empty_bursts("bursts = 0 2:0,1 0\n");
  empty_bursts.acquire();
  EXPECT_EQ(decode_dump(empty_bursts.dump(), Flavour::trigger).bursts,
            (std::vector<Burst>{{0, {}}, {2, {0, 1}}, {0, {}}}));
  const support::Workdir no_bursts("bursts =\n");
  no_bursts.acquire();
  EXPECT_FALSE(decode_dump(no_bursts.dump()).synchronised);
}

// Repeats, unparsable and over-long lines add lines, but the decoder keeps the first sample
// of each word and so assembles the frames of the healthy dump.
TEST(EmulatorDump, HarmlessFaultsKeepTheFrames) {
  const std::string base = "bursts = 2 1\n";
  const support::Workdir healthy(base);
  healthy.acquire();
  const auto want = decode_dump(healthy.dump());
  ASSERT_EQ(want.frames.size(), 3u);
  const std::string healthy_text = healthy.dump_text();

  const struct {
    const char* setting;
    const char* look_for;  // a line that the fault writes
  } faults[] = {
      {"repeat_rate = 0.2\n", nullptr},      {"bad_line_rate = 0.1\n", "\n0X1234\n"},
      {"bad_line_rate = 0.1\n", "\n0xzz\n"}, {"bad_line_rate = 0.1\n", "\n0x\n"},
      {"long_line_rate = 0.05\n", nullptr},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.setting);
    const support::Workdir card(base + f.setting);
    card.acquire();
    const std::string text = card.dump_text();
    EXPECT_GT(text.size(), healthy_text.size() + 10000);
    if (f.look_for != nullptr) {
      EXPECT_NE(text.find(f.look_for), std::string::npos);
    }
    const auto got = decode_dump(card.dump());
    ASSERT_EQ(got.lengths(), want.lengths());
    for (std::size_t i = 0; i < want.frames.size(); ++i)
      EXPECT_TRUE(got.frames[i] == want.frames[i]) << "frame " << i;
  }

  // Repeated words carry the same address with another sample (mostly); long lines hold a
  // word in their first 99 characters.
  const support::Workdir repeats(base +
                                 "repeat_rate = 0.2\nlong_line_rate = 0.05\npage_words = 0\nnoise.0 = 20\n");
  repeats.acquire();
  const std::string repeats_text = repeats.dump_text();
  const auto lines = lines_of(repeats_text);
  int repeated = 0, other_sample = 0, long_lines = 0;
  for (std::size_t i = 2049; i < lines.size(); ++i) {
    if (lines[i].size() > 99) {
      ++long_lines;
      EXPECT_EQ(lines[i].size() + 1, static_cast<std::size_t>(emulator::long_line_size));
      EXPECT_TRUE(is_word_line(lines[i].substr(0, lines[i].find(' ')))) << lines[i];
    }
    const std::uint32_t w = word_of(lines[i]), before = word_of(lines[i - 1]);
    if (stream::address_of(w) == stream::address_of(before)) {
      ++repeated;
      other_sample += w != before;
    }
  }
  EXPECT_NEAR(repeated, 0.2 * 3 * stream::frame_size, 0.01 * 3 * stream::frame_size);
  EXPECT_GT(other_sample, repeated * 9 / 10);
  EXPECT_NEAR(long_lines, 0.05 * 3 * stream::frame_size, 0.01 * 3 * stream::frame_size);
}

TEST(EmulatorDump, TagFaultsStopOnlyTheStrictDecoder) {
  const support::Workdir card("bursts = 3 4\ntag_rate = 0.0002\n");
  card.acquire();
  const auto tolerant = decode_dump(card.dump(), Flavour::tolerant);
  EXPECT_EQ(tolerant.lengths(), (std::vector<int>{3, 4}));
  int tagged = 0;
  for (const auto& frame : tolerant.frames)
    for (const std::int32_t sample : frame) {
      EXPECT_NE(stream::tag_of(static_cast<std::uint32_t>(sample)), 1u);
      tagged += sample < 0;  // tag field 10 or 11 sets the sign
    }
  EXPECT_NEAR(tagged, 0.0002 * 7 * stream::frame_size, 60);
  const auto strict = decode_dump(card.dump(), Flavour::strict);
  int strict_frames = 0;
  for (const Burst& b : strict.bursts) strict_frames += b.frames;
  EXPECT_LT(strict_frames, 3);

  // With every other word tagged the trigger word of frame 2 still carries the trigger tag.
  const support::Workdir all("bursts = 4:2\ntag_rate = 1\n");
  all.acquire();
  EXPECT_EQ(decode_dump(all.dump(), Flavour::trigger).bursts, (std::vector<Burst>{{4, {2}}}));
}

TEST(EmulatorDump, BrokenFramesSplitBursts) {
  const struct {
    const char* settings;
    std::vector<int> lengths;
  } cases[] = {
      {"bursts = 4 4\nbreak_frames = 1 4\n", {1, 2, 0, 3}},
      {"bursts = 3\nbreak_frames = 2\n", {2, 0}},
      {"bursts = 2 0 2\nbreak_frames = 0 3\npage_words = 2\n", {0, 1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const support::Workdir card(c.settings);
    card.acquire();
    EXPECT_EQ(decode_dump(card.dump()).lengths(), c.lengths);
  }
}

TEST(EmulatorDump, TruncatedLastLine) {
  const support::Workdir card("bursts = 3 2\ntruncate = 1\n");
  card.acquire();
  const std::string text = card.dump_text();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(stream::address_of(word_of(lines_of(text).back())), 3);
  EXPECT_EQ(decode_dump(card.dump()).lengths(), (std::vector<int>{3, 1}));
}

TEST(EmulatorDump, DeadCard) {
  const struct {
    const char* kind;
    std::size_t lines;  // 0: no line
  } kinds[] = {{"empty", 0}, {"preamble", 2048}, {"nofirst", 0}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const support::Workdir card(std::string("bursts = 2\ndead_from = 2\ndead_kind = ") + k.kind + "\n");
    card.acquire();
    EXPECT_EQ(decode_dump(card.dump()).lengths(), (std::vector<int>{2}));
    for (int acquisition = 2; acquisition <= 3; ++acquisition) {
      card.acquire();
      const std::string text = card.dump_text();
      const auto d = decode_dump(card.dump());
      EXPECT_FALSE(d.synchronised);
      if (std::string_view(k.kind) == "empty") {
        EXPECT_EQ(text, "");
      }
      if (std::string_view(k.kind) == "preamble") {
        EXPECT_EQ(lines_of(text).size(), 2048u);
        EXPECT_EQ(text.back(), '\n');
      }
      if (std::string_view(k.kind) == "nofirst") {
        EXPECT_GT(lines_of(text).size(), 2048u + 80000u);
      }
    }
  }
}

// keep_dump hands out one dump at every call, also after a recorder removed the previous one:
// a hard link of the kept file where it can be, a copy through a symbolic link. Writing a
// new dump (keep_dump = 0) never changes the kept one.
TEST(EmulatorDump, KeepDumpPutsTheKeptDumpInPlaceAtEveryCall) {
  namespace fs = std::filesystem;
  const support::Workdir card("keep_dump = 1\nbursts = 2\n");
  card.write("kvz.dro", "an old dump\n");
  card.acquire();
  const std::string kept = card.dump_text();
  EXPECT_EQ(decode_dump(card.dump()).lengths(), (std::vector<int>{2}));
  EXPECT_EQ(card.read(emulator::kept_dump_file), kept);
  for (int call = 0; call < 3; ++call) {
    fs::remove(card.dump());
    card.acquire();
    EXPECT_EQ(card.dump_text(), kept);
    EXPECT_TRUE(fs::equivalent(card.dump(), card.at(emulator::kept_dump_file)));
  }
  // Through a symbolic link to another directory: the link stays and leads to a copy.
  fs::create_directory(card.at("disk"));
  fs::remove(card.dump());
  fs::create_symlink("disk/dump", card.dump());
  card.acquire();
  EXPECT_TRUE(fs::is_symlink(card.dump()));
  EXPECT_EQ(card.read("disk/dump"), kept);
  EXPECT_FALSE(fs::equivalent(card.at("disk/dump"), card.at(emulator::kept_dump_file)));
  fs::remove(card.dump());

  // A new dump written over the link of the kept one leaves the kept one as it was.
  card.acquire();
  card.settings("keep_dump = 0\n");
  card.acquire();
  EXPECT_EQ(decode_dump(card.dump()).lengths(), (std::vector<int>{10, 5}));
  EXPECT_EQ(card.read(emulator::kept_dump_file), kept);
  // Without the kept file, the next keep_dump call keeps a new dump.
  fs::remove(card.at(emulator::kept_dump_file));
  card.settings("keep_dump = 1\nbursts = 1\n");
  card.acquire();
  EXPECT_EQ(decode_dump(card.dump()).lengths(), (std::vector<int>{1}));
  EXPECT_EQ(card.read(emulator::kept_dump_file), card.dump_text());
}
