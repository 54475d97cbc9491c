#include "monitor/model/physics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "inspect/stats.hpp"

namespace monitor::model {

namespace {

// The spread of a Gaussian cut at +-2.5 sigma is sqrt(1 - 2c phi(c) / (2 Phi(c) - 1)) of its
// sigma, c = 2.5.
constexpr double cut = 2.5;
const double cut_spread = std::sqrt(1.0 - 2.0 * cut * std::exp(-cut * cut / 2) / std::sqrt(2 * M_PI) /
                                              std::erf(cut / std::sqrt(2.0)));

}  // namespace

Gaussian fit_gaussian(std::span<const double> counts, double lo, double width) {
  Gaussian g;
  double total = 0;
  for (double c : counts) total += c;
  if (total < 5 || counts.empty()) return g;
  const auto centre = [&](std::size_t i) { return lo + (static_cast<double>(i) + 0.5) * width; };
  // A start that outliers do not pull: the median and the median absolute deviation.
  auto quantile = [&](double q) {
    double seen = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      if (seen >= q * total) return centre(i);
    }
    return centre(counts.size() - 1);
  };
  double mean = quantile(0.5);
  double sigma = (quantile(0.75) - quantile(0.25)) / 1.349;
  if (!(sigma > 0)) sigma = width;
  for (int round = 0; round < 30; ++round) {
    double n = 0, sum = 0, sum2 = 0;
    const double from = mean - cut * sigma, to = mean + cut * sigma;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const double x = centre(i);
      if (x < from || x > to || counts[i] == 0) continue;
      n += counts[i];
      sum += counts[i] * x;
      sum2 += counts[i] * x * x;
    }
    if (n < 3) break;
    const double m = sum / n;
    // Binning widens the spread by width^2 / 12 (Sheppard).
    const double var = std::max(0.0, sum2 / n - m * m - width * width / 12);
    const double s = std::sqrt(var) / cut_spread;
    const bool settled = std::abs(m - mean) < 1e-6 * (std::abs(mean) + width) && std::abs(s - sigma) < 1e-6 * (sigma + width);
    mean = m;
    // A window narrower than a bin would hold nothing: keep it at least a bin wide.
    sigma = std::max(s, width / (2 * cut));
    g.fitted = true;
    g.mean = mean;
    g.sigma = s;
    if (settled) break;
  }
  return g;
}

Gaussian fit_values(std::span<const double> values, bool integers) {
  Gaussian g;
  std::vector<double> v;
  v.reserve(values.size());
  for (double x : values)
    if (std::isfinite(x)) v.push_back(x);
  if (v.size() < 5) return g;
  auto quantile = [&](double q) {
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return *at;
  };
  double mean = quantile(0.5);
  double sigma = (quantile(0.75) - quantile(0.25)) / 1.349;
  const double grain = integers ? 1.0 : 0.0;  // integers spread by 1/12 more than what they round
  if (!(sigma > 0)) sigma = integers ? 0.5 : std::max(1e-12, std::abs(mean) * 1e-9);
  for (int round = 0; round < 30; ++round) {
    double n = 0, sum = 0;
    const double from = mean - cut * sigma, to = mean + cut * sigma;
    for (double x : v)
      if (x >= from && x <= to) n += 1, sum += x;
    if (n < 3) break;
    const double m = sum / n;
    double sq = 0;
    for (double x : v)
      if (x >= from && x <= to) sq += (x - m) * (x - m);
    const double s = std::sqrt(std::max(0.0, sq / n - grain * grain / 12)) / cut_spread;
    const bool settled = std::abs(m - mean) <= 1e-9 * (std::abs(mean) + 1) && std::abs(s - sigma) <= 1e-9 * (sigma + 1);
    mean = m;
    sigma = std::max(s, integers ? 0.5 / cut : 1e-12);
    g.fitted = true;
    g.mean = mean;
    g.sigma = s;
    if (settled) break;
  }
  return g;
}

