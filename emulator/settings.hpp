// The emulated card's settings: the file "emulator.conf" in the working directory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/spelling.hpp"

namespace emulator {

// Pixels of one sensor frame.
inline constexpr int frame_pixels = 84480;
// ADC channels that lanepick can select.
inline constexpr int channels = 3;
// Most frames one dump may hold (all bursts together).
inline constexpr int max_frames = 10000;

inline constexpr const char* settings_file = "emulator.conf";

// One burst of a dump: its frames and the frame indices (0-based, ascending) that carry the
// trigger tag.
struct Burst {
  int length = 0;
  std::vector<int> tagged;
  bool operator==(const Burst&) const = default;
};

// A pixel whose noise is sigma instead of its channel's noise.
struct HotPixel {
  int pixel = 0;
  double sigma = 0;
  bool operator==(const HotPixel&) const = default;
};

// One line of the X-ray source: its energy in eV and its share of the photons.
struct SourceLine {
  double energy = 0;
  double intensity = 0;
  bool operator==(const SourceLine&) const = default;
};

// An X-ray source in front of the sensor (off while rate is 0): photons of the lines, a
// Poisson number of them in every frame, each one's electrons spread over the pixels around it.
struct XraySource {
  double rate = 0;                // mean photons per frame
  std::vector<SourceLine> lines;  // intensities need not add up to 1
  double gain = 0;                // ADC counts per electron
  double pair_energy = 0;         // eV per electron-hole pair
  double fano = 0;                // Fano factor of the number of electrons
  double spread = 0;              // sigma of the charge cloud in pixels
  std::string truth;              // the file the planted photons are appended to; empty: none
  bool operator==(const XraySource&) const = default;
};

// What a dead card's dump holds.
enum class DeadKind { empty, preamble, nofirst };

// Every setting of the emulated card; defaults() gives the documented defaults.
struct Settings {
  std::uint64_t seed = 0;
  std::vector<Burst> bursts;
  int lead_words = 0;
  int trigger_pixel = 0;
  int page_words = 0;
  double repeat_rate = 0;
  std::array<double, channels> pedestal{};
  double pedestal_spread = 0;
  std::array<double, channels> noise{};
  std::array<std::vector<HotPixel>, channels> hot;
  std::vector<int> break_frames;  // ascending, no duplicates
  double bad_line_rate = 0;
  double long_line_rate = 0;
  double tag_rate = 0;
  Spelling word_spelling = Spelling::minimal;
  bool truncate = false;
  long long dead_from = 0;
  DeadKind dead_kind = DeadKind::empty;
  bool keep_dump = false;
  double sleep_scale = 0;
  XraySource source;

  bool operator==(const Settings&) const = default;
  // Frames of all bursts together.
  int total_frames() const;
};

// The settings that hold without a settings file.
Settings defaults();

// Reads text (the content of the settings file called file) over the defaults. False with a
// message "FILE:LINE: ..." naming the key in error when a key is unknown, repeated or its
// value malformed or out of range.
bool parse_settings(std::string_view text, std::string_view file, Settings& settings, std::string& error);

// Loads path: the defaults when it does not exist, else as parse_settings; false with a message
// when it cannot be read or is in error.
bool load_settings(const std::string& path, Settings& settings, std::string& error);

// The settings file that daq_workdir writes: every key with its default and meaning.
std::string default_settings_text();

}  // namespace emulator
