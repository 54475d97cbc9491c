#include "stream/cds.hpp"

#include <cstddef>
#include <cstdint>

#include "stream/cpu.hpp"

namespace stream {

namespace {

// The loops are plain C++; built once more for AVX2 (taken when the CPU has it), they run twice
// as wide.
[[gnu::always_inline]] inline void plain_loop(const Frame& previous, const Frame& current,
                                              Frame& difference) {
  for (std::size_t s = 0; s < previous.size(); ++s) difference[s] = previous[s] - current[s];
}

[[gnu::always_inline]] inline void clamped_loop(const Frame& previous, const Frame& current,
                                                Frame& difference) {
  for (std::size_t s = 0; s < previous.size(); ++s) {
    const std::int32_t p = previous[s] & 0xfff;
    const std::int32_t q = current[s] & 0xfff;
    const std::int32_t t = current[s] & 0x3000;
    difference[s] = (p > q ? p - q : 0) + t;
  }
}

#ifdef PIXDAQ_WIDE
PIXDAQ_AVX2 void plain_wide(const Frame& previous, const Frame& current, Frame& difference) {
  plain_loop(previous, current, difference);
}
PIXDAQ_AVX2 void clamped_wide(const Frame& previous, const Frame& current, Frame& difference) {
  clamped_loop(previous, current, difference);
}
#else
constexpr std::nullptr_t plain_wide = nullptr;
constexpr std::nullptr_t clamped_wide = nullptr;
#endif

using Loop = void (*)(const Frame&, const Frame&, Frame&);

// Runs the wide build of a loop when the CPU has AVX2, the plain one otherwise; returns 1.
int differ([[maybe_unused]] Loop wide, Loop plain, const Frame& previous, const Frame& current,
           Frame& difference) {
#ifdef PIXDAQ_WIDE
  if (cpu::have_avx2()) plain = wide;
#endif
  plain(previous, current, difference);
  return 1;
}

}  // namespace

int copy(const Frame& source, Frame& target) {
  target = source;
  return 1;
}

int plain::cut(const Frame& previous, const Frame& current, Frame& difference) {
  return differ(plain_wide, plain_loop, previous, current, difference);
}

int clamped::cut(const Frame& previous, const Frame& current, Frame& difference) {
  return differ(clamped_wide, clamped_loop, previous, current, difference);
}

}  // namespace stream
