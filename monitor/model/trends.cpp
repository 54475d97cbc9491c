/*
 * Turns a run catalogue into rows that can be plotted against time, each joining a file's summary
 * with the run that wrote it. Runs and summaries are fetched with the same query on start and
 * program, while label and key are matched here. The rows are then sorted by start and cut to the
 * newest, and an exception on the way becomes the text in why.
 */
#include "monitor/model/trends.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace monitor::model {

std::optional<Trends> trends(const std::filesystem::path& dir, const TrendQuery& query, std::string& why) {
  const std::filesystem::path db = dir / catalogue::default_file;
  struct stat st {};
  if (::lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "this directory has no run catalogue";
    return std::nullopt;
  }
  Trends out;
  try {
    catalogue::Catalogue c = catalogue::Catalogue::open_read_only(db);
    catalogue::Query q;
    q.since = query.since;
    q.program = query.program;
    std::map<long long, catalogue::Run> runs;
    for (catalogue::Run& r : c.runs(q)) runs.emplace(r.id, std::move(r));
    std::set<std::string> programs, keys;
    std::map<std::string, catalogue::ReferenceRecord> standing;
    for (catalogue::SummaryRecord& s : c.summaries(q, false)) {
      // Noted before the label and key filters, so that these lists keep the choices which those
      // filters leave out.
      programs.insert(runs.count(s.run) ? runs.at(s.run).program : "");
      keys.insert(s.key);
      const auto run = runs.find(s.run);
      if (run == runs.end()) continue;
      const std::string label = run->second.args.empty() ? "" : run->second.args.front();
      if (!query.label.empty() && label.find(query.label) == std::string::npos) continue;
      if (!query.key.empty() && s.key != query.key) continue;
      std::string bad;
      std::optional<analysis::Summary> figures = analysis::summary_from(s.figures, "", bad);
      if (!figures) continue;  // a summary this build cannot read is left out
      if (!standing.count(s.key))
        if (std::optional<catalogue::ReferenceRecord> ref = c.reference(s.key); ref && ref->run)
          standing.emplace(s.key, *ref);
      TrendRow row;
      row.run = s.run;
      row.started = run->second.started;
      row.program = run->second.program;
      row.label = label;
      row.note = run->second.note;
      const auto ref = standing.find(s.key);
      row.reference = ref != standing.end() && ref->second.run == s.run && ref->second.file == s.file;
      row.summary = std::move(*figures);
      // The parsed figures take the place of their text. The record is moved last, since its run,
      // key and file are read above.
      s.figures.clear();
      row.record = std::move(s);
      out.rows.push_back(std::move(row));
    }
    std::stable_sort(out.rows.begin(), out.rows.end(),
                     [](const TrendRow& a, const TrendRow& b) { return a.started < b.started; });
    // The rows run from oldest to newest, so the surplus goes from the front: of 5003 rows the
    // first 3 are erased.
    if (out.rows.size() > max_trend_rows)
      out.rows.erase(out.rows.begin(), out.rows.end() - static_cast<std::ptrdiff_t>(max_trend_rows));
    for (auto& [key, ref] : standing) out.references.push_back(ref);
    out.programs.assign(programs.begin(), programs.end());
    out.keys.assign(keys.begin(), keys.end());
  } catch (const std::exception& e) {
    why = std::string("the run catalogue cannot be read: ") + e.what();
    return std::nullopt;
  }
  return out;
}

}  // namespace monitor::model
