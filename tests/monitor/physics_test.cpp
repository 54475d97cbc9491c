// The accumulated views of a growing file against a plain reference: frames with planted
// pedestals, noisy and hot pixels are written to a file, read back frame by frame as the monitor
// reads them and accumulated in batches; the reference recomputes every figure with plain sums
// over the same frames.
#include "monitor/model/physics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include "formats/reader.hpp"
#include "monitor/model/views.hpp"
#include "support/frames.hpp"
#include "support/workdir.hpp"

namespace {

using formats::Kind;
using monitor::model::Physics;

constexpr int frame_count = 40;
// Hot pixels (by slot) with the sigma of their noise, and the noisy ones, a few times the common.
const std::vector<std::pair<int, double>> hot = {{1230, 60}, {19996, 45}, {50996, 80}};
constexpr int noisy_every = 1777;  // slots 0, 1777, ... are noisy
constexpr double noise_sigma = 2.0, noisy_sigma = 7.0;

// Frames of a sensor: pedestal 800 + 40 gauss per slot, gaussian noise per frame.
std::vector<std::unique_ptr<stream::Frame>> planted_frames(int count = frame_count) {
  std::mt19937_64 random(7);
  std::normal_distribution<double> gauss;
  std::vector<double> pedestal(stream::frame_size), sigma(stream::frame_size, noise_sigma);
  for (int s = 0; s < stream::frame_size; ++s) {
    pedestal[static_cast<std::size_t>(s)] = std::round(800 + 40 * gauss(random));
    if (s % noisy_every == 0) sigma[static_cast<std::size_t>(s)] = noisy_sigma;
  }
  for (const auto& [s, sd] : hot) sigma[static_cast<std::size_t>(s)] = sd;
  std::vector<std::unique_ptr<stream::Frame>> frames;
  for (int k = 0; k < count; ++k)
    frames.push_back(support::frame_of([&](int s) {
      const auto i = static_cast<std::size_t>(s);
      return static_cast<std::int32_t>(std::lround(pedestal[i] + sigma[i] * gauss(random)));
    }));
  return frames;
}

// The checkpoints of the common noise, as the rule of a hit states them.
bool checkpoint(std::size_t frames) {
  return frames <= 64 || frames == 128 || frames == 256 || frames == 512 || frames % 1024 == 0;
}

// Every figure computed the plain way, by the rule of a hit: sums over the frames, a sort for the
// median. Pixel i of frame f (from frame 8 on) is hit when it departs from its mean over frames
// 0 to f - 1 by more than k times the median pixel's RMS over frames 0 to c - 1, c the last
// checkpoint at or before f.
struct Reference {
  std::vector<double> pedestal, noise;
  std::vector<long long> occupancy;
  long long counted = 0;
  double last_common = 0;  // the common noise that judged the last frame

