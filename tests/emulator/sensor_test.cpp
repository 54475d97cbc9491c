// The sensor model as the decoder sees it: pedestals, noise of the selected channel, hot pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "emulator/settings.hpp"
#include "stream/frame.hpp"
#include "support/decode.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

using support::decode_dump;

namespace {

// The sample of pixel p in frame f.
double sample(const stream::Frame& f, int p) { return f[static_cast<std::size_t>(stream::slot_of(p))]; }

struct Moments {
  double mean = 0, sigma = 0;
};

// Mean and spread of a - b over all slots except the given pixels.
Moments difference(const stream::Frame& a, const stream::Frame& b, const std::set<int>& skip = {}) {
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int p = 0; p < stream::frame_size; ++p) {
    if (skip.count(p) != 0) continue;
    const double d = sample(a, p) - sample(b, p);
    sum += d;
    sum2 += d * d;
    ++n;
  }
  const double mean = sum / n;
  return {mean, std::sqrt(sum2 / n - mean * mean)};
}

double frame_mean(const stream::Frame& f) {
  double sum = 0;
  for (const std::int32_t v : f) sum += v;
  return sum / stream::frame_size;
}

}  // namespace

// lanepick selects the channel whose pedestal and noise the next dumps carry; the CDS of two
// frames of a burst shows the channel's noise around 0.
TEST(EmulatorSensor, ChannelNoiseShowsInTheDifferenceOfTwoFrames) {
  const double sigma[] = {2, 5, 9};
  const double pedestal[] = {700, 1500, 2500};
  const support::Workdir card(
      "bursts = 2\nnoise.0 = 2\nnoise.1 = 5\nnoise.2 = 9\n"
      "pedestal.0 = 700\npedestal.1 = 1500\npedestal.2 = 2500\nhot.0 =\nhot.1 =\nhot.2 =\n");
  for (const int channel : {1, 2, 0}) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    card.pick(channel);
    card.acquire();
    const auto d = decode_dump(card.dump());
    ASSERT_EQ(d.frames.size(), 2u);
    const Moments cds = difference(d.frames[0], d.frames[1]);
    EXPECT_NEAR(cds.mean, 0, 0.1);
    EXPECT_NEAR(cds.sigma, sigma[channel] * std::sqrt(2.0), 0.03 * sigma[channel] * std::sqrt(2.0));
    EXPECT_NEAR(frame_mean(d.frames[0]), pedestal[channel], 1.0);
    for (const std::int32_t v : d.frames[0]) ASSERT_TRUE(v >= 0 && v <= 4095) << v;

    // The pedestal of each pixel stays from one acquisition to the next; the noise does not.
    card.acquire();
    const auto again = decode_dump(card.dump());
    ASSERT_EQ(again.frames.size(), 2u);
    EXPECT_FALSE(again.frames[0] == d.frames[0]);
    EXPECT_NEAR(difference(again.frames[0], d.frames[0]).sigma, sigma[channel] * std::sqrt(2.0),
                0.03 * sigma[channel] * std::sqrt(2.0));
  }
}

TEST(EmulatorSensor, PedestalSpreadAndClamping) {
  const support::Workdir spread("bursts = 1\npedestal_spread = 40\nnoise.0 = 0\nhot.0 =\n");
  spread.acquire();
  const auto d = decode_dump(spread.dump());
  ASSERT_EQ(d.frames.size(), 1u);
  stream::Frame flat{};
  flat.fill(800);
  EXPECT_NEAR(difference(d.frames[0], flat).sigma, 40, 1.0);

  const support::Workdir clamped(
      "bursts = 1\npedestal.0 = 4090\npedestal_spread = 0\nnoise.0 = 50\nhot.0 =\n");
  clamped.acquire();
  const auto c = decode_dump(clamped.dump());
  ASSERT_EQ(c.frames.size(), 1u);
  int at_top = 0;
  for (const std::int32_t v : c.frames[0]) {
    ASSERT_TRUE(v >= 0 && v <= 4095) << v;
    at_top += v == 4095;
  }
  EXPECT_GT(at_top, stream::frame_size / 3);
}

// Each channel has its own hot pixels: only they stand out in the CDS of a burst.
TEST(EmulatorSensor, HotPixelsOfTheSelectedChannel) {
  const emulator::Settings defaults = emulator::defaults();
  const support::Workdir card("bursts = 17\n");
  for (const int channel : {0, 1, 2}) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    card.pick(channel);
    card.acquire();
    const auto d = decode_dump(card.dump());
    ASSERT_EQ(d.frames.size(), 17u);
    std::set<int> loud;
    for (int p = 0; p < stream::frame_size; ++p) {
      double sum2 = 0;
      for (std::size_t f = 1; f < d.frames.size(); ++f) {
        const double v = sample(d.frames[f - 1], p) - sample(d.frames[f], p);
        sum2 += v * v;
      }
      if (std::sqrt(sum2 / 16) > 25) loud.insert(p);
    }
    std::set<int> hot;
    for (const emulator::HotPixel& h : defaults.hot[static_cast<std::size_t>(channel)]) hot.insert(h.pixel);
    EXPECT_EQ(loud, hot);
  }
}
