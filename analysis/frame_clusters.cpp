// frame_clusters: the clusters of charge in the frames of a file, as an HDF5 table with their
// spectra, for a calibration (frame_calibrate) and for the analysis in Python.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/clusters.hpp"
#include "analysis/h5.hpp"
#include "analysis/levels.hpp"
#include "analysis/spectrum.hpp"
#include "analysis/tool.hpp"
#include "formats/geometry.hpp"
#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/names.hpp"
#include "formats/reader.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "program/whole_file.hpp"

namespace {

constexpr const char* usage_text = R"(Usage: frame_clusters [OPTIONS] FILE
Finds the clusters of charge in the frames of FILE and writes them, with the spectra of their
seed, charge and window, into an HDF5 file: the input of frame_calibrate and of an analysis
in Python (h5py).

Arguments:
  FILE              a frame file of any kind: text, sparse, dense, burst-text, burst-sparse,
                    noise-scan; its kind comes from its name as with frame_info, or --kind
Options:
  -o OUT            the HDF5 file to write (default: FILE with ".clusters.h5" appended)
  --kind KIND       text, sparse, dense, burst-text, burst-sparse or noise-scan
  --signal S        what the frames hold: cds (previous minus current frame, a photon's
                    charge positive) or raw (the charge lowers the value); by default from
                    FILE's name: "_cds_" names and noise scans are cds, "_raw_" names raw
  --seed S          a seed stands above S noise sigmas (default 5)
  --neighbour N     a cluster takes the pixels about it above N sigmas (default 2)
  --noise MAP       the noise of each pixel from the noise map MAP (rmsN.dro, a single
                    frame's noise; a CDS value's is sqrt(2) times that) instead of from
                    FILE's own frames
  --pedestal DARK   raw: each pixel's pedestal (and, without --noise, its noise) from the
                    frames of DARK, a raw run without the source, instead of FILE's own
  --noise-frames F  noise and pedestals from the first F frames (default 1000; 0: all)
  --mask MASK       leave out the pixels of the noise mask MASK (hot.dro), of any channel
  --geometry GEO    the sensor's geometry (default: the geometry.conf beside FILE, where the
                    run was taken, or else 264 rows of 320 columns, pixel = row * 320 + column)
  --max ADC         the spectra run from 0 to ADC counts (default 8192)
  --bin W           in bins of W ADC counts (default 1), centred on 0, W, 2W, ...
  --force           replace an existing OUT

Clusters: a seed is a pixel whose signal is above S times its noise; its cluster is every
pixel connected to it on the sensor (8-neighbourhood, by the geometry) through pixels above N
times their noise. A cluster's charge is the sum over its pixels, its window the sum over the
3 x 3 pixels about the seed (which holds the charge the threshold leaves out), its position
the seed's row and column and the charge-weighted centre. The signal is the value in CDS
frames and the pedestal less the value in raw frames; a raw frame shows the charge of every
photon since its burst began (the sensor integrates). Values outside the 12-bit ADC range
carry a tag and no charge. Noise and pedestals from FILE's (or DARK's) own frames take three
passes over the first F of them, the later ones within 3.5 sigma of the mean, which photons
do not move (while a pixel holds charge in fewer than one frame in twenty); no pixel is taken
as quieter than the median pixel. Pixels a sparse file does not store take no part.

Output: /entry/clusters holds one row per cluster in the columns frame, pixel, row, column,
seed, charge, window, size, row_centre, column_centre (units attributes); /entry/seed,
/entry/charge and /entry/window the spectra (NXdata: counts over bin edges), /entry/size the
sizes; /entry/noise and /entry/pedestal (raw) images (rows, columns) of what was used,
/entry/excluded the pixels left out, /entry/geometry/pixel the pixel at each place.

Files: reads FILE (and DARK, MASK, MAP, GEO); writes OUT through a temporary file beside it,
renamed over OUT once complete. Prints a summary on standard output.
Exit status: 0 when OUT is written (a FILE damaged before its end is told on standard error,
its whole frames taken); 1 when an input cannot be read or is in error, FILE changed while it
was read, or OUT cannot be written (there is then no OUT); 2 for a usage error; 128 + N when
stopped by signal N.
)";

using analysis::Signal;
using analysis::tool::number;
namespace fs = std::filesystem;

