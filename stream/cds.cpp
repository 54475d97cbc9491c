#include "stream/cds.hpp"

#include <cstdint>

namespace stream {

int copy(const Frame& source, Frame& target) {
  target = source;
  return 1;
}

int plain::cut(const Frame& previous, const Frame& current, Frame& difference) {
  for (std::size_t s = 0; s < previous.size(); ++s) difference[s] = previous[s] - current[s];
  return 1;
}

int clamped::cut(const Frame& previous, const Frame& current, Frame& difference) {
  for (std::size_t s = 0; s < previous.size(); ++s) {
    const std::int32_t p = previous[s] & 0xfff;
    const std::int32_t q = current[s] & 0xfff;
    const std::int32_t t = current[s] & 0x3000;
    difference[s] = (p > q ? p - q : 0) + t;
  }
  return 1;
}

}  // namespace stream
