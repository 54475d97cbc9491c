#include "monitor/model/views.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "formats/layout.hpp"
#include "formats/reader.hpp"

namespace monitor {

namespace {

using formats::Kind;

bool is_sparse(Kind kind) { return kind == Kind::sparse || kind == Kind::burst_sparse; }

// A number as JSON; NaN and infinities as null.
nlohmann::json number(double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); }

}  // namespace

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Growth::observe(long long new_size, double now, double age) {
  if (size < 0 || new_size < size) {
    // First look, or a new run in the file: it grew when it was last modified.
    size = new_size;
    grew = now - age;
    longest_gap = 0;
    return;
  }
  if (new_size > size) {
    longest_gap = std::max(longest_gap, now - grew);
    grew = now;
    size = new_size;
  }
}

std::optional<View> view_from(std::string_view word) {
  if (word == "frame") return View::frame;
  if (word == "subtracted") return View::subtracted;
  if (word == "pedestal") return View::pedestal;
  if (word == "noise") return View::noise;
  if (word == "occupancy") return View::occupancy;
  return std::nullopt;
}

FileViews::FileViews(Kind kind) : kind_(kind), physics_(kind) {
  latest_.reserve(static_cast<std::size_t>(formats::samples_per_frame(kind)));
}

bool FileViews::read(int fd, long long k, std::vector<std::int32_t>& samples, std::string& why) {
  formats::Damage damage;
  switch (formats::read_frame_at(fd, kind_, k, bytes_, samples, damage)) {
    case formats::ReadAt::frame:
      return true;
    case formats::ReadAt::changed:
      why = "the file changed";
      return false;
    case formats::ReadAt::damaged:
      why = formats::describe(damage);
      return false;
  }
  return false;
}

long long FileViews::accumulate(int fd, long long whole, long long budget,
                               const std::function<void(long long, const std::vector<std::int32_t>&)>& on_frame,
                               std::string& why) {
  const auto per_frame = static_cast<long long>(formats::frame_bytes(kind_));
  if (damaged_at_ >= 0) whole = std::min(whole, damaged_at_);
  long long read = 0;
  bool added = false;
  while (physics_.frames() < whole && read + per_frame <= budget) {
    const long long k = physics_.frames();
    formats::Damage damage;
    const formats::ReadAt r = formats::read_frame_at(fd, kind_, k, bytes_, samples_, damage);
    read += per_frame;
    if (r == formats::ReadAt::changed) break;
    if (r == formats::ReadAt::damaged) {
      damaged_at_ = k;
      why = formats::describe(damage);
      break;
    }
    physics_.add(samples_);
    latest_.swap(samples_);
    latest_frame_ = k;
    added = true;
    if (on_frame) on_frame(k, latest_);
  }
  if (added) physics_.commit();
  return read;
}

nlohmann::json histogram_json(const Histogram& h) {
  nlohmann::json j;
  j["lo"] = h.lo;
  j["width"] = h.width;
  j["counts"] = h.counts;
  j["under"] = h.under;
  j["over"] = h.over;
  j["entries"] = h.entries;
  j["nan"] = h.nan;
  j["min"] = h.min;
  j["max"] = h.max;
  j["fit"] = h.fit.fitted ? nlohmann::json{{"mean", number(h.fit.mean)}, {"sigma", number(h.fit.sigma)}}
                          : nlohmann::json(nullptr);
  return j;
}

nlohmann::json views_json(const FileViews& v, double k, std::size_t max_hits) {
  const Physics& p = v.physics();
  const Kind kind = p.kind();
  const bool sparse = is_sparse(kind);
  nlohmann::json j;
  j["added"] = p.frames();
  j["latest_added"] = v.latest_frame();
  j["damaged_at"] = v.damaged_at();
  j["k"] = k;
  j["ks"] = hit_factors;
  j["common_noise"] = p.common_noise();
  j["threshold"] = p.threshold(k);
  j["occupancy_frames"] = p.occupancy_frames();
  j["warmup"] = Physics::warmup;
  nlohmann::json histograms;
  histograms["all"] = histogram_json(p.all_values());
  const std::vector<std::int32_t>& latest = v.latest();
  if (!latest.empty()) {
    std::vector<double> values(latest.begin(), latest.end());
    histograms["latest"] = histogram_json(histogram_of(values, 0, 0, 512, true));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] -= p.pedestal(i);
    histograms["subtracted"] = histogram_json(histogram_of(values, 0, 0, 512, false));
  }
  j["histograms"] = std::move(histograms);
  // The hits of the latest frame added: slot, pixel, value, value - pedestal, noise.
  nlohmann::json hits = nlohmann::json::array();
  long long hit_count = 0;
  if (!latest.empty()) {
    const auto found = p.hits_of(latest, max_hits, k);
    for (const auto& [i, d] : found) {
      const int slot = formats::slot_of_sample(sparse, static_cast<int>(i));
      hits.push_back({slot, formats::pixel_of_slot(slot), latest[i], d, p.noise(i)});
    }
    const double t = p.threshold(k);
    if (p.common_noise() > 0)
      for (std::size_t i = 0; i < latest.size(); ++i) hit_count += std::abs(latest[i] - p.pedestal(i)) > t;
  }
  j["hits"] = std::move(hits);
  j["hit_count"] = hit_count;
  const std::size_t factor = Physics::factor_index(k).value_or(default_factor);
  nlohmann::json trend = nlohmann::json::array();
  for (const TrendPoint& t : p.trend().points())
    trend.push_back({t.first, t.last, number(t.mean), number(t.rms), number(t.occupancy[factor])});
  j["trend"] = {{"span", p.trend().span()}, {"points", std::move(trend)}};
  nlohmann::json progress = nlohmann::json::array();
  for (const auto& [s, n] : p.progress().points()) progress.push_back({s, n});
  j["progress"] = std::move(progress);
  return j;
}

