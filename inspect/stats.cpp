/*
 * Keeps a running summary of count, sum, mean and squared deviations, which grows by single values
 * or by merging partial sets, or is built from a whole block in two passes; the root and the
 * division wait until rms.
 */
#include "inspect/stats.hpp"

#include <algorithm>
#include <cmath>

namespace inspect {

void Stats::add(double x) {
  if (count == 0) {
    min = max = x;
  } else {
    min = std::min(min, x);
    max = std::max(max, x);
  }
  ++count;
  sum += x;
  const double delta = x - mean;
  mean = static_cast<double>(sum / static_cast<long double>(count));
  // One factor uses the old mean, the other the new: adding 2, then 4, gives 2 * (4 - 3) = 2, so
  // rms is sqrt(2 / 2) = 1.
  m2 += delta * (x - mean);
}

void Stats::merge(const Stats& other) {
  if (other.count == 0) return;
  // The zero min and max of an empty set must not enter the comparisons below.
  if (count == 0) {
    *this = other;
    return;
  }
  const double n = static_cast<double>(count), m = static_cast<double>(other.count);
  const double delta = other.mean - mean;
  m2 += other.m2 + delta * delta * n * m / (n + m);
  count += other.count;
  sum += other.sum;
  mean = static_cast<double>(sum / static_cast<long double>(count));
  min = std::min(min, other.min);
  max = std::max(max, other.max);
}

double Stats::rms() const { return count > 0 ? std::sqrt(m2 / static_cast<double>(count)) : 0.0; }

Stats stats_of(std::span<const std::int32_t> samples) {
  Stats s;
  if (samples.empty()) return s;
  std::int64_t sum = 0;
  std::int32_t lo = samples[0], hi = samples[0];
  for (std::int32_t x : samples) {
    sum += x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  s.count = static_cast<long long>(samples.size());
  s.sum = static_cast<long double>(sum);
  s.mean = static_cast<double>(s.sum / static_cast<long double>(s.count));
  double m2 = 0;
  for (std::int32_t x : samples) {
    const double d = x - s.mean;
    m2 += d * d;
  }
  s.m2 = m2;
  s.min = lo;
  s.max = hi;
  return s;
}

}  // namespace inspect
