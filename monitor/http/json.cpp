/*
 * Builds the monitor's answers from the model's structures. The functions that return
 * nlohmann::json make the parts, such as a file, a verdict or a histogram; those that return a
 * string put parts together and end in text_of, the one place where JSON becomes text. Nothing is
 * kept between calls. A missing figure is written in one of three ways, which a reader has to tell
 * apart: null, -1, or a key left out.
 */
#include "monitor/http/json.hpp"

#include <cmath>
#include <variant>

#include "monitor/http/request.hpp"

namespace monitor::http {

namespace {

using nlohmann::json;

// A number; NaN and the infinities as null.
json number(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

// With a count of 0 the minimum and maximum are null whatever their fields hold. In nlohmann::json
// a braced list whose elements are all pairs beginning with a string becomes an object, otherwise
// an array.
json stats_json(const inspect::Stats& s) {
  return {{"count", s.count},
          {"mean", number(s.mean)},
          {"rms", number(s.rms())},
          {"min", s.count ? number(s.min) : json(nullptr)},
          {"max", s.count ? number(s.max) : json(nullptr)}};
}

// The frames a figure covers.
json covers_json(const analysis::Coverage& c) {
  // Null keeps an empty coverage apart from one that begins at frame 0.
  return {{"first", c.count ? json(c.first) : json(nullptr)},
          {"last", c.count ? json(c.last) : json(nullptr)},
          {"count", c.count}};
}

// The rows of hits, trend and progress are arrays without keys, so a reader depends on the order
// of their elements.
json frame_views_json(const model::FrameSummary& s) {
  json j;
  j["added"] = s.added;
  j["present"] = s.present;
  // Frames present but not yet added: 120 present and 100 added give 20.
  j["behind"] = s.present - s.added;
  j["latest_added"] = s.latest_added.value_or(-1);
  j["damaged_at"] = s.damaged_at.value_or(-1);
  j["k"] = s.k;
  j["ks"] = model::hit_factors;
  j["common_noise"] = s.common_noise;
  j["threshold"] = s.threshold;
  j["common_noise_covers"] = covers_json(s.common_noise_covers);
  j["occupancy_frames"] = s.occupancy_frames;
  j["occupancy_covers"] = covers_json(s.occupancy_covers);
  j["warmup"] = model::Physics::warmup;
  j["tags"] = s.tags;
  json histograms;
  histograms["all"] = histogram_json(s.all);
  // Without a latest or a subtracted histogram its key is missing, not null.
  if (s.latest) histograms["latest"] = histogram_json(*s.latest);
  if (s.subtracted) histograms["subtracted"] = histogram_json(*s.subtracted);
  j["histograms"] = std::move(histograms);
  // The hits of the latest frame added: slot, pixel, value, value - pedestal, noise.
  json hits = json::array();
  for (const model::Hit& h : s.hits) hits.push_back({h.slot, h.pixel, h.value, h.departure, h.noise});
  j["hits"] = std::move(hits);
  j["hit_count"] = s.hit_count;
  json trend = json::array();
  for (const model::TrendAtK& t : s.trend)
    trend.push_back({t.first, t.last, number(t.mean), number(t.rms), number(t.occupancy)});
  j["trend"] = {{"span", s.trend_span}, {"points", std::move(trend)}};
  json progress = json::array();
  for (const auto& [seconds, frames] : s.progress) progress.push_back({seconds, frames});
  j["progress"] = std::move(progress);
  return j;
}

}  // namespace

// An indent of -1 gives one compact line, and false leaves non-ASCII characters as UTF-8. Strings
// such as a run's stdout_tail come here as they are; under the default handler dump() would throw
// on a malformed one and the whole answer would be lost.
std::string text_of(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The name goes out twice: escaped for display, and as an id that keeps each byte. The stamp
// changes with size or modification time: 4096 bytes at 1700000000123456789 give
// "4096-1700000000123456789". As a string it stays exact, while a reader that holds numbers as
// doubles may round mtime_ns above 2^53.
json file_json(const model::FileInfo& f) {
  return {{"name", shown_name(f.name)},
          {"id", name_id(f.name)},
          {"kind", formats::kind_name(f.kind)},
          {"size", f.size},
          {"frames", f.frames},
          {"events", f.events},
          {"values", f.values},
          {"holds_frames", formats::holds_frames(f.kind)},
          {"state", model::state_name(f.state)},
          {"problem", f.problem},
          {"growing", f.growing},
          {"age", f.age},
          {"stamp", std::to_string(f.size) + "-" + std::to_string(f.mtime_ns)},
          {"mtime_ns", f.mtime_ns}};
}

// Missing values differ by field: wanted becomes -1, pid becomes null, and run is left out
// altogether.
json verdict_json(const model::FileVerdict& v) {
  const model::Judgement& j = v.judgement;
  json out;
  out["verdict"] = model::verdict_name(j.verdict);
  out["text"] = j.text;
  out["done"] = j.done;
  out["wanted"] = j.wanted.value_or(-1);
  out["unit"] = j.unit;
  out["stalled_for"] = j.stalled_for;
  out["detail"] = j.detail;
  out["reason"] = j.reason;
  out["pid"] = v.pid ? json(*v.pid) : json(nullptr);
  out["stopped"] = v.stopped;
  if (v.run) {
    json run;
    run["id"] = v.run->id;
    run["state"] = v.run->state;
    run["started"] = v.run->started;
    run["ended"] = v.run->ended;
    // Null says that there is no exit status, which must not read as status 0; the signal is
    // treated alike.
    run["exit_status"] = v.run->exit_status ? json(*v.run->exit_status) : json(nullptr);
    run["signal"] = v.run->signal ? json(*v.run->signal) : json(nullptr);
    run["stdout_tail"] = v.run->stdout_tail;
    run["stderr_tail"] = v.run->stderr_tail;
    out["run"] = std::move(run);
  }
  return out;
}

// An empty file name is written as null. With 128 columns, place q = 130 of pixel_at is row 1,
// column 2.
std::string geometry_json(const formats::Geometry& geometry, const std::string& file) {
  std::vector<int> at(formats::frame_samples);
  for (std::size_t q = 0; q < at.size(); ++q) at[q] = geometry.pixel_at(static_cast<int>(q));
  return text_of({{"rows", geometry.rows()},
                  {"columns", geometry.columns()},
                  {"description", geometry.description()},
                  {"default", geometry.is_default()},
                  {"file", file.empty() ? json(nullptr) : json(file)},
                  {"pixel_at", std::move(at)}});
}

// The verdicts match listing.files by index. The vector may be shorter or empty: a file without an
// entry goes out without the verdict key.
std::string files_json(const std::string& dir, const model::Listing& listing, bool log,
                       const std::vector<std::optional<model::FileVerdict>>& verdicts) {
  json files = json::array();
  for (std::size_t i = 0; i < listing.files.size(); ++i) {
    json j = file_json(listing.files[i]);
    if (i < verdicts.size() && verdicts[i]) j["verdict"] = verdict_json(*verdicts[i]);
    files.push_back(std::move(j));
  }
  // The selected id has the same form as each file's own id, so the two can be compared. With 1200
  // files known and 1000 listed, truncated is true.
  return text_of({{"dir", dir},
                  {"selected", listing.newest ? json(name_id(*listing.newest)) : json(nullptr)},
                  {"truncated", listing.known > listing.files.size()},
                  {"known", listing.known},
                  {"gone", listing.gone},
                  {"log", log},
                  {"files", std::move(files)}});
}

// The keys after the common file part depend on the kind, in three branches. A verdict passed for
// a file that holds no frames is ignored.
std::string status_json(const model::Status& s, const std::optional<model::FileVerdict>& verdict) {
  json j = file_json(s.file);
  if (formats::holds_frames(s.file.kind)) {
    if (verdict) j["verdict"] = verdict_json(*verdict);
    j["common_noise"] = s.common_noise;
    j["analysed"] = s.analysed;
    // No rate is null, not 0, which would say that nothing arrives.
    j["fps"] = s.frames_per_second ? number(*s.frames_per_second) : json(nullptr);
    j["mbps"] = s.megabytes_per_second ? number(*s.megabytes_per_second) : json(nullptr);
    j["latest"] = s.latest.value_or(-1);
    j["latest_stats"] = stats_json(s.latest_stats);
    j["chart_first"] = s.chart_first;
    json chart = json::array();
    for (const model::Point& p : s.chart) chart.push_back({p.frame, number(p.mean), number(p.rms)});
    j["chart"] = std::move(chart);
  } else if (s.file.kind == formats::Kind::map) {
    j["channel"] = s.channel.value_or(-1);
    j["stats"] = stats_json(s.values);
    j["nan"] = s.nan;
    json hot = json::array();
    // A hot entry is [pixel, value] for a map, but [pixel, flags] in the last branch.
    for (const model::HotPixel& h : s.hot) hot.push_back({h.pixel, number(h.value)});
    j["hot"] = std::move(hot);
  } else {
    j["channels"] = s.channels;
    json hot = json::array();
    for (const model::HotPixel& h : s.hot) hot.push_back({h.pixel, h.flags});
    j["hot"] = std::move(hot);
  }
  return text_of(j);
}

// Declared in json.hpp, so frame_views_json further up can call it. The fit is null as a whole
// unless fitted is set; within a fit, a mean or sigma that is not finite is null by itself.
json histogram_json(const model::Histogram& h) {
  json j;
  j["lo"] = h.lo;
  j["width"] = h.width;
  j["counts"] = h.counts;
  j["under"] = h.under;
  j["over"] = h.over;
  j["entries"] = h.entries;
  j["nan"] = h.nan;
  j["min"] = h.min;
  j["max"] = h.max;
  j["fit"] =
      h.fit.fitted ? json{{"mean", number(h.fit.mean)}, {"sigma", number(h.fit.sigma)}} : json(nullptr);
  return j;
}

// Whatever is not a FrameSummary is taken for a MapSummary. std::get throws on another
// alternative, so a type added to Views needs its own branch before it.
std::string views_json(const model::Watcher::Views& views) {
  if (const auto* frames = std::get_if<model::FrameSummary>(&views))
    return text_of(frame_views_json(*frames));
  json j;
  j["histogram"] = histogram_json(std::get<model::MapSummary>(views).histogram);
  return text_of(j);
}

std::string alarms_json(const std::vector<model::Alarm>& alarms) {
  json list = json::array();
  for (const model::Alarm& a : alarms)
    list.push_back({{"id", a.id},
                    {"acknowledged_by", a.acknowledged_by},
                    {"file", a.file},
                    {"condition", a.condition},
                    {"severity", a.severity},
                    {"text", a.text},
                    {"run", a.run ? json(*a.run) : json(nullptr)},
                    {"raised", a.raised}});
  return text_of({{"alarms", std::move(list)}});
}

namespace {

json spread_json(const analysis::Spread& s) {
  return {{"pixels", s.pixels},   {"median", number(s.median)}, {"mad", number(s.mad)},
          {"p16", number(s.p16)}, {"p84", number(s.p84)},       {"min", number(s.min)},
          {"max", number(s.max)}};
}

// Copies at most 200 pixels: 350 give the first 200, and 12 give all 12. against_json writes the
// full count beside the list, so a reader can see that it was cut.
json first_pixels(const std::vector<int>& pixels) {
  return json(std::vector<int>(
      pixels.begin(),
      pixels.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(pixels.size(), 200))));
}

}  // namespace

std::string against_json(const model::Against& a) {
  json j;
  j["key"] = a.key;
  j["reference"] = {{"run", a.reference_run}, {"file", a.reference_file}, {"set", a.reference_set}};
  j["added"] = a.added;
  for (const analysis::Comparison& c : a.now.comparisons) {
    // Comparisons against anything else are passed over. When none is left, the keys set in this
    // loop are missing; a later match writes over an earlier one.
    if (c.against != "reference") continue;
    j["source"] = c.source;
    j["pedestal_shift"] = spread_json(c.pedestal_shift);
    j["noise_ratio"] = spread_json(c.noise_ratio);
    j["newly_hot"] = first_pixels(c.newly_hot);
    j["newly_hot_count"] = c.newly_hot.size();
    j["newly_dead"] = first_pixels(c.newly_dead);
    j["newly_dead_count"] = c.newly_dead.size();
    if (c.reference_values) j["reference_histogram"] = histogram_json(*c.reference_values);
  }
  json verdicts = json::array();
  for (const analysis::Verdict& v : a.now.verdicts)
    verdicts.push_back({{"figure", v.figure},
                        {"value", number(v.value)},
                        {"unit", v.unit},
                        {"against", v.against},
                        {"level", analysis::level_name(v.level)},
                        {"text", v.text}});
  j["verdicts"] = std::move(verdicts);
  j["verdict"] = analysis::level_name(a.now.verdict());
  return text_of(j);
}

// A row takes its file, key and verdict from the stored record and its figures from the summary.
// Hot and dead pixels go out as counts, not as lists.
std::string trends_json(const model::Trends& t) {
  json rows = json::array();
  for (const model::TrendRow& r : t.rows) {
    const analysis::Summary& s = r.summary;
    rows.push_back({{"run", r.run},
                    {"started", r.started},
                    {"program", r.program},
                    {"label", r.label},
                    {"note", r.note},
                    {"file", r.record.file},
                    {"key", r.record.key},
                    {"verdict", r.record.verdict},
                    {"frames", s.frames.count},
                    {"rate", s.rate ? number(*s.rate) : json(nullptr)},
                    {"pedestal", number(s.pedestal.median)},
                    {"noise", number(s.noise.median)},
                    {"common_noise", number(s.common_noise)},
                    {"hot", s.hot.size()},
                    {"dead", s.dead.size()},
                    {"reference", r.reference}});
  }
  json references = json::array();
  for (const catalogue::ReferenceRecord& ref : t.references)
    references.push_back({{"key", ref.key},
                          {"run", ref.run ? json(*ref.run) : json(nullptr)},
                          {"file", ref.file},
                          {"set", ref.set}});
  return text_of({{"rows", std::move(rows)},
                  {"references", std::move(references)},
                  {"programs", t.programs},
                  {"keys", t.keys}});
}

}  // namespace monitor::http