nlohmann::json map_views_json(const formats::MapFile& map) {
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(map.values_read));
  for (long long i = 0; i < map.values_read; ++i) values.push_back(map.values[static_cast<std::size_t>(i)]);
  nlohmann::json j;
  j["histogram"] = histogram_json(histogram_of(values, 0, 0, 256, false));
  return j;
}

std::vector<double> frame_by_slot(Kind kind, const std::vector<std::int32_t>& samples) {
  std::vector<double> out(formats::frame_samples, std::nan(""));
  const bool sparse = is_sparse(kind);
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[static_cast<std::size_t>(formats::slot_of_sample(sparse, static_cast<int>(i)))] = samples[i];
  return out;
}

std::vector<double> per_sample_by_slot(Kind kind, const std::vector<double>& per_sample) {
  std::vector<double> out(formats::frame_samples, std::nan(""));
  const bool sparse = is_sparse(kind);
  for (std::size_t i = 0; i < per_sample.size(); ++i)
    out[static_cast<std::size_t>(formats::slot_of_sample(sparse, static_cast<int>(i)))] = per_sample[i];
  return out;
}

std::vector<double> map_by_slot(const formats::MapFile& map) {
  std::vector<double> out(formats::frame_samples, std::nan(""));
  for (int slot = 0; slot < static_cast<int>(formats::frame_samples); ++slot) {
    const int p = formats::pixel_of_slot(slot);
    if (p < map.values_read) out[static_cast<std::size_t>(slot)] = map.values[static_cast<std::size_t>(p)];
  }
  return out;
}

std::vector<double> mask_by_slot(const formats::MaskFile& mask) {
  std::vector<double> out(formats::frame_samples, 0.0);
  for (int slot = 0; slot < static_cast<int>(formats::frame_samples); ++slot)
    out[static_cast<std::size_t>(slot)] = mask.flags[static_cast<std::size_t>(formats::pixel_of_slot(slot))];
  return out;
}

std::string frame_samples_body(const FileViews& views, View view, long long k,
                               const std::vector<std::int32_t>& samples, nlohmann::json header, Order order,
                               double factor) {
  const Physics& p = views.physics();
  const Kind kind = p.kind();
  std::vector<double> per(p.samples());
  bool integers = false;
  switch (view) {
    case View::frame:
      for (std::size_t i = 0; i < per.size() && i < samples.size(); ++i) per[i] = samples[i];
      integers = true;
      header["frame"] = k;
      break;
    case View::subtracted:
      for (std::size_t i = 0; i < per.size() && i < samples.size(); ++i) per[i] = samples[i] - p.pedestal(i);
      header["frame"] = k;
      break;
    case View::pedestal:
      for (std::size_t i = 0; i < per.size(); ++i) per[i] = p.pedestal(i);
      break;
    case View::noise:
      for (std::size_t i = 0; i < per.size(); ++i) per[i] = p.noise(i);
      break;
    case View::occupancy:
      for (std::size_t i = 0; i < per.size(); ++i)
        per[i] = p.occupancy(i, Physics::factor_index(factor).value_or(default_factor));
      integers = true;
      header["occupancy_frames"] = p.occupancy_frames();
      break;
  }
  header["added"] = p.frames();
  if (view != View::frame) {
    header["common_noise"] = p.common_noise();
    header["threshold"] = p.threshold(factor);
    header["k"] = factor;
  }
  return encode_samples(std::move(header), per_sample_by_slot(kind, per), order, integers);
}

RecorderScan::RecorderScan(std::chrono::milliseconds period) : period_(period) {}

std::vector<Recorder> RecorderScan::recorders(int dir_fd) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (scanned_ == std::chrono::steady_clock::time_point{} || now - scanned_ >= period_) {
    struct stat st {};
    recorders_.clear();
    if (dir_fd >= 0 && ::fstat(dir_fd, &st) == 0) recorders_ = find_recorders(st.st_dev, st.st_ino);
    scanned_ = now;
  }
  return recorders_;
}

nlohmann::json judgement_json(const Judgement& j, const Facts& facts) {
  nlohmann::json out;
  out["verdict"] = verdict_name(j.verdict);
  out["text"] = j.text;
  out["done"] = j.done;
  out["wanted"] = j.wanted;
  out["unit"] = j.unit;
  out["stalled_for"] = j.stalled_for;
  out["detail"] = j.detail;
  out["pid"] = facts.recorder ? nlohmann::json(facts.recorder->pid) : nlohmann::json(nullptr);
  out["stopped"] = facts.recorder && facts.recorder->stopped;
  if (facts.run) {
    nlohmann::json run;
    run["id"] = facts.run->id;
    run["state"] = facts.run->state;
    run["started"] = facts.run->started;
    run["ended"] = facts.run->ended;
    run["exit_status"] = facts.run->exit_status ? nlohmann::json(*facts.run->exit_status) : nlohmann::json(nullptr);
    run["signal"] = facts.run->signal ? nlohmann::json(*facts.run->signal) : nlohmann::json(nullptr);
    run["stdout_tail"] = facts.run->stdout_tail;
    run["stderr_tail"] = facts.run->stderr_tail;
    out["run"] = std::move(run);
  }
  return out;
}

}  // namespace monitor
