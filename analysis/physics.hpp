// What a physicist looks at in a frame file, accumulated frame by frame as the file grows: the
// pedestal (mean) and noise (RMS) of every pixel, the common noise, the hits and the occupancy
// at k sigma, the frames in which each pixel carried a tag, the histogram of every value and
// trends of the whole run. The monitor's page shows these figures and a run's summary keeps
// them: both come from here.
//
// Every figure is of the ADC values (analysis/samples.hpp): the tag field is counted apart.
//
// The rule of a hit does not depend on how the frames are handed in (one at a time or in
// batches of any size): pixel i of frame n (counting from 0, from frame `warmup` on) is hit at k
// when |value - p| > k * s, where p is the pixel's pedestal over the frames before n (0 to
// n - 1) and s the common noise (the median pixel's noise) over frames 0 to c - 1, c being the
// last checkpoint at or before n: every frame count up to 64, then 128, 256, 512 and every
// multiple of 1024. Up to frame 64 that is the common noise of all frames before n; later the
// common noise, which has settled by then, is taken anew at the checkpoints only.
//
// Memory is laid out when made; adding a frame allocates nothing. Samples are indexed as the
// file stores them (formats::slot_of_sample gives the slot): 84480 a frame, 16896 in the sparse
// kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analysis/histogram.hpp"
#include "analysis/samples.hpp"
#include "formats/kinds.hpp"

namespace analysis {

// The frames a figure covers: first and last (counting from 0) and their count; none when count
// is 0.
struct Coverage {
  long long first = 0;
  long long last = -1;
  long long count = 0;
};

class FramePhysics {
 public:
  // For frames of kind (which holds frames) whose samples split by rule.
  FramePhysics(formats::Kind kind, SampleRule rule);

  // Forgets every frame: a new run in the same file.
  void reset();
  // Adds one frame's samples as stored (samples() of them; another count is ignored).
  void add(std::span<const std::int32_t> samples);

  formats::Kind kind() const { return kind_; }
  SampleRule rule() const { return rule_; }
  std::size_t samples() const { return centre_.size(); }
  long long frames() const { return frames_; }

  // Frames added before hits are counted.
  static constexpr long long warmup = 8;
  // Whether the common noise is taken anew once frames have been added.
  static bool is_checkpoint(long long frames);
  // The index in hit_factors of k, or nothing when its counts are not kept.
  static std::optional<std::size_t> factor_index(double k);

  // Per stored sample, over the frames added: the mean of its ADC values and their RMS about
  // the mean (population); 0 before the first frame.
  double pedestal(std::size_t i) const;
  double noise(std::size_t i) const;
  // Frames in which sample i carried a tag field.
  std::uint32_t tagged(std::size_t i) const { return tagged_[i]; }
  // Samples added with each tag field value (0 to 3; a noise scan's tags count as 1).
  std::array<long long, 4> tags() const {
    std::array<long long, 4> t = tags_;
    t[0] = frames_ * static_cast<long long>(samples()) - t[1] - t[2] - t[3];
    return t;
  }

  // The common noise that judges the next frame, and the frames it is of.
  double common_noise() const { return common_noise_; }
  Coverage common_noise_covers() const;
  // The common noise that judged the latest frame added (0 when it was not judged: the
  // warm-up), and the frames it is of.
  double judged_noise() const { return latest_noise_; }
  Coverage judged_covers() const;
  // The median pixel's noise over every frame added (computed now).
  double median_noise() const;

  // Frames in which sample i was hit at hit_factors[j].
  std::uint32_t occupancy(std::size_t i, std::size_t j = default_factor) const {
    return occupancy_[j * samples() + i];
  }
  // The frames whose hits the occupancy counts (the same for every k).
  long long occupancy_frames() const { return occupancy_frames_; }
  Coverage occupancy_covers() const;
  // The hits of the latest frame added at hit_factors[j].
  long long latest_hits(std::size_t j = default_factor) const { return latest_hits_[j]; }
  // The pixels of the latest frame added (its samples as stored) hit at k, most departing first,
  // at most limit: (index, value - pedestal of the frames before it).
  std::vector<std::pair<std::size_t, double>> hits_of_latest(std::span<const std::int32_t> frame,
                                                             std::size_t limit, double k) const;

  // Values added, by ADC value from lowest_value(rule()) to highest_value(rule()).
  std::vector<double> value_counts() const;
  // The histogram of every ADC value added (at most max_bins bins over the values present).
  Histogram all_values(int max_bins = 512) const;

  // The mean and RMS of each frame's ADC values, and the fraction of its pixels hit at each k.
  const Trend& trend() const { return trend_; }

 private:
  void take_common_noise();
  void flush_squares();
  void recentre();
  void flush_histogram();
  void look_at_flagged(std::span<const std::int32_t> samples, double noise);
  void count_values(std::span<const std::int32_t> samples);

  formats::Kind kind_;
  SampleRule rule_;
  long long frames_ = 0;
  // Per stored sample: the sums of ADC value less a centre near the pedestal, exact in integers:
  // the values, and their squares, those of the current block of frames apart in 32 bits.
  std::vector<std::int32_t> centre_, sum_;
  std::vector<std::uint32_t> block_squares_;
  std::vector<std::int64_t> squares_;
  std::vector<std::uint32_t> tagged_;
  std::array<long long, 4> tags_{};
  std::vector<std::uint32_t> occupancy_;  // hit_factors.size() arrays of samples() counts
  long long occupancy_frames_ = 0;
  // Which samples of the latest frame may be a hit or carry a tag.
  std::vector<std::uint8_t> flags_;
  // The histogram of every value, in four parts filled in turn (no two increments in a row on
  // one counter), added into the totals before they can overflow.
  std::vector<std::uint32_t> parts_;
  std::vector<std::uint64_t> histogram_;
  // For the median of the noise: each sample's variance, its count by the top 16 bits of the
  // variance's bits, and the variances of the bucket that holds the median.
  std::vector<double> variances_, candidates_;
  std::vector<std::uint32_t> buckets_;
  double common_noise_ = 0;
  long long noise_frames_ = 0;  // the frames the common noise is of
  double latest_noise_ = 0;
  long long latest_noise_frames_ = 0;
  std::array<long long, hit_factors.size()> latest_hits_{};
  Trend trend_;
};

}  // namespace analysis
