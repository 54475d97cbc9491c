// The physics of a frame file with the tag field apart: each rule of splitting a stored sample,
// the rule a file's name gives, and files that the recorders wrote on the emulated card with the
// trigger tag in them.
#include "analysis/physics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "analysis/samples.hpp"
#include "formats/programs.hpp"
#include "formats/reader.hpp"
#include "support/workdir.hpp"

namespace {

using analysis::FramePhysics;
using analysis::SampleRule;
using formats::Kind;

struct SplitCase {
  SampleRule rule;
  std::int32_t stored;
  std::int32_t value;
  int tag;
};

TEST(SampleSplit, EachRuleTakesTheAdcValueAndTheTagApart) {
  const SplitCase cases[] = {
      // Raw frames: strict data are the ADC value; tolerant data carry the tag as a signed 14-bit
      // sample.
      {SampleRule::raw, 0, 0, 0},
      {SampleRule::raw, 4095, 4095, 0},
      {SampleRule::raw, 4096 + 800, 800, 1},  // the trigger tag 01
      {SampleRule::raw, -8192 + 5, 5, 2},     // tag 10
      {SampleRule::raw, -4096 + 7, 7, 3},     // tag 11
      {SampleRule::raw, -1, 4095, 3},
      // CDS frames: plain CDS of strict data, clamped CDS of tolerant data with the tag laid over
      // bits 12 and 13.
      {SampleRule::cds, -4095, -4095, 0},
      {SampleRule::cds, -3, -3, 0},
      {SampleRule::cds, 4095, 4095, 0},
      {SampleRule::cds, 4096 + 12, 12, 1},
      {SampleRule::cds, 8192, 0, 2},
      {SampleRule::cds, 12288 + 4095, 4095, 3},
      // A noise scan: the plain difference of whole tolerant samples.
      {SampleRule::difference_of_words, 5, 5, 0},
      {SampleRule::difference_of_words, -2048, -2048, 0},
      {SampleRule::difference_of_words, 2047, 2047, 0},
      {SampleRule::difference_of_words, 800 - (4096 + 803), -3, 1},   // the current word tagged
      {SampleRule::difference_of_words, (4096 + 790) - 800, -10, 1},  // the previous one
      {SampleRule::difference_of_words, (-8192 + 6) - 4, 2, 1},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.rule)) + ": " + std::to_string(c.stored));
    EXPECT_EQ(analysis::value_of(c.rule, c.stored), c.value);
    EXPECT_EQ(analysis::tag_of(c.rule, c.stored), c.tag);
    EXPECT_GE(c.value, analysis::lowest_value(c.rule));
    EXPECT_LE(c.value, analysis::highest_value(c.rule));
  }
}

TEST(SampleSplit, TheRuleOfAFileFollowsFromItsKindAndName) {
  using analysis::split_rule_of;
  EXPECT_EQ(split_rule_of(Kind::dense, "run_raw_d_100.bin"), SampleRule::raw);
  EXPECT_EQ(split_rule_of(Kind::sparse, "run_raw_100.bin"), SampleRule::raw);
  EXPECT_EQ(split_rule_of(Kind::text, "a_cds_b_raw_5.txt"), SampleRule::raw);
  EXPECT_EQ(split_rule_of(Kind::text, "a_raw_b_cds_5.txt"), SampleRule::cds);
  EXPECT_EQ(split_rule_of(Kind::dense, "fe55_cds_d_2000.bin"), SampleRule::cds);
  EXPECT_EQ(split_rule_of(Kind::burst_text, "trig_raw_20.txt"), SampleRule::raw);
  EXPECT_EQ(split_rule_of(Kind::burst_sparse, "anything"), SampleRule::raw);
  EXPECT_EQ(split_rule_of(Kind::noise_scan, "hotpixel2.dro"), SampleRule::difference_of_words);
  EXPECT_EQ(split_rule_of(Kind::dense, "frames.bin"), std::nullopt);
  EXPECT_EQ(split_rule_of(Kind::map, "rms0.dro"), std::nullopt);
}

