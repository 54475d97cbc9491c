// The thresholds of keeping watch over the detector, from one file in the working directory,
// "watch.conf": KEY = VALUE lines, '#' starts a comment, a missing key keeps its default and a
// missing file means every default. What a run's summary counts (hot and dead pixels, hits), the
// bounds of its verdicts against the reference, and the bounds of the alarms.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace analysis {

// The file's name in the working directory.
inline constexpr const char* watch_file = "watch.conf";

struct WatchConfig {
  // What a summary counts.
  double hit_k = 5;          // the k of the summary's hits and occupancy (one of hit_factors)
  double hot_factor = 5;     // hot: noise above hot_factor x the common noise
  double dead_factor = 0.2;  // dead: noise below dead_factor x the common noise
  // Verdicts against the reference (and the noise against the last noise scan's maps).
  double noise_ratio_warn = 1.1;  // the median pixel's noise ratio beyond x (or below 1/x)
  double noise_ratio_bad = 1.2;
  double pedestal_shift_warn = 2;  // the median pixel's pedestal shift beyond, in ADC counts
  double pedestal_shift_bad = 5;
  long long hot_pixels_warn = 1;  // pixels hot that the reference did not have hot
  long long hot_pixels_bad = 10;
  long long dead_pixels_warn = 1;  // pixels dead that the reference did not have dead
  long long dead_pixels_bad = 10;
  double rate_min = 0;  // frames (events) a second over the run; 0: no bound
  // The ADC channel whose map rmsC.dro the noise of a frame file is held against; nothing: the
  // channel whose map's median is nearest.
  std::optional<int> noise_channel;
  // Alarms (the monitor): a run that has not grown for this long, and for 3 times its longest
  // pause, is stalled.
  double stall_seconds = 5;
};

// The settings of text (the contents of the file named file, for messages). False with error
// "FILE:LINE: what" on an unknown key, a key given twice, a line without '=' or a bad value.
bool parse_watch_config(std::string_view text, std::string_view file, WatchConfig& config,
                        std::string& error);
// The settings of the file at path: every default when there is none. False with error set when
// it cannot be read (a directory, a FIFO, a link that leads nowhere: never quietly the
// defaults) or is in error.
bool load_watch_config(const std::filesystem::path& path, WatchConfig& config, std::string& error);
// The file with every key at its default, each with its comment.
std::string default_watch_config_text();

}  // namespace analysis