// OUT, as named on the command line.
std::string out_name_for_messages;

// The end of the program after a stop signal, OUT not written.
[[noreturn]] void stopped(program::FileByName& out) {
  out.discard();
  const int sig = program::stop_requested();
  program::complain("stopped by %s; %s not written", program::signal_name(sig),
                    out_name_for_messages.c_str());
  std::fflush(stdout);
  std::_Exit(128 + sig);
}

enum class Pass { whole, failed };

// Reads the frames of path (of kind) one by one into take, at most limit of them (all when
// negative); with exact, a file that holds fewer changed since a pass before. frames: the frames
// read. A damage is told once (told), a change fails.
using Take = std::function<void(std::span<const std::int32_t>, long long)>;
Pass read_frames(const fs::path& path, formats::Kind kind, long long limit, bool exact, long long& frames,
                 bool& told, program::FileByName& out, const Take& take) {
  formats::FrameReader reader(kind);
  if (!reader.open(path)) {
    program::complain("%s: %s", path.c_str(), reader.why().c_str());
    return Pass::failed;
  }
  formats::FrameReader::Result r = formats::FrameReader::end;
  frames = 0;
  while (limit < 0 || frames < limit) {
    r = reader.next();
    if (r != formats::FrameReader::frame) break;
    if (program::stop_requested()) stopped(out);
    take(reader.samples(), frames);
    ++frames;
  }
  if (r == formats::FrameReader::frame) r = reader.finish();
  if (r == formats::FrameReader::changed) {
    program::complain("%s changed while it was read: %s", path.c_str(), reader.source().change().c_str());
    return Pass::failed;
  }
  if (r == formats::FrameReader::damaged && !told) {
    program::complain("%s: broken at %s; its %lld whole frames before that are taken", path.c_str(),
                      formats::describe(reader.damage()).c_str(), frames);
    told = true;
  }
  if (exact && limit >= 0 && frames < limit) {
    program::complain("%s changed while it was read: it holds %lld frames now, %lld before", path.c_str(),
                      frames, limit);
    return Pass::failed;
  }
  return Pass::whole;
}

// The columns of the clusters' table, appended in blocks.
class Table {
 public:
  static constexpr std::size_t block = 65536;

  bool create(hid_t group) {
    for (auto* v : {&frame_}) v->reserve(block);
    for (auto* v : {&pixel_, &row_, &column_, &size_}) v->reserve(block);
    for (auto* v : {&seed_, &charge_, &window_, &row_centre_, &column_centre_}) v->reserve(block);
    return frames_.create(group, "frame", H5T_STD_I64LE, H5T_NATIVE_INT64, "") &&
           pixels_.create(group, "pixel", H5T_STD_I32LE, H5T_NATIVE_INT32, "") &&
           rows_.create(group, "row", H5T_STD_I32LE, H5T_NATIVE_INT32, "pixel") &&
           columns_.create(group, "column", H5T_STD_I32LE, H5T_NATIVE_INT32, "pixel") &&
           seeds_.create(group, "seed", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, "ADC counts") &&
           charges_.create(group, "charge", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, "ADC counts") &&
           windows_.create(group, "window", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, "ADC counts") &&
           sizes_.create(group, "size", H5T_STD_I32LE, H5T_NATIVE_INT32, "pixels") &&
           row_centres_.create(group, "row_centre", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, "pixel") &&
           column_centres_.create(group, "column_centre", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, "pixel");
  }
  bool add(const analysis::Cluster& c) {
    frame_.push_back(c.frame);
    pixel_.push_back(c.pixel);
    row_.push_back(c.row);
    column_.push_back(c.column);
    seed_.push_back(c.seed);
    charge_.push_back(c.charge);
    window_.push_back(c.window);
    size_.push_back(c.size);
    row_centre_.push_back(c.row_centre);
    column_centre_.push_back(c.column_centre);
    return frame_.size() < block || flush();
  }
  bool flush() {
    const hsize_t n = frame_.size();
    const bool ok = frames_.append(frame_.data(), n) && pixels_.append(pixel_.data(), n) &&
                    rows_.append(row_.data(), n) && columns_.append(column_.data(), n) &&
                    seeds_.append(seed_.data(), n) && charges_.append(charge_.data(), n) &&
                    windows_.append(window_.data(), n) && sizes_.append(size_.data(), n) &&
                    row_centres_.append(row_centre_.data(), n) &&
                    column_centres_.append(column_centre_.data(), n);
    frame_.clear();
    for (auto* v : {&pixel_, &row_, &column_, &size_}) v->clear();
    for (auto* v : {&seed_, &charge_, &window_, &row_centre_, &column_centre_}) v->clear();
    return ok;
  }
  bool close() {
    bool ok = true;
    for (auto* c : {&frames_, &pixels_, &rows_, &columns_, &seeds_, &charges_, &windows_, &sizes_,
                    &row_centres_, &column_centres_})
      ok = c->close() && ok;
    return ok;
  }

