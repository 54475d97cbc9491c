// Histograms with a Gaussian fitted to their core, and series over a whole run kept at a bounded
// size: what the monitor's page draws and a run's summary keeps.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace analysis {

// A Gaussian fitted to the core of a distribution.
struct Gaussian {
  double mean = 0;
  double sigma = 0;
  bool fitted = false;  // false when there were too few entries
};

// A histogram: bins of equal width from lo (of integers, bin i holds the integers from
// lo + i * width up to lo + (i + 1) * width - 1), the entries below lo and at or above
// lo + width * bins, and the Gaussian fitted to its core.
struct Histogram {
  double lo = 0;
  double width = 1;
  std::vector<double> counts;
  double under = 0;
  double over = 0;
  double entries = 0;       // every value counted, under and over included
  double nan = 0;           // values that are not a number (noise maps), counted nowhere else
  double min = 0, max = 0;  // of the finite values
  Gaussian fit;
};

// The histogram of values in at most max_bins bins over [lo, hi), or over the values' own range
// when lo is not below hi; integers (every_integer) get bins of whole numbers.
Histogram histogram_of(std::span<const double> values, double lo, double hi, int max_bins,
                       bool every_integer);

// The histogram of integer counts by value: counts[v] entries of value lowest + v, in at most
// max_bins bins over the values present.
Histogram histogram_of_counts(std::span<const double> counts, int lowest, int max_bins);

// Fits a Gaussian to counts (bin i covers [lo + i * width, lo + (i + 1) * width)): the mean and
// standard deviation of the bins within 2.5 sigma of the mean, taken again until they settle,
// with sigma corrected for the cut tails. Outliers and hot pixels far in a tail do not move it.
Gaussian fit_gaussian(std::span<const double> counts, double lo, double width);

// The same fit on the values themselves (integers: values that stand for whole numbers).
Gaussian fit_values(std::span<const double> values, bool integers);

// The factors k of a hit, |value - pedestal| > k * common noise, whose counts are kept.
inline constexpr std::array<double, 6> hit_factors{3, 4, 5, 6, 8, 10};
inline constexpr std::size_t default_factor = 2;  // k = 5

// A point of a downsampled series over a whole run.
struct TrendPoint {
  double first = 0;  // first frame the point covers
  double last = 0;   // last one
  double mean = 0;   // means over the frames the point covers
  double rms = 0;
  std::array<double, hit_factors.size()>
      occupancy{};    // fraction of pixels hit at each k (NaN before hits count)
  double frames = 0;  // frames it covers
};

// A series over a whole run: at most capacity points; when full, neighbouring points are merged,
// so that each point stands for a span of frames twice as long as before.
class Trend {
 public:
  explicit Trend(std::size_t capacity = 512);
  void add(double frame, double mean, double rms, const std::array<double, hit_factors.size()>& occupancy);
  void clear();
  const std::vector<TrendPoint>& points() const { return points_; }
  // Frames that one point covers now (a power of two).
  long long span() const { return span_; }

 private:
  void merge();
  std::size_t capacity_;
  long long span_ = 1;
  std::vector<TrendPoint> points_;
};

}  // namespace analysis
