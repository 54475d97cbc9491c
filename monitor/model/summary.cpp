/*
 * Turns the accumulated physics of a frame file, or the values of a map file, into plain figures
 * and histograms. For frames, the run-wide figures are copied out, while the latest frame is
 * converted to values, histogrammed, and histogrammed again less each pixel's pedestal before its
 * hits are listed.
 */
#include "monitor/model/summary.hpp"

#include <cmath>

#include "formats/layout.hpp"

namespace monitor::model {

FrameSummary summarise(const FileViews& v, double k, std::size_t max_hits) {
  const Physics& p = v.physics();
  const bool sparse = formats::samples_per_frame(v.kind()) == static_cast<int>(formats::sparse::samples);
  FrameSummary s;
  s.added = p.frames();
  s.latest_added = v.latest_frame();
  s.damaged_at = v.damaged_at();
  s.k = k;
  s.common_noise = p.judged_noise();
  s.common_noise_covers = p.judged_covers();
  s.threshold = k * p.judged_noise();
  s.occupancy_frames = p.occupancy_frames();
  s.occupancy_covers = p.occupancy_covers();
  s.tags = p.tags();
  s.all = p.all_values();
  // The threshold and the hit list use k itself; the hit count and the trend's occupancy are
  // looked up by factor index, which falls back to default_factor when k has none.
  const std::size_t factor = Physics::factor_index(k).value_or(default_factor);
  const std::vector<std::int32_t>& latest = v.latest();
  if (!latest.empty()) {
    std::vector<double> values(latest.size());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = analysis::value_of(p.rule(), latest[i]);
    s.latest = histogram_of(values, 0, 0, 512, true);
    // Overwrites the values in place, so the histogram of the plain values has to be made first.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] -= p.pedestal(i);
    s.subtracted = histogram_of(values, 0, 0, 512, false);
    for (const auto& [i, d] : p.hits_of_latest(latest, max_hits, k)) {
      const int slot = formats::slot_of_sample(sparse, static_cast<int>(i));
      s.hits.push_back(
          {slot, formats::pixel_of_slot(slot), analysis::value_of(p.rule(), latest[i]), d, p.noise(i)});
    }
    s.hit_count = p.latest_hits(factor);
  }
  s.trend_span = p.trend().span();
  for (const TrendPoint& t : p.trend().points())
    s.trend.push_back({t.first, t.last, t.mean, t.rms, t.occupancy[factor]});
  s.progress = p.progress().points();
  return s;
}

MapSummary summarise(const formats::MapFile& map) {
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(map.values_read));
  // Only the first values_read values enter the histogram, whatever else map.values holds.
  for (long long i = 0; i < map.values_read; ++i) values.push_back(map.values[static_cast<std::size_t>(i)]);
  return {histogram_of(values, 0, 0, 256, false)};
}

}  // namespace monitor::model
