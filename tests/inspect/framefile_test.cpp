// The shared reader: kinds from names, line parsing, statistics, and reading back what the
// stream library's writers produce.
#include <cmath>
#include <optional>
#include <utility>

#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/names.hpp"
#include "formats/reader.hpp"
#include "formats/survey.hpp"
#include "inspect/stats.hpp"
#include "program/files.hpp"
#include "stream/encode.hpp"
#include "stream/output.hpp"
#include "support/frames.hpp"
#include "support/workdir.hpp"

namespace {

using formats::Kind;

// One row of the name table: a file name and the kind it must give. An empty kind means that the
// name must be turned down.
struct NameCase {
  const char* name;
  std::optional<Kind> kind;
};

// The kind comes from the marker and the ending together: "_raw_" or "_cds_" with .txt is text,
// with .bin sparse, and a "_d_" after the marker turns .bin into dense. The refused rows each miss
// by one thing: "raw_20.txt" has no underscore before its marker, "hotpixel.dro" has no channel
// digits, and "run4_raw_20.txt.png" goes on after a known ending.
TEST(FrameFileKind, FromTheRecordersNames) {
  const NameCase cases[] = {
      {"run4_raw_20.txt", Kind::text},
      {"run4_cds_20.txt", Kind::text},
      {"run4_raw_d_20.bin", Kind::dense},
      {"run4_cds_d_20.bin", Kind::dense},
      {"run4_raw_20.bin", Kind::sparse},
      {"run4_cds_20.bin", Kind::sparse},
      {"hotpixel0.dro", Kind::noise_scan},
      {"hotpixel12.dro", Kind::noise_scan},
      {"rms2.dro", Kind::map},
      {"hot.dro", Kind::mask},
      {"hotpixel.dro", std::nullopt},
      {"rmsx.dro", std::nullopt},
      {"kvz.dro", std::nullopt},
      {"run4_raw_20.dat", std::nullopt},
      {"raw_20.txt", std::nullopt},
      {"run4_20.bin", std::nullopt},
      {"run4_raw_20.txt.png", std::nullopt},
  };
  for (const NameCase& c : cases) EXPECT_EQ(formats::kind_from_name(c.name), c.kind) << c.name;
}

TEST(FrameFileKind, OptionSpellsEveryKindBothWays) {
  // The kinds are listed by hand, so a kind added to the enum stays unchecked here until it is
  // added to this list too.
  for (Kind k : {Kind::text, Kind::sparse, Kind::dense, Kind::burst_text, Kind::burst_sparse,
                 Kind::noise_scan, Kind::map, Kind::mask})
    EXPECT_EQ(formats::kind_from_option(formats::kind_name(k)), k);
  // The option wants a hyphen, as in burst-sparse; the enumerator's own spelling with an
  // underscore is refused.
  EXPECT_EQ(formats::kind_from_option("burst_text"), std::nullopt);
  EXPECT_EQ(formats::kind_from_option(""), std::nullopt);
}

class FrameFileGuess : public support::InWorkdir {};

// A name cannot tell burst text from plain text, so the first line decides, but only under a raw
// name. The same bytes under a cds name stay plain text.
TEST_F(FrameFileGuess, RawTextOpeningWithTheEventSeparatorIsBurstText) {
  write("b_raw_1.txt", "cccccccccc\nmarker\n");
  write("r_raw_1.txt", "marker\n");
  write("c_cds_1.txt", "cccccccccc\nmarker\n");  // only burst_window_text writes separators, with raw names
  // With no first line to look at, the name alone decides, and the answer is plain text.
  write("e_raw_1.txt", "");
  EXPECT_EQ(formats::guess_kind(at("b_raw_1.txt")), Kind::burst_text);
  EXPECT_EQ(formats::guess_kind(at("r_raw_1.txt")), Kind::text);
  EXPECT_EQ(formats::guess_kind(at("c_cds_1.txt")), Kind::text);
  EXPECT_EQ(formats::guess_kind(at("e_raw_1.txt")), Kind::text);
}

// The kind told from a descriptor already open, as a watcher of files holds them.
TEST_F(FrameFileGuess, AnOpenRawTextFileTellsBurstTextByItsFirstLine) {
  write("b_raw_1.txt", "cccccccccc\nmarker\n");
  write("c_cds_1.txt", "cccccccccc\nmarker\n");
  for (const auto& [name, kind] :
       {std::pair{"b_raw_1.txt", Kind::burst_text}, std::pair{"c_cds_1.txt", Kind::text}}) {
    // The input owns the descriptor, so it has to outlive the call to kind_of below. That call
    // gets the bare name without its directory, which leaves the descriptor as its way to the
    // contents.
    program::Input in = program::open_input(at(name).c_str());
    ASSERT_TRUE(in) << name;
    EXPECT_EQ(formats::kind_of(name, in.fd.get()), kind) << name;
  }
}

TEST(FrameFileNames, AreTheNamesTheUsersKnow) {
  namespace names = formats::names;
  // Each name function is paired with the pattern that the test support keeps for it, so changing
  // a name on one side alone fails here.
  const std::pair<names::RunName, const char*> runs[] = {
      {names::raw_text, support::names::raw_text},     {names::raw_sparse, support::names::raw_sparse},
      {names::raw_dense, support::names::raw_dense},   {names::cds_text, support::names::cds_text},
      {names::cds_sparse, support::names::cds_sparse}, {names::cds_dense, support::names::cds_dense},
  };
  // Label and count as typed, whatever they hold.
  for (const auto& [name, pattern] : runs) {
    // The percent sign would show a label used as a format string, "-0x1" a count parsed as a
    // number, and the empty pair a default put in place of nothing.
    for (const auto& [label, count] : {std::pair{"run4", "20"}, {"a b%s", "-0x1"}, {"", ""}})
      EXPECT_EQ(name(label, count), support::output_name(pattern, label, count)) << pattern;
  }
  EXPECT_EQ(names::noise_scan(2), "hotpixel2.dro");
  EXPECT_EQ(names::map(0), "rms0.dro");
  EXPECT_STREQ(names::mask, "hot.dro");
}

// The channel is read as decimal digits that must fill the whole space between "rms" and ".dro".
// Thus "rms012.dro" is channel 12, not octal 10, and a minus sign is refused.
TEST(FrameFileNames, AMapsNameTellsItsChannel) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"rms0.dro", 0},
      {"rms2.dro", 2},
      {"rms012.dro", 12},
      {"rms.dro", std::nullopt},
      {"rmsx.dro", std::nullopt},
      {"rms1.dro.png", std::nullopt},
      {"rms-1.dro", std::nullopt},
      {"hotpixel1.dro", std::nullopt},
      {"rms99999999999.dro", std::nullopt},  // a map's name all the same, but no channel
  };
  for (const auto& [name, channel] : cases) EXPECT_EQ(formats::names::map_channel(name), channel) << name;
  // Being a map's name and having a channel are separate answers: 99999999999 is too large for an
  // int, so the channel is empty while the name still counts as a map's.
  EXPECT_TRUE(formats::names::is_map("rms99999999999.dro"));
}