 private:
  std::vector<long long> frame_;
  std::vector<int> pixel_, row_, column_, size_;
  std::vector<float> seed_, charge_, window_, row_centre_, column_centre_;
  analysis::h5::Column frames_, pixels_, rows_, columns_, seeds_, charges_, windows_, sizes_, row_centres_,
      column_centres_;
};

// What the command line asks for, checked.
struct Settings {
  fs::path file, out_name, noise_map, dark, mask_file, geometry_file;
  formats::Kind kind = formats::Kind::dense;
  Signal signal = Signal::cds;
  double seed_sigmas = 5, neighbour_sigmas = 2, top = 8192, bin = 1;
  long long noise_frames = 1000;
  bool force = false;
};

// Checks the settings once the options are read and fills in what FILE's name tells: nothing when
// the program goes on, else exit_usage after the usage error is told.
std::optional<int> check_settings(std::optional<formats::Kind> kind, std::optional<Signal> signal,
                                  Settings& s) {
  if (s.file.empty()) return program::usage_error("no FILE given");
  if (s.neighbour_sigmas > s.seed_sigmas)
    return program::usage_error("--neighbour " + number(s.neighbour_sigmas, 4) + " is above --seed " +
                                number(s.seed_sigmas, 4));
  if (s.top / s.bin > 1e7) return program::usage_error("--max over --bin makes more than 10000000 bins");
  if (!kind) kind = formats::guess_kind(s.file);
  if (!kind || !formats::holds_frames(*kind))
    return program::usage_error(s.file.string() +
                                ": the name tells no kind of frame file; give it with --kind");
  s.kind = *kind;
  if (!signal) {
    const std::optional<formats::names::Facts> facts = formats::names::facts(s.file.filename().string());
    if (s.kind == formats::Kind::noise_scan)
      signal = Signal::cds;
    else if (facts && facts->recorder)
      signal = facts->cds ? Signal::cds : Signal::raw;
    else
      return program::usage_error(s.file.string() +
                                  ": the name does not tell cds or raw; give it with --signal");
  }
  s.signal = *signal;
  if (s.signal == Signal::cds && !s.dark.empty())
    return program::usage_error("--pedestal goes with raw frames; CDS frames hold no pedestal");
  if (s.out_name.empty()) s.out_name = s.file.string() + ".clusters.h5";
  out_name_for_messages = s.out_name.string();
  struct stat in_status {
  }, out_status{};
  if (::stat(s.file.c_str(), &in_status) == 0 && ::stat(s.out_name.c_str(), &out_status) == 0 &&
      in_status.st_dev == out_status.st_dev && in_status.st_ino == out_status.st_ino)
    return program::usage_error(s.out_name.string() + " is the input FILE: it is not replaced");
  return std::nullopt;
}

