// A file's summary: the figures a run's record keeps of its physics, the same figures the
// monitor's page shows (analysis/physics.hpp), made in constant memory from the accumulated
// physics of a frame file, or from a noise map or a mask; with its comparisons against the
// reference of its kind and against the last noise scan, and a verdict per figure.
//
// A summary goes into the run catalogue as JSON (every figure but the maps) and its maps as one
// compact block: each quantised to 16 bits with an offset and a step, deflated.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/histogram.hpp"
#include "analysis/physics.hpp"
#include "analysis/watch_config.hpp"
#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"

namespace analysis {

// How a figure spreads over the pixels that have it: the median, the median absolute deviation
// about it, the 16th and 84th percentiles (nearest rank), the smallest and the largest. NaN where
// no pixel has it.
struct Spread {
  long long pixels = 0;
  double median = std::numeric_limits<double>::quiet_NaN();
  double mad = std::numeric_limits<double>::quiet_NaN();
  double p16 = std::numeric_limits<double>::quiet_NaN();
  double p84 = std::numeric_limits<double>::quiet_NaN();
  double min = std::numeric_limits<double>::quiet_NaN();
  double max = std::numeric_limits<double>::quiet_NaN();
};
// The spread of the finite values.
Spread spread_of(std::span<const float> values);

// The key under which a file's reference is kept: its kind, for the recorders' files whether
// they hold raw or CDS frames, for noise scans and maps their channel ("dense/raw", "text/cds",
// "burst-text", "noise-scan/1", "map/0", "mask"). Nothing for a name that tells none.
std::optional<std::string> reference_key(formats::Kind kind, std::string_view file_name);

// How a figure stands against its bounds.
enum class Level { ok, warn, bad };
const char* level_name(Level level);
std::optional<Level> level_from(std::string_view name);

// The verdict on one figure: its value, what it was held against, how it stands.
struct Verdict {
  std::string figure;  // "noise ratio", "pedestal shift", "newly hot pixels", "rate", ...
  double value = 0;
  std::string unit;     // "", "ADC counts", "pixels", "frames/s"
  std::string against;  // "reference", "noise scan", "watch.conf"
  Level level = Level::ok;
  std::string text;  // the verdict in words, with its bounds
};

// A summary held against a reference of its kind, or its noise against the last noise scan's map.
struct Comparison {
  std::string against;                        // "reference" or "noise scan"
  std::string source;                         // what it was: "run 3, x_raw_d_100.bin", "rms0.dro"
  Spread pedestal_shift;                      // by pixel, now less the reference (reference only)
  Spread noise_ratio;                         // by pixel, now over the reference
  std::vector<int> newly_hot, newly_dead;     // pixels, ascending (reference only)
  std::optional<Histogram> reference_values;  // the reference's histogram (reference only)
};

// What a summary holds against the noise mask hot.dro.
struct AgainstMask {
  long long masked = 0;           // pixels of the mask (that the file stores)
  long long hot_masked = 0;       // hot pixels that the mask has
  std::vector<int> hot_unmasked;  // hot pixels that it has not, ascending
  long long masked_quiet = 0;     // masked pixels that are not hot
};

struct Summary {
  std::string file;  // the file's name
  formats::Kind kind = formats::Kind::dense;
  std::string key;  // reference_key
  std::optional<int> channel;

  // Frame files.
  std::optional<SampleRule> rule;
  Coverage frames;                      // the frames summarised
  long long events = 0;                 // in burst files, else the frames
  std::optional<double> seconds, rate;  // of the run, and its frames (events) a second over it
  Spread pedestal, noise;               // over the pixels the file stores
  double common_noise = 0;              // the median pixel's noise over every frame
  double k = 5;                         // of the hits
  Coverage hits_cover;                  // the frames whose hits are counted
  long long hits = 0, hit_pixels = 0;   // hits at k over them, and the pixels hit at all
  double hot_factor = 5, dead_factor = 0.2;
  std::vector<int> hot, dead;  // pixels, ascending: noise above hot_factor (below dead_factor) x common
  std::optional<AgainstMask> mask;
  std::array<long long, 4> tags{};  // samples with each tag field value
  long long tagged_pixels = 0;      // pixels with a tag in some frame
  Histogram values;                 // of every ADC value
  long long trend_span = 1;         // frames a trend point covers
  std::vector<TrendPoint> trend;
  // By pixel (NaN, or 0, where the file stores none): the pedestal and noise in ADC counts, the
  // frames each pixel was hit in at k, and those it carried a tag in.
  std::vector<float> pedestal_map, noise_map;
  std::vector<std::uint32_t> occupancy_map, tagged_map;

  // Noise maps: the values, their NaN, their spread (in noise), and the noisy pixels (in hot:
  // above hot_factor x the median). Masks: the pixels and the pixels of each channel.
  long long values_count = 0, nan = 0;
  long long mask_pixels = 0;
  std::array<long long, 3> channels{};

  std::vector<Comparison> comparisons;
  std::vector<Verdict> verdicts;
  // The worst verdict, ok when there is none.
  Level verdict() const;
};

// The summary of the physics accumulated over a frame file named file, with the mask (hot.dro)
// when there is one; the maps by pixel.
Summary summarise(const FramePhysics& physics, std::string_view file, const WatchConfig& config,
                  const formats::MaskFile* mask = nullptr);
// The summary of a noise map, or of a mask.
Summary summarise(const formats::MapFile& map, std::string_view file, const WatchConfig& config);
Summary summarise(const formats::MaskFile& mask, std::string_view file);
// The rate of a summary over a run of seconds.
void set_rate(Summary& summary, double seconds);

// The summary of the file at path of kind (its name tells the rest), read whole through the
// checking readers; the whole frames before any damage are summarised. Nothing, with why set,
// when it cannot be read or its name tells no rule of its samples.
// rule, when given, is the rule of its samples (the program's that wrote it).
std::optional<Summary> summarise_file(const std::filesystem::path& path, formats::Kind kind,
                                      const WatchConfig& config, const formats::MaskFile* mask,
                                      std::string& why, std::optional<SampleRule> rule = std::nullopt);

// Holds summary against the reference of its kind: pedestal shift and noise ratio by pixel, the
// pixels newly hot or dead, the histograms; its verdicts added to the summary's.
void compare(Summary& summary, const Summary& reference, std::string source, const WatchConfig& config);
// Holds the noise of a frame file (a single frame's: a CDS value's over sqrt 2) against a noise
// map of the last noise scan.
void compare(Summary& summary, const formats::MapFile& map, std::string source, const WatchConfig& config);
// The verdicts of the summary's own figures against config (its rate).
void judge(Summary& summary, const WatchConfig& config);
// The maps by pixel of summary against reference: now less reference (pedestal), now over
// reference (noise); NaN where either lacks the pixel.
std::vector<float> pedestal_shift_map(const Summary& now, const Summary& reference);
std::vector<float> noise_ratio_map(const Summary& now, const Summary& reference);

// The summary as the catalogue keeps it: the figures as JSON text, the maps as one block.
std::string figures_json(const Summary& summary);
std::string pack_maps(const Summary& summary);
// Back from what the catalogue keeps; nothing, with why set, from text or a block that is not a
// summary's.
std::optional<Summary> summary_from(std::string_view figures, std::string_view maps, std::string& why);

}  // namespace analysis
