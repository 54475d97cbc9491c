/*
 * Bins values or ready-made integer counts, estimates a Gaussian core, and condenses long series.
 * Both fits start from the median and quartiles, then repeat a mean and spread within 2.5 sigma
 * until these settle; one works on bin contents, the other on the values. histogram_of bins values
 * but fits the values themselves, while histogram_of_counts fits unit bins before widening them
 * for display. Trend averages frames into its last point until that point is full, and halves its
 * resolution when it runs out of room.
 */
#include "analysis/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace analysis {

namespace {

// The spread of a Gaussian cut at +-2.5 sigma is sqrt(1 - 2c phi(c) / (2 Phi(c) - 1)) of its
// sigma, c = 2.5.
constexpr double cut = 2.5;
// erf(c / sqrt 2) equals 2 Phi(c) - 1. The result is about 0.955, so dividing by it raises a
// measured spread by nearly 5 percent.
const double cut_spread = std::sqrt(1.0 - 2.0 * cut * std::exp(-cut * cut / 2) / std::sqrt(2 * M_PI) /
                                              std::erf(cut / std::sqrt(2.0)));

}  // namespace

Gaussian fit_gaussian(std::span<const double> counts, double lo, double width) {
  Gaussian g;
  double total = 0;
  for (double c : counts) total += c;
  if (total < 5 || counts.empty()) return g;
  // Bins are represented by their centres: with lo 0 and width 2, bin 0 stands at 1.
  // histogram_of_counts passes a lo half below its lowest integer, so that the centres fall on the
  // integers.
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
  // The quartiles of a Gaussian lie 1.349 sigma apart.
  double sigma = (quantile(0.75) - quantile(0.25)) / 1.349;
  // Both quartiles can fall in one bin, which would give a window of no width.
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
    // Too few entries in the window end the fit with the last round's result, or unfitted if this
    // is the first round.
    if (n < 3) break;
    const double m = sum / n;
    // Binning widens the spread by width^2 / 12 (Sheppard).
    const double var = std::max(0.0, sum2 / n - m * m - width * width / 12);
    const double s = std::sqrt(var) / cut_spread;
    const bool settled =
        std::abs(m - mean) < 1e-6 * (std::abs(mean) + width) && std::abs(s - sigma) < 1e-6 * (sigma + width);
    mean = m;
    // A window narrower than a bin would hold nothing: keep it at least a bin wide.
    sigma = std::max(s, width / (2 * cut));
    g.fitted = true;
    g.mean = mean;
    // The measured spread is reported, not the floor used for the next window: a single filled bin
    // gives sigma 0.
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
  // nth_element reorders v on each call, which is harmless since the sums below do not depend on
  // order. The index is cut to a whole number: for 5 values, q = 0.75 gives the element of rank 3,
  // counted from 0.
  auto quantile = [&](double q) {
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return *at;
  };
  double mean = quantile(0.5);
  double sigma = (quantile(0.75) - quantile(0.25)) / 1.349;
  const double grain = integers ? 1.0 : 0.0;  // integers spread by 1/12 more than what they round
  // Equal quartiles need a positive start. For integers, 0.5 gives a window of 1.25 either side,
  // which still reaches the neighbouring whole numbers.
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
    const bool settled =
        std::abs(m - mean) <= 1e-9 * (std::abs(mean) + 1) && std::abs(s - sigma) <= 1e-9 * (sigma + 1);
    mean = m;
    // For integers the floor is 0.2, a window of 0.5 either side of the mean.
    sigma = std::max(s, integers ? 0.5 / cut : 1e-12);
    g.fitted = true;
    g.mean = mean;
    g.sigma = s;
    if (settled) break;
  }
  return g;
}

