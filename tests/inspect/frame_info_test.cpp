// frame_info run on whole and damaged synthetic files of every kind.
#include <cmath>
#include <string>
#include <vector>

#include "support/frames.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

namespace {

using support::dense_frame;
using support::map_of;
using support::odd_even;
using support::repeat;
using support::sparse_frame;
using support::text_frame;

// Even slots hold 1 and odd slots 3, hence mean 2 and rms 1 in the reports: rms is the spread
// about the mean, not the root of the mean square. As text this is "marker" and a line end (7
// bytes), then 84480 sample lines of 11 bytes, so one frame takes 84481 lines and 7 + 84480 * 11 =
// 929287 bytes. The byte and line numbers in the damage table rest on these sizes.
std::string pos() { return text_frame(*odd_even()); }
// The same frame with its signs turned: -1 and -3, mean -2, rms 1.
std::string neg() { return text_frame(*odd_even(true)); }

// Each test writes its files and runs the program on them by bare name; the reports repeat that
// name as given, so the expected texts need no path.
class FrameInfo : public support::InWorkdir {
 protected:
  support::Result info(std::vector<std::string> args) const { return run("frame_info", std::move(args)); }
};

// Whole output compared, so the order and wording of the lines count too. Over both frames the
// samples are 1, 3, -1 and -3 in equal parts: the mean is 0 and the rms sqrt((1 + 9) / 2) =
// 2.23607. The summary is thus taken over the 2 * 84480 = 168960 samples, not averaged from the
// two frame values of 1.
TEST_F(FrameInfo, TextFileWithStatisticsPerFrameAndInSummary) {
  write("r_raw_2.txt", pos() + neg());
  const support::Result r = info({"--frames", "r_raw_2.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "r_raw_2.txt: text\n"
            "  frame 0: mean 2, rms 1, min 1, max 3\n"
            "  frame 1: mean -2, rms 1, min -3, max -1\n"
            "  frames: 2, whole\n"
            "  statistics: 168960 samples, mean 0, rms 2.23607, min -3, max 3\n");
  EXPECT_EQ(r.err, "");
}

// The two expected lines are looked for anywhere in the output. Each ends in its line end, so a
// longer line, such as one with a note after "whole", would not match.
struct WholeCase {
  const char* name;
  std::vector<std::string> options;
  std::string content;
  const char* count_line;
  const char* statistics_line;
};

// The sample counts tell the layouts apart: a dense frame has 84480 samples, a sparse one 16896,
// so ten sparse frames give 168960, the same as two dense ones. An event is five frames. An empty
// file counts as whole with 0 frames and has no statistics.
TEST_F(FrameInfo, WholeFilesOfEveryFrameKind) {
  const auto p = odd_even(), n = odd_even(true);
  const std::string dense2 = dense_frame(*p) + dense_frame(*n);
  const std::string sparse2 = sparse_frame(*p) + sparse_frame(*n);
  // Three positive and two negative frames, so the mean is not 0: (3 * 2 - 2 * 2) / 5 = 0.4, and
  // the rms is sqrt(5 - 0.4 * 0.4) = 2.2.
  const std::string burst_text = support::text_event(std::vector<stream::Frame>{*p, *n, *p, *n, *p});
  // Five times two frames make ten, which is two events of five; the sparse stream has no
  // separator between them.
  const std::string burst_sparse = repeat(sparse2, 5);
  const WholeCase cases[] = {
      {"r_cds_d_2.bin",
       {},
       dense2,
       "  frames: 2, whole\n",
       "  statistics: 168960 samples, mean 0, rms 2.23607, min -3, max 3\n"},
      {"hotpixel1.dro",
       {},
       dense2,
       "  frames: 2, whole\n",
       "  statistics: 168960 samples, mean 0, rms 2.23607, min -3, max 3\n"},
      {"r_raw_2.bin",
       {},
       sparse2,
       "  frames: 2, whole\n",
       "  statistics: 33792 samples, mean 0, rms 2.23607, min -3, max 3\n"},
      {"b_raw_1.txt",
       {},
       burst_text,
       "  events: 1 (5 frames), whole\n",
       "  statistics: 422400 samples, mean 0.4, rms 2.2, min -3, max 3\n"},
      {"b_raw_2.bin",
       {"--kind", "burst-sparse"},
       burst_sparse,
       "  events: 2 (10 frames), whole\n",
       "  statistics: 168960 samples, mean 0, rms 2.23607, min -3, max 3\n"},
      {"odd.name",
       {"--kind=dense"},
       dense2,
       "  frames: 2, whole\n",
       "  statistics: 168960 samples, mean 0, rms 2.23607, min -3, max 3\n"},
      {"e_cds_0.txt", {}, "", "  frames: 0, whole\n", "  statistics: no samples\n"},
  };
  for (const WholeCase& c : cases) {
    write(c.name, c.content);
    std::vector<std::string> args = c.options;
    args.push_back(c.name);
    const support::Result r = info(args);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find(c.count_line), std::string::npos) << c.name << ":\n" << r.out;
    EXPECT_NE(r.out.find(c.statistics_line), std::string::npos) << c.name << ":\n" << r.out;
  }
}

// A damaged file still gets its report on stdout, but with status 1. The count at the head of the
// report covers what was whole ahead of the break.
struct DamageCase {
  const char* name;
  std::vector<std::string> options;
  std::string content;
  std::string report;  // the line that tells where the file breaks
};

// Frames, events and slots count from 0, lines from 1 and bytes from 0. The place named is the
// start of the line or frame that fails, not the odd character within it.
TEST_F(FrameInfo, DamagedFilesTellWhereTheyBreak) {
  const auto p = odd_even();
  const std::string t = pos();
  const std::string d = dense_frame(*p), s = sparse_frame(*p);
  auto with = [&](std::size_t at, const char* line) { return std::string(t).replace(at, 10, line); };
  // Both variants spoil just the last sample line, slot 84479 at byte 7 + 84479 * 11 = 929276, so
  // the reader must get through the whole frame before it finds the fault.
  std::string no_lf = t.substr(0, t.size() - 1);
  std::string crlf = t.substr(0, t.size() - 1) + "\r\n";

  // Worked places: a text event opens with an 11-byte line, so after four frames the next line is
  // 1 + 4 * 84481 + 1 = 337926 at byte 11 + 4 * 929287 = 3717159. Seven sparse frames end at 7 *
  // 33792 = 236544, two frames into event 1. A mask word holds the pixel from bit 8 up and the
  // channel flags in bits 0 to 2: 0x00000105 is pixel 1 with flags 5, and 0x01500001 would be
  // pixel 86016, past the last one, 84479. Equal pixels break the order as falling ones do.
  const DamageCase cases[] = {
      {"cut_raw_1.txt",
       {},
       t + t.substr(0, 7 + 100 * 11),
       "  frames: 1, broken at frame 1, line 84583 (byte 930394): the file ends after 100 of the frame's "
       "84480 "
       "sample lines\n"},
      {"digit_raw_1.txt",
       {},
       with(62, "0x0000000G"),
       "  frames: 0, broken at frame 0, line 7 (byte 62): slot 5: expected \"0x\" and 8 lower-case hex "
       "digits, "
       "found \"0x0000000G\"\n"},
      {"upper_cds_1.txt",
       {},
       with(7, "0x0000000A"),
       "  frames: 0, broken at frame 0, line 2 (byte 7): slot 0: expected \"0x\" and 8 lower-case hex "
       "digits, "
       "found \"0x0000000A\"\n"},
      {"crlf_raw_1.txt",
       {},
       crlf,
       "  frames: 0, broken at frame 0, line 84481 (byte 929276): slot 84479: expected \"0x\" and 8 "
       "lower-case "
       "hex digits, found \"0x00000003\\x0d\"\n"},
      {"marker_raw_2.txt",
       {},
       t + t.substr(7),
       "  frames: 1, broken at frame 1, line 84482 (byte 929287): expected \"marker\", found "
       "\"0x00000001\"\n"},
      {"nolf_raw_1.txt",
       {},
       no_lf,
       "  frames: 0, broken at frame 0, line 84481 (byte 929276): slot 84479: expected \"0x\" and 8 "
       "lower-case "
       "hex digits, found \"0x00000003\" without a line end (the file ends inside the line)\n"},
      {"cut_raw_d_3.bin",
       {},
       d + d + d.substr(0, 100),
       "  frames: 2, broken at frame 2, byte 337920: the frame is cut short: the file ends at byte 338020, "
       "100 of "
       "the frame's 168960 bytes\n"},
      {"cut_cds_2.bin",
       {},
       s + "x",
       "  frames: 1, broken at frame 1, byte 33792: the frame is cut short: the file ends at byte 33793, 1 "
       "of the "
       "frame's 33792 bytes\n"},
      {"hotpixel0.dro",
       {},
       d.substr(1),
       "  frames: 0, broken at frame 0, byte 0: the frame is cut short: the file ends at byte 168959, 168959 "
       "of "
       "the frame's 168960 bytes\n"},
      {"plain_raw_1.txt",
       {"--kind", "burst-text"},
       t,
       "  events: 0 (0 frames), broken at event 0, frame 0, line 1 (byte 0): expected \"cccccccccc\" ahead "
       "of the "
       "event, found \"marker\"\n"},
      {"short_raw_1.txt",
       {},
       "cccccccccc\n" + t + t,
       "  events: 0 (2 frames), broken at event 0, frame 2, line 168964 (byte 1858585): the file ends after "
       "2 of "
       "the event's 5 frames\n"},
      {"four_raw_2.txt",
       {},
       "cccccccccc\n" + repeat(t, 4) + "cccccccccc\n" + repeat(t, 5),
       "  events: 0 (4 frames), broken at event 0, frame 4, line 337926 (byte 3717159): the event ends after "
       "4 of "
       "its 5 frames\n"},
      {"seven_raw_2.bin",
       {"--kind", "burst-sparse"},
       repeat(s, 7),
       "  events: 1 (7 frames), broken at event 1, frame 7, byte 236544: the file ends after 2 of the "
       "event's 5 "
       "frames\n"},
      {"rms0.dro",
       {},
       std::string(1000, '\0'),
       "  values: 250, broken at byte 1000: the map is cut short: the file ends at byte 1000, after 250 of "
       "84480 "
       "values (337920 bytes)\n"},
      {"hot.dro",
       {},
       "0x00000001\n0x105\n",
       "  pixels: 1, broken at line 2 (byte 11): expected \"0x\" and 8 lower-case hex digits, found "
       "\"0x105\"\n"},
      {"down.dro",
       {"--kind", "mask"},
       "0x00000105\n0x00000004\n",
       "  pixels: 1, broken at line 2 (byte 11): pixel 0 after pixel 1: the lines are not in ascending pixel "
       "order\n"},
      {"twice.dro",
       {"--kind", "mask"},
       "0x00000104\n0x00000101\n",
       "  pixels: 1, broken at line 2 (byte 11): pixel 1 after pixel 1: the lines are not in ascending pixel "
       "order\n"},
      {"stray.dro",
       {"--kind", "mask"},
       "0x00000009\n",
       "  pixels: 0, broken at line 1 (byte 0): mask word \"0x00000009\" has bits set outside the pixel "
       "index and "
       "the channel flags\n"},
      {"far.dro",
       {"--kind", "mask"},
       "0x01500001\n",
       "  pixels: 0, broken at line 1 (byte 0): mask word \"0x01500001\" has bits set outside the pixel "
       "index and "
       "the channel flags\n"},
      {"none.dro",
       {"--kind", "mask"},
       "0x00000100\n",
       "  pixels: 0, broken at line 1 (byte 0): mask word \"0x00000100\" flags no channel\n"},
  };
  for (const DamageCase& c : cases) {
    write(c.name, c.content);
    std::vector<std::string> args = c.options;
    // The name goes last, after any --kind and its value.
    args.push_back(c.name);
    const support::Result r = info(args);
    EXPECT_EQ(r.status, 1) << c.name << ":\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << c.name << ":\n" << r.out;
  }
}

// Pixels 4 and 5 are one even and one odd, so leaving both out takes away one 1 and one 3: the
// mean stays exactly 2 and the rms 1. The NaN pixels still count among the 84480 values, and the 4
// bytes of "tail" do not make the map broken.
TEST_F(FrameInfo, NoiseMapCountsNaNApartAndIgnoresWhatLiesBeyond) {
  write("rms1.dro", map_of([](int p) {
                      return p == 4 || p == 5 ? std::nanf("") : p % 2 ? 3.0f : 1.0f;
                    }) + "tail");
  const support::Result r = info({"rms1.dro"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "rms1.dro: map\n"
            "  values: 84480, whole, 4 bytes beyond the map (ignored)\n"
            "  statistics: mean 2, rms 1, min 1, max 3, NaN 2\n");
}

// Each pair is a pixel and its flags; channel 0 is the highest bit, 2, and channel 2 is bit 0.
// Flags 1, 5 and 7 have bit 2 set twice, bit 1 once and bit 0 three times, which gives the counts
// 2, 1 and 3.
TEST_F(FrameInfo, NoiseMaskCountsPixelsPerChannel) {
  write("hot.dro", support::mask_bytes({{0, 1}, {1, 5}, {84479, 7}}));
  const support::Result r = info({"hot.dro"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "hot.dro: mask\n"
            "  pixels: 3, well-formed, ascending\n"
            "  channels: 0 (bit 2) 2, 1 (bit 1) 1, 2 (bit 0) 3\n");
}

// One broken file sets the status of the run to 1, yet the whole file keeps its normal report. The
// reports follow the order of the arguments.
TEST_F(FrameInfo, ReportsEveryFileAndFailsWhenOneIsBroken) {
  write("a_raw_d_1.bin", dense_frame(*odd_even()));
  write("b_raw_d_1.bin", dense_frame(*odd_even()).substr(2));
  const support::Result r = info({"a_raw_d_1.bin", "b_raw_d_1.bin"});
  EXPECT_EQ(r.status, 1);
  const std::size_t a = r.out.find("a_raw_d_1.bin: dense\n  frames: 1, whole\n");
  const std::size_t b = r.out.find("b_raw_d_1.bin: dense\n  frames: 0, broken at frame 0");
  EXPECT_NE(a, std::string::npos) << r.out;
  EXPECT_NE(b, std::string::npos) << r.out;
  EXPECT_LT(a, b);
}

// Status 2 stands for a fault in the arguments, including a name that tells no kind; status 1 for
// a file that cannot be opened. mystery.dat exists, so the status 2 cases that name it do not fail
// for want of the file.
TEST_F(FrameInfo, UsageErrorsAndUnreadableFiles) {
  write("mystery.dat", "x");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "no FILE given"},
      {{"--bogus", "mystery.dat"}, 2, "unknown option: --bogus"},
      {{"--kind", "cds", "mystery.dat"}, 2, "unknown kind: cds"},
      {{"mystery.dat", "--kind"}, 2, "--kind needs a value"},
      {{"--frames=yes", "mystery.dat"}, 2, "unknown option: --frames=yes"},
      {{"mystery.dat"}, 2, "mystery.dat: the name tells no kind; give it with --kind"},
      {{"missing_raw_1.bin"}, 1, "missing_raw_1.bin: No such file or directory"},
  };
  for (const auto& c : cases) {
    const support::Result r = info(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Options stand before or after the files; "--" ends them, so that a name that begins with '-'
// is a file; an option given twice takes its last value; --help answers where it stands, before
// the error that a later argument would give.
TEST_F(FrameInfo, WhereOptionsStand) {
  write("d_raw_d_1.bin", dense_frame(*odd_even()));
  // A real file with a leading '-', so that the case after "--" can succeed and the same name
  // without "--" fails as an option.
  write("-d_raw_d_1.bin", dense_frame(*odd_even()));
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"d_raw_d_1.bin", "--frames"}, 0, "  frame 0: mean 2, rms 1", ""},
      {{"--", "-d_raw_d_1.bin"}, 0, "-d_raw_d_1.bin: dense\n", ""},
      {{"-d_raw_d_1.bin"}, 2, "", "frame_info: unknown option: -d_raw_d_1.bin\nTry 'frame_info --help'.\n"},
      {{"--kind", "text", "--kind=dense", "d_raw_d_1.bin"}, 0, "d_raw_d_1.bin: dense\n", ""},
      {{"--kind=dense", "--", "--frames"}, 1, "", "frame_info: --frames: No such file or directory\n"},
      {{"--help", "--kind"}, 0, "Usage: frame_info ", ""},
      {{"-h", "--bogus", "--frames=1"}, 0, "Usage: frame_info ", ""},
      {{"--version", "--help"}, 0, "frame_info ", ""},
  };
  // Messages use args.front(), so a case here needs at least one argument. An empty `out` is found
  // in any output and so asks nothing of stdout, while `err` must match in full, empty included.
  for (const auto& c : cases) {
    const support::Result r = info(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.front() << ": " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args.front() << ": " << r.out;
    EXPECT_EQ(r.err, c.err) << c.args.front();
  }
}

TEST_F(FrameInfo, HelpAndVersion) {
  for (const char* option : {"--help", "-h"}) {
    const support::Result r = info({option, "--bogus"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 looks for a match at the start alone: the output must begin with the
    // usage line.
    EXPECT_EQ(r.out.rfind("Usage: frame_info [--kind KIND] [--frames] FILE...\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  const support::Result v = info({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("frame_info ") + PIXDAQ_VERSION + "\n");
}

}  // namespace
