#include "analysis/levels.hpp"

#include <algorithm>
#include <cmath>

#include "formats/frame.hpp"
#include "formats/layout.hpp"

namespace analysis {

namespace {

// The RMS of a gaussian cut at +-c sigma, in sigmas.
double cut_spread(double c) {
  const double density = std::exp(-c * c / 2) / std::sqrt(2 * M_PI);
  return std::sqrt(1 - 2 * c * density / std::erf(c / std::sqrt(2.0)));
}

}  // namespace

PixelLevels::PixelLevels(formats::Kind kind, Signal signal) : signal_(signal) {
  const auto samples = static_cast<std::size_t>(formats::samples_per_frame(kind));
  const bool sparse = kind == formats::Kind::sparse || kind == formats::Kind::burst_sparse;
  pixel_of_.resize(samples);
  for (std::size_t k = 0; k < samples; ++k)
    pixel_of_[k] = formats::pixel_of_slot(formats::slot_of_sample(sparse, static_cast<int>(k)));
  centre_.assign(samples, 0);
  half_.assign(samples, 0);
  sum_.assign(samples, 0);
  squares_.assign(samples, 0);
  count_.assign(samples, 0);
  mean_.assign(samples, 0);
  rms_.assign(samples, 0);
  level_by_pixel_.assign(formats::frame_samples, 0);
  noise_by_pixel_.assign(formats::frame_samples, 0);
}

void PixelLevels::begin(int pass) {
  pass_ = pass;
  frames_ = 0;
  std::fill(sum_.begin(), sum_.end(), 0.0);
  std::fill(squares_.begin(), squares_.end(), 0.0);
  std::fill(count_.begin(), count_.end(), 0u);
  for (std::size_t k = 0; k < centre_.size(); ++k) {
    centre_[k] = mean_[k];
    // The first pass takes every value; the window never narrows below the typical noise.
    half_[k] = pass == 0 ? HUGE_VAL : window * std::max(rms_[k], typical_);
  }
}

void PixelLevels::add(std::span<const std::int32_t> samples) {
  if (samples.size() != sum_.size()) return;
  ++frames_;
  const std::int32_t lowest = signal_ == Signal::raw ? 0 : -4095, highest = 4095;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const std::int32_t x = samples[k];
    if (x < lowest || x > highest) continue;
    const double d = x - centre_[k];
    if (std::abs(d) > half_[k]) continue;
    sum_[k] += d;
    squares_[k] += d * d;
    ++count_[k];
  }
}

void PixelLevels::end() {
  const double correction = pass_ == 0 ? 1.0 : cut_spread(window);
  for (std::size_t k = 0; k < sum_.size(); ++k) {
    const double n = count_[k];
    if (n < 2) {
      mean_[k] = centre_[k];
      rms_[k] = 0;
      continue;
    }
    const double m = sum_[k] / n;
    mean_[k] = centre_[k] + m;
    rms_[k] = std::sqrt(std::max(0.0, squares_[k] / n - m * m)) / correction;
  }
  std::fill(level_by_pixel_.begin(), level_by_pixel_.end(), 0.0f);
  std::fill(noise_by_pixel_.begin(), noise_by_pixel_.end(), std::nanf(""));
  for (std::size_t k = 0; k < sum_.size(); ++k) {
    const auto p = static_cast<std::size_t>(pixel_of_[k]);
    if (count_[k] < 2) continue;
    level_by_pixel_[p] = static_cast<float>(mean_[k]);
    noise_by_pixel_[p] = static_cast<float>(rms_[k]);
  }
  typical_ = median_of(noise_by_pixel_);
}

void floor_noise(std::vector<float>& noise, double typical) {
  for (float& n : noise)
    if (std::isfinite(n)) n = std::max(n, static_cast<float>(typical));
}

double median_of(std::span<const float> values) {
  std::vector<float> v;
  v.reserve(values.size());
  for (const float x : values)
    if (std::isfinite(x) && x > 0) v.push_back(x);
  if (v.empty()) return 0;
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

}  // namespace analysis
