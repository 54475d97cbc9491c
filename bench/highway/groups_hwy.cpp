// A prototype of the decoder's group reader on Highway (one body for SSE4, AVX2 and AVX-512,
// with Highway's own runtime dispatch), set against the hand-written readers of the stream
// library on the same in-memory frame of padded data lines: how long placing one frame's
// 84480 words takes on each instruction set, the medians of many runs.
//
// Only the runs of one line length are written here (the whole of a padded dump): eight lines
// of 11 bytes checked and converted at once, their addresses checked and their samples stored,
// as the library's strict eat does with them.
//
// usage: bench_groups_hwy [RUNS]   (default 2000)

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench/highway/groups_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "stream/frame.hpp"

HWY_BEFORE_NAMESPACE();
namespace groups_hwy {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
// No 16-byte blocks: the plain path of the library stands for these (not measured here).
const char* place(const char* p, const char*, std::int32_t*, int&) { return p; }
#else
// Up to two 16-byte blocks per vector, as the hand-written AVX2 reader has: one line per block.
using D8 = hn::CappedTag<std::uint8_t, 32>;
using D16 = hn::Repartition<std::uint16_t, D8>;
using D32 = hn::Repartition<std::uint32_t, D8>;
using DI32 = hn::Repartition<std::int32_t, D8>;
using V8 = hn::Vec<D8>;
using V32 = hn::Vec<D32>;
constexpr std::size_t blocks = hn::MaxLanes(D8()) / 16;  // 1 (SSE4) or 2 (AVX2, AVX-512)
constexpr std::size_t rounds = 8 / blocks;               // loads of lines per group
constexpr std::size_t word_vectors = 8 / (4 * blocks);   // vectors of the group's words

// A padded line "0x" 8 digits "\n": its characters, its digit bytes, the case fold of the digits.
alignas(16) constexpr std::uint8_t chars[16] = {'0', 'x', 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, 0, 0, 0};
alignas(16) constexpr std::uint8_t digit_bytes[16] = {0,   0,   255, 255, 255, 255, 255, 255,
                                                      255, 255, 0,   0,   0,   0,   0,   0};
alignas(16) constexpr std::uint8_t fold[16] = {0, 0, 32, 32, 32, 32, 32, 32, 32, 32, 0, 0, 0, 0, 0, 0};
alignas(16) constexpr std::uint8_t behind[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255};
alignas(16) constexpr std::uint8_t lower[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
// Digit pairs (bytes 2, 4, 6, 8 after the pairing) into dword k of a block, the most
// significant first.
alignas(16) constexpr auto pick = [] {
  std::array<std::array<std::uint8_t, 16>, 4> c{};
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 16; ++i) c[j][i] = 0x80;
    for (int b = 0; b < 4; ++b) c[j][4 * j + b] = static_cast<std::uint8_t>(8 - 2 * b);
  }
  return c;
}();

HWY_INLINE V8 lines_at(const char* a, const char* b) {
  const D8 d;
  if constexpr (blocks == 1) {
    (void)b;
    return hn::LoadU(d, reinterpret_cast<const std::uint8_t*>(a));
  } else {
    const hn::Half<D8> dh;
    return hn::Combine(d, hn::LoadU(dh, reinterpret_cast<const std::uint8_t*>(b)),
                       hn::LoadU(dh, reinterpret_cast<const std::uint8_t*>(a)));
  }
}

// Eight padded data lines at p: true with their words when they all are such lines.
HWY_INLINE bool alike11(const char* p, V32 (&words)[word_vectors]) {
  const D8 d;
  const D16 d16;
  const D32 d32;
  const V8 c = hn::LoadDup128(d, chars), digits = hn::LoadDup128(d, digit_bytes),
           f0 = hn::LoadDup128(d, fold);
  const V8 table = hn::LoadDup128(d, lower);
  V8 ok = hn::Set(d, 0xff);
  V8 w[word_vectors];
  for (auto& x : w) x = hn::Zero(d);
  for (std::size_t k = 0; k < rounds; ++k) {
    const V8 x = lines_at(p + 11 * k, p + 11 * (k + rounds));
    const V8 f = hn::Or(x, f0);
    const V8 v = hn::Min(hn::Sub(x, hn::Set(d, '0')), hn::Sub(f, hn::Set(d, 'a' - 10)));
    const V8 expected = hn::Or(hn::And(hn::TableLookupBytesOr0(table, v), digits), c);
    ok = hn::And(ok, hn::VecFromMask(d, hn::Eq(expected, f)));
    // Highway 1.0 has no byte multiply-add: the pairs from two shifts.
    const auto x16 = hn::BitCast(d16, v);
    const V8 pairs = hn::BitCast(d, hn::Add(hn::ShiftLeft<4>(x16), hn::ShiftRight<8>(x16)));
    w[k / 4] = hn::Or(w[k / 4], hn::TableLookupBytesOr0(pairs, hn::LoadDup128(d, pick[k % 4].data())));
  }
  // The bytes behind each line are the next line's: not looked at.
  if (!hn::AllTrue(d, hn::MaskFromVec(hn::Or(ok, hn::LoadDup128(d, behind))))) return false;
  for (std::size_t i = 0; i < word_vectors; ++i) words[i] = hn::BitCast(d32, w[i]);
  return true;
}

