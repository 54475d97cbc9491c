// The views of one watched file that the page draws: the physics accumulated over its frames,
// how it grows (for the verdict), and the answers built from them (JSON, and samples the page
// draws itself). The recorders found in the directory are looked up here too, at most once a
// second whatever the number of pages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "monitor/model/physics.hpp"
#include "monitor/http/samples.hpp"
#include "monitor/model/verdict.hpp"

namespace monitor {

// How a file grows: when it last grew and the longest pause between two growths.
struct Growth {
  long long size = -1;
  double grew = 0;  // seconds on the steady clock of the last growth seen
  double longest_gap = 0;
  // Notes the file's size at now; age is the seconds since its last modification.
  void observe(long long new_size, double now, double age);
};

// What one view request asks.
enum class View { frame, subtracted, pedestal, noise, occupancy };

// "frame", "subtracted", "pedestal", "noise" or "occupancy"; nothing for another word.
std::optional<View> view_from(std::string_view word);

// The accumulated views of one frame file.
class FileViews {
 public:
  explicit FileViews(formats::Kind kind);

  // Reads the whole frames from the next one not yet added up to whole (exclusive) of the file
  // open as fd, in order, at most budget bytes of them, and adds them, calling on_frame(k,
  // samples) for each. Stops for good at damage, which why then tells. The bytes read.
  long long accumulate(int fd, long long whole, long long budget,
                       const std::function<void(long long, const std::vector<std::int32_t>&)>& on_frame,
                       std::string& why);
  // Frame k of the file open as fd into samples; why tells when it cannot be read.
  bool read(int fd, long long k, std::vector<std::int32_t>& samples, std::string& why);

  Physics& physics() { return physics_; }
  const Physics& physics() const { return physics_; }
  long long added() const { return physics_.frames(); }
  long long damaged_at() const { return damaged_at_; }
  const std::vector<std::int32_t>& latest() const { return latest_; }
  long long latest_frame() const { return latest_frame_; }
  Growth& growth() { return growth_; }
  const Growth& growth() const { return growth_; }

 private:
  formats::Kind kind_;
  Physics physics_;
  long long damaged_at_ = -1;
  std::vector<char> bytes_;
  std::vector<std::int32_t> samples_;
  std::vector<std::int32_t> latest_;
  long long latest_frame_ = -1;
  Growth growth_;
};

// A histogram as JSON: {"lo", "width", "counts", "under", "over", "entries", "nan", "min", "max",
// "fit": {"mean", "sigma"} or null}.
nlohmann::json histogram_json(const Histogram& h);

// The views of a frame file as JSON: the frames added, k (one of hit_factors), the common
// noise and threshold, the histograms of the latest frame added, of all values and of the
// latest frame less the pedestals, the hits of the latest frame at k, the trends (occupancy at
// k) and the progress.
nlohmann::json views_json(const FileViews& views, double k = hit_factors[default_factor], std::size_t max_hits = 200);

// The histogram of a noise map's values, its NaN count and the Gaussian of its core.
nlohmann::json map_views_json(const formats::MapFile& map);

// One value per slot, NaN where there is none: a frame's samples as stored (sparse frames fill
// two slots in ten); a map's or mask's values by pixel placed in the slot that holds the pixel.
std::vector<double> frame_by_slot(formats::Kind kind, const std::vector<std::int32_t>& samples);
std::vector<double> per_sample_by_slot(formats::Kind kind, const std::vector<double>& per_sample);
std::vector<double> map_by_slot(const formats::MapFile& map);
std::vector<double> mask_by_slot(const formats::MaskFile& mask);

// The samples body of view of frame k (samples as stored) of a frame file; occupancy and
// thresholds at the hit factor given (one of hit_factors).
std::string frame_samples_body(const FileViews& views, View view, long long k,
                               const std::vector<std::int32_t>& samples, nlohmann::json header, Order order,
                               double factor = hit_factors[default_factor]);

// The recorders alive in one directory, looked up anew at most every period.
class RecorderScan {
 public:
  explicit RecorderScan(std::chrono::milliseconds period = std::chrono::milliseconds(1000));
  // The recorders whose working directory is the directory open as dir_fd (matched by its
  // device and inode), as found at the last look.
  std::vector<Recorder> recorders(int dir_fd);

 private:
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point scanned_{};
  std::vector<Recorder> recorders_;
};

// A judgement as JSON: {"verdict", "text", "done", "wanted", "unit", "stalled_for", "detail",
// "pid", "stopped"}; the run's messages when the catalogue has them.
nlohmann::json judgement_json(const Judgement& j, const Facts& facts);

// Seconds on the steady clock.
double steady_seconds();

// The least pause without growth before a live recorder's file counts as stalled.
inline constexpr double stall_floor_seconds = 5.0;

}  // namespace monitor