TEST(FrameFileNames, ANameTellsLabelCountAndChannelBack) {
  struct Case {
    const char* name;
    // True for names built from a label and a count, false for the .dro names, whose label and
    // count then stay empty.
    bool recorder;
    const char* label;
    const char* count;
    bool cds;
    // Empty for recorder names, for the mask, and for a map whose number does not fit an int.
    std::optional<int> channel;
  };
  const Case cases[] = {
      {"run4_raw_20.txt", true, "run4", "20", false, std::nullopt},
      {"run4_cds_20.bin", true, "run4", "20", true, std::nullopt},
      {"run4_raw_d_20.bin", true, "run4", "20", false, std::nullopt},
      {"run4_cds_d_-0x1.bin", true, "run4", "-0x1", true, std::nullopt},
      // A label holding a marker itself: the last marker is the recorder's.
      {"a_cds_b_raw_7.txt", true, "a_cds_b", "7", false, std::nullopt},
      {"a_raw_d_b_cds_d_7.bin", true, "a_raw_d_b", "7", true, std::nullopt},
      {"_raw_.txt", true, "", "", false, std::nullopt},
      {"hotpixel1.dro", false, "", "", false, 1},
      {"rms2.dro", false, "", "", false, 2},
      {"rms99999999999.dro", false, "", "", false, std::nullopt},
      {"hot.dro", false, "", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<formats::names::Facts> f = formats::names::facts(c.name);
    // Stops the test at a name that gives no facts, since the lines below read through the
    // optional.
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->recorder, c.recorder) << c.name;
    EXPECT_EQ(f->label, c.label) << c.name;
    EXPECT_EQ(f->count, c.count) << c.name;
    EXPECT_EQ(f->cds, c.cds) << c.name;
    EXPECT_EQ(f->channel, c.channel) << c.name;
  }
  for (const char* other : {"run4_raw_20.dat", "notes.txt", "rms.dro", "kvz.dro"})
    EXPECT_FALSE(formats::names::facts(other)) << other;
}

