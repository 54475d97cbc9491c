/*
 * Turns the samples of one frame into clusters by spreading them over a bordered image and
 * flooding outward from the samples above their seed threshold. The constructor lays out the
 * lookup tables and buffers; the setters store their values and clear ready_, and the next find
 * has prepare fold them into thresholds per sample and per place. find then writes the signals and
 * collects seeds in one pass, and grow builds a cluster for each seed not yet taken. Both share
 * the stamp of the current call, which marks taken places without any clearing between frames.
 */
#include "analysis/clusters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "formats/frame.hpp"
#include "formats/layout.hpp"

namespace analysis {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

bool sparse_kind(formats::Kind kind) {
  return kind == formats::Kind::sparse || kind == formats::Kind::burst_sparse;
}

}  // namespace

ClusterFinder::ClusterFinder(const formats::Geometry& geometry, formats::Kind kind, Signal signal)
    : geometry_(geometry), kind_(kind), signal_(signal), width_(geometry.columns() + 2) {
  const auto samples = static_cast<std::size_t>(formats::samples_per_frame(kind));
  const bool sparse = sparse_kind(kind);
  at_.resize(samples);
  pixel_of_.resize(samples);
  for (std::size_t k = 0; k < samples; ++k) {
    const int pixel = formats::pixel_of_slot(formats::slot_of_sample(sparse, static_cast<int>(k)));
    pixel_of_[k] = pixel;
    // The +1 on row and column leaves room for the border. With 10 columns width_ is 12, and the
    // pixel at row 0, column 0 lands at place 13.
    at_[k] = (geometry.row(pixel) + 1) * width_ + geometry.column(pixel) + 1;
  }
  noise_.assign(formats::frame_samples, 0.0f);
  offset_.assign(formats::frame_samples, 0.0f);
  mask_.assign(formats::frame_samples, 0);
  sample_offset_.resize(samples);
  sample_seed_.resize(samples);
  const auto places = static_cast<std::size_t>((geometry.rows() + 2) * width_);
  image_.assign(places, -infinity);
  neighbour_.assign(places, infinity);
  stamp_.assign(places, 0);
  // Worst cases: every sample a seed, every place on the stack once, every seed its own cluster.
  // With this room the push_backs of find and grow do not reallocate.
  seeds_.reserve(samples);
  stack_.reserve(places);
  clusters_.reserve(samples);
}

void ClusterFinder::set_thresholds(double seed_sigmas, double neighbour_sigmas) {
  seed_sigmas_ = seed_sigmas;
  // The cap keeps a seed above its own neighbour threshold too, so a flood that touches another
  // seed absorbs it. Given 5 and 7, both become 5.
  neighbour_sigmas_ = std::min(neighbour_sigmas, seed_sigmas);
  ready_ = false;
}

void ClusterFinder::set_noise(std::span<const float> noise) {
  std::copy_n(noise.begin(), std::min(noise.size(), noise_.size()), noise_.begin());
  ready_ = false;
}

void ClusterFinder::set_offset(std::span<const float> offset) {
  std::copy_n(offset.begin(), std::min(offset.size(), offset_.size()), offset_.begin());
  ready_ = false;
}

void ClusterFinder::set_mask(std::span<const std::uint8_t> mask) {
  std::copy_n(mask.begin(), std::min(mask.size(), mask_.size()), mask_.begin());
  ready_ = false;
}

bool ClusterFinder::stored(int pixel) const {
  if (!sparse_kind(kind_)) return true;
  const int slot = formats::slot_of(pixel);
  return slot % 10 < 2;
}

void ClusterFinder::prepare() {
  // Border places and pixels the file does not store are in no sample's at_, so they keep this
  // infinity and no signal passes it.
  std::fill(neighbour_.begin(), neighbour_.end(), infinity);
  for (std::size_t k = 0; k < at_.size(); ++k) {
    const auto p = static_cast<std::size_t>(pixel_of_[k]);
    const float noise = noise_[p];
    const bool takes_part = mask_[p] == 0 && std::isfinite(noise) && noise >= 0;
    sample_offset_[k] = offset_[p];
    // A noise of 2 at 5 and 2 sigmas gives a seed threshold of 10 and a neighbour threshold of 4.
    // Infinity bars a left-out pixel from both roles.
    sample_seed_[k] = takes_part ? static_cast<float>(seed_sigmas_ * noise) : infinity;
    neighbour_[static_cast<std::size_t>(at_[k])] =
        takes_part ? static_cast<float>(neighbour_sigmas_ * noise) : infinity;
  }
  ready_ = true;
}

