// The runs' summaries against time, from the run catalogue of a directory: what a view of the
// trends across runs plots (the pedestal and noise medians, hot pixels, rate), per program and
// label, with the references marked. Read only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/summary.hpp"
#include "catalogue/catalogue.hpp"

namespace monitor::model {

struct TrendQuery {
  std::string program;  // "" for all
  std::string label;    // runs whose label (the recorder's first argument) holds this; "" for all
  std::string key;      // files of this kind of reference ("dense/raw"); "" for all
  std::string since;    // started at or after (a prefix of the catalogue's UTC form); "" for all
};

struct TrendRow {
  long long run = 0;
  std::string started, program, label, note;
  catalogue::SummaryRecord record;  // without its maps
  analysis::Summary summary;        // its figures, without maps
  bool reference = false;           // the file is the reference of its kind that stands
};

struct Trends {
  std::vector<TrendRow> rows;  // by start, the oldest first; at most max_trend_rows, the newest
  std::vector<catalogue::ReferenceRecord> references;  // the references that stand
  std::vector<std::string> programs, keys;             // every program and key summarised
};

inline constexpr std::size_t max_trend_rows = 5000;

// The summaries of dir's catalogue that query selects; nothing, with why set, when there is no
// catalogue (a regular file, never followed through a link) or it cannot be read.
std::optional<Trends> trends(const std::filesystem::path& dir, const TrendQuery& query, std::string& why);

}  // namespace monitor::model