  Reference(const std::vector<std::vector<std::int32_t>>& frames, double k) {
    const std::size_t n = frames.front().size();
    std::vector<long double> sum(n, 0), sum2(n, 0);
    occupancy.assign(n, 0);
    double common = 0;
    auto common_after = [&](std::size_t m) {
      std::vector<double> sd(n);
      for (std::size_t i = 0; i < n; ++i) {
        const long double mean = sum[i] / m;
        sd[i] = static_cast<double>(std::sqrt(std::max<long double>(0, sum2[i] / m - mean * mean)));
      }
      std::nth_element(sd.begin(), sd.begin() + static_cast<std::ptrdiff_t>(n / 2), sd.end());
      return sd[n / 2];
    };
    for (std::size_t f = 0; f < frames.size(); ++f) {
      last_common = 0;
      if (f >= static_cast<std::size_t>(Physics::warmup) && common > 0) {
        ++counted;
        last_common = common;
        for (std::size_t i = 0; i < n; ++i)
          if (std::abs(frames[f][i] - static_cast<double>(sum[i] / f)) > k * common) ++occupancy[i];
      }
      for (std::size_t i = 0; i < n; ++i) {
        sum[i] += frames[f][i];
        sum2[i] += static_cast<long double>(frames[f][i]) * frames[f][i];
      }
      if (f + 1 >= 2 && checkpoint(f + 1)) common = common_after(f + 1);
    }
    const auto m = static_cast<long double>(frames.size());
    for (std::size_t i = 0; i < n; ++i) {
      pedestal.push_back(static_cast<double>(sum[i] / m));
      noise.push_back(static_cast<double>(
          std::sqrt(std::max<long double>(0, sum2[i] / m - (sum[i] / m) * (sum[i] / m)))));
    }
  }
};

// The file of the frames written in the encoding of kind, read back as the monitor reads it, in
// batches of at most batch frames an update.
std::unique_ptr<monitor::model::FileViews> read_back(
    const support::Workdir& dir, Kind kind, const std::vector<std::unique_ptr<stream::Frame>>& frames,
    long long batch) {
  std::vector<stream::Frame> plain;
  for (const auto& f : frames) plain.push_back(*f);
  const support::Encoding encoding = kind == Kind::sparse ? support::Encoding::sparse
                                     : kind == Kind::text ? support::Encoding::text
                                                          : support::Encoding::dense;
  const std::string name = std::string("run_") + formats::kind_name(kind);
  if (!std::filesystem::exists(dir.at(name))) dir.write(name, support::encode(plain, encoding));
  const int fd = ::open(dir.at(name).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto views = std::make_unique<monitor::model::FileViews>(kind, analysis::SampleRule::raw);
  const auto per_frame = static_cast<long long>(formats::frame_bytes(kind));
  const auto count = static_cast<long long>(frames.size());
  std::string why;
  while (views->added() < count) {
    const long long before = views->added();
    views->accumulate(fd, count, batch * per_frame, std::chrono::steady_clock::time_point::max(), {}, why);
    if (views->added() == before) break;
  }
  ::close(fd);
  EXPECT_EQ(why, "");
  return views;
}

// The samples of the frames as the file of kind stores them.
std::vector<std::vector<std::int32_t>> stored_samples(
    Kind kind, const std::vector<std::unique_ptr<stream::Frame>>& frames) {
  std::vector<std::vector<std::int32_t>> out;
  const bool sparse = kind == Kind::sparse;
  for (const auto& f : frames) {
    std::vector<std::int32_t> s;
    for (int k = 0; k < formats::samples_per_frame(kind); ++k)
      s.push_back((*f)[static_cast<std::size_t>(formats::slot_of_sample(sparse, k))]);
    out.push_back(std::move(s));
  }
  return out;
}

class PhysicsOfFile : public ::testing::TestWithParam<std::tuple<Kind, double>> {};

TEST_P(PhysicsOfFile, AgreesWithPlainSums) {
  const auto [kind, k] = GetParam();
  support::Workdir dir(support::Layout::bare);
  const auto frames = planted_frames();
  const auto views = read_back(dir, kind, frames, 5);
  const Physics& physics = views->physics();
  const std::size_t j = *Physics::factor_index(k);
  const std::vector<std::vector<std::int32_t>> stored = stored_samples(kind, frames);
  const Reference ref(stored, k);

  ASSERT_EQ(physics.frames(), frame_count);
  EXPECT_EQ(physics.occupancy_frames(), ref.counted);
  double worst_pedestal = 0, worst_noise = 0;
  long long occupancy_differs = 0;
  for (std::size_t i = 0; i < physics.samples(); ++i) {
    worst_pedestal = std::max(worst_pedestal, std::abs(physics.pedestal(i) - ref.pedestal[i]));
    worst_noise = std::max(worst_noise, std::abs(physics.noise(i) - ref.noise[i]));
    if (physics.occupancy(i, j) != ref.occupancy[i]) ++occupancy_differs;
  }
  EXPECT_LT(worst_pedestal, 1e-9);
  EXPECT_LT(worst_noise, 1e-7);
  EXPECT_EQ(occupancy_differs, 0);

  // The common noise is the typical pixel's, not pulled by the noisy and hot ones.
  EXPECT_NEAR(physics.common_noise(), noise_sigma, 0.25);
  EXPECT_NEAR(physics.judged_noise(), ref.last_common, 1e-6);
  // The hot pixels are hit in nearly every counted frame; a quiet pixel at k = 5 hardly ever.
  const bool sparse = kind == Kind::sparse;
  for (const auto& [slot, sd] : hot) {
    if (sparse && slot % 10 > 1) continue;
    const std::size_t i =
        sparse ? static_cast<std::size_t>(slot / 10 * 2 + slot % 10) : static_cast<std::size_t>(slot);
    EXPECT_GT(physics.occupancy(i, j), ref.counted * 8 / 10) << "hot slot " << slot;
  }
  long long quiet_hits = 0;
  for (std::size_t i = 0; i < physics.samples(); ++i) quiet_hits += physics.occupancy(i, j);
  if (k >= 5) {
    EXPECT_LT(quiet_hits, ref.counted * 40) << "hits beyond the hot and noisy pixels";
  }

  // The latest frame's hits: the pixels beyond the threshold that judged it from their pedestal
  // over the frames before, most departing first, as many as the occupancy counted.
  const auto hits = physics.hits_of_latest(stored.back(), 100000, k);
  std::vector<std::size_t> expected;
  const auto before = static_cast<double>(frame_count - 1);
  for (std::size_t i = 0; i < physics.samples(); ++i) {
    const double pedestal_before = (ref.pedestal[i] * frame_count - stored.back()[i]) / before;
    if (std::abs(stored.back()[i] - pedestal_before) > k * ref.last_common) expected.push_back(i);
  }
  std::vector<std::size_t> listed;
  for (std::size_t h = 0; h < hits.size(); ++h) {
    listed.push_back(hits[h].first);
    if (h > 0) {
      EXPECT_GE(std::abs(hits[h - 1].second), std::abs(hits[h].second));
    }
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(physics.latest_hits(j), static_cast<long long>(expected.size()));
  EXPECT_EQ(physics.hits_of_latest(stored.back(), 2, k).size(), std::min<std::size_t>(2, expected.size()));
  // A larger k never counts more.
  for (std::size_t i = 0; i < physics.samples(); i += 7)
    for (std::size_t m = 1; m < monitor::model::hit_factors.size(); ++m)
      ASSERT_LE(physics.occupancy(i, m), physics.occupancy(i, m - 1));

  // Every value written is in the histogram; its fitted Gaussian is the pedestals' spread.
  const monitor::model::Histogram h = physics.all_values(256);
  EXPECT_EQ(h.entries, static_cast<double>(physics.samples()) * frame_count);
  EXPECT_EQ(h.under + h.over, 0);
  double binned = 0;
  for (double c : h.counts) binned += c;
  EXPECT_EQ(binned, h.entries);
  EXPECT_LE(h.counts.size(), 256u);
  EXPECT_TRUE(h.fit.fitted);
  EXPECT_NEAR(h.fit.mean, 800, 2);
  EXPECT_NEAR(h.fit.sigma, 40, 3);

  // The trend covers the whole run.
  const auto& points = physics.trend().points();
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points.front().first, 0);
  EXPECT_EQ(points.back().last, frame_count - 1);
  double covered = 0;
  for (const auto& p : points) covered += p.frames;
  EXPECT_EQ(covered, frame_count);
}

// The figures do not depend on how many frames an update reads: one at a time, seven, 96 or all
// of them, they are the same, past the checkpoints of the common noise up to 128 frames.
TEST(Physics, TheSameFiguresInBatchesOfAnySize) {
  support::Workdir dir(support::Layout::bare);
  const auto frames = planted_frames(140);
  const Reference ref(stored_samples(Kind::dense, frames), 5);
  for (const long long batch : {1LL, 7LL, 96LL, 140LL}) {
    SCOPED_TRACE("batches of " + std::to_string(batch));
    const auto views = read_back(dir, Kind::dense, frames, batch);
    const Physics& p = views->physics();
    ASSERT_EQ(p.frames(), 140);
    EXPECT_EQ(p.occupancy_frames(), ref.counted);
    EXPECT_NEAR(p.judged_noise(), ref.last_common, 1e-6);
    EXPECT_EQ(p.judged_covers().count, 128);
    long long differs = 0, hits = 0;
    for (std::size_t i = 0; i < p.samples(); ++i) {
      differs += p.occupancy(i) != ref.occupancy[i];
      hits += p.occupancy(i);
    }
    EXPECT_EQ(differs, 0);
    EXPECT_GT(hits, 0);
    const analysis::Coverage occupied = p.occupancy_covers();
    EXPECT_EQ(occupied.first, Physics::warmup);
    EXPECT_EQ(occupied.last, 139);
    EXPECT_EQ(occupied.count, 140 - Physics::warmup);
  }
}

TEST(Physics, ResetStartsAgain) {
  const auto frames = planted_frames();
  Physics a(Kind::dense, analysis::SampleRule::raw), b(Kind::dense, analysis::SampleRule::raw);
  auto samples = [&](int f) {
    return std::vector<std::int32_t>(frames[static_cast<std::size_t>(f)]->begin(),
                                     frames[static_cast<std::size_t>(f)]->end());
  };
  for (int f = 0; f < 20; ++f) a.add(samples(f));
  a.reset();  // the file was emptied: a new run
  EXPECT_EQ(a.frames(), 0);
  EXPECT_EQ(a.occupancy_frames(), 0);
  EXPECT_EQ(a.all_values().entries, 0);
  EXPECT_TRUE(a.trend().points().empty());
  for (int f = 20; f < 40; ++f) {
    a.add(samples(f));
    b.add(samples(f));
  }
  for (std::size_t i = 0; i < a.samples(); i += 97) {
    EXPECT_EQ(a.pedestal(i), b.pedestal(i));
    EXPECT_EQ(a.occupancy(i), b.occupancy(i));
  }
  EXPECT_EQ(Physics::factor_index(7), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(KindsAndK, PhysicsOfFile,
                         ::testing::Combine(::testing::Values(Kind::dense, Kind::sparse, Kind::text),
                                            ::testing::Values(3.0, 5.0)),
                         [](const ::testing::TestParamInfo<PhysicsOfFile::ParamType>& case_info) {
                           return std::string(formats::kind_name(std::get<0>(case_info.param))) + "_k" +
                                  std::to_string(static_cast<int>(std::get<1>(case_info.param)));
                         });

TEST(Physics, StableOverALongRunWithALargeOffset) {
  // Values far from 0 with a small spread: the textbook sum of squares in floating point loses
  // them; sums about a centre in integers do not.
  Physics p(Kind::sparse, analysis::SampleRule::raw);
  std::vector<std::int32_t> frame(p.samples());
  for (int f = 0; f < 9000; ++f) {
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = 4000 + ((f + static_cast<int>(i)) % 2 == 0 ? -1 : 1);
    p.add(frame);
  }
  EXPECT_NEAR(p.pedestal(5), 4000, 1e-9);
  EXPECT_NEAR(p.noise(5), 1, 1e-9);
}

TEST(Histogram, TailsUnderAndOverflowAndAFitThatOutliersDoNotMove) {
  std::mt19937_64 random(3);
  std::normal_distribution<double> gauss(12.5, 3.0);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) values.push_back(std::round(gauss(random)));
  for (int i = 0; i < 300; ++i) values.push_back(4000 + i);  // a hot tail
  values.push_back(std::nan(""));
  const monitor::model::Histogram all = monitor::model::histogram_of(values, 0, 0, 200, true);
  EXPECT_EQ(all.entries, 100300);
  EXPECT_EQ(all.nan, 1);
  EXPECT_EQ(all.under + all.over, 0);
  EXPECT_EQ(all.max, 4299);
  EXPECT_GT(all.counts.back(), 0) << "the tail's last value is in the last bin";
  EXPECT_LE(all.counts.size(), 200u);
  const monitor::model::Histogram core = monitor::model::histogram_of(values, 0, 30, 30, true);
  EXPECT_EQ(core.over,
            300 + std::count_if(values.begin(), values.end(), [](double v) { return v >= 30 && v < 4000; }));
  EXPECT_EQ(core.under, std::count_if(values.begin(), values.end(), [](double v) { return v < 0; }));
  for (const monitor::model::Histogram* h : {&all, &core}) {
    ASSERT_TRUE(h->fit.fitted);
    EXPECT_NEAR(h->fit.mean, 12.5, 0.1);
    EXPECT_NEAR(h->fit.sigma, 3.0, 0.15);
  }
  // Noise-map values: floats, no integer bins.
  const monitor::model::Histogram floats =
      monitor::model::histogram_of(std::vector<double>{0.5, 1.5, 1.75, 2.0}, 0, 0, 4, false);
  EXPECT_EQ(floats.counts.size(), 4u);
  EXPECT_EQ(floats.over, 0) << "over its own range, the top value is in the last bin";
  EXPECT_EQ(floats.counts.back(), 2);
}

TEST(Trend, KeepsTheWholeRunInBoundedPoints) {
  monitor::model::Trend t(16);
  for (int f = 0; f < 1000; ++f) t.add(f, f, 1, {});
  EXPECT_LE(t.points().size(), 16u);
  EXPECT_EQ(t.points().front().first, 0);
  EXPECT_EQ(t.points().back().last, 999);
  double frames = 0, sum = 0;
  for (const auto& p : t.points()) frames += p.frames, sum += p.mean * p.frames;
  EXPECT_EQ(frames, 1000);
  EXPECT_NEAR(sum / frames, 499.5, 1e-9);

  monitor::model::FramesOverTime progress(8);
  for (int i = 0; i <= 100; ++i) progress.add(i, 10 * i);
  EXPECT_LE(progress.points().size(), 9u);
  EXPECT_EQ(progress.points().front().first, 0);
  EXPECT_EQ(progress.points().back().first, 100) << "the newest look stands last";
  for (std::size_t i = 1; i < progress.points().size(); ++i)
    EXPECT_LT(progress.points()[i - 1].first, progress.points()[i].first);
}

}  // namespace
