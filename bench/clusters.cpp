// The cluster finder's speed on frames of noise with photons in them: CDS and raw dense frames
// and sparse ones, with few to many photons a frame. Frames are made once; each iteration finds
// the clusters of one frame (the signal laid into the sensor's image, the seeds, the floods).
// Items are frames: frames/s is the figure to set against the dense recorder's rate.
#include "analysis/clusters.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "formats/frame.hpp"
#include "formats/geometry.hpp"
#include "formats/layout.hpp"

namespace {

constexpr int frames = 16;

// Frames of kind: gaussian noise of sigma 2 about level (raw: the photons' charge below it; CDS:
// above 0 and sqrt(2) the noise), photons of 200 ADC counts over a 2 x 2 cloud.
std::vector<std::vector<std::int32_t>> make_frames(formats::Kind kind, analysis::Signal signal, int photons) {
  std::mt19937_64 random(7);
  std::normal_distribution<double> noise(0, signal == analysis::Signal::cds ? 2.0 * std::sqrt(2.0) : 2.0);
  std::uniform_int_distribution<int> row(0, 262), column(0, 318);
  std::uniform_real_distribution<double> share(0.2, 0.8);
  const double level = signal == analysis::Signal::raw ? 1000 : 0,
               sign = signal == analysis::Signal::raw ? -1 : 1;
  const bool sparse = kind == formats::Kind::sparse;
  const formats::Geometry g;
  std::vector<std::vector<std::int32_t>> out;
  for (int f = 0; f < frames; ++f) {
    std::vector<double> charge(formats::frame_samples, 0.0);
    for (int p = 0; p < photons; ++p) {
      const int r = row(random), c = column(random);
      const double a = share(random), b = share(random);
      charge[static_cast<std::size_t>(g.pixel(r, c))] += 200 * a * b;
      charge[static_cast<std::size_t>(g.pixel(r, c + 1))] += 200 * (1 - a) * b;
      charge[static_cast<std::size_t>(g.pixel(r + 1, c))] += 200 * a * (1 - b);
      charge[static_cast<std::size_t>(g.pixel(r + 1, c + 1))] += 200 * (1 - a) * (1 - b);
    }
    std::vector<std::int32_t> samples(static_cast<std::size_t>(formats::samples_per_frame(kind)));
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const int pixel = formats::pixel_of_slot(formats::slot_of_sample(sparse, static_cast<int>(k)));
      samples[k] = static_cast<std::int32_t>(
          std::lround(level + noise(random) + sign * charge[static_cast<std::size_t>(pixel)]));
    }
    out.push_back(std::move(samples));
  }
  return out;
}

void find(benchmark::State& state, formats::Kind kind, analysis::Signal signal) {
  const int photons = static_cast<int>(state.range(0));
  const auto samples = make_frames(kind, signal, photons);
  const formats::Geometry g;
  analysis::ClusterFinder finder(g, kind, signal);
  finder.set_noise(
      std::vector<float>(formats::frame_samples, signal == analysis::Signal::cds ? 2.83f : 2.0f));
  finder.set_offset(
      std::vector<float>(formats::frame_samples, signal == analysis::Signal::raw ? 1000.0f : 0.0f));
  finder.set_thresholds(5, 2);
  long long f = 0, clusters = 0;
  for (auto _ : state) {
    const auto found = finder.find(samples[static_cast<std::size_t>(f % frames)], f);
    clusters += static_cast<long long>(found.size());
    benchmark::DoNotOptimize(found.data());
    ++f;
  }
  state.SetItemsProcessed(f);
  state.counters["clusters/frame"] = f > 0 ? static_cast<double>(clusters) / static_cast<double>(f) : 0;
}

void find_cds_dense(benchmark::State& s) { find(s, formats::Kind::dense, analysis::Signal::cds); }
void find_raw_dense(benchmark::State& s) { find(s, formats::Kind::dense, analysis::Signal::raw); }
void find_cds_sparse(benchmark::State& s) { find(s, formats::Kind::sparse, analysis::Signal::cds); }

}  // namespace

BENCHMARK(find_cds_dense)->Arg(0)->Arg(5)->Arg(50)->Arg(500);
BENCHMARK(find_raw_dense)->Arg(5)->Arg(500);
BENCHMARK(find_cds_sparse)->Arg(5);
BENCHMARK_MAIN();
