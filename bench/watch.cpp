// The physics of a frame file (analysis::FramePhysics) against the recorders' rate: dense raw
// frames of gaussian noise about per-pixel pedestals with a few hot pixels, sparse ones, and
// tolerant raw frames with the trigger tag in one pixel. Frames are made once; each iteration
// adds one frame (past the first thousand, where the common noise is taken only every 1024
// frames). Items are frames: frames/s is the figure to set against the dense recorder's rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "analysis/physics.hpp"
#include "formats/layout.hpp"

namespace {

constexpr int made = 32;

std::vector<std::vector<std::int32_t>> make_frames(formats::Kind kind, bool tagged) {
  std::mt19937_64 random(7);
  std::normal_distribution<double> gauss;
  const auto n = static_cast<std::size_t>(formats::samples_per_frame(kind));
  std::vector<double> pedestal(n), sigma(n, 2.0);
  for (std::size_t i = 0; i < n; ++i) pedestal[i] = 800 + 40 * gauss(random);
  for (std::size_t i = 0; i < n; i += 9000) sigma[i] = 60;
  std::vector<std::vector<std::int32_t>> out;
  for (int f = 0; f < made; ++f) {
    std::vector<std::int32_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
      s[i] = static_cast<std::int32_t>(
          std::clamp(std::lround(pedestal[i] + sigma[i] * gauss(random)), 0L, 4095L));
    if (tagged && f % 15 == 2) s[996 % n] += 4096;
    out.push_back(std::move(s));
  }
  return out;
}

void add(benchmark::State& state, formats::Kind kind, bool tagged) {
  const auto frames = make_frames(kind, tagged);
  analysis::FramePhysics p(kind, analysis::SampleRule::raw);
  for (int f = 0; f < 1100; ++f) p.add(frames[static_cast<std::size_t>(f % made)]);
  std::size_t f = 0;
  for (auto _ : state) {
    p.add(frames[f++ % made]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["common_noise"] = p.common_noise();
}

void dense(benchmark::State& state) { add(state, formats::Kind::dense, false); }
void dense_tagged(benchmark::State& state) { add(state, formats::Kind::dense, true); }
void sparse(benchmark::State& state) { add(state, formats::Kind::sparse, false); }

}  // namespace

BENCHMARK(dense);
BENCHMARK(dense_tagged);
BENCHMARK(sparse);
BENCHMARK_MAIN();
