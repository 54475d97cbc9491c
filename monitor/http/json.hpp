// The monitor's JSON answers, written from what the model tells (monitor/model/): the list of
// the known files, the figures of one file, its verdict and its views. NaN and the infinities
// are written as null; names as the page shows them (request.hpp) beside their ids.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "formats/geometry.hpp"
#include "monitor/model/alarms.hpp"
#include "monitor/model/physics.hpp"
#include "monitor/model/reference.hpp"
#include "monitor/model/trends.hpp"
#include "monitor/model/verdict.hpp"
#include "monitor/model/watch.hpp"

namespace monitor::http {

// The text of j, with bytes that are not UTF-8 replaced.
std::string text_of(const nlohmann::json& j);

// A known file: {"name", "id", "kind", "size", "frames", "events", "values", "holds_frames",
// "state", "problem", "growing", "age", "stamp", "mtime_ns"}.
nlohmann::json file_json(const model::FileInfo& file);

// A verdict: {"verdict", "text", "done", "wanted", "unit", "stalled_for", "detail", "pid",
// "stopped"}, and "run" with what the catalogue recorded of the run when it did.
nlohmann::json verdict_json(const model::FileVerdict& verdict);

// The list of the directory dir: {"dir", "selected", "truncated", "known", "gone", "log",
// "files"}, each file with its verdict (verdicts[i] of listing.files[i], when it has one).
std::string files_json(const std::string& dir, const model::Listing& listing, bool log,
                       const std::vector<std::optional<model::FileVerdict>>& verdicts);

// The sensor's geometry the pictures are drawn in: {"rows", "columns", "description",
// "default", "file" (the geometry file read, or null), "pixel_at"}, pixel_at[q] the pixel at
// place q (row q / columns, column q % columns).
std::string geometry_json(const formats::Geometry& geometry, const std::string& file);

// The figures of one file, with the verdict of a frame file.
std::string status_json(const model::Status& status, const std::optional<model::FileVerdict>& verdict);

// A histogram: {"lo", "width", "counts", "under", "over", "entries", "nan", "min", "max",
// "fit": {"mean", "sigma"} or null}.
nlohmann::json histogram_json(const model::Histogram& h);

// The views of a frame file: the frames added, k and the factors kept, the common noise and
// threshold, the histograms of all values, of the latest frame added and of it less the
// pedestals, the hits of the latest frame, the trends and the progress; of a noise map, its
// histogram.
std::string views_json(const model::Watcher::Views& views);
// The standing alarms: {"alarms": [{file, condition, severity, text, run, raised}, ...]}.
std::string alarms_json(const std::vector<model::Alarm>& alarms);
// A file held against its reference: the reference, the frames covered, the spreads of the
// pedestal shift and the noise ratio, the pixels newly hot and dead (the first 200 of each),
// the reference's histogram and the verdict of each figure.
std::string against_json(const model::Against& against);
// The runs' summaries against time: {rows: [{run, started, program, label, note, file, key,
// verdict, frames, rate, pedestal, noise, common_noise, hot, dead, reference}], references,
// programs, keys}; pedestal and noise are the medians over the pixels, in ADC counts.
std::string trends_json(const model::Trends& trends);

}  // namespace monitor::http
