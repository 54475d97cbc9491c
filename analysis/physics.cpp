#include "analysis/physics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "stream/cpu.hpp"

namespace analysis {

namespace {

// Frames whose squares a block sum holds: (2 * 4095)^2 * 32 stays within 32 bits.
constexpr long long square_frames = 32;
// Frames between two re-centrings (each sum less the centre stays far within 32 bits).
constexpr long long recentre_frames = 4096;
// Frames after which the histogram's parts go into its totals: a counter of a part takes at most
// a quarter of a frame's samples a frame.
constexpr long long histogram_frames = 65536;
// The histogram's bins: every ADC value of any rule, value v at v + histogram_offset.
constexpr int histogram_offset = 4096;
constexpr std::size_t histogram_bins = 8192;

// What one pass over a frame's samples takes and gives.
struct Pass {
  const std::int32_t* samples;
  const std::int32_t* centre;
  std::int32_t* sum;
  std::uint32_t* squares;
  std::uint8_t* flags;  // per sample: bit 0 a departure beyond limit, bit 1 a tag
  std::size_t n;
  float inv_frames;  // 1 / the frames before this one
  float limit;       // a departure beyond it may be a hit (+inf: none is counted)
  int any = 0;       // the flags of every sample or-ed
  std::int64_t value_sum = 0, value_squares = 0;
};

// The pass over a frame: each sample's ADC value into the sums, the samples that may be a hit (a
// departure from the pedestal of the frames before beyond limit) or carry a tag flagged, the
// frame's sums for its mean and RMS. One loop without branches, so that the compiler takes many
// samples at once; the few flagged samples are looked at again one by one.
template <SampleRule rule>
[[gnu::always_inline]] inline void pass_loop(Pass& p) {
  const std::int32_t* __restrict samples = p.samples;
  const std::int32_t* __restrict centre = p.centre;
  std::int32_t* __restrict sum = p.sum;
  std::uint32_t* __restrict squares = p.squares;
  std::uint8_t* __restrict flags = p.flags;
  const float inv_frames = p.inv_frames, limit = p.limit;
  const std::size_t n = p.n;
  int any = 0;
  std::int64_t value_sum = 0, value_squares = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t x = samples[i];
    const std::int32_t v = value_of(rule, x);
    const std::int32_t d = v - centre[i];
    const std::int32_t before = sum[i];
    const float departure = static_cast<float>(d) - static_cast<float>(before) * inv_frames;
    const int f = (static_cast<int>(departure > limit) | static_cast<int>(departure < -limit)) |
                  (static_cast<int>(x != v) << 1);
    flags[i] = static_cast<std::uint8_t>(f);
    any |= f;
    sum[i] = before + d;
    squares[i] += static_cast<std::uint32_t>(d * d);
    value_sum += v;
    value_squares += static_cast<std::int64_t>(v * v);
  }
  p.any = any;
  p.value_sum = value_sum;
  p.value_squares = value_squares;
}

template <SampleRule rule>
void pass_plain(Pass& p) {
  pass_loop<rule>(p);
}
#ifdef PIXDAQ_WIDE
template <SampleRule rule>
PIXDAQ_AVX2 void pass_wide(Pass& p) {
  pass_loop<rule>(p);
}
#endif

using PassFn = void (*)(Pass&);

PassFn pass_of(SampleRule rule) {
#ifdef PIXDAQ_WIDE
  if (stream::cpu::have_avx2()) {
    switch (rule) {
      case SampleRule::raw:
        return pass_wide<SampleRule::raw>;
      case SampleRule::cds:
        return pass_wide<SampleRule::cds>;
      case SampleRule::difference_of_words:
        return pass_wide<SampleRule::difference_of_words>;
    }
  }
#endif
  switch (rule) {
    case SampleRule::raw:
      return pass_plain<SampleRule::raw>;
    case SampleRule::cds:
      return pass_plain<SampleRule::cds>;
    case SampleRule::difference_of_words:
      return pass_plain<SampleRule::difference_of_words>;
  }
  return pass_plain<SampleRule::raw>;
}

Coverage first_frames(long long count) { return count > 0 ? Coverage{0, count - 1, count} : Coverage{}; }

}  // namespace

