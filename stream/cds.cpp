#include "stream/cds.hpp"

#include <cstdint>

namespace stream {

// The loops below are plain C++; built twice, once with AVX2 for the CPUs that have it (chosen
// when the program starts), they run twice as wide.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(PIXDAQ_SCALAR_ONLY)
#define PIXDAQ_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PIXDAQ_WIDE_CLONES
#endif

int copy(const Frame& source, Frame& target) {
  target = source;
  return 1;
}

PIXDAQ_WIDE_CLONES int plain::cut(const Frame& previous, const Frame& current, Frame& difference) {
  for (std::size_t s = 0; s < previous.size(); ++s) difference[s] = previous[s] - current[s];
  return 1;
}

PIXDAQ_WIDE_CLONES int clamped::cut(const Frame& previous, const Frame& current, Frame& difference) {
  for (std::size_t s = 0; s < previous.size(); ++s) {
    const std::int32_t p = previous[s] & 0xfff;
    const std::int32_t q = current[s] & 0xfff;
    const std::int32_t t = current[s] & 0x3000;
    difference[s] = (p > q ? p - q : 0) + t;
  }
  return 1;
}

}  // namespace stream
