/*
 * Measures the mean and noise of each sample position over several passes through the same kind of
 * frames. A pass is begin, then add for each frame, then end; begin turns the previous pass's
 * mean, noise and typical noise into a window per sample, and add counts only values inside it.
 * Sums build up in small 32-bit blocks that flush moves into the totals of the pass. All of this
 * runs in sample order, and end alone rearranges the results by pixel.
 */
#include "analysis/levels.hpp"

#include <algorithm>
#include <cmath>

#include "formats/frame.hpp"
#include "formats/layout.hpp"

namespace analysis {

namespace {

// The RMS of a gaussian cut at +-c sigma, in sigmas.
double cut_spread(double c) {
  // c must be above zero, since at zero the caller's formula divides zero by zero.
  const double density = std::exp(-c * c / 2) / std::sqrt(2 * M_PI);
  return std::sqrt(1 - 2 * c * density / std::erf(c / std::sqrt(2.0)));
}

}  // namespace

PixelLevels::PixelLevels(formats::Kind kind, Signal signal) : signal_(signal) {
  const auto samples = static_cast<std::size_t>(formats::samples_per_frame(kind));
  const bool sparse = kind == formats::Kind::sparse || kind == formats::Kind::burst_sparse;
  // The table from sample to pixel is worked out once, as the order depends on whether the kind is
  // sparse.
  pixel_of_.resize(samples);
  for (std::size_t k = 0; k < samples; ++k)
    pixel_of_[k] = formats::pixel_of_slot(formats::slot_of_sample(sparse, static_cast<int>(k)));
  centre_.assign(samples, 0);
  lo_.assign(samples, 0);
  hi_.assign(samples, 0);
  block_sum_.assign(samples, 0);
  block_squares_.assign(samples, 0);
  block_count_.assign(samples, 0);
  sum_.assign(samples, 0);
  squares_.assign(samples, 0);
  count_.assign(samples, 0);
  mean_.assign(samples, 0);
  rms_.assign(samples, 0);
  level_by_pixel_.assign(formats::frame_samples, 0);
  noise_by_pixel_.assign(formats::frame_samples, 0);
}

namespace {

// Frames of a block: its sums of values less the centre (at most 8190 away) stay within 32 bits.
constexpr int block_frames = 16;

}  // namespace

void PixelLevels::begin(int pass) {
  pass_ = pass;
  frames_ = 0;
  // The block sums are not cleared here: they rely on the flush in end, so a pass must be ended
  // before the next begins.
  in_block_ = 0;
  std::fill(sum_.begin(), sum_.end(), 0);
  std::fill(squares_.begin(), squares_.end(), 0);
  std::fill(count_.begin(), count_.end(), 0u);
  const int lowest = signal_ == Signal::raw ? 0 : -4095, highest = 4095;
  for (std::size_t k = 0; k < centre_.size(); ++k) {
    // Values are whole numbers: the window about the nearest one, all of the 12-bit range in the
    // first pass, and never narrower than the typical noise after it.
    const long centre =
        std::clamp(std::lround(mean_[k]), static_cast<long>(lowest), static_cast<long>(highest));
    // 8192 exceeds the distance between any two allowed values, so the first pass cuts nothing
    // within the range. Later, typical_ keeps a pixel with zero noise from getting a window that
    // shuts out its neighbouring values.
    const double half = pass == 0 ? 8192 : window * std::max(rms_[k], typical_);
    centre_[k] = static_cast<std::int16_t>(centre);
    // Rounding inwards and limiting to the range makes the bounds whole numbers that fit 16 bits.
    lo_[k] =
        static_cast<std::int16_t>(std::max<double>(lowest, std::ceil(static_cast<double>(centre) - half)));
    hi_[k] =
        static_cast<std::int16_t>(std::min<double>(highest, std::floor(static_cast<double>(centre) + half)));
  }
}

void PixelLevels::add(std::span<const std::int32_t> samples) {
  // A frame of another length is dropped and not counted.
  if (samples.size() != sum_.size()) return;
  ++frames_;
  const std::int16_t* centre = centre_.data();
  const std::int16_t* lo = lo_.data();
  const std::int16_t* hi = hi_.data();
  std::int32_t* sum = block_sum_.data();
  std::int32_t* squares = block_squares_.data();
  std::uint16_t* count = block_count_.data();
  // Branch-free, so that the compiler takes many samples at once.
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const std::int32_t x = samples[k];
    const std::int32_t in = static_cast<std::int32_t>(x >= lo[k]) & static_cast<std::int32_t>(x <= hi[k]);
    // Negating in gives all one bits for 1 and zero for 0, so a value outside the window adds
    // nothing to either sum.
    const std::int32_t d = (x - centre[k]) & -in;
    sum[k] += d;
    // At most 16 * 8190 * 8190 = 1,073,217,600 builds up in a block, about half of what 32 signed
    // bits hold.
    squares[k] += d * d;
    count[k] = static_cast<std::uint16_t>(count[k] + in);
  }
  if (++in_block_ == block_frames) flush();
}