FramePhysics::FramePhysics(formats::Kind kind, SampleRule rule) : kind_(kind), rule_(rule) {
  const auto n = static_cast<std::size_t>(formats::samples_per_frame(kind));
  centre_.assign(n, 0);
  sum_.assign(n, 0);
  block_squares_.assign(n, 0);
  squares_.assign(n, 0);
  tagged_.assign(n, 0);
  occupancy_.assign(n * hit_factors.size(), 0);
  flags_.assign(n, 0);
  parts_.assign(4 * histogram_bins, 0);
  histogram_.assign(histogram_bins, 0);
  variances_.assign(n, 0.0);
  candidates_.assign(n, 0.0);
  buckets_.assign(std::size_t{1} << 16, 0);
}

void FramePhysics::reset() {
  frames_ = 0;
  std::fill(centre_.begin(), centre_.end(), 0);
  std::fill(sum_.begin(), sum_.end(), 0);
  std::fill(block_squares_.begin(), block_squares_.end(), 0u);
  std::fill(squares_.begin(), squares_.end(), 0);
  std::fill(tagged_.begin(), tagged_.end(), 0u);
  tags_ = {};
  std::fill(occupancy_.begin(), occupancy_.end(), 0u);
  occupancy_frames_ = 0;
  std::fill(parts_.begin(), parts_.end(), 0u);
  std::fill(histogram_.begin(), histogram_.end(), 0u);
  common_noise_ = latest_noise_ = 0;
  noise_frames_ = latest_noise_frames_ = 0;
  latest_hits_ = {};
  trend_.clear();
}

bool FramePhysics::is_checkpoint(long long frames) {
  return frames <= 64 || frames == 128 || frames == 256 || frames == 512 || frames % 1024 == 0;
}

std::optional<std::size_t> FramePhysics::factor_index(double k) {
  for (std::size_t j = 0; j < hit_factors.size(); ++j)
    if (hit_factors[j] == k) return j;
  return std::nullopt;
}

double FramePhysics::pedestal(std::size_t i) const {
  if (frames_ == 0) return 0;
  return centre_[i] + static_cast<double>(sum_[i]) / static_cast<double>(frames_);
}

