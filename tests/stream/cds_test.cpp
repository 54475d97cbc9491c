// Frame differencing: copy, the plain and clamped cut, and the one-pass sparse difference.
#include "stream/cds.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

#include "stream/encode.hpp"
#include "support/workdir.hpp"

namespace {

using stream::Frame;

struct Pair {
  int previous, current, plain, clamped;
};

// previous, current, plain difference, clamped difference.
const std::vector<Pair> pairs = {
    {5, 7, -2, 0},
    {7, 5, 2, 2},
    {9, 9, 0, 0},
    {4196, 100, 4096, 0},
    {100, 4196, -4096, 4096},       // trigger tag on previous / current
    {100, 40 + 4096, -4036, 4156},  // tag survives over the difference
    {40, 100 + 4096, -4156, 4096},  // floored at 0, tag kept
    {-1, 5, -6, 4090},              // previous counts as ADC value 4095
    {0, -1, 1, 12288},              // both tag bits of current: 3 << 12
    {4095, -4096, 8191, 4095 + 12288},
    {-8192, 8191, -16383, 4096},
    {8191, -8192, 16383, 4095 + 8192},
};

TEST(Cut, PlainAndClampedFromATableOfPairs) {
  static Frame previous, current, difference;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Each pair in its own slot, with the same pair at the last slot.
    previous[i] = pairs[i].previous;
    current[i] = pairs[i].current;
  }
  previous.back() = pairs.back().previous;
  current.back() = pairs.back().current;
  const Frame before_previous = previous, before_current = current;

  difference.fill(-99);
  stream::plain::cut(previous, current, difference);
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(difference[i], pairs[i].plain) << i;
  EXPECT_EQ(difference.back(), pairs.back().plain);

  difference.fill(-99);
  stream::clamped::cut(previous, current, difference);
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(difference[i], pairs[i].clamped) << i;
  EXPECT_EQ(difference.back(), pairs.back().clamped);
  for (const int d : difference) ASSERT_GE(d, 0);

  EXPECT_EQ(previous, before_previous);
  EXPECT_EQ(current, before_current);
}

TEST(Cut, AfterCopyGivesZeroOrTheTag) {
  static Frame previous, current, difference;
  for (std::size_t s = 0; s < current.size(); ++s) current[s] = static_cast<int>(s % 16384) - 8192;
  stream::copy(current, previous);
  EXPECT_EQ(previous, current);
  stream::plain::cut(previous, current, difference);
  for (const int d : difference) ASSERT_EQ(d, 0);
  stream::clamped::cut(previous, current, difference);
  for (std::size_t s = 0; s < current.size(); ++s) ASSERT_EQ(difference[s], current[s] & 0x3000);
}

// The one-pass sparse difference writes what cut and sparse::pushs write together, frame after
// frame, and fails as a failed write does.
TEST(Cut, TheSparseDifferenceIsCutThenPushs) {
  static Frame previous, current, whole;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sample(-8192, 8191);
  for (std::size_t s = 0; s < current.size(); ++s) {
    previous[s] = sample(rng);
    current[s] = sample(rng);
  }
  const support::Workdir dir{support::Layout::bare};
  using Cut = int (*)(const Frame&, const Frame&, Frame&);
  using CutPushs = int (*)(const Frame&, const Frame&, stream::Output&);
  const std::pair<Cut, CutPushs> flavours[] = {{stream::plain::cut, stream::plain::cut_pushs},
                                               {stream::clamped::cut, stream::clamped::cut_pushs}};
  for (const auto& [cut, cut_pushs] : flavours) {
    stream::Output two_steps, one_pass;
    ASSERT_TRUE(two_steps.open(dir.at("two_steps").string()));
    ASSERT_TRUE(one_pass.open(dir.at("one_pass").string()));
    for (int frame = 0; frame < 2; ++frame) {
      cut(previous, current, whole);
      ASSERT_EQ(stream::sparse::pushs(whole, two_steps), 1);
      ASSERT_EQ(cut_pushs(previous, current, one_pass), 1);
      std::swap(previous, current);
    }
    ASSERT_TRUE(two_steps.close());
    ASSERT_TRUE(one_pass.close());
    const std::string expected = support::read_file(dir.at("two_steps"));
    EXPECT_EQ(expected.size(), 2 * stream::sparse::frame_bytes);
    EXPECT_EQ(support::read_file(dir.at("one_pass")), expected);

    stream::Output full;
    ASSERT_TRUE(full.open("/dev/full"));
    EXPECT_EQ(cut_pushs(previous, current, full), 0);
  }
}

}  // namespace
