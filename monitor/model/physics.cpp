/*
 * Keeps a run's progress curve at a bounded size: add appends each look, then halves the points
 * and doubles step_ when they outgrow capacity_.
 */
#include "monitor/model/physics.hpp"

#include <algorithm>

namespace monitor::model {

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
  // With capacity 4, the fifth look leaves looks 0, 2 and 4 and step_ 2; look 5 then stands
  // provisionally until look 6 replaces it.
  for (std::size_t i = 0; i < kept; i += 2) points_[out++] = points_[i];
  points_.resize(out);
  step_ *= 2;
  provisional_ = points_.back() != newest;
  if (provisional_) points_.push_back(newest);
}

}  // namespace monitor::model