// Reads the command line into s: nothing when the program goes on, else the status to exit with
// (after --help or --version, or a usage error, told).
std::optional<int> read_settings(int argc, char** argv, Settings& s) {
  std::optional<formats::Kind> kind;
  std::optional<Signal> signal;
  program::Options options(usage_text);
  options.add_option("FILE", s.file);
  options.add_option("-o", s.out_name);
  options.add_option_function<std::string>("--kind", [&](const std::string& text) {
    kind = formats::kind_from_option(text);
    if (!kind || !formats::holds_frames(*kind))
      throw program::UsageError("not a kind of frame file: " + text);
  });
  options.add_option_function<std::string>("--signal", [&](const std::string& text) {
    if (text == "cds")
      signal = Signal::cds;
    else if (text == "raw")
      signal = Signal::raw;
    else
      throw program::UsageError("--signal is cds or raw, not " + text);
  });
  options.add_option_function<std::string>("--seed",
                                           analysis::tool::number_at_least("--seed", s.seed_sigmas, 0));
  options.add_option_function<std::string>(
      "--neighbour", analysis::tool::number_at_least("--neighbour", s.neighbour_sigmas, 0));
  options.add_option_function<std::string>("--max", analysis::tool::number_at_least("--max", s.top, 1));
  options.add_option_function<std::string>("--bin", analysis::tool::number_at_least("--bin", s.bin, 1e-3));
  options.add_option_function<std::string>("--noise-frames", [&](const std::string& text) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < 0)
      throw program::UsageError("--noise-frames needs a count, not " + text);
    s.noise_frames = v;
  });
  options.add_option("--noise", s.noise_map);
  options.add_option("--pedestal", s.dark);
  options.add_option("--mask", s.mask_file);
  options.add_option("--geometry", s.geometry_file);
  options.add_flag("--force", s.force);
  if (const std::optional<int> answered = options.read(argc, argv)) return answered;
  return check_settings(kind, signal, s);
}

// Each pixel's noise and level (the pedestal of raw frames), and where they come from.
struct Levels {
  std::vector<float> noise = std::vector<float>(formats::frame_samples, std::nanf(""));
  std::vector<float> level = std::vector<float>(formats::frame_samples, 0.0f);
  std::string noise_source, level_source;  // level_source: empty for CDS frames
  long long frames = 0;                    // the frames measured (none for a map's noise)
  double typical = 0;                      // the median pixel's noise
  // The frames that the finding pass reads: as many as the passes read when they read all of
  // FILE, else all of FILE (-1).
  long long find_limit = -1;
};

// What is read before anything is made: the geometry and the pixels left out.
struct Inputs {
  formats::Geometry geometry;
  bool geometry_found = false;  // from a file rather than the default
  std::vector<std::uint8_t> masked = std::vector<std::uint8_t>(formats::frame_samples, 0);
  long long masked_pixels = 0;
};

// The geometry file named, or else the run's beside FILE, or else the default. False after a
// message.
bool read_geometry(const Settings& s, Inputs& in) {
  std::string why;
  if (!s.geometry_file.empty()) {
    if (!formats::load_geometry(s.geometry_file, in.geometry, why)) {
      program::complain("%s", why.c_str());
      return false;
    }
    in.geometry_found = true;
  } else if (!formats::geometry_of_directory(s.file.parent_path(), in.geometry, why, in.geometry_found)) {
    program::complain("%s", why.c_str());
    return false;
  }
  return true;
}

// The geometry, the mask and the noise map, all read before anything is made. False after a
// message.
bool read_inputs(const Settings& s, Inputs& in, Levels& levels) {
  if (!read_geometry(s, in)) return false;
  std::string why;
  if (!s.mask_file.empty()) {
    auto mask = std::make_unique<formats::MaskFile>();
    if (!analysis::tool::read_whole_mask(s.mask_file, *mask, why)) {
      program::complain("%s: %s", s.mask_file.c_str(), why.c_str());
      return false;
    }
    for (std::size_t p = 0; p < formats::frame_samples; ++p)
      if (mask->flags[p] != 0) in.masked[p] = 1, ++in.masked_pixels;
  }
  levels.noise_source = "the frames of " + s.file.filename().string();
  if (!s.noise_map.empty()) {
    auto map = std::make_unique<formats::MapFile>();
    if (!analysis::tool::read_whole_map(s.noise_map, *map, why)) {
      program::complain("%s: %s", s.noise_map.c_str(), why.c_str());
      return false;
    }
    // The map holds a single frame's noise; a CDS value is the difference of two frames.
    const float factor = s.signal == Signal::cds ? std::sqrt(2.0f) : 1.0f;
    for (std::size_t p = 0; p < formats::frame_samples; ++p) levels.noise[p] = map->values[p] * factor;
    levels.noise_source = "the noise map " + s.noise_map.filename().string();
  }
  return true;
}