double FramePhysics::noise(std::size_t i) const {
  if (frames_ == 0) return 0;
  const auto n = static_cast<double>(frames_);
  const double mean = static_cast<double>(sum_[i]) / n;
  const double squares = static_cast<double>(squares_[i] + block_squares_[i]);
  return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

double FramePhysics::median_noise() const {
  if (frames_ == 0) return 0;
  std::vector<float> all(samples());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<float>(noise(i));
  const auto middle = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
  std::nth_element(all.begin(), middle, all.end());
  return *middle;
}

Coverage FramePhysics::common_noise_covers() const { return first_frames(noise_frames_); }
Coverage FramePhysics::judged_covers() const { return first_frames(latest_noise_frames_); }

Coverage FramePhysics::occupancy_covers() const {
  if (occupancy_frames_ == 0) return {};
  return {frames_ - occupancy_frames_, frames_ - 1, occupancy_frames_};
}

void FramePhysics::add(std::span<const std::int32_t> samples) {
  const std::size_t n = this->samples();
  if (samples.size() != n) return;
  if (frames_ == 0) {
    // The first frame's values are the centres: the sums stay near 0.
    for (std::size_t i = 0; i < n; ++i) centre_[i] = value_of(rule_, samples[i]);
  }
  const bool counted = frames_ >= warmup && common_noise_ > 0;
  const double noise = counted ? common_noise_ : 0.0;
  static const PassFn pass_of_rule[] = {pass_of(SampleRule::raw), pass_of(SampleRule::cds),
                                        pass_of(SampleRule::difference_of_words)};
  Pass p{
      samples.data(), centre_.data(), sum_.data(), block_squares_.data(), flags_.data(), n,
      frames_ > 0 ? 1.0f / static_cast<float>(frames_) : 0.0f,
      // A little below the smallest threshold: the exact test is made on the flagged samples.
      counted ? static_cast<float>(hit_factors[0] * noise * 0.999) : std::numeric_limits<float>::infinity()};
  pass_of_rule[static_cast<int>(rule_)](p);

  latest_hits_ = {};
  if (p.any) look_at_flagged(samples, noise);
  count_values(samples);

  latest_noise_ = noise;
  latest_noise_frames_ = counted ? noise_frames_ : 0;
  ++frames_;
  if (counted) ++occupancy_frames_;
  if (frames_ % square_frames == 0) flush_squares();
  if (frames_ == 64 || frames_ % recentre_frames == 0) recentre();
  if (frames_ % histogram_frames == 0) flush_histogram();
  if (is_checkpoint(frames_)) take_common_noise();

  const double mean = static_cast<double>(p.value_sum) / static_cast<double>(n);
  const double rms =
      std::sqrt(std::max(0.0, static_cast<double>(p.value_squares) / static_cast<double>(n) - mean * mean));
  std::array<double, hit_factors.size()> fraction{};
  for (std::size_t j = 0; j < fraction.size(); ++j)
    fraction[j] = counted ? static_cast<double>(latest_hits_[j]) / static_cast<double>(n) : std::nan("");
  trend_.add(static_cast<double>(frames_ - 1), mean, rms, fraction);
}

// The flagged samples: the exact test of a departure from the pedestal of the frames before
// against k times the common noise, for every k; the tags.
void FramePhysics::look_at_flagged(std::span<const std::int32_t> samples, double noise) {
  const std::size_t n = this->samples();
  const auto before = static_cast<double>(frames_);
  std::array<double, hit_factors.size()> limit{};
  for (std::size_t j = 0; j < limit.size(); ++j) limit[j] = hit_factors[j] * noise;
  const auto look = [&](std::size_t i) {
    const std::uint8_t f = flags_[i];
    if (f & 1) {
      const std::int32_t v = value_of(rule_, samples[i]);
      const std::int32_t d = v - centre_[i];
      const double pedestal = centre_[i] + static_cast<double>(sum_[i] - d) / before;
      const double a = std::abs(v - pedestal);
      for (std::size_t j = 0; j < limit.size() && a > limit[j]; ++j) {
        ++occupancy_[j * n + i];
        ++latest_hits_[j];
      }
    }
    if (f & 2) {
      ++tagged_[i];
      ++tags_[static_cast<std::size_t>(tag_of(rule_, samples[i]))];
    }
  };
  // Eight flags at a time: nearly all are 0.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, &flags_[i], sizeof word);
    if (word == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) look(k);
  }
  for (; i < n; ++i) look(i);
}

// The histogram of the frame's values: four parts in turn, so that equal values in a row do not
// wait on each other.
template <SampleRule rule>
void count_values_of(std::span<const std::int32_t> samples, std::uint32_t* parts) {
  constexpr std::size_t bins = histogram_bins;
  const std::size_t n = samples.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++parts[value_of(rule, samples[i]) + histogram_offset];
    ++parts[bins + static_cast<std::size_t>(value_of(rule, samples[i + 1]) + histogram_offset)];
    ++parts[2 * bins + static_cast<std::size_t>(value_of(rule, samples[i + 2]) + histogram_offset)];
    ++parts[3 * bins + static_cast<std::size_t>(value_of(rule, samples[i + 3]) + histogram_offset)];
  }
  for (; i < n; ++i) ++parts[value_of(rule, samples[i]) + histogram_offset];
}

void FramePhysics::count_values(std::span<const std::int32_t> samples) {
  switch (rule_) {
    case SampleRule::raw:
      count_values_of<SampleRule::raw>(samples, parts_.data());
      break;
    case SampleRule::cds:
      count_values_of<SampleRule::cds>(samples, parts_.data());
      break;
    case SampleRule::difference_of_words:
      count_values_of<SampleRule::difference_of_words>(samples, parts_.data());
      break;
  }
}

void FramePhysics::flush_squares() {
  for (std::size_t i = 0; i < squares_.size(); ++i) {
    squares_[i] += block_squares_[i];
    block_squares_[i] = 0;
  }
}

