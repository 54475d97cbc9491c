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

 private:
  std::vector<long long> frame_;
  std::vector<int> pixel_, row_, column_, size_;
  std::vector<float> seed_, charge_, window_, row_centre_, column_centre_;
  analysis::h5::Column frames_, pixels_, rows_, columns_, seeds_, charges_, windows_, sizes_, row_centres_,
      column_centres_;
};

// A spectrum as NXdata: counts over bin edges in ADC counts.
bool write_spectrum(hid_t entry, const char* name, const analysis::Spectrum& s, const char* what) {
  nexus::h5::Handle g = nexus::h5::group(entry, name, "NXdata");
  std::vector<double> edges(s.counts.size() + 1);
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = s.edge(i);
  if (!g || !nexus::h5::attribute(g.get(), "signal", "counts") ||
      !nexus::h5::attribute(g.get(), "axes", "adc") || !nexus::h5::attribute(g.get(), "title", what))
    return false;
  nexus::h5::Handle counts = nexus::h5::dataset_1d(g.get(), "counts", H5T_STD_I64LE, H5T_NATIVE_LLONG,
                                                   s.counts.data(), s.counts.size(), 1);
  nexus::h5::Handle adc =
      nexus::h5::dataset_1d(g.get(), "adc", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, edges.data(), edges.size(), 1);
  return counts && adc && nexus::h5::attribute(counts.get(), "units", "clusters") &&
         nexus::h5::attribute(adc.get(), "units", "ADC counts") &&
         nexus::h5::attribute(adc.get(), "long_name", "bin edges") &&
         nexus::h5::attribute(g.get(), "below", static_cast<long long>(s.under)) &&
         nexus::h5::attribute(g.get(), "above", static_cast<long long>(s.over));
}

// Values by pixel as an image of the sensor (rows, columns).
std::vector<float> as_image(const formats::Geometry& geometry, const std::vector<float>& by_pixel) {
  std::vector<float> image(formats::frame_samples);
  for (int place = 0; place < formats::frame_size; ++place)
    image[static_cast<std::size_t>(place)] = by_pixel[static_cast<std::size_t>(geometry.pixel_at(place))];
  return image;
}

