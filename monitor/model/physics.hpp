// What a physicist looks at in a growing frame file, accumulated frame by frame while the file
// grows: the pedestal (mean) and noise (RMS) of every pixel over the run, the histogram of every
// value written, the occupancy (hit) map, and trends of the whole run kept at a bounded size.
//
// Memory is fixed when a file is first watched: a few arrays of one frame's samples and one
// histogram of the 16-bit domain. Adding a frame allocates nothing.
//
// Samples are indexed as the file stores them (formats::slot_of_sample gives the slot): 84480 a
// frame, 16896 in the sparse kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/kinds.hpp"

namespace monitor::model {

// A Gaussian fitted to the core of a distribution.
struct Gaussian {
  double mean = 0;
  double sigma = 0;
  bool fitted = false;  // false when there were too few entries
};

// A histogram as it is served: bins of equal width from lo (of integers, bin i holds the
// integers from lo + i * width up to lo + (i + 1) * width - 1), the entries below lo and at or
// above lo + width * bins, and the Gaussian fitted to its core.
struct Histogram {
  double lo = 0;
  double width = 1;
  std::vector<double> counts;
  double under = 0;
  double over = 0;
  double entries = 0;  // every value counted, under and over included
  double nan = 0;      // values that are not a number (noise maps), counted nowhere else
  double min = 0, max = 0;  // of the finite values
  Gaussian fit;
};

// The histogram of values in at most max_bins bins over [lo, hi), or over the values' own range
// when lo is not below hi; integers (every_integer) get bins of whole numbers.
Histogram histogram_of(std::span<const double> values, double lo, double hi, int max_bins, bool every_integer);

// Fits a Gaussian to counts (bin i covers [lo + i * width, lo + (i + 1) * width)): the mean and
// standard deviation of the bins within 2.5 sigma of the mean, taken again until they settle,
// with sigma corrected for the cut tails. Outliers and hot pixels far in a tail do not move it.
Gaussian fit_gaussian(std::span<const double> counts, double lo, double width);

// The same fit on the values themselves (integers: values that stand for whole numbers).
Gaussian fit_values(std::span<const double> values, bool integers);

// A downsampled series over a whole run: at most capacity points; when full, neighbouring
// points are merged, so that each point stands for a span of frames twice as long as before.
// The factors k of a hit, |value - pedestal| > k * common noise, whose counts are kept: a page
// picks one of them.
inline constexpr std::array<double, 6> hit_factors{3, 4, 5, 6, 8, 10};
inline constexpr std::size_t default_factor = 2;  // k = 5

struct TrendPoint {
  double first = 0;   // first frame (or second, for time series) the point covers
  double last = 0;    // last one
  double mean = 0;    // means over the frames the point covers
  double rms = 0;
  std::array<double, hit_factors.size()> occupancy{};  // fraction of pixels hit at each k
  double frames = 0;     // frames it covers
};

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

// The frames written against time: (seconds since the first look, frames) at most capacity
// points, thinned to every other point when full.
class FramesOverTime {
 public:
  explicit FramesOverTime(std::size_t capacity = 512);
  void add(double seconds, double frames);
  void clear() {
    points_.clear();
    step_ = 1;
    seen_ = 0;
    provisional_ = false;
  }
  const std::vector<std::pair<double, double>>& points() const { return points_; }

 private:
  std::size_t capacity_;
  std::vector<std::pair<double, double>> points_;
  long long step_ = 1;
  long long seen_ = 0;
  bool provisional_ = false;
};

// The accumulated views of one frame file.
class Physics {
 public:
  // For frames of kind (which holds_frames).
  explicit Physics(formats::Kind kind);

  // Forgets every frame: a new run in the same file.
  void reset();
  // Adds one frame's samples as stored (samples_per_frame of them, else ignored). Its hits are
  // counted against the pedestal of the frames before it and the common noise found at the last
  // commit(), once the warm-up frames are in; the last warm-up frame commits by itself.
  void add(std::span<const std::int32_t> samples);
  // Ends a batch of frames: the common noise used to count the hits of the next frames is taken
  // from the frames so far.
  void commit();

  formats::Kind kind() const { return kind_; }
  std::size_t samples() const { return pedestal_.size(); }
  long long frames() const { return frames_; }
  // Frames whose hits are counted in the occupancy (the same for every k).
  long long occupancy_frames() const { return occupancy_frames_; }
  // The index in hit_factors of k, or nothing when its counts are not kept.
  static std::optional<std::size_t> factor_index(double k);
  // Frames added before hits are counted.
  static constexpr long long warmup = 8;

  // Per stored sample: the mean and the RMS about the mean over the frames added.
  double pedestal(std::size_t i) const { return pedestal_[i]; }
  double noise(std::size_t i) const;
  // Frames in which sample i was hit at hit_factors[j].
  std::uint32_t occupancy(std::size_t i, std::size_t j = default_factor) const {
    return occupancy_[j * pedestal_.size() + i];
  }
  // The common noise: the median of the pixels' noise at the last commit (hot pixels do not
  // move it); 0 before.
  double common_noise() const { return common_noise_; }
  // The threshold of a hit now at k: k * common noise.
  double threshold(double k) const { return k * common_noise_; }

  // The histogram of every value added, over the values' range (at most max_bins bins), with
  // under- and overflow of the 16-bit domain.
  Histogram all_values(int max_bins = 512) const;
  // The pixels of frame (samples as stored) whose value departs from the pedestal by more than
  // the threshold at k, most departing first, at most limit: (index, value - pedestal).
  std::vector<std::pair<std::size_t, double>> hits_of(std::span<const std::int32_t> frame,
                                                      std::size_t limit, double k) const;

  const Trend& trend() const { return trend_; }
  FramesOverTime& progress() { return progress_; }
  const FramesOverTime& progress() const { return progress_; }

  // The domain of the value histogram: [domain_lo, domain_hi).
  static constexpr int domain_lo = -32768;
  static constexpr int domain_hi = 32768;

 private:
  formats::Kind kind_;
  long long frames_ = 0;
  long long occupancy_frames_ = 0;
  double common_noise_ = 0;
  std::vector<double> pedestal_;       // running mean (Welford)
  std::vector<double> m2_;             // running sum of squared deviations (Welford)
  std::vector<std::uint32_t> occupancy_;  // hit_factors.size() arrays of samples() counts
  std::vector<double> scratch_;        // for the median of the noise
  std::vector<std::uint64_t> values_;  // histogram of every value, one bin per integer
  std::uint64_t under_ = 0, over_ = 0;
  int lowest_ = domain_hi, highest_ = domain_lo - 1;
  Trend trend_;
  FramesOverTime progress_;
};

}  // namespace monitor::model