// Levels and noise from the run's own frames (or the dark run's), in passes, where the frames
// are raw or no map gives the noise; then no pixel quieter than the median one. A damage of FILE
// is told once (told). False after a message.
bool measure_levels(const Settings& s, Levels& l, bool& told, program::FileByName& out) {
  if (s.signal == Signal::raw || s.noise_map.empty()) {
    const bool dark = !s.dark.empty();
    const fs::path& from = dark ? s.dark : s.file;
    const std::optional<formats::Kind> from_kind = dark ? formats::guess_kind(s.dark) : s.kind;
    if (!from_kind || !formats::holds_frames(*from_kind)) {
      program::complain("%s: the name tells no kind of frame file", s.dark.c_str());
      return false;
    }
    analysis::PixelLevels levels(*from_kind, s.signal);
    bool dark_told = false;
    long long limit = s.noise_frames > 0 ? s.noise_frames : -1, read = 0;
    for (int pass = 0; pass < analysis::PixelLevels::passes; ++pass) {
      levels.begin(pass);
      if (read_frames(from, *from_kind, limit, pass > 0, read, dark ? dark_told : told, out,
                      [&](std::span<const std::int32_t> samples, long long) { levels.add(samples); }) !=
          Pass::whole)
        return false;
      levels.end();
      limit = read;
    }
    // Passes over all of FILE: the finding pass reads no more than they did.
    const bool all = s.noise_frames == 0 || read < s.noise_frames;
    if (!dark && all) l.find_limit = read;
    l.frames = read;
    const std::string frames_words =
        all ? "the frames of " : "the first " + std::to_string(read) + " frames of ";
    if (s.signal == Signal::raw) {
      l.level = levels.level();
      l.level_source = frames_words + from.filename().string();
    }
    if (s.noise_map.empty()) {
      l.noise = levels.noise();
      l.noise_source = frames_words + from.filename().string();
    }
  }
  l.typical = analysis::median_of(l.noise);
  analysis::floor_noise(l.noise, l.typical);
  return true;
}

// The HDF5 file being written: its /entry and the clusters' table in it.
struct Output {
  nexus::h5::Handle h5, entry, table_group;
  Table table;
};

// Creates the HDF5 file in the temporary, its /entry and the table. False when the library
// refuses.
bool open_output(const program::FileByName& out, Output& o) {
  o.h5 = analysis::h5::create_file(out.temporary());
  if (!o.h5) return false;
  o.entry = nexus::h5::group(o.h5.get(), "entry", "NXentry");
  o.table_group = o.entry ? nexus::h5::group(o.entry.get(), "clusters", "NXcollection") : nexus::h5::Handle();
  return o.table_group && o.table.create(o.table_group.get());
}

// The end of the program when OUT cannot be written.
int output_failed(const Settings& s, program::FileByName& out) {
  program::complain("cannot write %s: %s", s.out_name.c_str(), nexus::h5::last_error().c_str());
  out.discard();
  return program::exit_failure;
}

// What the finding pass gives: the spectra of the clusters, their number and the frames read.
struct Found {
  // Bins centred on whole multiples of the bin width: CDS signals are whole ADC counts, which
  // bins from 0 would put half a count below their centres.
  Found(double bin, std::size_t bins)
      : seeds(-bin / 2, bin, bins), charges(-bin / 2, bin, bins), windows(-bin / 2, bin, bins) {}
  analysis::Spectrum seeds, charges, windows, sizes{0.5, 1, 64};
  long long clusters = 0, pixels = 0;  // pixels: in all the clusters
  long long frames = 0;
  double seconds = 0;  // the pass's
};

// How the finding pass ended.
enum class Finding { whole, input_failed, table_failed };

// The pass that finds the clusters of FILE's frames into the table and the spectra.
Finding find_clusters(const Settings& s, analysis::ClusterFinder& finder, const Levels& l, bool& told,
                      program::FileByName& out, Table& table, Found& found) {
  bool table_failed = false;
  const auto started = std::chrono::steady_clock::now();
  const Pass pass = read_frames(s.file, s.kind, l.find_limit, true, found.frames, told, out,
                                [&](std::span<const std::int32_t> samples, long long f) {
                                  for (const analysis::Cluster& c : finder.find(samples, f)) {
                                    ++found.clusters;
                                    found.pixels += c.size;
                                    found.seeds.add(c.seed);
                                    found.charges.add(c.charge);
                                    found.windows.add(c.window);
                                    found.sizes.add(c.size);
                                    if (!table_failed && !table.add(c)) table_failed = true;
                                  }
                                });
  if (pass != Pass::whole) return Finding::input_failed;
  found.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return table_failed || !table.flush() ? Finding::table_failed : Finding::whole;
}

