// frame_png: a PNG picture of one frame, of the mean or RMS over the frames of a file, of a
// noise map or of a noise mask.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/geometry.hpp"
#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/reader.hpp"
#include "inspect/numbers.hpp"
#include "inspect/picture.hpp"
#include "inspect/png.hpp"
#include "inspect/stats.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "program/whole_file.hpp"

namespace {

// The limits in this text are typed by hand and must agree with main: 32 for --scale, frame 0 when
// --frame is absent, and ".png" appended to FILE when -o is absent. A change to either place needs
// the other.
constexpr const char* usage_text = R"(Usage: frame_png [OPTIONS] FILE
Writes a PNG picture of one frame of FILE, of the mean or the RMS over all its frames, of a
noise map or of a noise mask.

Arguments:
  FILE            a frame file, burst file, noise scan file, noise map or noise mask; its kind
                  comes from its name as with frame_info, or from --kind
Options:
  --kind KIND     text, sparse, dense, burst-text, burst-sparse, noise-scan, map or mask
  --frame K       picture frame K, counting from 0 through the whole file (default 0)
  --mean          picture each pixel's mean over all frames of FILE
  --rms           picture each pixel's standard deviation over all frames of FILE
  --geometry GEO  the sensor's geometry (default: the geometry.conf beside FILE, where its run
                  was taken, or else 264 rows of 320 columns, pixel = row * 320 + column)
  --width W       instead of the geometry, the pixels in number order, W a picture row
  --scale N       picture pixels per sensor pixel along each side (default 2, at most 32)
  --min V         value at the bottom of the colour scale (default: the data's minimum)
  --max V         value at the top of the colour scale (default: the data's maximum)
  --robust        default range from the 0.1st and 99.9th percentiles instead, so that a few
                  extreme pixels do not flatten the rest
  --no-legend     the picture alone, without the band below it
  -o OUT          the PNG to write (default: FILE with ".png" appended); it is written to a
                  temporary file beside OUT and renamed over OUT when complete

Picture: the sensor as it lies, each pixel at its row and column of the geometry: pixel p is
the N x N block at x = column(p) * N, y = row(p) * N, the picture columns * N wide and rows * N
high (by default 640 x 528: pixel p at x = (p mod 320) * N, y = (p / 320) * N). Frames hold
pixel p in slot (p + 84476) mod 84480; noise maps and masks name pixels: all are drawn by
pixel. With --width W pixel p is the block at x = (p % W) * N, y = (p / W) * N, ceil(84480 /
W) * N high. Values go from dark violet (bottom of the range) through blue and green to yellow
(top); values beyond the range, infinities included, take the end colour. Pixels that a
sparse file does not store, and the rest of a short last row, are dark grey; NaN map values
magenta. A 24-pixel band below the picture holds the colour bar with the range's limits (and a
NaN swatch when the map has NaN); the image widens when the band needs more room.

Masks: no flag black, channel 0 red, 1 green, 2 blue, several channels the mixed colour
(0+1 yellow, 0+2 magenta, 1+2 cyan, all three white); the band holds their legend.

Files: reads FILE (a regular file) and the geometry file; writes OUT. Prints "OUT: WIDTHxHEIGHT, range LO to HI"
on standard output (for a mask without the range).
Exit status: 0 when the picture is written; 1 when FILE or the geometry file cannot be read
(or the geometry is in error), FILE is damaged before what the picture needs, lacks frame K,
OUT cannot be written or the report cannot be printed; 2 for a usage error (a range with nothing in it, a picture too big for a PNG).
)";

// Six significant digits, the same format as the report line at the end of main, so a limit reads
// alike in an error and in the report.
std::string number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", x);
  return text;
}

// frame stops reading at the wanted frame; mean and rms must read the file to its end.
enum class Mode { frame, mean, rms };

// Only prints the message; each caller returns the failure status itself.
void report_damage(const std::filesystem::path& path, const formats::Damage& d) {
  program::complain("%s: broken at %s", path.c_str(), formats::describe(d).c_str());
}

