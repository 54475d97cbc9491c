/*
 * Compares a watched file's figures with the summary the run catalogue keeps of its reference run,
 * and stores the last few results for reuse. A call first finds the file, its reference key and
 * the catalogue's records without the lock; then, under mutex_, it hands back the stored
 * comparison or summarises the frames read so far and compares them. Results are shared and const,
 * so a caller may go on using one after its entry here is replaced.
 */
#include "monitor/model/reference.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "analysis/watch_config.hpp"
#include "catalogue/catalogue.hpp"

namespace monitor::model {

namespace {

constexpr std::size_t kept = 4;
constexpr std::chrono::seconds again_after{2};

}  // namespace

std::shared_ptr<const Against> References::against(std::string_view name, std::string& why) {
  const std::optional<FileInfo> file = watcher_.find(name);
  if (!file || !formats::holds_frames(file->kind)) {
    why = file ? "no reference is kept for this kind of file" : "no such file";
    return nullptr;
  }
  const std::optional<std::string> key = analysis::reference_key(file->kind, file->name);
  if (!key) {
    why = "the file's name tells no kind of reference";
    return nullptr;
  }
  // The catalogue only as the regular file of its name in the directory, never through a link.
  const std::filesystem::path db = dir_ / catalogue::default_file;
  struct stat st {};
  if (::lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "this directory has no run catalogue, so no reference";
    return nullptr;
  }
  std::optional<catalogue::ReferenceRecord> ref;
  std::optional<catalogue::SummaryRecord> kept_summary;
  // The catalogue is opened anew on each call that gets here, so a newly set reference run is
  // noticed; an exception becomes the text in why.
  try {
    catalogue::Catalogue c = catalogue::Catalogue::open_read_only(db);
    ref = c.reference(*key);
    if (ref && ref->run) kept_summary = c.summary(*ref->run, ref->file);
  } catch (const std::exception& e) {
    why = std::string("the run catalogue cannot be read: ") + e.what();
    return nullptr;
  }
  if (!ref || !ref->run) {
    why = "no reference is set for " + *key;
    return nullptr;
  }
  if (!kept_summary) {
    why = "the reference (run " + std::to_string(*ref->run) + ", " + ref->file + ") has no summary";
    return nullptr;
  }

  // Held to the end, because the iterator found next points into made_, which another caller could
  // otherwise change while the comparison is made.
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  auto it = std::find_if(made_.begin(), made_.end(), [&](const Made& m) { return m.name == file->name; });
  analysis::WatchConfig config;
  std::string config_error;
  if (!analysis::load_watch_config(dir_ / analysis::watch_file, config, config_error)) config = {};
  std::optional<analysis::Summary> reference;
  auto out = std::make_shared<Against>();
  const bool looked = watcher_.with_physics(
      file->name,
      [&](const FileInfo&, const Physics& physics) {
        out->added = physics.frames();
        // A stored result stands while the reference run is the same and either no frame was added
        // or it is under 2 s old: made at 100 frames, it is still given 1 s later at 120, and made
        // anew from 2 s on.
        if (it != made_.end() && it->run == *ref->run &&
            (it->added == out->added || now - it->at < again_after))
          return;  // what was made stands
        out->now = analysis::summarise(physics, file->name, config);
      },
      why);
  if (!looked) return nullptr;
  // The early return above leaves now as constructed, which its empty file name shows here.
  if (it != made_.end() && it->run == *ref->run && it->made && out->now.file.empty()) return it->made;
  std::string bad;
  reference = analysis::summary_from(kept_summary->figures, kept_summary->maps, bad);
  if (!reference) {
    why = "the reference's summary cannot be read: " + bad;
    return nullptr;
  }
  out->key = *key;
  out->reference_run = *ref->run;
  out->reference_file = ref->file;
  out->reference_set = ref->set;
  analysis::compare(out->now, *reference, "run " + std::to_string(*ref->run) + ", " + ref->file, config);
  out->shift = analysis::pedestal_shift_map(out->now, *reference);
  out->ratio = analysis::noise_ratio_map(out->now, *reference);
  out->reference_pedestal = reference->pedestal_map;
  out->reference_noise = reference->noise_map;
  // The figures of the reference's summary stay in the comparison; the maps of the summary made
  // now are what the page draws already, so they are not kept twice.
  out->now.pedestal_map.clear();
  out->now.noise_map.clear();
  out->now.occupancy_map.clear();
  out->now.tagged_map.clear();
  if (it == made_.end()) {
    // The entry put in first goes, however lately it was used; the iterator is taken anew below
    // because erase and push_back may move the entries.
    if (made_.size() >= kept) made_.erase(made_.begin());
    made_.push_back({file->name, 0, 0, {}, nullptr});
    it = made_.end() - 1;
  }
  *it = Made{file->name, out->added, *ref->run, now, out};
  return out;
}

}  // namespace monitor::model