// How a histogram is written: as NXdata, its counts over the bin edges of its axis.
struct Histogram {
  const char* name;
  const char* title;
  const char* axis;        // the dataset of the bin edges
  const char* axis_units;  // none when empty, as the long name and the counts' units
  const char* axis_long_name;
  const char* counts_units;
  bool below;  // the entries below the first bin told (a cluster holds a pixel at least)
};
// A spectrum of the clusters' signals: counts of clusters over bin edges in ADC counts.
constexpr Histogram adc_histogram(const char* name, const char* title) {
  return {name, title, "adc", "ADC counts", "bin edges", "clusters", true};
}
constexpr Histogram size_histogram{"size", "the pixels of each cluster", "pixels", "", "", "", false};

// The string attribute name of obj when value is not empty.
bool attribute_if(hid_t obj, const char* name, const char* value) {
  return *value == 0 || nexus::h5::attribute(obj, name, value);
}

// The histogram s in entry as h tells.
bool write_histogram(hid_t entry, const Histogram& h, const analysis::Spectrum& s) {
  nexus::h5::Handle g = nexus::h5::group(entry, h.name, "NXdata");
  std::vector<double> edges(s.counts.size() + 1);
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = s.edge(i);
  if (!g || !nexus::h5::attribute(g.get(), "signal", "counts") ||
      !nexus::h5::attribute(g.get(), "axes", h.axis) || !nexus::h5::attribute(g.get(), "title", h.title))
    return false;
  nexus::h5::Handle counts = nexus::h5::dataset_1d(g.get(), "counts", H5T_STD_I64LE, H5T_NATIVE_LLONG,
                                                   s.counts.data(), s.counts.size(), 1);
  nexus::h5::Handle axis = nexus::h5::dataset_1d(g.get(), h.axis, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
                                                 edges.data(), edges.size(), 1);
  return counts && axis && attribute_if(counts.get(), "units", h.counts_units) &&
         attribute_if(axis.get(), "units", h.axis_units) &&
         attribute_if(axis.get(), "long_name", h.axis_long_name) &&
         (!h.below || nexus::h5::attribute(g.get(), "below", static_cast<long long>(s.under))) &&
         nexus::h5::attribute(g.get(), "above", static_cast<long long>(s.over));
}

// The spectra of the seed, the charge and the window, and the sizes.
bool write_spectra(hid_t entry, const Found& found) {
  return write_histogram(entry, adc_histogram("seed", "the signal of each cluster's seed"), found.seeds) &&
         write_histogram(entry,
                         adc_histogram("charge", "the charge of each cluster: the sum over its pixels"),
                         found.charges) &&
         write_histogram(entry,
                         adc_histogram("window", "the sum over the 3 x 3 pixels about each cluster's seed"),
                         found.windows) &&
         write_histogram(entry, size_histogram, found.sizes);
}

// Values by pixel as an image of the sensor (rows, columns).
template <typename T>
std::vector<T> as_image(const formats::Geometry& geometry, const std::vector<T>& by_pixel) {
  std::vector<T> image(formats::frame_samples);
  for (int place = 0; place < formats::frame_size; ++place)
    image[static_cast<std::size_t>(place)] = by_pixel[static_cast<std::size_t>(geometry.pixel_at(place))];
  return image;
}

// The geometry: the pixel at each place, the sensor's size, its description and its file.
bool write_geometry(hid_t entry, const Settings& s, const Inputs& in) {
  const formats::Geometry& geometry = in.geometry;
  std::vector<std::int32_t> pixel_image(formats::frame_samples);
  for (int place = 0; place < formats::frame_size; ++place)
    pixel_image[static_cast<std::size_t>(place)] = geometry.pixel_at(place);
  const std::string file = !in.geometry_found ? std::string("(default)")
                           : s.geometry_file.empty()
                               ? (s.file.parent_path() / formats::geometry_file).string()
                               : s.geometry_file.string();
  nexus::h5::Handle g = nexus::h5::group(entry, "geometry", "NXcollection");
  return g &&
         analysis::h5::image(g.get(), "pixel", H5T_STD_I32LE, H5T_NATIVE_INT32, pixel_image.data(),
                             static_cast<hsize_t>(geometry.rows()), static_cast<hsize_t>(geometry.columns()),
                             "") &&
         nexus::h5::attribute(g.get(), "rows", static_cast<long long>(geometry.rows())) &&
         nexus::h5::attribute(g.get(), "columns", static_cast<long long>(geometry.columns())) &&
         nexus::h5::attribute(g.get(), "description", geometry.description()) &&
         nexus::h5::attribute(g.get(), "file", file);
}