Histogram histogram_of(std::span<const double> values, double lo, double hi, int max_bins, bool every_integer) {
  Histogram h;
  max_bins = std::max(1, max_bins);
  double min = std::numeric_limits<double>::infinity(), max = -min;
  for (double v : values) {
    if (std::isnan(v)) {
      ++h.nan;
      continue;
    }
    min = std::min(min, v);
    max = std::max(max, v);
  }
  const bool any = min <= max;
  h.min = any ? min : 0;
  h.max = any ? max : 0;
  const bool own_range = !(lo < hi);
  if (own_range) {
    lo = any ? min : 0;
    hi = any ? max : 1;
    if (every_integer) hi += 1;  // the top value's own bin
  }
  if (every_integer) {
    lo = std::floor(lo);
    hi = std::max(std::ceil(hi), lo + 1);
    h.width = std::max(1.0, std::ceil((hi - lo) / max_bins));
  } else {
    if (!(hi > lo)) hi = lo + 1;
    h.width = (hi - lo) / max_bins;
  }
  h.lo = lo;
  const auto bins = static_cast<std::size_t>(std::max(1.0, std::ceil((hi - lo) / h.width - 1e-9)));
  h.counts.assign(bins, 0.0);
  for (double v : values) {
    if (std::isnan(v)) continue;
    ++h.entries;
    if (v < lo) {
      ++h.under;
      continue;
    }
    double at = std::floor((v - lo) / h.width);
    // Over its own range the top value belongs to the last bin.
    if (own_range && v <= hi) at = std::min(at, static_cast<double>(bins - 1));
    if (at >= static_cast<double>(bins) || (!own_range && v >= hi)) {
      ++h.over;
      continue;
    }
    ++h.counts[static_cast<std::size_t>(at)];
  }
  h.fit = fit_values(values, every_integer);
  return h;
}

Trend::Trend(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 2)) { points_.reserve(capacity_ + 1); }

void Trend::clear() {
  points_.clear();
  span_ = 1;
}

void Trend::add(double frame, double mean, double rms, const std::array<double, hit_factors.size()>& occupancy) {
  if (!points_.empty() && points_.back().frames < static_cast<double>(span_)) {
    TrendPoint& p = points_.back();
    const double n = p.frames + 1;
    p.last = frame;
    p.mean += (mean - p.mean) / n;
    p.rms += (rms - p.rms) / n;
    for (std::size_t j = 0; j < occupancy.size(); ++j) p.occupancy[j] += (occupancy[j] - p.occupancy[j]) / n;
    p.frames = n;
    return;
  }
  points_.push_back({frame, frame, mean, rms, occupancy, 1});
  if (points_.size() > capacity_) merge();
}

void Trend::merge() {
  std::size_t out = 0;
  for (std::size_t i = 0; i < points_.size(); i += 2, ++out) {
    TrendPoint p = points_[i];
    if (i + 1 < points_.size()) {
      const TrendPoint& q = points_[i + 1];
      const double n = p.frames + q.frames;
      p.mean = (p.mean * p.frames + q.mean * q.frames) / n;
      p.rms = (p.rms * p.frames + q.rms * q.frames) / n;
      for (std::size_t j = 0; j < p.occupancy.size(); ++j)
        p.occupancy[j] = (p.occupancy[j] * p.frames + q.occupancy[j] * q.frames) / n;
      p.last = q.last;
      p.frames = n;
    }
    points_[out] = p;
  }
  points_.resize(out);
  span_ *= 2;
}

FramesOverTime::FramesOverTime(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 2)) {
  points_.reserve(capacity_ + 1);
}

void FramesOverTime::add(double seconds, double frames) {
  // Points of every step_-th look are kept; the newest look stands last, provisionally.
  if (provisional_) {
    points_.pop_back();
    provisional_ = false;
  }
  points_.emplace_back(seconds, frames);
  provisional_ = seen_ % step_ != 0;
  ++seen_;
  if (points_.size() <= capacity_) return;
  const std::size_t kept = points_.size() - (provisional_ ? 1 : 0);
  const std::pair<double, double> newest = points_.back();
  std::size_t out = 0;
  for (std::size_t i = 0; i < kept; i += 2) points_[out++] = points_[i];
  points_.resize(out);
  step_ *= 2;
  provisional_ = points_.back() != newest;
  if (provisional_) points_.push_back(newest);
}

Physics::Physics(formats::Kind kind) : kind_(kind) {
  const auto n = static_cast<std::size_t>(formats::samples_per_frame(kind));
  pedestal_.assign(n, 0.0);
  m2_.assign(n, 0.0);
  occupancy_.assign(n * hit_factors.size(), 0);
  scratch_.assign(n, 0.0);
  values_.assign(static_cast<std::size_t>(domain_hi - domain_lo), 0);
}

void Physics::reset() {
  frames_ = 0;
  common_noise_ = 0;
  std::fill(pedestal_.begin(), pedestal_.end(), 0.0);
  std::fill(m2_.begin(), m2_.end(), 0.0);
  std::fill(values_.begin(), values_.end(), 0);
  under_ = over_ = 0;
  lowest_ = domain_hi;
  highest_ = domain_lo - 1;
  trend_.clear();
  progress_.clear();
  std::fill(occupancy_.begin(), occupancy_.end(), 0);
  occupancy_frames_ = 0;
}