// Places the samples of padded lines from p, eight at a time, while their addresses run on and
// their tag fields are 00 (strict eat); returns where it stopped.
const char* place(const char* p, const char* end, std::int32_t* frame, int& placed) {
  const DI32 di;
  constexpr int per_vector = static_cast<int>(4 * blocks);
  while (end - p >= 96 && placed <= stream::frame_size - 12) {
    V32 words[word_vectors];
    if (!alike11(p, words)) break;
    bool go_on = true;
    for (std::size_t i = 0; i < word_vectors; ++i) {
      const auto w = hn::BitCast(di, words[i]);
      const auto expected =
          hn::Add(hn::Set(di, placed + 4 + per_vector * static_cast<int>(i)), hn::Iota(di, 0));
      go_on = go_on && hn::AllTrue(di, hn::Eq(hn::ShiftRight<14>(w), expected)) &&
              hn::AllTrue(di, hn::Eq(hn::And(w, hn::Set(di, 0x3000)), hn::Zero(di)));
    }
    if (!go_on) break;
    for (std::size_t i = 0; i < word_vectors; ++i)
      hn::StoreU(hn::ShiftRight<18>(hn::ShiftLeft<18>(hn::BitCast(di, words[i]))), di,
                 frame + placed + per_vector * static_cast<int>(i));
    placed += 8;
    p += 88;
  }
  return p;
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace groups_hwy
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "stream/groups.hpp"

namespace groups_hwy {
HWY_EXPORT(place);
}  // namespace groups_hwy

namespace {

using Place = const char* (*)(const char*, const char*, std::int32_t*, int&);

// One frame of padded data lines (addresses 4 to 84479, 0 to 3), 16 bytes of room on each side.
std::string frame_text() {
  std::string s(16, '\0');
  char line[16];
  for (int i = 0; i < stream::frame_size; ++i) {
    const unsigned address = static_cast<unsigned>((i + 4) % stream::frame_size);
    std::snprintf(line, sizeof line, "0x%08x\n", (address << 14) | static_cast<unsigned>((i * 37) % 4096));
    s += line;
  }
  return s + std::string(16, '\0');
}

template <class F>
double median_us(int runs, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string text = frame_text();
  const char* const begin = text.data() + 16;
  const char* const end = text.data() + text.size() - 16;
  const auto frame = std::make_unique<stream::Frame>();
  std::printf("placing one frame of padded lines, median of %d runs, in microseconds\n", runs);
  std::printf("%-10s %12s %12s\n", "path", "hand-written", "Highway");

  const auto hand = [&](const stream::groups::Reader& r) {
    return median_us(runs, [&] {
      stream::groups::Assembly a;
      r.place[static_cast<std::size_t>(stream::groups::Tags::refuse)](begin, end, *frame, a);
      if (a.placed < stream::frame_size - 11) std::abort();
    });
  };
  const auto highway = [&](Place p) {
    return median_us(runs, [&] {
      int placed = 0;
      p(begin, end, frame->data(), placed);
      if (placed < stream::frame_size - 11) std::abort();
    });
  };
  const bool avx512 = __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512bw");
  const bool avx2 = __builtin_cpu_supports("avx2");
#if (HWY_TARGETS & HWY_AVX3) && defined(PIXDAQ_WIDE512)
  if (avx512)
    std::printf("%-10s %12.1f %12.1f\n", "AVX-512", hand(stream::groups::avx512),
                highway(groups_hwy::N_AVX3::place));
#endif
#if (HWY_TARGETS & HWY_AVX2) && defined(PIXDAQ_WIDE)
  if (avx2)
    std::printf("%-10s %12.1f %12.1f\n", "AVX2", hand(stream::groups::avx2),
                highway(groups_hwy::N_AVX2::place));
#endif
#if (HWY_TARGETS & HWY_SSE4) && defined(PIXDAQ_SSE4)
  std::printf("%-10s %12.1f %12.1f\n", "SSE4", hand(stream::groups::sse4),
              highway(groups_hwy::N_SSE4::place));
#endif
  // Highway's own choice: the best of the targets built that the CPU has (the lowest bit).
  const std::int64_t targets = hwy::SupportedTargets() & HWY_TARGETS;
  std::printf("Highway's own dispatch would choose %s\n", hwy::TargetName(targets & -targets));
  return 0;
}
#endif