std::string number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", x);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  program::start();
  program::set_name("frame_clusters");
  fs::path file, out_name, noise_map, dark, mask_file, geometry_file;
  std::optional<formats::Kind> kind;
  std::optional<Signal> signal;
  double seed_sigmas = 5, neighbour_sigmas = 2, top = 8192, bin = 1;
  long long noise_frames = 1000;
  bool force = false;
  program::Options options(usage_text);
  options.add_option("FILE", file);
  options.add_option("-o", out_name);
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
  const auto positive = [](const char* name, double& into, double lo) {
    return [name, &into, lo](const std::string& text) {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != 0 || !(v >= lo) || !std::isfinite(v))
        throw program::UsageError(std::string(name) + " needs a number of at least " + number(lo) + ", not " +
                                  text);
      into = v;
    };
  };
  options.add_option_function<std::string>("--seed", positive("--seed", seed_sigmas, 0));
  options.add_option_function<std::string>("--neighbour", positive("--neighbour", neighbour_sigmas, 0));
  options.add_option_function<std::string>("--max", positive("--max", top, 1));
  options.add_option_function<std::string>("--bin", positive("--bin", bin, 1e-3));
  options.add_option_function<std::string>("--noise-frames", [&](const std::string& text) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < 0)
      throw program::UsageError("--noise-frames needs a count, not " + text);
    noise_frames = v;
  });
  options.add_option("--noise", noise_map);
  options.add_option("--pedestal", dark);
  options.add_option("--mask", mask_file);
  options.add_option("--geometry", geometry_file);
  options.add_flag("--force", force);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  if (file.empty()) return program::usage_error("no FILE given");
  if (neighbour_sigmas > seed_sigmas)
    return program::usage_error("--neighbour " + number(neighbour_sigmas) + " is above --seed " +
                                number(seed_sigmas));
  if (top / bin > 1e7) return program::usage_error("--max over --bin makes more than 10000000 bins");
  if (!kind) kind = formats::guess_kind(file);
  if (!kind || !formats::holds_frames(*kind))
    return program::usage_error(file.string() +
                                ": the name tells no kind of frame file; give it with --kind");
  if (!signal) {
    const std::optional<formats::names::Facts> facts = formats::names::facts(file.filename().string());
    if (*kind == formats::Kind::noise_scan)
      signal = Signal::cds;
    else if (facts && facts->recorder)
      signal = facts->cds ? Signal::cds : Signal::raw;
    else
      return program::usage_error(file.string() +
                                  ": the name does not tell cds or raw; give it with --signal");
  }
  if (*signal == Signal::cds && !dark.empty())
    return program::usage_error("--pedestal goes with raw frames; CDS frames hold no pedestal");
  if (out_name.empty()) out_name = file.string() + ".clusters.h5";
  out_name_for_messages = out_name.string();
  struct stat in_status {
  }, out_status{};
  if (::stat(file.c_str(), &in_status) == 0 && ::stat(out_name.c_str(), &out_status) == 0 &&
      in_status.st_dev == out_status.st_dev && in_status.st_ino == out_status.st_ino)
    return program::usage_error(out_name.string() + " is the input FILE: it is not replaced");

  // The geometry, the mask and the noise map, all read before anything is made.
  formats::Geometry geometry;
  std::string why;
  bool geometry_found = false;
  if (!geometry_file.empty()) {
    if (!formats::load_geometry(geometry_file, geometry, why)) {
      program::complain("%s", why.c_str());
      return program::exit_failure;
    }
    geometry_found = true;
  } else if (!formats::geometry_of_directory(file.parent_path(), geometry, why, geometry_found)) {
    program::complain("%s", why.c_str());
    return program::exit_failure;
  }
  std::vector<std::uint8_t> masked(formats::frame_samples, 0);
  long long masked_pixels = 0;
  if (!mask_file.empty()) {
    auto mask = std::make_unique<formats::MaskFile>();
    if (!formats::read_mask(mask_file, *mask, why)) {
      program::complain("%s: %s", mask_file.c_str(), why.c_str());
      return program::exit_failure;
    }
    if (mask->damage) {
      program::complain("%s: broken at %s", mask_file.c_str(), formats::describe(*mask->damage).c_str());
      return program::exit_failure;
    }
    for (std::size_t p = 0; p < formats::frame_samples; ++p)
      if (mask->flags[p] != 0) masked[p] = 1, ++masked_pixels;
  }
  std::vector<float> noise(formats::frame_samples, std::nanf("")), level(formats::frame_samples, 0.0f);
  std::string noise_source = "the frames of " + file.filename().string();
  if (!noise_map.empty()) {
    auto map = std::make_unique<formats::MapFile>();
    if (!formats::read_map(noise_map, *map, why)) {
      program::complain("%s: %s", noise_map.c_str(), why.c_str());
      return program::exit_failure;
    }
    if (map->damage) {
      program::complain("%s: broken at %s", noise_map.c_str(), formats::describe(*map->damage).c_str());
      return program::exit_failure;
    }
    const float factor = *signal == Signal::cds ? std::sqrt(2.0f) : 1.0f;
    for (std::size_t p = 0; p < formats::frame_samples; ++p) noise[p] = map->values[p] * factor;
    noise_source = "the noise map " + noise_map.filename().string();
  }

  program::install_stop_handlers();
  nexus::h5::quiet();
  program::FileByName out;
  if (!out.create(out_name.c_str(), force)) return program::exit_failure;
  const auto began = std::chrono::steady_clock::now();

  // Levels and noise from the run's own frames (or the dark run's), in passes.
  long long frames = -1;
  bool told = false, dark_told = false;
  const bool own_levels = *signal == Signal::raw || noise_map.empty();
  std::string level_source;
  long long levels_frames = 0;
  double typical = 0;
  if (own_levels) {
    const fs::path& from = !dark.empty() ? dark : file;
    const std::optional<formats::Kind> from_kind = !dark.empty() ? formats::guess_kind(dark) : kind;
    if (!from_kind || !formats::holds_frames(*from_kind)) {
      program::complain("%s: the name tells no kind of frame file", dark.c_str());
      out.discard();
      return program::exit_failure;
    }
    analysis::PixelLevels levels(*from_kind, *signal);
    long long limit = noise_frames > 0 ? noise_frames : -1, read = 0;
    for (int pass = 0; pass < analysis::PixelLevels::passes; ++pass) {
      levels.begin(pass);
      if (read_frames(from, *from_kind, limit, pass > 0, read, !dark.empty() ? dark_told : told, out,
                      [&](std::span<const std::int32_t> s, long long) { levels.add(s); }) != Pass::whole) {
        out.discard();
        return program::exit_failure;
      }
      levels.end();
      limit = read;
    }
    // Passes over all of FILE: the finding pass reads no more than they did.
    const bool all = noise_frames == 0 || read < noise_frames;
    if (dark.empty() && all) frames = read;
    levels_frames = read;
    const std::string frames_words =
        all ? "the frames of " : "the first " + std::to_string(read) + " frames of ";
    if (*signal == Signal::raw) {
      level = levels.level();
      level_source = frames_words + from.filename().string();
    }
    if (noise_map.empty()) {
      noise = levels.noise();
      noise_source = frames_words + from.filename().string();
    }
  }
  typical = analysis::median_of(noise);
  analysis::floor_noise(noise, typical);

  // The output file, then the pass that finds the clusters.
  nexus::h5::Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (access) {
    H5Pset_libver_bounds(access.get(), H5F_LIBVER_V110, H5F_LIBVER_V110);
    H5Pset_file_locking(access.get(), false, true);  // the temporary is locked already
  }
  nexus::h5::Handle h5(H5Fcreate(out.temporary().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()),
                       H5Fclose);
  const auto output_failed = [&]() {
    program::complain("cannot write %s: %s", out_name.c_str(), nexus::h5::last_error().c_str());
    out.discard();
    return program::exit_failure;
  };
  if (!h5) return output_failed();
  nexus::h5::Handle entry = nexus::h5::group(h5.get(), "entry", "NXentry");
  nexus::h5::Handle table_group =
      entry ? nexus::h5::group(entry.get(), "clusters", "NXcollection") : nexus::h5::Handle();
  Table table;
  if (!table_group || !table.create(table_group.get())) return output_failed();

  analysis::ClusterFinder finder(geometry, *kind, *signal);
  finder.set_thresholds(seed_sigmas, neighbour_sigmas);
  finder.set_noise(noise);
  finder.set_offset(level);
  finder.set_mask(masked);
  const auto bins = static_cast<std::size_t>(std::ceil(top / bin));
  // Bins centred on whole multiples of the bin width: CDS signals are whole ADC counts, which
  // bins from 0 would put half a count below their centres.
  analysis::Spectrum seeds(-bin / 2, bin, bins), charges(-bin / 2, bin, bins), windows(-bin / 2, bin, bins);
  analysis::Spectrum sizes(0.5, 1, 64);
  long long clusters = 0, pixels_in_clusters = 0;
  bool table_failed = false;
  long long found_in = 0;
  const auto find_started = std::chrono::steady_clock::now();
  if (read_frames(file, *kind, frames, true, found_in, told, out,
                  [&](std::span<const std::int32_t> s, long long f) {
                    for (const analysis::Cluster& c : finder.find(s, f)) {
                      ++clusters;
                      pixels_in_clusters += c.size;
                      seeds.add(c.seed);
                      charges.add(c.charge);
                      windows.add(c.window);
                      sizes.add(c.size);
                      if (!table_failed && !table.add(c)) table_failed = true;
                    }
                  }) != Pass::whole) {
    out.discard();
    return program::exit_failure;
  }
  frames = found_in;
  const double find_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - find_started).count();
  if (table_failed || !table.flush()) return output_failed();

  // What was used: noise, pedestals, the pixels left out, the geometry.
  std::vector<float> used_noise(formats::frame_samples), excluded(formats::frame_samples);
  long long taking_part = 0;
  for (std::size_t p = 0; p < formats::frame_samples; ++p) {
    const bool part = masked[p] == 0 && std::isfinite(noise[p]) && finder.stored(static_cast<int>(p));
    used_noise[p] = part ? noise[p] : std::nanf("");
    excluded[p] = part ? 0.0f : 1.0f;
    taking_part += part ? 1 : 0;
  }
  std::vector<std::uint8_t> excluded_image(formats::frame_samples);
  std::vector<std::int32_t> pixel_image(formats::frame_samples);
  for (int place = 0; place < formats::frame_size; ++place) {
    const int p = geometry.pixel_at(place);
    excluded_image[static_cast<std::size_t>(place)] = excluded[static_cast<std::size_t>(p)] != 0 ? 1 : 0;
    pixel_image[static_cast<std::size_t>(place)] = p;
  }
  const auto rows = static_cast<hsize_t>(geometry.rows()), columns = static_cast<hsize_t>(geometry.columns());
  const std::vector<float> noise_image = as_image(geometry, used_noise);
  nexus::h5::Handle geometry_group = nexus::h5::group(entry.get(), "geometry", "NXcollection");
  const char* signal_name = *signal == Signal::cds ? "cds" : "raw";
  const double frame_noise = *signal == Signal::cds ? typical / std::sqrt(2.0) : typical;
  const hid_t e = entry.get();
  bool ok =
      geometry_group &&
      analysis::h5::image(e, "noise", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, noise_image.data(), rows, columns,
                          "ADC counts") &&
      analysis::h5::image(e, "excluded", H5T_STD_U8LE, H5T_NATIVE_UINT8, excluded_image.data(), rows, columns,
                          "") &&
      analysis::h5::image(geometry_group.get(), "pixel", H5T_STD_I32LE, H5T_NATIVE_INT32, pixel_image.data(),
                          rows, columns, "") &&
      nexus::h5::attribute(geometry_group.get(), "rows", static_cast<long long>(geometry.rows())) &&
      nexus::h5::attribute(geometry_group.get(), "columns", static_cast<long long>(geometry.columns())) &&
      nexus::h5::attribute(geometry_group.get(), "description", geometry.description()) &&
      nexus::h5::attribute(
          geometry_group.get(), "file",
          geometry_found ? (geometry_file.empty() ? (file.parent_path() / formats::geometry_file).string()
                                                  : geometry_file.string())
                         : std::string("(default)")) &&
      write_spectrum(e, "seed", seeds, "the signal of each cluster's seed") &&
      write_spectrum(e, "charge", charges, "the charge of each cluster: the sum over its pixels") &&
      write_spectrum(e, "window", windows, "the sum over the 3 x 3 pixels about each cluster's seed");
  if (ok) {
    nexus::h5::Handle g = nexus::h5::group(e, "size", "NXdata");
    std::vector<double> edges(sizes.counts.size() + 1);
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = sizes.edge(i);
    nexus::h5::Handle counts = g ? nexus::h5::dataset_1d(g.get(), "counts", H5T_STD_I64LE, H5T_NATIVE_LLONG,
                                                         sizes.counts.data(), sizes.counts.size(), 1)
                                 : nexus::h5::Handle();
    nexus::h5::Handle axis = g ? nexus::h5::dataset_1d(g.get(), "pixels", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
                                                       edges.data(), edges.size(), 1)
                               : nexus::h5::Handle();
    ok = counts && axis && nexus::h5::attribute(g.get(), "signal", "counts") &&
         nexus::h5::attribute(g.get(), "axes", "pixels") &&
         nexus::h5::attribute(g.get(), "title", "the pixels of each cluster") &&
         nexus::h5::attribute(g.get(), "above", static_cast<long long>(sizes.over));
  }
  if (ok && *signal == Signal::raw) {
    const std::vector<float> level_image = as_image(geometry, level);
    ok = static_cast<bool>(analysis::h5::image(e, "pedestal", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT,
                                               level_image.data(), rows, columns, "ADC counts"));
  }
  // What a NeXus viewer shows first: the window's spectrum.
  ok = ok && nexus::h5::attribute(h5.get(), "default", "entry") &&
       nexus::h5::attribute(e, "default", "window") && nexus::h5::attribute(e, "program", "frame_clusters") &&
       nexus::h5::attribute(e, "program_version", program::version()) &&
       nexus::h5::attribute(e, "title", "clusters in " + file.filename().string()) &&
       nexus::h5::attribute(e, "input", file.string()) &&
       nexus::h5::attribute(e, "input_kind", formats::kind_name(*kind)) &&
       nexus::h5::attribute(e, "signal", signal_name) && nexus::h5::attribute(e, "frames", frames) &&
       nexus::h5::attribute(e, "clusters", clusters) && nexus::h5::attribute(e, "seed_sigmas", seed_sigmas) &&
       nexus::h5::attribute(e, "neighbour_sigmas", neighbour_sigmas) &&
       nexus::h5::attribute(e, "noise_source", noise_source) &&
       nexus::h5::attribute(e, "noise_frames", levels_frames) &&
       nexus::h5::attribute(e, "typical_noise_adc", typical) &&
       nexus::h5::attribute(e, "frame_noise_adc", frame_noise) &&
       nexus::h5::attribute(e, "pixels_taking_part", taking_part) &&
       nexus::h5::attribute(e, "masked_pixels", masked_pixels) &&
       (level_source.empty() || nexus::h5::attribute(e, "pedestal_source", level_source));
  if (!ok) return output_failed();
  entry.close();
  table_group.close();
  geometry_group.close();
  if (!h5.close()) return output_failed();
  if (program::stop_requested()) stopped(out);
  if (!out.commit()) return program::exit_failure;

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%s: %lld %s frames (%s), on %s (%s)\n", file.c_str(), frames, signal_name,
              formats::kind_name(*kind), geometry.description().c_str(),
              geometry_found ? "from its geometry file" : "the default");
  std::printf("  noise: from %s, typical %s ADC counts%s; %lld pixels take part, %lld masked\n",
              noise_source.c_str(), number(typical).c_str(),
              *signal == Signal::cds ? (" (" + number(frame_noise) + " a frame)").c_str() : "", taking_part,
              masked_pixels);
  if (!level_source.empty()) std::printf("  pedestals: from %s\n", level_source.c_str());
  std::printf("  thresholds: seed %s sigma (typically %s ADC counts), neighbour %s sigma (%s)\n",
              number(seed_sigmas).c_str(), number(seed_sigmas * typical).c_str(),
              number(neighbour_sigmas).c_str(), number(neighbour_sigmas * typical).c_str());
  std::printf(
      "  clusters: %lld, %s a frame, %s pixels each on average\n", clusters,
      number(frames > 0 ? static_cast<double>(clusters) / static_cast<double>(frames) : 0).c_str(),
      number(clusters > 0 ? static_cast<double>(pixels_in_clusters) / static_cast<double>(clusters) : 0)
          .c_str());
  std::printf("  %s: written in %.2f s; the finding pass took %.2f s, %.0f frames/s\n", out_name.c_str(),
              seconds, find_seconds, find_seconds > 0 ? static_cast<double>(frames) / find_seconds : 0.0);
  return program::flush_output_messages(program::exit_ok);
}
