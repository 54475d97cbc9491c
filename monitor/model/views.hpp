// The views of one watched frame file: the physics accumulated over its frames in order, the
// latest frame added, and how the file grows (for its verdict).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/kinds.hpp"
#include "monitor/model/physics.hpp"

namespace monitor::model {

// How a file grows: when it last grew and the longest pause between two growths.
struct Growth {
  std::optional<long long> size;  // at the last look
  double grew = 0;                // seconds on the steady clock of the last growth seen
  double longest_gap = 0;
  // Notes the file's size at now; age is the seconds since its last modification.
  void observe(long long new_size, double now, double age);
};

// The accumulated views of one frame file.
class FileViews {
 public:
  // For frames of kind whose samples split by rule.
  FileViews(formats::Kind kind, analysis::SampleRule rule);

  // Reads the whole frames from the next one not yet added up to whole (exclusive) of the file
  // open as fd, in order, at most budget bytes of them and none once the steady clock passes
  // until, and adds them, calling on_frame(k, samples) for each. Stops for good at damage, which
  // why then tells. The bytes read.
  long long accumulate(int fd, long long whole, long long budget, std::chrono::steady_clock::time_point until,
                       const std::function<void(long long, const std::vector<std::int32_t>&)>& on_frame,
                       std::string& why);
  // Frame k of the file open as fd into samples; why tells when it cannot be read.
  bool read(int fd, long long k, std::vector<std::int32_t>& samples, std::string& why);

  formats::Kind kind() const { return kind_; }
  Physics& physics() { return physics_; }
  const Physics& physics() const { return physics_; }
  long long added() const { return physics_.frames(); }
  // The frame where the file was found damaged, or nothing.
  std::optional<long long> damaged_at() const { return damaged_at_; }
  const std::vector<std::int32_t>& latest() const { return latest_; }
  // The latest frame added, or nothing before the first.
  std::optional<long long> latest_frame() const { return latest_frame_; }
  Growth& growth() { return growth_; }
  const Growth& growth() const { return growth_; }

 private:
  formats::Kind kind_;
  Physics physics_;
  std::optional<long long> damaged_at_;
  std::vector<char> bytes_;
  std::vector<std::int32_t> samples_;
  std::vector<std::int32_t> latest_;
  std::optional<long long> latest_frame_;
  Growth growth_;
};

}  // namespace monitor::model