// A word is the pixel shifted left by 8 bits with the flags in the low byte. Channel 0 has flag 4
// and channel 2 has flag 1, so pixel 1 with channel 2 gives 0x100 + 1 = 0x101.
TEST(FrameFileMaskWord, HoldsThePixelAndTheFlagsOfChannelsZeroOneTwo) {
  EXPECT_EQ(formats::mask_word(0, formats::channel_flag(0)), 0x00000004u);
  EXPECT_EQ(formats::mask_word(1, formats::channel_flag(2)), 0x00000101u);
  // The last pixel, 84479, is 0x149ff, and flags 4 and 1 join to 5, which makes 0x0149ff05.
  const std::uint32_t last = formats::mask_word(84479, formats::channel_flag(0) | formats::channel_flag(2));
  EXPECT_EQ(last, 0x0149ff05u);
  EXPECT_EQ(formats::mask_pixel(last), 84479);
  EXPECT_EQ(formats::mask_flags(last), 5);
  EXPECT_TRUE(formats::mask_word_in_range(last));
  // Pixel 84480 is one past the last, so the range check must refuse it although its flag is
  // valid.
  EXPECT_FALSE(formats::mask_word_in_range(formats::mask_word(84480, 1)));
  // Pixel 1 is fine here, but flag 8 lies above the three channel bits, whose largest sum is 7.
  EXPECT_FALSE(formats::mask_word_in_range(0x00000108u));
}

// The eight digits are the bits of a signed 32-bit number in two's complement, so 0xffffe000 is
// -8192. The smallest value is written as -2147483647 - 1 because 2147483648 does not fit an int
// before the minus is applied.
TEST(FrameFileHexLine, TakesExactlyEightLowerCaseDigits) {
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"0x00000000", 0},
      {"0x00000fff", 4095},
      {"0x00003fff", 16383},
      {"0xffffffff", -1},
      {"0xfffffffe", -2},
      {"0xffffe000", -8192},
      {"0x7fffffff", 2147483647},
      {"0x80000000", -2147483647 - 1},
      {"0xFFFFFFFF", std::nullopt},
      {"0x0000fff", std::nullopt},
      {"0x000000000", std::nullopt},
      {"1x00000000", std::nullopt},
      {"0X00000000", std::nullopt},
      {"0x0000000g", std::nullopt},
      {"0x0000 000", std::nullopt},
      {"marker", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, value] : cases) EXPECT_EQ(formats::parse_hex_line(line), value) << line;
}

