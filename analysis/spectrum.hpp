// Histograms of the clusters' signals: bins of equal width from lo, with the entries below and
// beyond them counted apart.
#pragma once

#include <cstddef>
#include <vector>

namespace analysis {

struct Spectrum {
  double lo = 0;
  double width = 1;
  std::vector<long long> counts;
  long long under = 0;  // entries below lo
  long long over = 0;   // entries at or beyond the last bin's end

  Spectrum() = default;
  Spectrum(double from, double bin, std::size_t bins) : lo(from), width(bin), counts(bins, 0) {}

  void add(double x) {
    const double at = (x - lo) / width;
    if (!(at >= 0))
      ++under;
    else if (at >= static_cast<double>(counts.size()))
      ++over;
    else
      ++counts[static_cast<std::size_t>(at)];
  }
  double edge(std::size_t i) const { return lo + static_cast<double>(i) * width; }
  double centre(std::size_t i) const { return lo + (static_cast<double>(i) + 0.5) * width; }
  long long entries() const {
    long long n = under + over;
    for (const long long c : counts) n += c;
    return n;
  }
};

}  // namespace analysis
