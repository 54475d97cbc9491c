// What a physicist looks at in a growing frame file, accumulated frame by frame while the file
// grows (analysis/physics.hpp): the pedestal (mean) and noise (RMS) of every pixel over the run,
// the histogram of every value written, the occupancy (hit) map, and trends of the whole run kept
// at a bounded size; and how fast its frames were written.
//
// Memory is fixed when a file is first watched. Adding a frame allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/histogram.hpp"
#include "analysis/physics.hpp"
#include "analysis/samples.hpp"
#include "formats/kinds.hpp"

namespace monitor::model {

using analysis::fit_gaussian;
using analysis::fit_values;
using analysis::Gaussian;
using analysis::Histogram;
using analysis::histogram_of;
using analysis::hit_factors;
using analysis::Trend;
using analysis::TrendPoint;
inline constexpr std::size_t default_factor = analysis::default_factor;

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

// The accumulated physics of one frame file (analysis::FramePhysics, which a run's summary
// keeps too), and its frames written against time.
class Physics : public analysis::FramePhysics {
 public:
  // For frames of kind (which holds_frames) whose samples split by rule.
  Physics(formats::Kind kind, analysis::SampleRule rule) : FramePhysics(kind, rule) {}

  // Forgets every frame: a new run in the same file.
  void reset() {
    FramePhysics::reset();
    progress_.clear();
  }
  FramesOverTime& progress() { return progress_; }
  const FramesOverTime& progress() const { return progress_; }

 private:
  FramesOverTime progress_;
};

}  // namespace monitor::model
