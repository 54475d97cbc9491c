// The decoder: wait, findfirst, the three flavours of eat, check, and the data word conversion.
#include "stream/decode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dump_fixture.hpp"
#include "emulator/spelling.hpp"

namespace {

using stream::Frame;

// The sample that the test frames carry for an address: varied, negative ones included.
int sample_for(int address) { return (address * 37) % 16384 - 8192; }

// The words of one whole frame, addresses 4 to 84479 and 0 to 3, one per line.
std::string frame_lines(int (*sample)(int) = sample_for) {
  std::string s;
  // Eleven characters a line: "0x", eight digits and the line feed.
  s.reserve(11u * stream::frame_size);
  for (int i = 0; i < stream::frame_size; ++i) {
    // The address runs four ahead of the position: i = 0 gives 4, i = 84475 gives 84479, and i =
    // 84476 wraps to 0. The word with address 3 therefore comes last and completes the frame.
    const int address = (i + 4) % stream::frame_size;
    s += word_line(make_word(address, sample(address)));
  }
  return s;
}

// Each entry gets its own line feed, because the decoder does not process a line without one; an
// empty entry becomes a blank line.
std::string lines(const std::vector<std::string>& ls) {
  std::string s;
  for (const auto& l : ls) s += l + "\n";
  return s;
}

// Runs f with standard output captured; returns what it printed.
template <class F>
std::string printed(F&& f) {
  // Googletest allows one capture of standard output at a time, so f must not call printed itself.
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(ParseWord, AgreesWithTheStandardConversion) {
  const std::vector<std::string> cases = {
      "0x0000c003\n", "0x1\n", "0xABCDEF12\n", "0xabcdef12 trailing\n", "0x123456789\n", "0x12345678\r\n",
      "0x 5\n", "0x\t-1\n", "0x+7f\n", "0x0x1f\n", "0x0X1f\n", "0x\n", "0X12\n", "0y12\n", "0xg\n",
      "0x00000000000000000000001\n", "0xffffffffffffffffff\n", "0x1234567\n", "0x12345678x\n", "0x-0x10\n",
      std::string("0x12\0"
                  "34\n",
                  8),
      "0",
      // As few digits as the value needs, either case, and leading zeros past eight digits.
      "0x0\n", "0xF\n", "0xc000\n", "0x1C000\n", "0xAbCdEf\n", "0x0000000012\n", "0x000000001\n",
      "0x123456789\n", "0x1\r\n", "0x1 \n", std::string("0x\x10\n", 4), "0x:\n", "0x@\n", "0x`\n", "0xG\n"};
  for (const auto& text : cases) {
    unsigned expected = 0xdeadbeef;
    // sscanf is the reference. Its %x skips blanks and takes a sign and a second 0x, so "0x 5"
    // gives 5 and "0x0x1f" gives 0x1f, while "0X12" fails on the literal x. Going through c_str()
    // cuts the text at an embedded null character, whereas parse_word gets the full size and has
    // to stop there by itself.
    const bool ok = std::sscanf(std::string(text.c_str()).c_str(), " 0x%x", &expected) == 1;
    std::uint32_t word = 0xdeadbeef;
    EXPECT_EQ(stream::parse_word({text.data(), text.size()}, word), ok) << text;
    // The word is compared only after a successful conversion; what parse_word leaves in it on
    // failure is not pinned down here.
    if (ok) {
      EXPECT_EQ(word, expected) << text;
    }
  }
}

TEST(ParseWord, AgreesWithTheStandardConversionOnRandomLines) {
  std::mt19937 rng(11);
  const std::string alphabet = "0123456789abcdefABCDEFxX +-\t\ng";
  for (int n = 0; n < 200000; ++n) {
    std::string text = "0";
    const int len = std::uniform_int_distribution<int>(0, 20)(rng);
    for (int i = 0; i < len; ++i) {
      text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    }
    // Every second text gets the 0x prefix by force. The others reach the conversion only if the
    // first random character is the one x among the thirty of the alphabet, and so mostly test the
    // refusal.
    if (n % 2) text = "0x" + text.substr(1);
    unsigned expected = 0;
    const bool ok = std::sscanf(text.c_str(), " 0x%x", &expected) == 1;
    std::uint32_t word = 0;
    ASSERT_EQ(stream::parse_word({text.data(), text.size()}, word), ok) << text;
    if (ok) {
      ASSERT_EQ(word, expected) << text;
    }
  }
}

// The data line of word w as a card may spell it: 0 minimal ("0x%x"), 1 padded ("0x%08x"),
// 2 upper ("0x%X"), 3 mixed: any width from the minimal one to eight, now and then nine or ten
// (leading zeros), in either case.
std::string spelled(unsigned w, int spelling, std::mt19937& rng) {
  if (spelling < 3) return emulator::spelled(w, emulator::look_of(emulator::spellings[spelling], w));
  // A 32-bit word needs at most eight digits, so the divisor 9 - least below stays at 1 or more.
  const int least = emulator::minimal_width(w);
  const int r = std::uniform_int_distribution<int>(0, 99)(rng);
  // With least = 5, r = 7 gives 5 + 7 % 4 = 8 digits. The draws r = 0 and r = 1, two in a hundred,
  // give nine and ten digits.
  return emulator::spelled(w, {r < 2 ? 9 + r : least + r % (9 - least), r % 3 == 0});
}

TEST(Eat, AssemblesFramesInEverySpelling) {
  std::mt19937 rng(3);
  static Frame frame;
  for (int spelling = 0; spelling < 4; ++spelling) {
    std::string dump = "0x0\n" + spelled(make_word(3, 0), spelling, rng);
    for (int k = 0; k < 2; ++k) {
      for (int i = 0; i < stream::frame_size; ++i) {
        const int address = (i + 4) % stream::frame_size;
        dump += spelled(make_word(address, sample_for(address)), spelling, rng);
      }
    }
    dump += "0x0\n";
    DumpFile f(dump);
    ASSERT_EQ(printed([&] { stream::findfirst(f.dump); }), "I find first pixel in 1 line\n") << spelling;
    for (int k = 0; k < 2; ++k) {
      // 12345 lies outside the sample range of -8192 to 8191, so a slot that eat failed to write,
      // or one left from the previous frame, shows up.
      frame.fill(12345);
      ASSERT_EQ(stream::tolerant::eat(frame, f.dump), 1) << spelling;
      for (int s = 0; s < stream::frame_size; ++s) {
        ASSERT_EQ(frame[static_cast<std::size_t>(s)], sample_for((s + 4) % stream::frame_size))
            << "spelling " << spelling << ", frame " << k << ", slot " << s;
      }
    }
    // The closing 0x0 must still be unread: eat stops at the word that completes the frame and
    // does not take a line beyond it.
    const stream::Line next = f.dump.read();
    EXPECT_EQ(std::string(next.text, next.size), "0x0\n") << spelling;
  }
}

TEST(Findfirst, FindsTheFirstPixelInEverySpelling) {
  std::mt19937 rng(4);
  for (int spelling = 0; spelling < 4; ++spelling) {
    // The position equals the line number in the message, since the throwaway line is number 0 and
    // at - 1 filler lines follow it.
    for (const int at : {1, 7, 8, 9, 500, 4099}) {
      std::string dump = "0x0\n";
      // Filler addresses are scattered over the whole range, and a 3 is turned into 4, as it would
      // end the search too early.
      for (int i = 1; i < at; ++i)
        dump +=
            spelled(make_word((i * 7919) % 84480 == 3 ? 4 : (i * 7919) % 84480, i % 16384), spelling, rng);
      dump += spelled(make_word(3, 0x2abc), spelling, rng) + "0x10000\n";
      DumpFile f(dump);
      EXPECT_EQ(printed([&] { EXPECT_EQ(stream::findfirst(f.dump), 1); }),
                "I find first pixel in " + std::to_string(at) + " line\n")
          << "spelling " << spelling << ", at " << at;
      const stream::Line next = f.dump.read();
      EXPECT_EQ(std::string(next.text, next.size), "0x10000\n");
    }
  }
}

TEST(Wait, Passes2048Lines) {
  {
    // One line short: wait meets the end of the file and returns 0, and findfirst then fails
    // without a message.
    DumpFile f(preamble(2047));
    EXPECT_EQ(stream::wait(f.dump), 0);
    EXPECT_EQ(printed([&] { EXPECT_EQ(stream::findfirst(f.dump), 0); }), "");
  }
  {
    // Exactly 2048 lines are enough; wait does not need another line behind them.
    DumpFile f(preamble(2048));
    EXPECT_EQ(stream::wait(f.dump), 1);
    EXPECT_EQ(stream::findfirst(f.dump), 0);
  }
  {
    DumpFile f(preamble(2048) + "0xc000\n0xc001\n");
    EXPECT_EQ(stream::wait(f.dump), 1);
    EXPECT_EQ(printed([&] { EXPECT_EQ(stream::findfirst(f.dump), 1); }), "I find first pixel in 1 line\n");
  }
}

TEST(Findfirst, Cases) {
  struct Case {
    std::string dump;
    int result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"0xc000\n0xc001\n", 1, "I find first pixel in 1 line\n"},  // first data line never parsed
      {"#page\n0x123\n0xc005\n", 1, "I find first pixel in 2 line\n"},
      {"0x0\n0xf000\n", 1, "I find first pixel in 1 line\n"},  // tag field 11 still matches
      {"0x0\n0x8000c000\n", 0, ""},                            // bit 31: address -131069
      {"0x0\n0xc000", 0, ""},                                  // last line without a line feed
      {"0x0\n#h\n0xc000\n0xc000\n", 1, "I find first pixel in 3 line\n"},
      {"0x0\n0X12\n0x\n\n x\n0xc000\n", 1, "I find first pixel in 5 line\n"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    DumpFile f(c.dump);
    int result = -1;
    EXPECT_EQ(printed([&] { result = stream::findfirst(f.dump); }), c.message) << c.dump;
    EXPECT_EQ(result, c.result) << c.dump;
  }
}

TEST(Findfirst, LongHeaderLineRearmsWhenIts100thCharacterIs0) {
  // 150 characters: the second read starts with the 100th character.
  std::string header = "#" + std::string(98, 'h') + "0" + std::string(50, 'h');
  DumpFile f("0x0\n" + header + "\n" + "0xc000\n");
  EXPECT_EQ(printed([&] { EXPECT_EQ(stream::findfirst(f.dump), 1); }), "I find first pixel in 3 line\n");
}

TEST(Eat, AssemblesFramesBackToBack) {
  DumpFile f("0x0\n0xc000\n" + frame_lines() + frame_lines() + "0x0\n");
  ASSERT_EQ(printed([&] { stream::findfirst(f.dump); }), "I find first pixel in 1 line\n");
  static Frame frame;
  for (int k = 0; k < 2; ++k) {
    frame.fill(12345);
    ASSERT_EQ(stream::tolerant::eat(frame, f.dump), 1);
    // These four slots are the ends of the two address runs: slot 84475 holds the highest address
    // and slot 84476 the wrap to address 0.
    EXPECT_EQ(frame[0], sample_for(4));
    EXPECT_EQ(frame[84475], sample_for(84479));
    EXPECT_EQ(frame[84476], sample_for(0));
    EXPECT_EQ(frame[84479], sample_for(3));
    for (int s = 0; s < stream::frame_size; ++s) {
      ASSERT_EQ(frame[static_cast<std::size_t>(s)], sample_for((s + 4) % stream::frame_size));
    }
  }
  // The stream stands behind the word that completed the second frame.
  const stream::Line next = f.dump.read();
  EXPECT_EQ(std::string(next.text, next.size), "0x0\n");
}

struct EatCase {
  const char* name;
  std::vector<std::string> lines;
  int result;
  std::string message;
  // The slots have to run from 0 upwards without gaps, since the test takes their number as the
  // start of the untouched part.
  std::vector<std::pair<int, int>> slots;  // expected (slot, sample); other slots untouched
  // Becomes 1 for tag 01 on any parsed word, even a repeat or the one that breaks the sequence:
  // 0x1d000 is address 7 with bit 12 set.
  int trigger;                             // the trigger-reporting flavour's flag
};

// Lines right behind a first-pixel word; the frame is pre-filled with 99999.
const std::vector<EatCase> eat_cases = {
    {"break", {"0x10000", "0x14001", "0x1c000"}, 0, "error at 2 data is 5 vs 7 \n", {{0, 0}, {1, 1}}, 0},
    {"first word address 0", {"0x0"}, 0, "error at 0 data is 3 vs 0 \n", {}, 0},
    {"repeats",
     {"0xc000", "0x10005", "0x10006", "0x14007", "0x1c000"},
     0,
     "error at 4 data is 5 vs 7 \n",
     {{0, 5}, {1, 7}},
     0},
    {"address -1", {"0x10000", "0xffffc000"}, 0, "error at 1 data is 4 vs ffffffff \n", {{0, 0}}, 0},
    {"address 84480", {"0x10000", "0x52800000"}, 0, "error at 1 data is 4 vs 14a00 \n", {{0, 0}}, 0},
    {"unparsable lines are repeats",
     {"0X1", "0x", "0y", "0x10002", "0X1", "0x", "0xq", "", " 0x14000", "x", "0x14003", "0x1c000"},
     0,
     "error at 11 data is 5 vs 7 \n",
     {{0, 2}, {1, 3}},
     0},
    {"header mid frame",
     {"0x10001", "#page", "0x99999", "0x14002", "0x24000"},
     0,
     "error at 4 data is 5 vs 9 \n",
     {{0, 1}, {1, 2}},
     0},
    {"trigger tag",
     {"0x11abc", "0x16abc", "0x1c000"},
     0,
     "error at 2 data is 5 vs 7 \n",
     {{0, 6844}, {1, -5444}},
     1},
    {"tag 11 is no trigger", {"0x13abc", "0x1c000"}, 0, "error at 1 data is 4 vs 7 \n", {{0, -1348}}, 0},
    {"trigger on the failing word", {"0x10000", "0x1d000"}, 0, "error at 1 data is 4 vs 7 \n", {{0, 0}}, 1},
    {"trigger on a repeat",
     {"0x10000", "0x11000", "0x1c000"},
     0,
     "error at 2 data is 4 vs 7 \n",
     {{0, 0}},
     1},
    {"first data line after a header is not parsed",
     {"#h", "0x11000", "0x10001", "0x1c000"},
     0,
     "error at 3 data is 4 vs 7 \n",
     {{0, 1}},
     0},
    {"end of file", {"0x10001", "0x14002"}, 0, "", {{0, 1}, {1, 2}}, 0},
};

TEST(Eat, TolerantAndTriggerFlavours) {
  static Frame frame;
  for (const auto& c : eat_cases) {
    for (const bool reporting : {false, true}) {
      DumpFile f(lines(c.lines));
      frame.fill(99999);
      // Neither 0 nor 1, so the reporting flavour has to set the flag itself, also when there is
      // no trigger.
      int trigger = 7;
      int result = -1;
      const std::string out = printed([&] {
        result =
            reporting ? stream::trigger::eat(frame, trigger, f.dump) : stream::tolerant::eat(frame, f.dump);
      });
      EXPECT_EQ(result, c.result) << c.name;
      EXPECT_EQ(out, c.message) << c.name;
      if (reporting) {
        EXPECT_EQ(trigger, c.trigger) << c.name;
      }
      std::size_t touched = 0;
      for (const auto& [slot, sample] : c.slots) {
        EXPECT_EQ(frame[static_cast<std::size_t>(slot)], sample) << c.name << " slot " << slot;
        ++touched;
      }
      // With two expected slots this checks from slot 2 to the end, so the offending word must not
      // have been stored either.
      for (std::size_t s = touched; s < frame.size(); ++s) ASSERT_EQ(frame[s], 99999) << c.name;
    }
  }
}

TEST(Eat, StrictRefusesTagsAfterTheContinuityTest) {
  struct Case {
    std::vector<std::string> lines;
    std::string message;
  };
  // A refused tag is reported in the same form as a break. "4 vs 5" is therefore a correct
  // sequence whose second word, 0x16000, carries a tag, while "4 vs 7" is a true break.
  const std::vector<Case> cases = {
      {{"0x11abc"}, "error at 0 data is 3 vs 4 \n"},             // tag 01 on the first word
      {{"0x10001", "0x16000"}, "error at 1 data is 4 vs 5 \n"},  // tag 10
      {{"0x10001", "0x13000"}, "error at 1 data is 4 vs 4 \n"},  // tagged repeat
      {{"0x10001", "0x1c000"}, "error at 1 data is 4 vs 7 \n"},  // address break, as tolerant
      {{"0xd000"}, "error at 0 data is 3 vs 3 \n"},              // tagged first-pixel repeat
  };
  static Frame frame;
  for (const auto& c : cases) {
    DumpFile f(lines(c.lines));
    int result = -1;
    EXPECT_EQ(printed([&] { result = stream::strict::eat(frame, f.dump); }), c.message);
    EXPECT_EQ(result, 0);
  }
}

TEST(Eat, LastLineWithoutLineFeedIsNotProcessed) {
  // Samples below 4096 leave the tag bits 12 and 13 clear, which strict::eat demands. sample_for
  // would not do: address 4 gives -8044, which is 0x2094 in 14 bits and has bit 13 set.
  std::string dump = frame_lines([](int a) { return a % 4096; });
  dump.pop_back();  // the word with the address 3 completes the frame, but has no line feed
  DumpFile f(dump);
  static Frame frame;
  EXPECT_EQ(printed([&] { EXPECT_EQ(stream::strict::eat(frame, f.dump), 0); }), "");
  // The end indicator stays set for every later call.
  EXPECT_EQ(stream::findfirst(f.dump), 0);
  EXPECT_EQ(stream::wait(f.dump), 0);
  EXPECT_EQ(stream::tolerant::eat(frame, f.dump), 0);
}

TEST(Eat, StrictFrameOfUntaggedWords) {
  DumpFile f(frame_lines([](int a) { return a % 4096; }));
  static Frame frame;
  ASSERT_EQ(stream::strict::eat(frame, f.dump), 1);
  // Slot 0 holds address 4 and the last slot address 3, and each sample here equals its address
  // modulo 4096.
  EXPECT_EQ(frame[0], 4);
  EXPECT_EQ(frame[84479], 3);
}

TEST(Eat, ResynchronisesBehindABreak) {
  // A break consumes the offending line; findfirst starts disarmed behind it.
  const std::string dump = "0x0\n0xc000\n0x10000\n0x1c000\n0x8000\n0xc000\n" + frame_lines();
  DumpFile f(dump);
  static Frame frame;
  const std::string out = printed([&] {
    // A failing ASSERT here leaves only the lambda; the comparison of the output below still runs.
    ASSERT_EQ(stream::findfirst(f.dump), 1);
    ASSERT_EQ(stream::tolerant::eat(frame, f.dump), 0);
    ASSERT_EQ(stream::findfirst(f.dump), 1);
    ASSERT_EQ(stream::tolerant::eat(frame, f.dump), 1);
  });
  EXPECT_EQ(out, "I find first pixel in 1 line\nerror at 1 data is 4 vs 7 \nI find first pixel in 1 line\n");
}

// The library itself prints nothing: what findfirst and eat find goes to the Dump's report, and
// a Dump without one tells nobody.
struct Findings final : stream::Report {
  std::vector<std::string> heard;
  void first_pixel(int line) override { heard.push_back("first pixel on " + std::to_string(line)); }
  // Addresses are recorded as signed decimals, so a word with bit 31 set shows as a negative
  // number rather than in hexadecimal.
  void out_of_sequence(int line, std::int32_t last, std::int32_t address) override {
    heard.push_back("break on " + std::to_string(line) + ": " + std::to_string(last) + " then " +
                    std::to_string(address));
  }
};

TEST(Report, HearsWhatFindfirstAndEatFindAndNothingIsPrinted) {
  // A break, a frame, a negative address (a word with bit 31 set) and a refused tag.
  const std::string dump = "0x0\n0xc000\n0x10000\n0x1c000\n0x8000\n0xc000\n" + frame_lines() +
                           "0x80010000\n0x0\n0xc000\n0x11000\n";
  const support::Workdir dir{support::Layout::bare};
  support::write_file(dir.dump(), dump);
  static Frame frame;
  Findings findings;
  stream::Dump told(nullptr, &findings);
  stream::Dump silent;
  ASSERT_TRUE(told.open(dir.dump().c_str()));
  ASSERT_TRUE(silent.open(dir.dump().c_str()));
  // Both Dumps read the same file from its start and must return the same results; only the one
  // with a report adds to findings.
  for (stream::Dump* in : {&told, &silent}) {
    EXPECT_EQ(printed([&] {
                EXPECT_EQ(stream::findfirst(*in), 1);
                EXPECT_EQ(stream::tolerant::eat(frame, *in), 0);
                EXPECT_EQ(stream::findfirst(*in), 1);
                EXPECT_EQ(stream::tolerant::eat(frame, *in), 1);
                EXPECT_EQ(stream::tolerant::eat(frame, *in), 0);
                EXPECT_EQ(stream::findfirst(*in), 1);
                // The strict flavour refuses 0x11000 for its tag 01 although address 4 is due,
                // hence "3 then 4" in the report.
                EXPECT_EQ(stream::strict::eat(frame, *in), 0);
                EXPECT_EQ(stream::findfirst(*in), 0);
              }),
              "");
  }
  const std::vector<std::string> expected = {"first pixel on 1", "break on 1: 4 then 7",
                                             "first pixel on 1", "break on 0: 3 then -131068",
                                             "first pixel on 1", "break on 0: 3 then 4"};
  EXPECT_EQ(findings.heard, expected);
}

// check reads "kvz.dro" in the working directory.
class CheckTest : public testing::Test {
 protected:
  // The working directory belongs to the whole process, so it is saved here and put back in
  // TearDown, which runs before dir_ is destroyed.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  const support::Workdir dir_{support::Layout::bare};
  std::filesystem::path old_;
};

TEST_F(CheckTest, ReportsWordsThatDoNotCountUp) {
  // The data line behind the header is neither tested nor counted, which leaves 0x1, 0x3 and 0x4
  // as the three lines. After an error the count goes on from the offending word, so 0x4 is fine
  // behind 0x3.
  support::write_file("kvz.dro", "#h\n0x0\n0x1\n0x3\n0x4\n");
  EXPECT_EQ(printed([] { stream::check(5, stdout); }),
            "error at 3 data is 1 vs 3 \nthere are 1 errors in 3 lines\n");
  // A limit of zero or less tests no line, yet the summary is still printed.
  EXPECT_EQ(printed([] { stream::check(0, stdout); }), "there are 0 errors in 0 lines\n");
  EXPECT_EQ(printed([] { stream::check(-3, stdout); }), "there are 0 errors in 0 lines\n");
  // The expected value starts from 0, so 0xffffffff is an error, but the 0x0 behind it is accepted
  // as the wrap to zero. A repeated 0x0 is no error, and the unparsable 0X still counts as one of
  // the six lines.
  support::write_file("kvz.dro", "#h\n0x5\n0xffffffff\n0x0\n0x0\n0x1\n0X\n0x7\n");
  EXPECT_EQ(printed([] { stream::check(100, stdout); }),
            "error at 2 data is 0 vs ffffffff \nerror at 7 data is 1 vs 7 \nthere are 2 errors in 6 lines\n");
}

TEST_F(CheckTest, PrintsToTheStreamItIsGiven) {
  support::write_file("kvz.dro", "0x1\n0x3\n");
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* const out = ::open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(printed([&] { EXPECT_EQ(stream::check(10, out), 1); }), "");
  // The text and its size are valid only once the stream is flushed or closed, so closing comes
  // before the comparison; the buffer then belongs to the caller and has to be freed.
  std::fclose(out);
  EXPECT_EQ(std::string(text, size), "error at 1 data is 1 vs 3 \nthere are 1 errors in 2 lines\n");
  std::free(text);
  std::filesystem::remove("kvz.dro");
  // With the file gone check returns 0 and prints nothing, not even the summary.
  EXPECT_EQ(printed([] { EXPECT_EQ(stream::check(10, stdout), 0); }), "");
}

}  // namespace
