// A run's report: one self-contained HTML page of its summaries (the figures, the maps of
// pedestal, noise and occupancy, the histogram with the reference's over it, the comparison with
// the reference and the noise scan, and the verdicts), its pictures inline as PNG data URIs, so
// that it reads offline and can be kept in a logbook.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/summary.hpp"
#include "catalogue/catalogue.hpp"
#include "formats/geometry.hpp"

namespace run {

// The report of run r with its summaries; references[i], when there is one, is the reference
// summary that summaries[i] was held against (for its pedestal shift and noise ratio maps). The
// maps are drawn on geometry, the sensor's.
std::string html_report(const catalogue::Run& r, const std::vector<analysis::Summary>& summaries,
                        const std::vector<std::optional<analysis::Summary>>& references,
                        const formats::Geometry& geometry);

}  // namespace run