// What was used: the noise, the pixels left out, the geometry, the pedestals of raw frames.
// taking_part: the pixels that took part, neither masked nor without a noise, and stored.
bool write_used(hid_t entry, const Settings& s, const Inputs& in, const Levels& l,
                const analysis::ClusterFinder& finder, long long& taking_part) {
  std::vector<float> used_noise(formats::frame_samples);
  std::vector<std::uint8_t> excluded(formats::frame_samples);
  taking_part = 0;
  for (std::size_t p = 0; p < formats::frame_samples; ++p) {
    const bool part = in.masked[p] == 0 && std::isfinite(l.noise[p]) && finder.stored(static_cast<int>(p));
    used_noise[p] = part ? l.noise[p] : std::nanf("");
    excluded[p] = part ? 0 : 1;
    taking_part += part ? 1 : 0;
  }
  const auto rows = static_cast<hsize_t>(in.geometry.rows()),
             columns = static_cast<hsize_t>(in.geometry.columns());
  const std::vector<float> noise_image = as_image(in.geometry, used_noise);
  const std::vector<std::uint8_t> excluded_image = as_image(in.geometry, excluded);
  if (!analysis::h5::image(entry, "noise", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, noise_image.data(), rows,
                           columns, "ADC counts") ||
      !analysis::h5::image(entry, "excluded", H5T_STD_U8LE, H5T_NATIVE_UINT8, excluded_image.data(), rows,
                           columns, "") ||
      !write_geometry(entry, s, in))
    return false;
  if (s.signal != Signal::raw) return true;
  const std::vector<float> level_image = as_image(in.geometry, l.level);
  return static_cast<bool>(analysis::h5::image(entry, "pedestal", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT,
                                               level_image.data(), rows, columns, "ADC counts"));
}

// A single frame's noise of the typical pixel: a CDS value's is sqrt(2) times that.
double frame_noise(const Settings& s, const Levels& l) {
  return s.signal == Signal::cds ? l.typical / std::sqrt(2.0) : l.typical;
}

const char* signal_name(Signal signal) { return signal == Signal::cds ? "cds" : "raw"; }

// The attributes of the file and of its /entry: what a NeXus viewer shows first (the window's
// spectrum), the program, the input, and how the clusters were found.
bool write_attributes(const Output& o, const Settings& s, const Inputs& in, const Levels& l,
                      const Found& found, long long taking_part) {
  const hid_t e = o.entry.get();
  return nexus::h5::attribute(o.h5.get(), "default", "entry") &&
         nexus::h5::attribute(e, "default", "window") &&
         nexus::h5::attribute(e, "program", "frame_clusters") &&
         nexus::h5::attribute(e, "program_version", program::version()) &&
         nexus::h5::attribute(e, "title", "clusters in " + s.file.filename().string()) &&
         nexus::h5::attribute(e, "input", s.file.string()) &&
         nexus::h5::attribute(e, "input_kind", formats::kind_name(s.kind)) &&
         nexus::h5::attribute(e, "signal", signal_name(s.signal)) &&
         nexus::h5::attribute(e, "frames", found.frames) &&
         nexus::h5::attribute(e, "clusters", found.clusters) &&
         nexus::h5::attribute(e, "seed_sigmas", s.seed_sigmas) &&
         nexus::h5::attribute(e, "neighbour_sigmas", s.neighbour_sigmas) &&
         nexus::h5::attribute(e, "noise_source", l.noise_source) &&
         nexus::h5::attribute(e, "noise_frames", l.frames) &&
         nexus::h5::attribute(e, "typical_noise_adc", l.typical) &&
         nexus::h5::attribute(e, "frame_noise_adc", frame_noise(s, l)) &&
         nexus::h5::attribute(e, "pixels_taking_part", taking_part) &&
         nexus::h5::attribute(e, "masked_pixels", in.masked_pixels) &&
         (l.level_source.empty() || nexus::h5::attribute(e, "pedestal_source", l.level_source));
}

