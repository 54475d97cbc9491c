// The summaries of the files a run wrote: made when the run ends, from the physics that the
// follower accumulated while the files grew (a file it could not follow is read in full), held
// against the reference of its kind and the last noise scan's maps, judged by the thresholds of
// watch.conf, and kept in the catalogue beside the run. Whatever goes wrong here is a warning:
// the run's record never waits for its summary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/summary.hpp"
#include "analysis/watch_config.hpp"
#include "catalogue/catalogue.hpp"
#include "run/follow.hpp"

namespace run {

// The thresholds of watch.conf in dir; every default, with a warning, when it is in error.
analysis::WatchConfig watch_config(const std::filesystem::path& dir, std::vector<std::string>& warnings);

// The seconds from one UTC time of the catalogue to another; nothing when either is no such time.
std::optional<double> seconds_between(const std::string& from, const std::string& to);

// The summaries of the files in dir that the records name (those a run wrote), from follower's
// physics where it has a file's (follower may be null), else read in full; rates over seconds.
// rule, when given, is the rule of the frames' samples (the program's), else each name's.
std::vector<analysis::Summary> summarise_files(const std::filesystem::path& dir,
                                               const std::vector<catalogue::FileRecord>& files,
                                               const Follower* follower, std::optional<double> seconds,
                                               const analysis::WatchConfig& config,
                                               std::vector<std::string>& warnings,
                                               std::optional<analysis::SampleRule> rule = std::nullopt);

// Holds each summary against the reference of its kind in c (unless it is of run itself) and a
// frame file's noise against the last noise scan's map in dir, judges it, and keeps it as run's.
// packed, when it holds one entry a summary, is their maps packed already (analysis::pack_maps).
void keep_summaries(catalogue::Catalogue& c, long long run, std::vector<analysis::Summary>& summaries,
                    const std::filesystem::path& dir, const analysis::WatchConfig& config,
                    std::vector<std::string>& warnings, const std::vector<std::string>& packed = {});

// Completes the record of the lost runs of host in c whose files were never recorded (daq_run was
// killed, and its program may have gone on to the end): each file that the run named and that is
// still its file (changed since the run started, and named by no later run in its directory) is
// recorded as it is now, with its summary; the run stays lost. How many runs were completed.
int complete_lost_runs(catalogue::Catalogue& c, const std::string& host, std::vector<std::string>& warnings);

// The summary's figures as lines of text for a terminal.
std::string summary_text(const analysis::Summary& summary);

}  // namespace run