void PixelLevels::flush() {
  for (std::size_t k = 0; k < sum_.size(); ++k) {
    sum_[k] += block_sum_[k];
    squares_[k] += block_squares_[k];
    count_[k] += block_count_[k];
  }
  std::fill(block_sum_.begin(), block_sum_.end(), 0);
  std::fill(block_squares_.begin(), block_squares_.end(), 0);
  std::fill(block_count_.begin(), block_count_.end(), std::uint16_t{0});
  in_block_ = 0;
}

void PixelLevels::end() {
  // Brings in the last, partly filled block, which would otherwise be missing from the results.
  flush();
  const double correction = pass_ == 0 ? 1.0 : cut_spread(window);
  for (std::size_t k = 0; k < sum_.size(); ++k) {
    const double n = count_[k];
    // The old centre is kept as the mean, so a following pass looks in the same place, with
    // typical_ setting its width.
    if (n < 2) {
      mean_[k] = centre_[k];
      rms_[k] = 0;
      continue;
    }
    // The sums are of distances from the centre. With centre 100 and values 101 and 103, the sum
    // is 4 and the squares 10: the mean is 102 and the variance 5 - 4 = 1.
    const double m = static_cast<double>(sum_[k]) / n;
    mean_[k] = centre_[k] + m;
    rms_[k] = std::sqrt(std::max(0.0, static_cast<double>(squares_[k]) / n - m * m)) / correction;
  }
  std::fill(level_by_pixel_.begin(), level_by_pixel_.end(), 0.0f);
  // NaN marks pixels without a measurement, and median_of leaves them out.
  std::fill(noise_by_pixel_.begin(), noise_by_pixel_.end(), std::nanf(""));
  for (std::size_t k = 0; k < sum_.size(); ++k) {
    const auto p = static_cast<std::size_t>(pixel_of_[k]);
    if (count_[k] < 2) continue;
    level_by_pixel_[p] = static_cast<float>(mean_[k]);
    noise_by_pixel_[p] = static_cast<float>(rms_[k]);
  }
  typical_ = median_of(noise_by_pixel_);
}

// Raises low noise to the typical value; NaN and negative entries pass through unchanged.
void floor_noise(std::vector<float>& noise, double typical) {
  for (float& n : noise)
    if (std::isfinite(n) && n >= 0) n = std::max(n, static_cast<float>(typical));
}

double median_of(std::span<const float> values) {
  std::vector<float> v;
  v.reserve(values.size());
  for (const float x : values)
    if (std::isfinite(x) && x > 0) v.push_back(x);
  if (v.empty()) return 0;
  // For an even number of values this is the upper of the middle two: 1, 2, 3, 4 gives 3.
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

}  // namespace analysis