std::optional<std::size_t> Physics::factor_index(double k) {
  for (std::size_t j = 0; j < hit_factors.size(); ++j)
    if (hit_factors[j] == k) return j;
  return std::nullopt;
}

double Physics::noise(std::size_t i) const {
  return frames_ > 0 ? std::sqrt(m2_[i] / static_cast<double>(frames_)) : 0.0;
}

void Physics::add(std::span<const std::int32_t> samples) {
  const std::size_t n = pedestal_.size();
  if (samples.size() != n) return;
  ++frames_;
  const double inv = 1.0 / static_cast<double>(frames_);
  const bool counted = frames_ > warmup && common_noise_ > 0;
  constexpr std::size_t factors = hit_factors.size();
  std::array<double, factors> limit{};
  for (std::size_t j = 0; j < factors; ++j) limit[j] = threshold(hit_factors[j]);
  std::array<std::uint64_t, factors> hits{};
  int lowest = lowest_, highest = highest_;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t v = samples[i];
    const double x = v;
    // Welford: the mean and the sum of squared deviations, numerically stable over any run.
    const double d = x - pedestal_[i];
    if (counted && std::abs(d) > limit[0]) {
      const double a = std::abs(d);
      for (std::size_t j = 0; j < factors && a > limit[j]; ++j) {
        ++occupancy_[j * n + i];
        ++hits[j];
      }
    }
    pedestal_[i] += d * inv;
    m2_[i] += d * (x - pedestal_[i]);
    if (v >= domain_lo && v < domain_hi) {
      ++values_[static_cast<std::size_t>(v - domain_lo)];
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    } else if (v < domain_lo) {
      ++under_;
    } else {
      ++over_;
    }
  }
  lowest_ = lowest;
  highest_ = highest;
  if (counted) ++occupancy_frames_;
  // The common noise is known from the end of the warm-up on, however long the batch.
  if (frames_ == warmup) commit();
  const inspect::Stats st = inspect::stats_of(samples);
  std::array<double, factors> fraction{};
  for (std::size_t j = 0; j < factors; ++j)
    fraction[j] = counted ? static_cast<double>(hits[j]) / static_cast<double>(n) : std::nan("");
  trend_.add(static_cast<double>(frames_ - 1), st.mean, st.rms(), fraction);
}

void Physics::commit() {
  if (frames_ < 2) {
    common_noise_ = 0;
    return;
  }
  for (std::size_t i = 0; i < scratch_.size(); ++i) scratch_[i] = noise(i);
  const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_.size() / 2);
  std::nth_element(scratch_.begin(), middle, scratch_.end());
  common_noise_ = *middle;
}

Histogram Physics::all_values(int max_bins) const {
  Histogram h;
  h.under = static_cast<double>(under_);
  h.over = static_cast<double>(over_);
  h.entries = h.under + h.over;
  if (highest_ < lowest_) {
    h.counts.assign(1, 0.0);
    return h;
  }
  h.min = lowest_;
  h.max = highest_;
  const long long range = static_cast<long long>(highest_) - lowest_ + 1;
  const long long width = std::max(1LL, (range + max_bins - 1) / std::max(1, max_bins));
  h.lo = lowest_;
  h.width = static_cast<double>(width);
  h.counts.assign(static_cast<std::size_t>((range + width - 1) / width), 0.0);
  // The fit takes the integer bins themselves; the answer, the wider ones.
  std::vector<double> fine(static_cast<std::size_t>(range));
  for (long long v = 0; v < range; ++v) {
    const auto c = static_cast<double>(values_[static_cast<std::size_t>(lowest_ - domain_lo + v)]);
    fine[static_cast<std::size_t>(v)] = c;
    h.counts[static_cast<std::size_t>(v / width)] += c;
    h.entries += c;
  }
  h.fit = fit_gaussian(fine, lowest_ - 0.5, 1.0);  // bin v holds the integer v
  return h;
}

std::vector<std::pair<std::size_t, double>> Physics::hits_of(std::span<const std::int32_t> frame,
                                                             std::size_t limit, double k) const {
  std::vector<std::pair<std::size_t, double>> out;
  if (frame.size() != pedestal_.size() || !(common_noise_ > 0) || frames_ == 0) return out;
  const double t = threshold(k);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const double d = frame[i] - pedestal_[i];
    if (std::abs(d) > t) out.emplace_back(i, d);
  }
  const std::size_t kept = std::min(limit, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(),
                    [](const auto& a, const auto& b) { return std::abs(a.second) > std::abs(b.second); });
  out.resize(kept);
  return out;
}

}  // namespace monitor::model
