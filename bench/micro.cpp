// Micro-benchmarks of the stream library's hot operations, with the literal baseline's decoder
// and text writer alongside for scale. Dumps are generated once into temporary files, one for
// each spelling of the data words; without a --benchmark_filter the decoder's benchmarks print
// one table per spelling.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/dumpgen.hpp"
#include "bench/literal/literal.hpp"
#include "stream/cds.hpp"
#include "stream/decode.hpp"
#include "stream/encode.hpp"

namespace {

constexpr int dump_frames = 8;

// A temporary file holding content, removed at exit.
class TempFile {
 public:
  // The descriptor serves only for writing; users open the file again by its path. A short write
  // counts as a failure and ends the program, since a cut dump would change what the benchmarks
  // read.
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/pixdaq-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      std::perror("pixdaq bench: cannot write a temporary dump");
      std::exit(1);
    }
    ::close(fd);
    path_ = name;
    size_ = content.size();
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const char* path() const { return path_.c_str(); }
  std::size_t size() const { return size_; }

 private:
  std::string path_;
  std::size_t size_ = 0;
};

using bench::Spelling;

// The first call makes all four files, whichever spelling it asks for, and the static objects keep
// them until the program exits. Callers make that first call before their timed loop, so
// generating the dumps is not measured.
const TempFile& frames_dump(Spelling spelling = Spelling::padded) {
  static const TempFile minimal(bench::make_dump(dump_frames, Spelling::minimal));
  static const TempFile padded(bench::make_dump(dump_frames, Spelling::padded));
  static const TempFile upper(bench::make_dump(dump_frames, Spelling::upper));
  static const TempFile mixed(bench::make_dump(dump_frames, Spelling::mixed));
  switch (spelling) {
    case Spelling::minimal:
      return minimal;
    case Spelling::upper:
      return upper;
    case Spelling::mixed:
      return mixed;
    case Spelling::padded:
      break;
  }
  return padded;
}

// Bytes of the dump per frame: what one eat reads.
std::int64_t dump_bytes_per_frame(Spelling spelling) {
  // The size of the whole file, with anything in it that belongs to no frame, spread over its 8
  // frames and rounded down.
  return static_cast<std::int64_t>(frames_dump(spelling).size()) / dump_frames;
}

// Frames with realistic samples, and a previous frame a little apart from the current one.
struct Frames {
  stream::Frame current{}, previous{}, difference{};
  Frames() {
    std::uint32_t noise = 7;
    for (std::size_t s = 0; s < current.size(); ++s) {
      current[s] = static_cast<std::int32_t>(bench::pixel_sample(noise));
      previous[s] = static_cast<std::int32_t>(bench::pixel_sample(noise));
    }
  }
};
// One set shared by the decoder, writer and difference benchmarks, built on first use. The eat
// benchmarks overwrite current, and BM_copy makes previous equal to current, so a cut run after
// BM_copy would subtract equal frames; the registrations below put the cuts first.
Frames& frames() {
  static Frames f;
  return f;
}

// Silences the messages of findfirst while a benchmark runs.
class QuietStdout {
 public:
  // Flushing first sends pending text to the real standard output. The duplicate in saved_ keeps
  // that output reachable while descriptor 1 points to /dev/null.
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    std::FILE* null = std::fopen("/dev/null", "w");
    ::dup2(::fileno(null), 1);
    std::fclose(null);
  }
  // The flush comes before descriptor 1 is restored; the other way round, messages still buffered
  // would appear among the results.
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Leaves the dump right behind its first first-pixel word, where eat has to start. The order
// matters: wait passes the preamble before findfirst looks for the word.
void reopen(stream::Dump& dump, Spelling spelling) {
  dump.open(frames_dump(spelling).path());
  stream::wait(dump);
  stream::findfirst(dump);
}

