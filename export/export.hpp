// frame_export's writing of the toolkit's files into an HDF5 file laid out as NeXus: each input
// becomes an NXentry holding an NXdata group, its samples by pixel, its facts as attributes.
// Frames are streamed one at a time, so a file of any size takes the same memory.
#pragma once

#include <hdf5.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "formats/geometry.hpp"
#include "formats/kinds.hpp"

namespace nexus {

// A calibration of the gain (frame_calibrate's): the factor that takes ADC counts to electrons,
// and what the detector tells of it.
struct Gain {
  double electrons_per_adc = 0, electrons_per_adc_error = 0;
  double adc_per_electron = 0, adc_per_electron_error = 0;
  std::string file;  // the calibration file it was read from
  std::string from;  // the frames and the spectrum it was fitted on
};

// What to export of each input and how.
struct ExportSettings {
  long long first = 0;            // the first frame (in burst files: event) exported
  std::optional<long long> last;  // one past the last; nothing for up to the end
  std::optional<int> level = 1;   // deflate level of the frames, after shuffling; none: stored as they are
  int threads = 4;                // threads that deflate frames
  std::optional<Gain> gain;       // told in each entry's detector
  // With gain: the images of CDS frame files and of noise maps in electrons (float32); the
  // samples of data/ stay as they are, in ADC counts.
  bool electrons = false;
  // Asked between frames: true when the export is to stop (a stop signal came).
  std::function<bool()> stopped = [] { return false; };
  // Told after each frame (event): items done and the items in the file from the first on, and
  // the input's bytes read so far.
  std::function<void(long long done, long long total, long long bytes)> progress = [](long long, long long,
                                                                                      long long) {};
};

// One file to export.
struct InputFile {
  std::filesystem::path path;
  formats::Kind kind;
  // The run that wrote it, when the run catalogue at catalogue knows it: its record goes into
  // the entry's attributes "run_*", and its program's row of the table of the programs tells how
  // its samples were decoded and differenced.
  std::optional<catalogue::Run> run{};
  std::filesystem::path catalogue{};
  // The file as it was when run was found to be its run: the record is attached only to an
  // export that opened the same file, unchanged (device, inode, size, both times). A run still
  // writing it needs only the same device and inode.
  struct stat recorded {};
  // The sensor's geometry its pixels are shown in (the default when none), and the file it was
  // read from (empty for the default).
  std::shared_ptr<const formats::Geometry> geometry{};
  std::string geometry_file{};
};

// How one input's export ended.
enum class Outcome {
  done,           // its entry is written
  stopped,        // a stop was asked for (ExportSettings::stopped)
  input_failed,   // the input could not be read
  output_failed,  // the HDF5 file could not be written
};

// What one input's export did.
struct Exported {
  Outcome outcome = Outcome::done;
  std::string why;      // failed: the reason; done: the damage of a damaged input, or empty
  long long items = 0;  // frames (burst files: events) exported
  // done: how the input changed while it was exported ("it was emptied: it is now 0 bytes, ..."),
  // or empty. Its entry then holds what was read before and says changed.
  std::string change;
  long long size = 0;                 // the input's size when it was opened: what was exported of it
  std::optional<long long> size_now;  // its size at the end of its export, when known
};

// Writes the root's NeXus attributes (NX_class, creator, file_name, file_time, default).
bool describe_file(hid_t file, const std::string& file_name, const std::string& created);
// Exports input as the group "entry_<index>" of file. created: the file's creation time, UTC.
Exported export_input(hid_t file, int index, const InputFile& input, const ExportSettings& settings,
                      const std::string& created);

// The time t (seconds and nanoseconds since 1970) as UTC ISO 8601 with microseconds,
// "2026-12-19T00:18:36.123456Z".
std::string utc_time(long long seconds, long nanoseconds);

}  // namespace nexus
