// The monitor's views of a frame file as the monitor reads them (FileViews::accumulate: each
// frame read at its place, decoded and added to the physics), against the recorders' rate. A
// file of dense or sparse raw frames (gaussian noise about per-pixel pedestals, a few hot
// pixels) is written once into the temporary directory and stays in the page cache; each
// iteration adds one more frame, the views starting again at its end. Items are frames:
// frames/s is the figure to set against the fastest recorder's (bench/monitor_keepup.sh).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/layout.hpp"
#include "monitor/model/views.hpp"

namespace {

constexpr long long file_frames = 512;

std::string make_file(formats::Kind kind) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("pixdaq_bench_views_" + std::to_string(::getpid()) + "_" +
                                                 (kind == formats::Kind::dense ? "d" : "s")))
          .string();
  std::mt19937_64 random(7);
  std::normal_distribution<double> gauss;
  const auto n = static_cast<std::size_t>(formats::samples_per_frame(kind));
  std::vector<double> pedestal(n), sigma(n, 2.0);
  for (std::size_t i = 0; i < n; ++i) pedestal[i] = 800 + 40 * gauss(random);
  for (std::size_t i = 0; i < n; i += 9000) sigma[i] = 60;
  std::vector<unsigned char> frame(2 * n);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (long long k = 0; k < file_frames; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      const long v = std::clamp(std::lround(pedestal[i] + sigma[i] * gauss(random)), 0L, 4095L);
      frame[2 * i] = static_cast<unsigned char>(v & 0xff);
      frame[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    std::fwrite(frame.data(), 1, frame.size(), f);
  }
  std::fclose(f);
  return path;
}

void read(benchmark::State& state, formats::Kind kind) {
  const std::string path = make_file(kind);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::filesystem::remove(path);
  const auto per_frame = static_cast<long long>(formats::frame_bytes(kind));
  auto views = std::make_unique<monitor::model::FileViews>(kind, analysis::SampleRule::raw);
  std::string why;
  for (auto _ : state) {
    if (views->added() == file_frames) {
      state.PauseTiming();
      views = std::make_unique<monitor::model::FileViews>(kind, analysis::SampleRule::raw);
      state.ResumeTiming();
    }
    views->accumulate(fd, file_frames, per_frame, std::chrono::steady_clock::time_point::max(), {}, why);
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * per_frame);
}

void dense(benchmark::State& state) { read(state, formats::Kind::dense); }
void sparse(benchmark::State& state) { read(state, formats::Kind::sparse); }

}  // namespace

BENCHMARK(dense);
BENCHMARK(sparse);
BENCHMARK_MAIN();
