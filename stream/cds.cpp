#include "stream/cds.hpp"

#include <cstddef>
#include <cstdint>

#include "formats/layout.hpp"
#include "stream/cpu.hpp"

namespace stream {

namespace {

// The loops are plain C++; built once more for AVX2 and for SSE4 (taken when the CPU has them),
// they run wider (SSE4 has the 32-bit minimum and maximum that the clamp wants).
[[gnu::always_inline]] inline std::int32_t plain_of(std::int32_t previous, std::int32_t current) {
  return previous - current;
}

[[gnu::always_inline]] inline std::int32_t clamped_of(std::int32_t previous, std::int32_t current) {
  const std::int32_t p = previous & 0xfff;
  const std::int32_t q = current & 0xfff;
  const std::int32_t t = current & 0x3000;
  return (p > q ? p - q : 0) + t;
}

[[gnu::always_inline]] inline void plain_loop(const Frame& previous, const Frame& current,
                                              Frame& difference) {
  for (std::size_t s = 0; s < previous.size(); ++s) difference[s] = plain_of(previous[s], current[s]);
}

[[gnu::always_inline]] inline void clamped_loop(const Frame& previous, const Frame& current,
                                                Frame& difference) {
  for (std::size_t s = 0; s < previous.size(); ++s) difference[s] = clamped_of(previous[s], current[s]);
}

// The differences of the slots that the sparse encoding writes, as it stores them (the low 16
// bits), in out's frame, which is then written.
template <std::int32_t (*of)(std::int32_t, std::int32_t)>
int sparse_writes(const Frame& previous, const Frame& current, Output& out) {
  auto* const q = reinterpret_cast<std::int16_t*>(out.scratch());
  for (int k = 0; k < static_cast<int>(formats::sparse::samples); ++k) {
    const auto s = static_cast<std::size_t>(formats::slot_of_sample(true, k));
    q[k] = static_cast<std::int16_t>(of(previous[s], current[s]));
  }
  return out.write(q, formats::sparse::frame_bytes) ? 1 : 0;
}

#ifdef PIXDAQ_WIDE
PIXDAQ_AVX2 void plain_wide(const Frame& previous, const Frame& current, Frame& difference) {
  plain_loop(previous, current, difference);
}
PIXDAQ_AVX2 void clamped_wide(const Frame& previous, const Frame& current, Frame& difference) {
  clamped_loop(previous, current, difference);
}
#endif
#ifdef PIXDAQ_SSE4
PIXDAQ_SSE4_TARGET void plain_sse4(const Frame& previous, const Frame& current, Frame& difference) {
  plain_loop(previous, current, difference);
}
PIXDAQ_SSE4_TARGET void clamped_sse4(const Frame& previous, const Frame& current, Frame& difference) {
  clamped_loop(previous, current, difference);
}
#endif

using Loop = void (*)(const Frame&, const Frame&, Frame&);

struct Loops {
  Loop plain, clamped;
};

// The widest builds of the loops for this CPU, chosen once at start.
Loops choose() {
#ifdef PIXDAQ_WIDE
  if (cpu::have_avx2()) return {plain_wide, clamped_wide};
#endif
#ifdef PIXDAQ_SSE4
  if (cpu::have_sse4()) return {plain_sse4, clamped_sse4};
#endif
  return {plain_loop, clamped_loop};
}

const Loops loops = choose();

}  // namespace

int copy(const Frame& source, Frame& target) {
  target = source;
  return 1;
}

int plain::cut(const Frame& previous, const Frame& current, Frame& difference) {
  loops.plain(previous, current, difference);
  return 1;
}

int clamped::cut(const Frame& previous, const Frame& current, Frame& difference) {
  loops.clamped(previous, current, difference);
  return 1;
}

int plain::cut_pushs(const Frame& previous, const Frame& current, Output& out) {
  return sparse_writes<plain_of>(previous, current, out);
}

int clamped::cut_pushs(const Frame& previous, const Frame& current, Output& out) {
  return sparse_writes<clamped_of>(previous, current, out);
}

}  // namespace stream