TEST(FrameFileStats, MergedBlocksEqualOneRunOverAllValues) {
  const std::vector<double> a{1, 2, 3, 4}, b{10, -5}, c{7};
  inspect::Stats one, merged, part;
  for (const auto* block : {&a, &b, &c}) {
    // Each block starts from empty statistics; without this reset the earlier values would be
    // merged again.
    part = {};
    for (double x : *block) {
      one.add(x);
      part.add(x);
    }
    merged.merge(part);
  }
  // Merging an empty block must change nothing, neither the count nor the minimum and maximum.
  merged.merge(inspect::Stats{});
  EXPECT_EQ(merged.count, 7);
  EXPECT_NEAR(merged.mean, one.mean, 1e-12);
  EXPECT_NEAR(merged.rms(), one.rms(), 1e-12);
  EXPECT_EQ(merged.min, -5);
  EXPECT_EQ(merged.max, 10);
  // Checks the single run against a sum done by hand, 10 + 5 + 7 = 22 over 7 values, so that both
  // ways cannot agree on a wrong mean.
  EXPECT_NEAR(one.mean, 22.0 / 7, 1e-12);
}

TEST(FrameFileStats, OfSamplesIsPopulationDeviationAndStaysExactFarFromZero) {
  const std::int32_t small[] = {1, 2, 3, 4};
  const inspect::Stats s = inspect::stats_of(small);
  EXPECT_EQ(s.mean, 2.5);
  // The squared distances from 2.5 are 2.25, 0.25, 0.25 and 2.25. Their sum 5 is divided by the
  // count 4, not by 3, which gives 1.25.
  EXPECT_DOUBLE_EQ(s.rms(), std::sqrt(1.25));
  // A large offset must not drown a small spread.
  std::vector<std::int32_t> big(84480);
  // Half the values are 2000000000 and half one more, so each lies 0.5 from the mean. Their
  // squares are near 4e18, beyond what a double holds exactly, so subtracting large sums of
  // squares would lose the variance of 0.25.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = 2000000000 + static_cast<std::int32_t>(i % 2);
  const inspect::Stats t = inspect::stats_of(big);
  EXPECT_DOUBLE_EQ(t.rms(), 0.5);
  EXPECT_EQ(t.min, 2000000000);
  EXPECT_EQ(t.max, 2000000001);
  EXPECT_EQ(inspect::stats_of({}).count, 0);
}

// Frames written by the stream library's writers read back sample for sample.
class FrameFileReadBack : public support::InWorkdir {
 protected:
  // Two frames: varied values over the whole 16-bit range used, negatives included.
  void write_with(const std::string& name, int (*writer)(const stream::Frame&, stream::Output&)) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the reading back
    // still runs and may report a second failure.
    stream::Output out;
    ASSERT_TRUE(out.open(at(name).string()));
    for (const auto* f : {first.get(), second.get()}) writer(*f, out);
    ASSERT_TRUE(out.close());
  }
  // The kind is passed in and not taken from the name, so these tests check the reader apart from
  // the naming rules.
  void expect_frames(const std::string& name, Kind kind) {
    formats::FrameReader reader(kind);
    ASSERT_TRUE(reader.open(at(name)));
    const bool sparse = kind == Kind::sparse;
    for (const auto* f : {first.get(), second.get()}) {
      ASSERT_EQ(reader.next(), formats::FrameReader::frame) << reader.damage().what;
      const auto samples = reader.samples();
      ASSERT_EQ(samples.size(), sparse ? 16896u : 84480u);
      // A sparse frame holds 16896 samples, a fifth of 84480, so sample k need not be slot k.
      // slot_of_sample gives the slot of the written frame to compare with.
      for (std::size_t k = 0; k < samples.size(); ++k)
        ASSERT_EQ(samples[k],
                  (*f)[static_cast<std::size_t>(formats::slot_of_sample(sparse, static_cast<int>(k)))])
            << name << " sample " << k;
    }
    // After the second frame the reader must report a clean end, not damage, and that last call
    // must not raise the frame count.
    EXPECT_EQ(reader.next(), formats::FrameReader::end);
    EXPECT_EQ(reader.frames(), 2);
  }

  // Runs from -16383 at slot 0 up to 16383, then starts again.
  std::unique_ptr<stream::Frame> first = support::frame_of([](int s) { return s % 32767 - 16383; });
  // Jumps about between -8192 and 8191: slot 0 gives -8192 and slot 1 gives 7919 - 8192 = -273.
  // Neighbouring slots differ widely, so a sample read from the wrong place shows up. The product
  // fits an int up to slot 271181.
  std::unique_ptr<stream::Frame> second = support::frame_of([](int s) { return (s * 7919) % 16384 - 8192; });
};