Histogram histogram_of(std::span<const double> values, double lo, double hi, int max_bins,
                       bool every_integer) {
  Histogram h;
  max_bins = std::max(1, max_bins);
  // The reversed infinities leave min above max when there is nothing but NaN, which is how any is
  // found.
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
    // A whole-number width keeps each bin holding equally many integers. From 0 to 4096 in at most
    // 100 bins, 40.96 becomes 41, and 100 bins result.
    h.width = std::max(1.0, std::ceil((hi - lo) / max_bins));
  } else {
    // Values that are all equal have no range of their own, so they get one of width 1.
    if (!(hi > lo)) hi = lo + 1;
    h.width = (hi - lo) / max_bins;
  }
  h.lo = lo;
  // The small subtraction keeps a rounding error in the division from adding an extra bin.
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
    // With a given range, hi is the limit even where the last bin reaches past it: in the example
    // of 0 to 4096 with width 41, the bins end at 4100, but 4098 counts as over.
    if (at >= static_cast<double>(bins) || (!own_range && v >= hi)) {
      ++h.over;
      continue;
    }
    ++h.counts[static_cast<std::size_t>(at)];
  }
  // The fit sees the finite values outside the range as well.
  h.fit = fit_values(values, every_integer);
  return h;
}

// add puts a point in before it merges, hence room for one more than the capacity.
Trend::Trend(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 2)) {
  points_.reserve(capacity_ + 1);
}

void Trend::clear() {
  points_.clear();
  span_ = 1;
}

void Trend::add(double frame, double mean, double rms,
                const std::array<double, hit_factors.size()>& occupancy) {
  // The last point takes frames until it covers span_ of them. With capacity 2, the third frame
  // causes a merge into points of 2 and 1 frames with span 2, and the fourth frame joins the last
  // point.
  if (!points_.empty() && points_.back().frames < static_cast<double>(span_)) {
    TrendPoint& p = points_.back();
    const double n = p.frames + 1;
    p.last = frame;
    // A running mean needs no stored sum. A NaN occupancy makes that of its whole point NaN, and
    // merging carries it on.
    p.mean += (mean - p.mean) / n;
    p.rms += (rms - p.rms) / n;
    for (std::size_t j = 0; j < occupancy.size(); ++j) p.occupancy[j] += (occupancy[j] - p.occupancy[j]) / n;
    p.frames = n;
    return;
  }
  points_.push_back({frame, frame, mean, rms, occupancy, 1});
  if (points_.size() > capacity_) merge();
}

// Joins pairs in place, weighted by their frames since the last point may be only partly filled.
// An odd point at the end is kept as it is. Writing at out is never ahead of reading at i.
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

Histogram histogram_of_counts(std::span<const double> counts, int lowest, int max_bins) {
  Histogram h;
  std::size_t first = 0, last = counts.size();
  while (first < last && counts[first] == 0) ++first;
  while (last > first && counts[last - 1] == 0) --last;
  // With no counts at all, the answer is one empty bin and no fit.
  if (first == last) {
    h.counts.assign(1, 0.0);
    return h;
  }
  const long long low = lowest + static_cast<long long>(first);
  const long long range = static_cast<long long>(last - first);
  // Division rounded up: 10 values in at most 4 bins give width 3, and then 4 bins, the last
  // holding one value.
  const long long width = std::max(1LL, (range + max_bins - 1) / std::max(1, max_bins));
  h.min = static_cast<double>(low);
  h.max = static_cast<double>(low + range - 1);
  h.lo = static_cast<double>(low);
  h.width = static_cast<double>(width);
  h.counts.assign(static_cast<std::size_t>((range + width - 1) / width), 0.0);
  for (long long v = 0; v < range; ++v) {
    const double c = counts[first + static_cast<std::size_t>(v)];
    h.counts[static_cast<std::size_t>(v / width)] += c;
    h.entries += c;
  }
  // The fit takes the integer bins themselves; the answer, the wider ones.
  h.fit = fit_gaussian(counts.subspan(first, last - first), static_cast<double>(low) - 0.5, 1.0);
  return h;
}

}  // namespace analysis