// Fills values from the frames of path: frame k, or each pixel's mean or RMS over all frames.
int frame_values(const std::filesystem::path& path, formats::Kind kind, Mode mode, long long k,
                 inspect::PixelValues& values) {
  formats::FrameReader reader(kind);
  if (!reader.open(path)) {
    program::complain("%s: %s", path.c_str(), reader.why().c_str());
    return program::exit_failure;
  }
  // A frame far into a binary file is found without reading what comes before it.
  if (mode == Mode::frame) reader.skip_to(k);
  // Both sparse kinds store only some of the slots, so the position of a sample in the frame has
  // to be translated differently from the other kinds.
  const bool sparse = kind == formats::Kind::sparse || kind == formats::Kind::burst_sparse;
  // n counts the samples a frame stores. The sums below are kept in that stored order, and pixel[]
  // turns an index into a pixel number only when a result is written out.
  const std::size_t n = static_cast<std::size_t>(formats::samples_per_frame(kind));
  // The pixel of each stored sample.
  std::vector<std::size_t> pixel(n);
  // Two steps: stored sample to slot, then slot to pixel. By the slot rule in the usage text, slot
  // 0 holds pixel 4, and pixel 0 sits in slot 84476. Working this out once spares the mapping for
  // each sample of each frame.
  for (std::size_t i = 0; i < n; ++i)
    pixel[i] = static_cast<std::size_t>(
        formats::pixel_of_slot(formats::slot_of_sample(sparse, static_cast<int>(i))));
  // Everything is cleared before the stored pixels are marked, so pixels that a sparse file lacks
  // stay absent: they keep the grey background and do not count towards the colour range.
  std::fill(values.present.begin(), values.present.end(), std::uint8_t{0});
  for (std::size_t i = 0; i < n; ++i) values.present[pixel[i]] = 1;

  // Per-pixel running mean and sum of squared deviations (Welford), in stored-sample order.
  std::vector<double> mean(mode == Mode::frame ? 0 : n), m2(mode == Mode::rms ? n : 0);
  // Declared outside the loop because the value that ended the loop tells the checks below whether
  // the file was damaged, had changed or simply ran out.
  formats::FrameReader::Result r;
  while ((r = reader.next()) == formats::FrameReader::frame) {
    const std::span<const std::int32_t> samples = reader.samples();
    if (mode == Mode::frame) {
      // frames() - 1 is the index of the frame just read. With k = 2, the frames that bring
      // frames() to 1 and 2 are passed over and the one that brings it to 3 is drawn.
      if (reader.frames() - 1 < k) continue;
      for (std::size_t i = 0; i < n; ++i) values.value[pixel[i]] = samples[i];
      // Returning here leaves the rest of the file unread, so damage after frame k does not
      // prevent its picture.
      return program::exit_ok;
    }
    // The count includes the frame just read, so it is at least 1 when it divides below.
    const double count = static_cast<double>(reader.frames());
    for (std::size_t i = 0; i < n; ++i) {
      // delta must be taken before the mean moves, and the m2 line needs both the old deviation
      // and the new one. Samples 2 then 4: the mean goes 2, 3 and m2 goes 0, 2 * (4 - 3) = 2,
      // which ends as sqrt(2 / 2) = 1.
      const double delta = samples[i] - mean[i];
      mean[i] += delta / count;
      if (mode == Mode::rms) m2[i] += delta * (samples[i] - mean[i]);
    }
  }
  // A mean or RMS over only the frames before the damage is not drawn: the run fails instead. In
  // frame mode this point is reached only when the damage comes before frame k was delivered.
  if (r == formats::FrameReader::damaged) {
    report_damage(path, reader.damage());
    return program::exit_failure;
  }
  // Frames read before and after a change would not belong to one state of the file, so nothing is
  // drawn from them.
  if (r == formats::FrameReader::changed) {
    program::complain("%s: changed while it was read: %s", path.c_str(), reader.source().change().c_str());
    return program::exit_failure;
  }
  // A frame that was found has already returned from inside the loop, so here the file ended too
  // early. As k counts from 0, a file of 5 frames ends here for k = 5.
  if (mode == Mode::frame) {
    program::complain("%s: no frame %lld: the file holds %lld frames", path.c_str(), k, reader.frames());
    return program::exit_failure;
  }
  // Without this check an empty file would give a mean picture of zeros and, for the RMS, 0 / 0.
  if (reader.frames() == 0) {
    program::complain("%s: the file holds no frames", path.c_str());
    return program::exit_failure;
  }
  // Dividing by the number of frames, not by one less, gives the population standard deviation; a
  // single frame therefore gives 0 everywhere.
  const double count = static_cast<double>(reader.frames());
  for (std::size_t i = 0; i < n; ++i)
    values.value[pixel[i]] = mode == Mode::mean ? mean[i] : std::sqrt(m2[i] / count);
  return program::exit_ok;
}

}  // namespace