// The summary on standard output; seconds: the whole run's.
void print_summary(const Settings& s, const Inputs& in, const Levels& l, const Found& found,
                   long long taking_part, double seconds) {
  std::printf("%s: %lld %s frames (%s), on %s (%s)\n", s.file.c_str(), found.frames, signal_name(s.signal),
              formats::kind_name(s.kind), in.geometry.description().c_str(),
              in.geometry_found ? "from its geometry file" : "the default");
  std::printf("  noise: from %s, typical %s ADC counts%s; %lld pixels take part, %lld masked\n",
              l.noise_source.c_str(), number(l.typical, 4).c_str(),
              s.signal == Signal::cds ? (" (" + number(frame_noise(s, l), 4) + " a frame)").c_str() : "",
              taking_part, in.masked_pixels);
  if (!l.level_source.empty()) std::printf("  pedestals: from %s\n", l.level_source.c_str());
  std::printf("  thresholds: seed %s sigma (typically %s ADC counts), neighbour %s sigma (%s)\n",
              number(s.seed_sigmas, 4).c_str(), number(s.seed_sigmas * l.typical, 4).c_str(),
              number(s.neighbour_sigmas, 4).c_str(), number(s.neighbour_sigmas * l.typical, 4).c_str());
  const auto ratio = [](long long a, long long b) {
    return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0;
  };
  std::printf("  clusters: %lld, %s a frame, %s pixels each on average\n", found.clusters,
              number(ratio(found.clusters, found.frames), 4).c_str(),
              number(ratio(found.pixels, found.clusters), 4).c_str());
  std::printf("  %s: written in %.2f s; the finding pass took %.2f s, %.0f frames/s\n", s.out_name.c_str(),
              seconds, found.seconds,
              found.seconds > 0 ? static_cast<double>(found.frames) / found.seconds : 0.0);
}

// Measures the levels, finds the clusters and writes them, once the inputs are read: the exit
// status.
int run(const Settings& s, const Inputs& in, Levels& l) {
  program::install_stop_handlers();
  nexus::h5::quiet();
  program::FileByName out;
  if (!out.create(s.out_name.c_str(), s.force)) return program::exit_failure;
  const auto began = std::chrono::steady_clock::now();
  bool told = false;  // FILE's damage, told once over all its passes
  if (!measure_levels(s, l, told, out)) {
    out.discard();
    return program::exit_failure;
  }
  Output o;
  if (!open_output(out, o)) return output_failed(s, out);
  analysis::ClusterFinder finder(in.geometry, s.kind, s.signal);
  finder.set_thresholds(s.seed_sigmas, s.neighbour_sigmas);
  finder.set_noise(l.noise);
  finder.set_offset(l.level);
  finder.set_mask(in.masked);
  Found found(s.bin, static_cast<std::size_t>(std::ceil(s.top / s.bin)));
  const Finding finding = find_clusters(s, finder, l, told, out, o.table, found);
  if (finding == Finding::input_failed) {
    out.discard();
    return program::exit_failure;
  }
  long long taking_part = 0;
  if (finding == Finding::table_failed || !write_used(o.entry.get(), s, in, l, finder, taking_part) ||
      !write_spectra(o.entry.get(), found) || !write_attributes(o, s, in, l, found, taking_part))
    return output_failed(s, out);
  if (!o.table.close()) return output_failed(s, out);
  o.entry.close();
  o.table_group.close();
  if (!o.h5.close()) return output_failed(s, out);
  if (program::stop_requested()) stopped(out);
  if (!out.commit()) return program::exit_failure;
  print_summary(s, in, l, found, taking_part,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  return program::flush_output_messages(program::exit_ok);
}

}  // namespace

int main(int argc, char** argv) {
  program::start();
  program::set_name("frame_clusters");
  Settings s;
  if (const std::optional<int> answered = read_settings(argc, argv, s)) return *answered;
  Inputs in;
  Levels levels;
  if (!read_inputs(s, in, levels)) return program::exit_failure;
  return run(s, in, levels);
}