// eat is a template argument, so each decoder gets its own loop with a call known at compile time.
// When the dump runs out, it is reopened with the clock stopped and eat runs again, so that the
// iteration still decodes a frame. The failed attempt itself is timed.
template <int (*eat)(stream::Frame&, stream::Dump&)>
void eat_frames(benchmark::State& state, Spelling spelling) {
  QuietStdout quiet;
  stream::Dump dump;
  reopen(dump, spelling);
  for (auto _ : state) {
    if (eat(frames().current, dump) != 1) {
      state.PauseTiming();
      reopen(dump, spelling);
      state.ResumeTiming();
      eat(frames().current, dump);
    }
    benchmark::DoNotOptimize(frames().current.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * dump_bytes_per_frame(spelling));
}

void BM_eat_tolerant(benchmark::State& state, Spelling s) { eat_frames<stream::tolerant::eat>(state, s); }
void BM_eat_strict(benchmark::State& state, Spelling s) { eat_frames<stream::strict::eat>(state, s); }
// Fits the three-argument eat into the two-argument form that eat_frames takes. DoNotOptimize
// keeps the trigger from being dropped as an unused result.
int eat_trigger(stream::Frame& frame, stream::Dump& dump) {
  int trigger = 0;
  const int r = stream::trigger::eat(frame, trigger, dump);
  benchmark::DoNotOptimize(trigger);
  return r;
}
void BM_eat_trigger(benchmark::State& state, Spelling s) { eat_frames<eat_trigger>(state, s); }

// The same loop as eat_frames over a FILE, so that its figures compare with those of
// BM_eat_tolerant. in must be null before the first reopen_literal, which closes what an earlier
// pass left open.
void BM_literal_eat_tolerant(benchmark::State& state, Spelling spelling) {
  QuietStdout quiet;
  std::FILE* in = nullptr;
  const auto reopen_literal = [&] {
    if (in != nullptr) std::fclose(in);
    in = std::fopen(frames_dump(spelling).path(), "r");
    literal::wait(in);
    literal::findfirst(in);
  };
  reopen_literal();
  for (auto _ : state) {
    if (literal::tolerant::eat(frames().current, in) != 1) {
      state.PauseTiming();
      reopen_literal();
      state.ResumeTiming();
      literal::tolerant::eat(frames().current, in);
    }
  }
  std::fclose(in);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * dump_bytes_per_frame(spelling));
}

// findfirst from right behind one first-pixel word to the next: one frame of lines per call.
void BM_findfirst(benchmark::State& state, Spelling spelling) {
  QuietStdout quiet;
  stream::Dump dump;
  reopen(dump, spelling);
  for (auto _ : state) {
    if (stream::findfirst(dump) != 1) {
      state.PauseTiming();
      reopen(dump, spelling);
      state.ResumeTiming();
      stream::findfirst(dump);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * dump_bytes_per_frame(spelling));
}

// wait over 2048 lines of the dump at a time.
void BM_wait(benchmark::State& state) {
  stream::Dump dump;
  dump.open(frames_dump().path());
  for (auto _ : state) {
    // Near the end fewer than 2048 lines are left and wait fails; the retry starts from the top of
    // the file.
    if (stream::wait(dump) != 1) {
      state.PauseTiming();
      dump.open(frames_dump().path());
      state.ResumeTiming();
      stream::wait(dump);
    }
  }
  // An item here is a line, not a frame, and the bytes are counted as a constant 11 per line
  // instead of from the file.
  state.SetItemsProcessed(state.iterations() * stream::preamble_lines);
  state.SetBytesProcessed(state.iterations() * stream::preamble_lines * 11);
}

// Output goes to /dev/null, so the time is that of encoding and handing over the bytes, not of a
// disk. frame_bytes only feeds the throughput figure and must match what write puts out per frame.
template <int (*write)(const stream::Frame&, stream::Output&)>
void write_frames(benchmark::State& state, std::size_t frame_bytes) {
  stream::Output out;
  out.open("/dev/null");
  for (auto _ : state) write(frames().current, out);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame_bytes));
}