// Runs in a fixed order: options, checks between options, geometry, picture size, reading,
// drawing, encoding, writing, report. Usage errors that can be found without the data are thus
// reported before FILE is read, and OUT is touched only once the whole PNG exists in memory.
int main(int argc, char** argv) {
  program::start();
  program::set_name("frame_png");
  std::optional<formats::Kind> kind;
  // Optional rather than 0 by default, so that an explicit --frame 0 together with --mean is still
  // refused.
  std::optional<long long> frame;
  Mode mode = Mode::frame;
  bool mean = false, rms = false, robust = false;
  std::optional<double> lo, hi;
  inspect::Layout layout;
  std::string out;
  std::vector<std::string> files;

  bool no_legend = false;
  program::Options options(usage_text);
  options.add_option_function<std::string>("--kind", [&](const std::string& text) {
    kind = formats::kind_from_option(text);
    if (!kind) throw program::UsageError("unknown kind: " + text);
  });
  options.add_option_function<std::string>("--frame", [&](const std::string& text) {
    // The bounds keep a negative number from reaching skip_to and refuse anything above 2^50.
    frame = inspect::parse_integer(text, 0, 1LL << 50);
    if (!frame) throw program::UsageError("--frame needs a frame number from 0: " + text);
  });
  options.add_flag("--mean", mean);
  options.add_flag("--rms", rms);
  // The callback runs later, inside options.read, when this lambda's own parameters are gone. So
  // name and most are captured by value, while to refers to the caller's variable, which must
  // outlive that read. The cast to int holds as long as most fits an int.
  auto count_option = [&](const std::string& name, long long most, int& to) {
    options.add_option_function<std::string>(name, [&to, name, most](const std::string& text) {
      const std::optional<long long> n = inspect::parse_integer(text, 1, most);
      if (!n)
        throw program::UsageError(name + " needs a number from 1 to " + std::to_string(most) + ": " + text);
      to = static_cast<int>(*n);
    });
  };
  // Kept apart from layout.width because whether it is set also decides if the pixels are drawn in
  // number order or by geometry.
  std::optional<int> width;
  options.add_option_function<std::string>("--width", [&](const std::string& text) {
    // The lower bound of 1 matters because the layout code divides by the width; the upper bound
    // puts all pixels in a single row.
    const std::optional<long long> n = inspect::parse_integer(text, 1, formats::frame_size);
    if (!n)
      throw program::UsageError("--width needs a number from 1 to " + std::to_string(formats::frame_size) +
                                ": " + text);
    width = static_cast<int>(*n);
  });
  // An empty path stands for no --geometry, which is why an empty argument is refused.
  std::filesystem::path geometry_file;
  options.add_option_function<std::string>("--geometry", [&](const std::string& text) {
    if (text.empty()) throw program::UsageError("--geometry needs a file name");
    geometry_file = text;
  });
  count_option("--scale", 32, layout.scale);
  // parse_number accepts finite values only, so neither end of the range can be NaN or infinite in
  // the comparisons below.
  auto end_option = [&](const std::string& name, std::optional<double>& to) {
    options.add_option_function<std::string>(name, [&to, name](const std::string& text) {
      to = inspect::parse_number(text);
      if (!to) throw program::UsageError(name + " needs a number: " + text);
    });
  };
  end_option("--min", lo);
  end_option("--max", hi);
  options.add_flag("--robust", robust);
  options.add_flag("--no-legend", no_legend);
  options.add_option_function<std::string>("-o", [&](const std::string& text) {
    if (text.empty()) throw program::UsageError("-o needs a file name");
    out = text;
  });
  options.add_option("FILE", files);
  // A value here is the exit status of a run that ends at once. The variables bound to options
  // hold their final values only after this call.
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  layout.legend = !no_legend;
  if (files.size() != 1)
    return program::usage_error(files.empty() ? "no FILE given" : "give exactly one FILE");
  const std::filesystem::path path = files.front();
  if (mean && rms) return program::usage_error("give --mean or --rms, not both");
  if (frame && (mean || rms))
    return program::usage_error("--frame pictures one frame; it does not go with --mean or --rms");
  // Equal ends are refused too. When only one end is given, the comparison has to wait until the
  // data supplies the other.
  if (lo && hi && !(*lo < *hi)) return program::usage_error("--min must be below --max");
  if (width && !geometry_file.empty())
    return program::usage_error("--width draws the pixels in number order; it does not go with --geometry");
  // An explicit --kind wins; the name is consulted only without it.
  if (!kind) kind = formats::guess_kind(path);
  if (!kind) return program::usage_error(path.string() + ": the name tells no kind; give it with --kind");
  // Can be checked only now, since the kind may have come from the file name.
  if (!formats::holds_frames(*kind) && (frame || mean || rms))
    return program::usage_error("--frame, --mean and --rms apply to files of frames, not to a " +
                                std::string(formats::kind_name(*kind)));
  // The sensor's geometry, unless the pixels are drawn in number order.
  formats::Geometry geometry;
  if (width) {
    layout.width = *width;
  } else {
    std::string source, why;
    if (!formats::geometry_for(path, geometry_file, geometry, source, why)) {
      program::complain("%s", why.c_str());
      return program::exit_failure;
    }
    // The layout keeps a pointer, not a copy, so geometry must live until the picture is drawn;
    // that is why it is declared at this level of main.
    layout.geometry = &geometry;
  }
  // libpng writes no image wider or higher than its limits: refuse before anything is made.
  const auto [image_width, image_height] = inspect::image_size(layout);
  // --width 84480 with --scale 32, for example, asks for 84480 * 32 = 2703360 pixels in a row. The
  // size comes as long long, so the product is compared before it is narrowed to int.
  if (image_width > inspect::png_max_width())
    return program::usage_error("the picture would be " + std::to_string(image_width) +
                                " pixels wide, more than the " + std::to_string(inspect::png_max_width()) +
                                " a PNG may have; lower " + (width ? "--width or " : "") + "--scale");
  // The opposite extreme: --width 1 with --scale 32 makes 2703360 rows of pixels before the legend
  // band is added.
  if (image_height > inspect::png_max_height())
    return program::usage_error("the picture would be " + std::to_string(image_height) +
                                " pixels high, more than the " + std::to_string(inspect::png_max_height()) +
                                " a PNG may have; " + (width ? "raise --width or " : "") + "lower --scale");
  mode = mean ? Mode::mean : rms ? Mode::rms : Mode::frame;

  if (out.empty()) out = path.string() + ".png";

  // Empty until one of the two branches below builds the image, since its size is known only
  // there.
  std::optional<inspect::Image> image;
  double low = 0, high = 0;
  std::string why;
  // A mask holds flags, not values, so this branch works out no range and low and high stay 0,
  // unprinted.
  if (*kind == formats::Kind::mask) {
    auto mask = std::make_unique<formats::MaskFile>();
    if (!formats::read_mask(path, *mask, why)) {
      program::complain("%s: %s", path.c_str(), why.c_str());
      return program::exit_failure;
    }
    // A mask can be opened and read and still be damaged; the two cases carry different messages
    // but both end the run.
    if (mask->damage) {
      report_damage(path, *mask->damage);
      return program::exit_failure;
    }
    image.emplace(inspect::render_mask(mask->flags, layout));
  } else {
    auto values = std::make_unique<inspect::PixelValues>();
    if (*kind == formats::Kind::map) {
      auto map = std::make_unique<formats::MapFile>();
      if (!formats::read_map(path, *map, why)) {
        program::complain("%s: %s", path.c_str(), why.c_str());
        return program::exit_failure;
      }
      if (map->damage) {
        report_damage(path, *map->damage);
        return program::exit_failure;
      }
      *values = inspect::map_values(*map);
    } else if (const int status = frame_values(path, *kind, mode, frame.value_or(0), *values); status != 0) {
      // frame_values has already printed the reason, so only its status is passed on.
      return status;
    }
    const auto [data_lo, data_hi] = inspect::value_range(*values, robust);
    // With neither end given, low may equal high: if all pixels are 7, the range is 7 to 7 and
    // every pixel takes the bottom colour. That is allowed; only a given end that leaves no range
    // is refused.
    low = lo.value_or(data_lo);
    high = hi.value_or(data_hi);
    // One end given: the other comes from the data, and must leave a range.
    if (lo && !hi && !(low < high))
      return program::usage_error("--min " + number(low) + " is not below the top of the range, the data's " +
                                  (robust ? "99.9th percentile " : "maximum ") + number(high) +
                                  "; give --max as well");
    // For instance --max 3 on data whose minimum is 5 would put the top below the bottom.
    if (hi && !lo && !(low < high))
      return program::usage_error(
          "--max " + number(high) + " is not above the bottom of the range, the data's " +
          (robust ? "0.1st percentile " : "minimum ") + number(low) + "; give --min as well");
    image.emplace(inspect::render_values(*values, low, high, layout));
  }

  std::string png;
  // The PNG is built completely in memory first, so a failure here leaves an existing OUT as it
  // was.
  if (!inspect::encode_png(*image, png, why)) {
    program::complain("cannot write %s: %s", out.c_str(), why.c_str());
    return program::exit_failure;
  }
  // Written beside OUT and renamed over it when complete: nothing of the user's is removed.
  if (!program::write_whole_file(out.c_str(), png.data(), png.size())) return program::exit_failure;
  // Printed only after the file is in place, so a report on standard output means that the picture
  // exists.
  if (*kind == formats::Kind::mask)
    std::printf("%s: %dx%d\n", out.c_str(), image->width(), image->height());
  else
    std::printf("%s: %dx%d, range %.6g to %.6g\n", out.c_str(), image->width(), image->height(), low, high);
  // The picture is already written here; a report that cannot be printed still turns the exit
  // status into a failure.
  return program::flush_output_messages(program::exit_ok);
}