// The rule from a program's facts is the rule its files' names give, for every program of the
// table; the CDS of a tolerant recorder is clamped, a strict one's plain.
TEST(SampleSplit, TheRuleOfAProgramIsTheRuleOfTheFilesItWrites) {
  int frame_programs = 0;
  for (const formats::Program& p : formats::programs()) {
    SCOPED_TRACE(p.name);
    const std::vector<std::string> outputs = p.outputs({"label", "5"});
    if (!p.kind || !formats::holds_frames(*p.kind)) {
      EXPECT_EQ(analysis::split_rule_of(p), std::nullopt);
      continue;
    }
    ++frame_programs;
    ASSERT_FALSE(outputs.empty());
    for (const std::string& name : outputs)
      EXPECT_EQ(analysis::split_rule_of(p), analysis::split_rule_of(*p.kind, name)) << name;
    if (p.difference == formats::Difference::clamped) {
      EXPECT_EQ(p.tags, formats::TagRule::tolerant);
    }
    if (p.difference == formats::Difference::plain && *p.kind != Kind::noise_scan) {
      EXPECT_EQ(p.tags, formats::TagRule::strict);
    }
  }
  EXPECT_GE(frame_programs, 15);
}

// The physics of every whole frame of a file the recorders wrote.
FramePhysics physics_of(const std::filesystem::path& path, Kind kind) {
  FramePhysics p(kind, analysis::split_rule_of(kind, path.filename().string()).value());
  formats::FrameReader reader(kind);
  EXPECT_TRUE(reader.open(path)) << reader.why();
  while (reader.next() == formats::FrameReader::frame) p.add(reader.samples());
  return p;
}

// The emulated card's trigger pixel and where a dense frame holds it.
constexpr int trigger_pixel = 1000;
constexpr std::size_t trigger_slot = (trigger_pixel + 84476) % 84480;

TEST(TaggedData, TheTriggerPixelIsNoHitAndTheFramesRmsStaysFlat) {
  // The default card: a burst of ten frames and an event of five with the trigger tag on its
  // frame 2, every dump; the tolerant recorder keeps the tag in the trigger pixel's sample.
  support::Workdir dir;
  ASSERT_EQ(dir.run("grab_plain_tagged_dense", {"trig", "150"}).status, 0);
  const FramePhysics p = physics_of(dir.at("trig_raw_d_150.bin"), Kind::dense);
  ASSERT_EQ(p.frames(), 150);
  EXPECT_EQ(p.tagged(trigger_slot), 10u) << "one tagged frame in every 15";
  EXPECT_EQ(p.tags()[1], 10);
  EXPECT_EQ(p.tags()[2] + p.tags()[3], 0);
  // Its pedestal and noise are of its ADC values: an ordinary pixel's.
  EXPECT_NEAR(p.pedestal(trigger_slot), p.pedestal(trigger_slot + 1), 200);
  EXPECT_LT(p.pedestal(trigger_slot), 1200);
  EXPECT_LT(p.noise(trigger_slot), 3 * p.common_noise());
  for (std::size_t j = 0; j < analysis::hit_factors.size(); ++j) EXPECT_EQ(p.occupancy(trigger_slot, j), 0u);
  // The RMS of a frame does not jump on the tagged frames.
  double lo = 1e9, hi = 0;
  for (const analysis::TrendPoint& t : p.trend().points()) lo = std::min(lo, t.rms), hi = std::max(hi, t.rms);
  EXPECT_LT(hi - lo, 0.5) << "frame RMS from " << lo << " to " << hi;
}

TEST(TaggedData, ClampedCdsAndANoiseScanCountTheirTagsApart) {
  support::Workdir dir;
  ASSERT_EQ(dir.run("grab_delta_tagged_dense", {"d", "130"}).status, 0);
  const FramePhysics cds = physics_of(dir.at("d_cds_d_130.bin"), Kind::dense);
  ASSERT_EQ(cds.frames(), 130);
  // 13 differences a dump, one of them ending on the tagged frame.
  EXPECT_EQ(cds.tagged(trigger_slot), 10u);
  EXPECT_LT(cds.pedestal(trigger_slot), 50);
  EXPECT_LT(cds.noise(trigger_slot), 3 * cds.common_noise());
  EXPECT_EQ(cds.occupancy(trigger_slot), 0u);

  // The scan's tolerant differences hold the tag twice: into and out of the tagged frame.
  ASSERT_EQ(dir.run("noise_scan", {"26"}).status, 0);
  const FramePhysics scan = physics_of(dir.at("hotpixel0.dro"), Kind::noise_scan);
  ASSERT_EQ(scan.frames(), 26);
  EXPECT_EQ(scan.tagged(trigger_slot), 4u);
  EXPECT_NEAR(scan.pedestal(trigger_slot), 0, 3);
  EXPECT_LT(scan.noise(trigger_slot), 3 * scan.common_noise());
}

}  // namespace