void BM_push(benchmark::State& state) { write_frames<stream::push>(state, stream::text_frame_bytes); }
void BM_pushs_sparse(benchmark::State& state) {
  write_frames<stream::sparse::pushs>(state, stream::sparse::frame_bytes);
}
void BM_pushs_dense(benchmark::State& state) {
  write_frames<stream::dense::pushs>(state, stream::dense::frame_bytes);
}

void BM_literal_push(benchmark::State& state) {
  std::FILE* out = std::fopen("/dev/null", "w");
  for (auto _ : state) literal::push(frames().current, out);
  std::fclose(out);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream::text_frame_bytes));
}

// The byte count is the size of one frame, although a cut reads two and writes a third; BM_copy
// counts the same way, which keeps the figures comparable.
template <int (*cut)(const stream::Frame&, const stream::Frame&, stream::Frame&)>
void cut_frames(benchmark::State& state) {
  Frames& f = frames();
  for (auto _ : state) {
    cut(f.previous, f.current, f.difference);
    benchmark::DoNotOptimize(f.difference.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof(stream::Frame)));
}
void BM_cut_plain(benchmark::State& state) { cut_frames<stream::plain::cut>(state); }
void BM_cut_clamped(benchmark::State& state) { cut_frames<stream::clamped::cut>(state); }

void BM_copy(benchmark::State& state) {
  Frames& f = frames();
  for (auto _ : state) {
    stream::copy(f.current, f.previous);
    benchmark::DoNotOptimize(f.previous.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof(stream::Frame)));
}

}  // namespace

// The decoder on each spelling: names end in /SPELLING.
#define PIXDAQ_DECODER_BENCHMARKS(spelling)                                                                \
  BENCHMARK_CAPTURE(BM_eat_tolerant, spelling, Spelling::spelling)->Unit(benchmark::kMicrosecond);         \
  BENCHMARK_CAPTURE(BM_eat_strict, spelling, Spelling::spelling)->Unit(benchmark::kMicrosecond);           \
  BENCHMARK_CAPTURE(BM_eat_trigger, spelling, Spelling::spelling)->Unit(benchmark::kMicrosecond);          \
  BENCHMARK_CAPTURE(BM_literal_eat_tolerant, spelling, Spelling::spelling)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_findfirst, spelling, Spelling::spelling)->Unit(benchmark::kMicrosecond)
// The argument becomes the part of the name behind the slash, as in BM_eat_strict/minimal, and
// main selects by it.
PIXDAQ_DECODER_BENCHMARKS(minimal);
PIXDAQ_DECODER_BENCHMARKS(padded);
PIXDAQ_DECODER_BENCHMARKS(mixed);
PIXDAQ_DECODER_BENCHMARKS(upper);
BENCHMARK(BM_wait)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_push)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_literal_push)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pushs_sparse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pushs_dense)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cut_plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cut_clamped)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_copy)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  bool filtered = false;
  // Looked for before Initialize, which takes the flags it knows out of argv.
  for (int i = 1; i < argc; ++i) filtered |= std::string_view(argv[i]).starts_with("--benchmark_filter");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (filtered) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    // One reporter for all the runs: the library's own is not made to outlive a run.
    benchmark::ConsoleReporter reporter(::isatty(1) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
    for (const Spelling s : {Spelling::minimal, Spelling::padded, Spelling::mixed, Spelling::upper}) {
      std::printf("\n== the decoder on a dump spelled %s\n", bench::name_of(s));
      std::fflush(stdout);
      // The pattern /minimal$ picks the five decoder benchmarks of one spelling; it relies on
      // name_of giving the same word as the macro's argument.
      benchmark::RunSpecifiedBenchmarks(&reporter, std::string("/") + bench::name_of(s) + "$");
    }
    std::printf("\n== the writers and the differences\n");
    std::fflush(stdout);
    // Takes the names without a slash. A benchmark registered with an Arg gets a slash in its name
    // and would match neither this pattern nor those above.
    benchmark::RunSpecifiedBenchmarks(&reporter, "^[^/]*$");
  }
  benchmark::Shutdown();
  return 0;
}