// Moves each centre to the nearest whole number of its pedestal, the sums with it (exactly):
// the sums of the values less the centre then grow only as the pedestal moves.
void FramePhysics::recentre() {
  flush_squares();
  const auto n = static_cast<std::int64_t>(frames_);
  for (std::size_t i = 0; i < sum_.size(); ++i) {
    const std::int64_t s = sum_[i];
    const auto shift =
        static_cast<std::int64_t>(std::llround(static_cast<double>(s) / static_cast<double>(n)));
    if (shift == 0) continue;
    centre_[i] += static_cast<std::int32_t>(shift);
    squares_[i] += n * shift * shift - 2 * shift * s;
    sum_[i] = static_cast<std::int32_t>(s - n * shift);
  }
}

void FramePhysics::flush_histogram() {
  for (std::size_t part = 0; part < 4; ++part)
    for (std::size_t v = 0; v < histogram_bins; ++v) {
      histogram_[v] += parts_[part * histogram_bins + v];
      parts_[part * histogram_bins + v] = 0;
    }
}

// The median of the samples' noise (as float, as noise() gives it): the noise of the sample of
// median variance, since the noise grows with the variance. Non-negative doubles order as their
// bits do, so the median's bucket by the top 16 bits is found by counting, and only that bucket
// is put in order. (Taken at every one of a run's first 64 frames: it must cost little.)
void FramePhysics::take_common_noise() {
  if (frames_ < 2) return;
  const auto n = static_cast<double>(frames_);
  const std::size_t count = variances_.size();
  std::fill(buckets_.begin(), buckets_.end(), 0u);
  for (std::size_t i = 0; i < count; ++i) {
    const double mean = static_cast<double>(sum_[i]) / n;
    const double squares = static_cast<double>(squares_[i] + block_squares_[i]);
    variances_[i] = std::max(0.0, squares / n - mean * mean);
  }
  for (const double v : variances_) ++buckets_[std::bit_cast<std::uint64_t>(v) >> 48];
  std::size_t rank = count / 2, bucket = 0;
  while (rank >= buckets_[bucket]) rank -= buckets_[bucket++];
  std::size_t m = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (std::bit_cast<std::uint64_t>(variances_[i]) >> 48 == bucket) candidates_[m++] = variances_[i];
  const auto middle = candidates_.begin() + static_cast<std::ptrdiff_t>(rank);
  std::nth_element(candidates_.begin(), middle, candidates_.begin() + static_cast<std::ptrdiff_t>(m));
  common_noise_ = static_cast<float>(std::sqrt(*middle));
  noise_frames_ = frames_;
}

std::vector<std::pair<std::size_t, double>> FramePhysics::hits_of_latest(std::span<const std::int32_t> frame,
                                                                         std::size_t limit, double k) const {
  std::vector<std::pair<std::size_t, double>> out;
  if (frame.size() != samples() || !(latest_noise_ > 0) || frames_ < 2) return out;
  const double t = k * latest_noise_;
  const auto before = static_cast<double>(frames_ - 1);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const std::int32_t v = value_of(rule_, frame[i]);
    const double pedestal = centre_[i] + static_cast<double>(sum_[i] - (v - centre_[i])) / before;
    const double d = v - pedestal;
    if (std::abs(d) > t) out.emplace_back(i, d);
  }
  const std::size_t kept = std::min(limit, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(),
                    [](const auto& a, const auto& b) { return std::abs(a.second) > std::abs(b.second); });
  out.resize(kept);
  return out;
}

std::vector<double> FramePhysics::value_counts() const {
  const int lo = lowest_value(rule_), hi = highest_value(rule_);
  std::vector<double> out(static_cast<std::size_t>(hi - lo + 1), 0.0);
  for (int v = lo; v <= hi; ++v) {
    const auto b = static_cast<std::size_t>(v + histogram_offset);
    std::uint64_t c = histogram_[b];
    for (std::size_t part = 0; part < 4; ++part) c += parts_[part * histogram_bins + b];
    out[static_cast<std::size_t>(v - lo)] = static_cast<double>(c);
  }
  return out;
}

Histogram FramePhysics::all_values(int max_bins) const {
  const std::vector<double> counts = value_counts();
  return histogram_of_counts(counts, lowest_value(rule_), max_bins);
}

}  // namespace analysis
