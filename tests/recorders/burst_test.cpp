// burst_window_text and burst_fixed_sparse on the emulated card.
//
// Each case lets the emulator deliver bursts of given lengths and trigger-tagged frames, runs a
// recorder over them and compares its messages and its output file with what a decoding of the
// same dump in the test gives.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/decode.hpp"
#include "support/frames.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

namespace {

namespace fs = std::filesystem;

using support::occurrences;
using support::same_bytes;

constexpr std::size_t text_event = formats::burst_text::event_bytes;
constexpr std::size_t sparse_event = formats::burst_sparse::event_bytes;

// Settings of dumps with the given bursts; a dead_from of 1 or more is the acquisition from
// which the card delivers no first pixel.
std::string settings(const std::string& bursts, int dead_from = 0) {
  std::string s = "bursts = " + bursts + "\n";
  if (dead_from > 0) s += "dead_from = " + std::to_string(dead_from) + "\n";
  return s;
}

// The dump of the first acquisition under these settings, decoded as the burst recorders read
// it: the emulator gives the same dump for the same settings and acquisition number.
support::Decoded first_dump(const std::string& settings_text) {
  const support::Workdir card(settings_text);
  card.acquire();
  return support::decode_dump(card.dump(), support::Flavour::trigger);
}

// The text encoding of an event of a burst: the separator, then frames start to start + 4.
std::string text_event_of(std::span<const stream::Frame> burst, int start) {
  const auto first = static_cast<std::size_t>(start);
  if (first + 5 > burst.size())
    throw std::out_of_range("the burst has no frames " + std::to_string(start) + " to " +
                            std::to_string(start + 4));
  return support::text_event(burst.subspan(first, 5));
}

// The sparse encoding of an event of a burst: frames 0 to 4.
std::string sparse_event_of(std::span<const stream::Frame> burst) {
  if (burst.size() < 5) throw std::out_of_range("the burst has fewer than five frames");
  return support::sparse_event(burst.first(5));
}

// The recorder's own lines of standard output, without the decoder's and the utility's.
std::string own_lines(const std::string& out) {
  static const char* const prefixes[] = {
      "frames are ",         "trigger--------- is ",
      "frame and trgger is", "end_frame and  frames is",
      "There are ",          "Data received in kvz.dro is wrong!!!!!!!!!! "};
  std::string kept;
  std::size_t begin = 0;
  while (begin < out.size()) {
    std::size_t end = out.find('\n', begin);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(begin, end - begin);
    for (const char* p : prefixes) {
      if (line.starts_with(p)) {
        kept += line;
        break;
      }
    }
    begin = end;
  }
  return kept;
}

std::string burst_lines(int length, int trigger) {
  return "frames are " + std::to_string(length) + "\ntrigger--------- is " + std::to_string(trigger) + "\n";
}

const std::string dead(support::bad_dump);

// One burst alone in a dump, and what a recorder makes of it.
struct BurstCase {
  const char* name;
  const char* burst;  // LENGTH[:TAGGED,...]
  int length;
  int trigger;
  int start;  // first frame of the window; -1: no event
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.burst; }

// Runs program over one acquisition holding the case's burst (the next one is dead), asking for
// more events than it can find, and checks its lines and its output file.
void run_case(const std::string& program, const BurstCase& c, const std::string& file, bool text) {
  const std::string conf = settings(c.burst, 2);
  const support::Workdir dir(conf);
  const support::Result r = dir.run(program, {"case", "9"});
  ASSERT_EQ(r.status, 1) << r.err;
  const bool event = c.start >= 0;
  std::string expected = burst_lines(c.length, c.trigger);
  if (event && text) {
    expected += "frame and trgger is" + std::to_string(c.length) + "  " + std::to_string(c.trigger) + "\n";
  }
  if (event)
    expected +=
        "end_frame and  frames is" + std::to_string(c.start + 5) + "  " + std::to_string(c.length) + "\n";
  expected += std::string("There are ") + (event ? "1" : "0") + " events\n" + dead;
  EXPECT_EQ(own_lines(r.out), expected);

  const std::string written = dir.read(file);
  if (!event) {
    EXPECT_EQ(written.size(), 0u);
    return;
  }
  const support::Decoded dump = first_dump(conf);
  ASSERT_EQ(dump.bursts.size(), 1u);
  ASSERT_EQ(dump.burst(0).size(), static_cast<std::size_t>(c.length));
  EXPECT_TRUE(
      same_bytes(written, text ? text_event_of(dump.burst(0), c.start) : sparse_event_of(dump.burst(0))));
}

class BurstWindowText : public testing::TestWithParam<BurstCase> {};
class BurstFixedSparse : public testing::TestWithParam<BurstCase> {};

TEST_P(BurstWindowText, TriggerEventAndWindow) {
  run_case("burst_window_text", GetParam(), "case_raw_9.txt", true);
}
TEST_P(BurstFixedSparse, TriggerEventAndWindow) {
  run_case("burst_fixed_sparse", GetParam(), "case_raw_9.bin", false);
}

std::string case_name(const testing::TestParamInfo<BurstCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, BurstWindowText,
    testing::Values(BurstCase{"TagOn2", "5:2", 5, 1, 0}, BurstCase{"TagOn3", "5:3", 5, 2, 0},
                    BurstCase{"TagOnLastButOne", "5:4", 5, 3, -1}, BurstCase{"TagOn4Of6", "6:4", 6, 3, 1},
                    BurstCase{"TagOn1", "5:1", 5, 0, -1}, BurstCase{"TagOn1AndLater", "5:1,3", 5, 0, -1},
                    BurstCase{"TagOn0Alone", "5:0", 5, -1, -1}, BurstCase{"TagsOn0And2", "5:0,2", 5, 1, 0},
                    BurstCase{"TagsOn0And3", "5:0,3", 5, 2, 0}, BurstCase{"TagsOn3And4", "6:3,4", 6, 2, 0},
                    BurstCase{"NoTag", "5", 5, -1, -1}, BurstCase{"FourFrames", "4:2", 4, 1, -1},
                    BurstCase{"OneFrame", "1:0", 1, -1, -1}, BurstCase{"NoFrame", "0", 0, -1, -1},
                    BurstCase{"LongEarlyTrigger", "9:2", 9, 1, 0},
                    BurstCase{"LongLateTrigger", "10:7", 10, 6, 4},
                    BurstCase{"LongTriggerPastStore", "12:10", 12, 9, 7},
                    BurstCase{"LongTooLate", "10:9", 10, 8, -1}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Cases, BurstFixedSparse,
    testing::Values(BurstCase{"NoTag", "5", 5, -1, 0}, BurstCase{"Pair2And3", "5:2,3", 5, 2, 0},
                    BurstCase{"Pair0And1", "5:0,1", 5, 0, 0},
                    BurstCase{"PairAfterSingle", "5:1,3,4", 5, 3, 0}, BurstCase{"NoPair", "5:1,3", 5, -1, 0},
                    BurstCase{"LastAlone", "5:4", 5, -2, 0}, BurstCase{"FourFrames", "4:1,2", 4, 1, -1},
                    BurstCase{"SixFrames", "6:0,1", 6, 0, -1}, BurstCase{"EightFrames", "8", 8, -1, -1},
                    BurstCase{"NoFrame", "0", 0, -1, -1}),
    case_name);

// A dump with several events; the count says how many of them reach the file.
struct CountCase {
  const char* name;
  const char* program;
  const char* bursts;
  const char* count;
  const char* file;
  std::size_t event_bytes;
  int events;      // events written
  int dumps_done;  // "There are %d events\n" lines before the end
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << c.program << " " << c.count << " over " << c.bursts;
}

class BurstCount : public testing::TestWithParam<CountCase> {};

TEST_P(BurstCount, WritesNEventsAndEndsAtTheNext) {
  const CountCase& c = GetParam();
  const support::Workdir dir(settings(c.bursts));
  const support::Result r = dir.run(c.program, {"lbl", c.count});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(dir.exists(c.file));
  EXPECT_EQ(dir.read(c.file).size(), c.event_bytes * static_cast<std::size_t>(c.events));
  const std::string lines = own_lines(r.out);
  EXPECT_EQ(occurrences(lines, "There are "), static_cast<std::size_t>(c.dumps_done)) << lines;
  // Events found: those written and the one that ends the run, right after its messages.
  EXPECT_EQ(occurrences(lines, "end_frame and  frames is"), static_cast<std::size_t>(c.events + 1)) << lines;
  EXPECT_TRUE(lines.ends_with("end_frame and  frames is5  5\n")) << lines;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BurstCount,
    testing::Values(
        CountCase{"TextTwoOfThree", "burst_window_text", "6:4 4:2 5:3 5:2", "2", "lbl_raw_2.txt", text_event,
                  2, 0},
        CountCase{"TextAcrossDumps", "burst_window_text", "5:2 5:3", "3", "lbl_raw_3.txt", text_event, 3, 1},
        CountCase{"TextZero", "burst_window_text", "5:2", "0", "lbl_raw_0.txt", text_event, 0, 0},
        CountCase{"TextNegative", "burst_window_text", "5:2", "-3", "lbl_raw_-3.txt", text_event, 0, 0},
        CountCase{"TextNotANumber", "burst_window_text", "5:2", "abc", "lbl_raw_abc.txt", text_event, 0, 0},
        CountCase{"SparseTwoOfThree", "burst_fixed_sparse", "5 6 5:1 5:4", "2", "lbl_raw_2.bin", sparse_event,
                  2, 0},
        CountCase{"SparseAcrossDumps", "burst_fixed_sparse", "5 4 5", "5", "lbl_raw_5.bin", sparse_event, 5,
                  2},
        CountCase{"SparseZero", "burst_fixed_sparse", "5", "0", "lbl_raw_0.bin", sparse_event, 0, 0},
        CountCase{"SparseNotANumber", "burst_fixed_sparse", "5", "x1", "lbl_raw_x1.bin", sparse_event, 0, 0}),
    [](const testing::TestParamInfo<CountCase>& case_info) { return std::string(case_info.param.name); });

// Several events of one dump: each is the window of its own burst, in the order of the bursts.
TEST(BurstWindowTextFile, EventsFollowTheirBurstsInOrder) {
  const std::string conf = settings("5:2 10:7 4:1 6:4", 2);
  const support::Workdir dir(conf);
  const support::Result r = dir.run("burst_window_text", {"run4", "20"});
  ASSERT_EQ(r.status, 1) << r.err;
  const support::Decoded dump = first_dump(conf);
  ASSERT_EQ(dump.bursts.size(), 4u);
  EXPECT_TRUE(same_bytes(
      dir.read("run4_raw_20.txt"),
      text_event_of(dump.burst(0), 0) + text_event_of(dump.burst(1), 4) + text_event_of(dump.burst(3), 1)));
  EXPECT_EQ(own_lines(r.out),
            burst_lines(5, 1) + "frame and trgger is5  1\nend_frame and  frames is5  5\n" +
                burst_lines(10, 6) + "frame and trgger is10  6\nend_frame and  frames is9  10\n" +
                burst_lines(4, 0) + burst_lines(6, 3) +
                "frame and trgger is6  3\nend_frame and  frames is6  6\n" + "There are 3 events\n" + dead);
}

TEST(BurstFixedSparseFile, EventsAreBackToBack) {
  const std::string conf = settings("5:4 7 5:2,3", 2);
  const support::Workdir dir(conf);
  const support::Result r = dir.run("burst_fixed_sparse", {"run4", "20"});
  ASSERT_EQ(r.status, 1) << r.err;
  const support::Decoded dump = first_dump(conf);
  ASSERT_EQ(dump.bursts.size(), 3u);
  EXPECT_TRUE(same_bytes(dir.read("run4_raw_20.bin"),
                         sparse_event_of(dump.burst(0)) + sparse_event_of(dump.burst(2))));
  EXPECT_EQ(own_lines(r.out), burst_lines(5, -2) + "end_frame and  frames is5  5\n" + burst_lines(7, -1) +
                                  burst_lines(5, 2) + "end_frame and  frames is5  5\n" +
                                  "There are 2 events\n" + dead);
}

// A break inside a burst ends it there: the frames before the break are evaluated alone, the
// trigger tag of the broken frame is ignored, and the frames after it form the next burst.
TEST(BurstFixedSparseFile, BreakEndsTheBurst) {
  const std::string conf = settings("7:4,5", 2) + "break_frames = 5\n";
  const support::Workdir dir(conf);
  const support::Result r = dir.run("burst_fixed_sparse", {"brk", "20"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(own_lines(r.out), burst_lines(5, -2) + "end_frame and  frames is5  5\n" + burst_lines(1, -1) +
                                  "There are 1 events\n" + dead);
  const support::Decoded dump = first_dump(conf);
  ASSERT_EQ(dump.bursts.size(), 2u);
  EXPECT_TRUE(same_bytes(dir.read("brk_raw_20.bin"), sparse_event_of(dump.burst(0))));
}

// Every write of an event is checked: a full disk ends the run with status 1.
TEST(BurstRecorders, FailedWriteEndsTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* program : {"burst_window_text", "burst_fixed_sparse"}) {
    SCOPED_TRACE(program);
    const support::Workdir dir(settings("5:2"));
    const std::string file =
        std::string(program) == "burst_window_text" ? "full_raw_1.txt" : "full_raw_1.bin";
    fs::create_symlink("/dev/full", dir.at(file));
    const support::Result r = dir.run(program, {"full", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
  }
}

// A dead first acquisition leaves an empty file; a missing argument or an output that cannot be
// created ends the run before any acquisition.
TEST(BurstRecorders, FailuresBeforeAnyEvent) {
  for (const char* program : {"burst_window_text", "burst_fixed_sparse"}) {
    SCOPED_TRACE(program);
    const support::Workdir dir(settings("5:2", 1));
    const bool text = std::string(program) == "burst_window_text";
    const std::string file = text ? "d_raw_1.txt" : "d_raw_1.bin";
    const support::Result r = dir.run(program, {"d", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(own_lines(r.out), dead);
    ASSERT_TRUE(dir.exists(file));
    EXPECT_EQ(dir.read(file).size(), 0u);

    EXPECT_EQ(dir.run(program, {"only_label"}).status, 2);
    const support::Result nodir = dir.run(program, {"no/such/dir", "1"});
    EXPECT_EQ(nodir.status, 1);
    EXPECT_NE(nodir.err.find("no/such/dir"), std::string::npos) << nodir.err;
  }
}

// SIGTERM ends a run that would go on for ever at an event boundary: whole events only.
TEST(BurstRecorders, StopLeavesWholeEvents) {
  const support::Workdir dir(settings("5:2 5:3 6:4"));
  support::Child child = dir.start("burst_window_text", {"s", "1000000"});
  const fs::path file = dir.at("s_raw_1000000.txt");
  std::error_code ec;
  ASSERT_TRUE(child.until([&] { return fs::exists(file, ec) && fs::file_size(file, ec) >= text_event; }))
      << "ended before the first event was written";
  child.signal(SIGTERM);
  const support::Result r = child.finish();
  ASSERT_FALSE(child.hung());
  EXPECT_EQ(r.signal, 0) << "killed by the signal rather than stopped by it";
  EXPECT_EQ(r.status, 128 + SIGTERM);
  const auto size = fs::file_size(file);
  EXPECT_GE(size, text_event);
  EXPECT_EQ(size % text_event, 0u);
}

}  // namespace
