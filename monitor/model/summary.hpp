// What the accumulated views of a file tell at one hit factor k: the histograms with their fits,
// the hits of the latest frame added, the trends of the whole run; and of a noise map, the
// histogram of its values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "formats/map.hpp"
#include "monitor/model/physics.hpp"
#include "monitor/model/views.hpp"

namespace monitor::model {

// A pixel of the latest frame beyond k times the common noise from its pedestal over the frames
// before it.
struct Hit {
  int slot = 0;
  int pixel = 0;
  std::int32_t value = 0;  // its ADC value
  double departure = 0;    // value - pedestal
  double noise = 0;        // the pixel's own
};

// A point of the run's trend at one k: the frames it covers, their mean mean and RMS, and the
// fraction of pixels hit (NaN before hits are counted).
struct TrendAtK {
  double first = 0, last = 0;
  double mean = 0, rms = 0;
  double occupancy = 0;
};

// The views of a frame file at k.
struct FrameSummary {
  long long added = 0;                     // frames added (frames 0 to added - 1)
  long long present = 0;                   // whole frames in the file: added - present behind
  std::optional<long long> latest_added;   // the latest frame added
  std::optional<long long> damaged_at;     // the frame where the file was found damaged
  double k = hit_factors[default_factor];  // one of hit_factors
  double common_noise = 0;                 // the common noise that judged the latest frame added
  analysis::Coverage common_noise_covers;  // the frames it is of
  double threshold = 0;                    // k * common noise
  long long occupancy_frames = 0;
  analysis::Coverage occupancy_covers;  // the frames whose hits the occupancy counts
  Histogram all;                        // every value added
  std::optional<Histogram> latest;      // the latest frame added
  std::optional<Histogram> subtracted;  // the latest frame less the pedestals
  std::vector<Hit> hits;                // the most departing first
  long long hit_count = 0;              // all hits of the latest frame
  std::array<long long, 4> tags{};      // samples added with each tag field value
  long long trend_span = 1;             // frames a trend point covers
  std::vector<TrendAtK> trend;
  std::vector<std::pair<double, double>> progress;  // (seconds, frames written)
};

// The views of a frame file at k (one of hit_factors), with at most max_hits hits.
FrameSummary summarise(const FileViews& views, double k = hit_factors[default_factor],
                       std::size_t max_hits = 200);

// The views of a noise map: the histogram of its values, with its NaN count and the Gaussian of
// its core.
struct MapSummary {
  Histogram histogram;
};
MapSummary summarise(const formats::MapFile& map);

}  // namespace monitor::model
