// The gain that frame_calibrate wrote into its JSON file, read back by the tools that show values
// in electrons (frame_export, daq_monitor).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nexus {

struct GainFile {
  double electrons_per_adc = 0, electrons_per_adc_error = 0;
  double adc_per_electron = 0, adc_per_electron_error = 0;
  std::string file;      // the path it was read from
  std::string from;      // "the window spectrum of fe55_cds_d_2000.bin", or empty when it does not say
  std::string modified;  // the file's modification time, UTC ISO 8601 to the second
  std::optional<long long> run;  // from a catalogue: the run it is the calibration of
  std::string made;              // from a catalogue: when it was made, UTC
};

// Reads the calibration at path (a regular file, at most 64 MiB). Nothing, with why set to a
// message naming the file, when it cannot be read, is no calibration of frame_calibrate's,
// holds no gain (its fit found none) or a gain that is not a positive number.
std::optional<GainFile> read_gain_file(const std::filesystem::path& path, std::string& why);

// The current calibration of the run catalogue at db (the one marked current, else the newest),
// its file naming the run, the frame file and when it was made. Nothing, with why set, when
// there is no usable catalogue or it holds no calibration.
std::optional<GainFile> read_gain_of_catalogue(const std::filesystem::path& db, std::string& why);

}  // namespace nexus