TEST_F(FrameFileReadBack, TextFromPush) {
  write_with("a_raw_2.txt", stream::push);
  expect_frames("a_raw_2.txt", Kind::text);  // two text frames span more than one read block
}

TEST_F(FrameFileReadBack, SparseAndDenseFromPushs) {
  write_with("a_raw_2.bin", stream::sparse::pushs);
  write_with("a_raw_d_2.bin", stream::dense::pushs);
  expect_frames("a_raw_2.bin", Kind::sparse);
  expect_frames("a_raw_d_2.bin", Kind::dense);
}

TEST_F(FrameFileReadBack, MaskKeepsFlagsPerPixel) {
  write("hot.dro", support::mask_bytes({{0, 1}, {1, 5}, {84479, 7}}));
  auto mask = std::make_unique<formats::MaskFile>();
  std::string why;
  ASSERT_TRUE(formats::read_mask(at("hot.dro"), *mask, why)) << why;
  EXPECT_FALSE(mask->damage);
  EXPECT_EQ(mask->pixels, 3);
  EXPECT_EQ(mask->flags[0], 1);
  EXPECT_EQ(mask->flags[1], 5);
  EXPECT_EQ(mask->flags[84479], 7);
  EXPECT_EQ(mask->flags[2], 0);
  // Counts the pixels flagged per channel. Flags 1, 5 and 7 all hold bit 1 for channel 2, 5 and 7
  // hold bit 4 for channel 0, and only 7 holds bit 2 for channel 1.
  EXPECT_EQ(mask->channel, (std::array<long long, 3>{2, 1, 3}));
}

// One survey at every depth: a reading frame by frame, a reading of the lines only, and a
// glance that reads a text file's holes and separators and nothing of a binary one.
class FrameFileSurvey : public support::InWorkdir {
 protected:
  struct Case {
    const char* what;
    Kind kind;
    std::string bytes;
    long long items;  // whole items, as a reading counts them
    bool whole;
    bool glance_sees;   // whether a glance finds what a reading finds (it reads no samples)
    bool hole = false;  // the file is made 100000 bytes longer without writing
  };
  // Surveys one file at both reading depths and by a glance, and takes the frame by frame reading
  // as the measure for the other two.
  void check(const Case& c) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = at("file");
    // Every case uses the same plain name, which tells no kind, so the kind has to come from the
    // case.
    write("file", c.bytes);
    if (c.hole) std::filesystem::resize_file(path, c.bytes.size() + 100000);
    formats::Survey frames, lines;
    std::string why;
    long long visited = 0;
    // A damaged file still returns true: the damage is told in the survey itself, so the cut and
    // broken cases pass this line too.
    ASSERT_TRUE(formats::survey(path, c.kind, formats::Depth::frames, frames, why,
                                [&](const formats::FrameReader&) { ++visited; }))
        << why;
    ASSERT_TRUE(formats::survey(path, c.kind, formats::Depth::lines, lines, why)) << why;
    EXPECT_EQ(frames.items, c.items);
    EXPECT_EQ(frames.whole(), c.whole);
    EXPECT_EQ(frames.change, "");
    // Visits are compared with frames, not items, because an item of a burst file is a whole
    // event: two events of five frames are 2 items.
    if (formats::holds_frames(c.kind)) {
      EXPECT_EQ(visited, frames.frames);
    }
    // The reading of the lines tells the same, only without the samples of binary frames.
    EXPECT_EQ(lines.items, frames.items);
    EXPECT_EQ(lines.frames, frames.frames);
    // Must stop on a mismatch, as the description below reads both optionals.
    ASSERT_EQ(lines.damage.has_value(), frames.damage.has_value());
    if (frames.damage) {
      EXPECT_EQ(formats::describe(*lines.damage), formats::describe(*frames.damage));
    }
    const program::Input in = program::open_input(path.c_str());
    ASSERT_TRUE(in.fd);
    const formats::Survey glance =
        formats::glance(c.kind, static_cast<long long>(in.status.st_size), in.fd.get());
    EXPECT_EQ(glance.size, frames.size);
    if (c.glance_sees) {
      EXPECT_EQ(glance.whole(), c.whole);
      EXPECT_EQ(glance.items, c.items);
      if (glance.damage) {
        EXPECT_EQ(formats::describe(*glance.damage), formats::describe(*frames.damage));
      }
    } else {
      // What the glance does not read it cannot report, so it calls the file whole although the
      // readings found damage.
      EXPECT_TRUE(glance.whole());
    }
  }
};