std::span<const Cluster> ClusterFinder::find(std::span<const std::int32_t> samples, long long frame) {
  if (!ready_) prepare();
  clusters_.clear();
  seeds_.clear();
  if (samples.size() != at_.size()) return {};
  // When the counter wraps to 0, old stamps could match new ones, so all are cleared and counting
  // restarts at 1; 0 stands for never taken.
  if (++now_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0);
    now_ = 1;
  }
  // One pass over the samples in file order: each one's signal into its place, the seeds noted.
  const std::int32_t lowest = signal_ == Signal::raw ? 0 : -4095, highest = 4095;
  const float sign = signal_ == Signal::raw ? -1.0f : 1.0f;
  const std::int32_t* v = samples.data();
  const std::int32_t* at = at_.data();
  const float* offset = sample_offset_.data();
  const float* seed = sample_seed_.data();
  float* image = image_.data();
  const std::size_t n = samples.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::int32_t x = v[k];
    const bool charge = x >= lowest && x <= highest;
    // A raw value of 1000 over a pedestal of 1200 gives -(1000 - 1200) = 200.
    const float s = charge ? sign * (static_cast<float>(x) - offset[k]) : -infinity;
    image[at[k]] = s;
    if (s > seed[k]) seeds_.push_back(at[k]);
  }
  // A seed that an earlier flood reached is already stamped, so connected seeds give one cluster.
  for (const std::int32_t s : seeds_)
    if (stamp_[static_cast<std::size_t>(s)] != now_) grow(s, frame);
  return {clusters_.data(), clusters_.size()};
}

// The cluster of the pixels connected to start above their neighbour threshold, found by a
// flood over the 8-neighbourhood; the border of the image, all -inf, stops it at the edges.
void ClusterFinder::grow(int start, long long frame) {
  const int w = width_;
  const int steps[8] = {-w - 1, -w, -w + 1, -1, 1, w - 1, w, w + 1};
  std::uint32_t* stamp = stamp_.data();
  const float* image = image_.data();
  const float* neighbour = neighbour_.data();
  stack_.clear();
  stack_.push_back(start);
  // Places are stamped when pushed, not when popped; otherwise two neighbours could push the same
  // one and its charge would count twice.
  stamp[start] = now_;
  double sum = 0, rows = 0, columns = 0;
  int size = 0, best = start;
  while (!stack_.empty()) {
    const int p = stack_.back();
    stack_.pop_back();
    const float s = image[p];
    sum += s;
    rows += static_cast<double>(s) * (p / w - 1);
    columns += static_cast<double>(s) * (p % w - 1);
    ++size;
    // The flood may start from a weaker seed, so the highest pixel is tracked here; on a tie the
    // first visited stays.
    if (s > image[best]) best = p;
    for (const int step : steps) {
      const int q = p + step;
      if (stamp[q] != now_ && image[q] > neighbour[q]) {
        stamp[q] = now_;
        stack_.push_back(q);
      }
    }
  }
  double window = 0;
  for (int dr = -w; dr <= w; dr += w)
    for (int dc = -1; dc <= 1; ++dc) {
      const int q = best + dr + dc;
      // Stamps are not consulted, so windows of nearby clusters may share pixels.
      if (neighbour[q] < infinity && image[q] > -infinity) window += image[q];
    }
  Cluster c;
  c.window = static_cast<float>(window);
  c.frame = frame;
  c.row = best / w - 1;
  c.column = best % w - 1;
  c.pixel = geometry_.pixel(c.row, c.column);
  c.seed = image[best];
  c.charge = static_cast<float>(sum);
  c.size = size;
  // Signals of 30 in column 4 and 10 in column 5 give 170 / 40 = 4.25.
  c.row_centre = static_cast<float>(rows / sum);
  c.column_centre = static_cast<float>(columns / sum);
  clusters_.push_back(c);
}

}  // namespace analysis