TEST_F(FrameFileSurvey, EveryDepthTellsTheSameOfAFile) {
  const auto frame = support::odd_even();
  const std::vector<stream::Frame> three(3, *frame), five(5, *frame);
  const std::string dense = support::encode(three, support::Encoding::dense);
  const std::string sparse = support::encode(three, support::Encoding::sparse);
  const std::string text = support::encode(three, support::Encoding::text);
  std::string bad_marker = text, bad_sample = text;
  // Offset 3 into the frame is the "k" of its first line. Two whole frames come before it, hence 2
  // items.
  bad_marker[formats::text::frame_bytes * 2 + 3] = 'X';                          // the last frame's "marker"
  bad_sample[formats::text::frame_bytes + 200 * formats::hex_line_bytes] = 'y';  // a sample line of frame 1
  // Five frames make one event, so each of these two strings holds two events.
  const std::string events = support::text_event(five) + support::text_event(five);
  const std::string sparse_events = support::sparse_event(five) + support::sparse_event(five);
  std::vector<float> values(formats::frame_samples, 1.5f);
  const std::string map = support::map_bytes(values);
  const std::string mask = support::mask_bytes({{3, 4}, {9, 1}});
  // Items count only what is complete. Two stray bytes after three dense frames leave 3 items but
  // not a whole file, a missing last newline costs burst text its second event, and 400 bytes of a
  // map are 100 floats of 4 bytes. The burst sparse file ends exactly between frames, yet is
  // broken because its second event has four frames of five.
  const Case cases[] = {
      {"dense, whole", Kind::dense, dense, 3, true, true},
      {"dense, cut short", Kind::dense, dense.substr(0, dense.size() - 10), 2, false, true},
      {"sparse, whole", Kind::sparse, sparse, 3, true, true},
      {"noise scan, cut short", Kind::noise_scan, dense + "xy", 3, false, true},
      {"text, whole", Kind::text, text, 3, true, true},
      {"text, cut short", Kind::text, text.substr(0, text.size() - 5), 2, false, true},
      {"text, a bad separator", Kind::text, bad_marker, 2, false, true},
      {"text, a hole behind it", Kind::text, text, 3, false, true, true},
      // A glance reads no sample line.
      {"text, a bad sample line", Kind::text, bad_sample, 1, false, false},
      {"burst text, whole", Kind::burst_text, events, 2, true, true},
      {"burst text, cut short", Kind::burst_text, events.substr(0, events.size() - 1), 1, false, true},
      {"burst sparse, cut in an event", Kind::burst_sparse,
       sparse_events.substr(0, sparse_events.size() - formats::sparse::frame_bytes), 1, false, true},
      {"map, whole", Kind::map, map, formats::frame_size, true, true},
      {"map, short", Kind::map, map.substr(0, 400), 100, false, true},
      {"mask, whole", Kind::mask, mask, 2, true, true},
      {"mask, a line cut short", Kind::mask, mask.substr(0, mask.size() - 3), 1, false, true},
  };
  // A fatal failure inside check ends that case only, and the loop goes on with the next.
  for (const Case& c : cases) check(c);
}

}  // namespace
