// frame_png: a PNG picture of one frame, of the mean or RMS over the frames of a file, of a
// noise map or of a noise mask.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program/program.hpp"
#include "program/whole_file.hpp"
#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/reader.hpp"
#include "tools/stats.hpp"
#include "tools/options.hpp"
#include "tools/picture.hpp"
#include "tools/png.hpp"

namespace {

// Turns one detector file into one PNG. main reads the options, settles the kind of the file,
// fills either a mask or an array of slot values, renders that into an image, encodes it in memory
// and writes it out. Files of frames go through frame_values; maps and masks have their own
// readers and skip it. Each step returns an exit status at its first failure, after a message, so
// OUT is not touched until the whole picture exists. All option checks that do not need the file's
// contents run before its data is read.
constexpr const char* usage_text = R"(Usage: frame_png [OPTIONS] FILE
Writes a PNG picture of one frame of FILE, of the mean or the RMS over all its frames, of a
noise map or of a noise mask.

Arguments:
  FILE            a frame file, burst file, noise scan file, noise map or noise mask; its kind
                  comes from its name as with frame_info, or from --kind
Options:
  --kind KIND     text, sparse, dense, burst-text, burst-sparse, noise-scan, map or mask
  --frame K       picture frame K, counting from 0 through the whole file (default 0)
  --mean          picture each slot's mean over all frames of FILE
  --rms           picture each slot's standard deviation over all frames of FILE
  --width W       slots per picture row (default 320: 84480 slots make 264 rows)
  --scale N       pixels per slot along each side (default 2, at most 32)
  --min V         value at the bottom of the colour scale (default: the data's minimum)
  --max V         value at the top of the colour scale (default: the data's maximum)
  --robust        default range from the 0.1st and 99.9th percentiles instead, so that a few
                  extreme slots do not flatten the rest
  --no-legend     the picture alone, without the band below it
  -o OUT          the PNG to write (default: FILE with ".png" appended); it is written to a
                  temporary file beside OUT and renamed over OUT when complete
  -h, --help      print this help and exit
  --version       print the version and exit

Picture: slot s is the N x N block at x = (s % W) * N, y = (s / W) * N; the picture is W * N
wide and ceil(84480 / W) * N high. Values go from dark violet (bottom of the range) through
blue and green to yellow (top); values beyond the range, infinities included, take the end
colour. Slots that a sparse file does not store, and the rest of a short last row, are dark
grey; NaN map values magenta. Noise maps and masks name pixels; pixel p is drawn at its slot
(p + 84476) mod 84480, where frames hold it. A 24-pixel band below the picture holds the
colour bar with the range's limits (and a NaN swatch when the map has NaN); the image widens
when the band needs more room.
Masks: no flag black, channel 0 red, 1 green, 2 blue, several channels the mixed colour
(0+1 yellow, 0+2 magenta, 1+2 cyan, all three white); the band holds their legend.

Files: reads FILE (a regular file); writes OUT. Prints "OUT: WIDTHxHEIGHT, range LO to HI"
on standard output (for a mask without the range).
Exit status: 0 when the picture is written; 1 when FILE cannot be read, is damaged before
what the picture needs, lacks frame K, OUT cannot be written or the report cannot be
printed; 2 for a usage error (a range with nothing in it, a picture too big for a PNG).
)";

// Uses the same %.6g as the final report, so a limit reads alike in messages and output. Six
// significant digits can make close values look equal: 1234567 becomes 1.23457e+06. The longest
// results, such as -1.23457e-308, fit the 32 bytes easily.
std::string number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", x);
  return text;
}

// Returns the exit status so that callers can write "return usage_error(...)". The message goes
// through "%s" because it often quotes the user's text, where a percent sign must not act as a
// format.
int usage_error(const std::string& message) {
  program::complain("%s", message.c_str());
  std::fprintf(stderr, "Try 'frame_png --help'.\n");
  return program::exit_usage;
}

// The mode decides what frame_values accumulates: nothing for a single frame, a running mean for
// mean, and squared deviations as well for rms.
enum class Mode { frame, mean, rms };

void report_damage(const std::filesystem::path& path, const formats::Damage& d) {
  std::string where;
  if (d.event >= 0) where += "event " + std::to_string(d.event) + ", ";
  if (d.frame >= 0) where += "frame " + std::to_string(d.frame) + ", ";
  if (d.line > 0) where += "line " + std::to_string(d.line) + " ";
  where += d.line > 0 ? "(byte " + std::to_string(d.byte) + ")" : "byte " + std::to_string(d.byte);
  program::complain("%s: broken at %s: %s", path.c_str(), where.c_str(), d.what.c_str());
}

// Fills values from the frames of path: frame k, or each slot's mean or RMS over all frames.
int frame_values(const std::filesystem::path& path, formats::Kind kind, Mode mode, long long k,
                 tools::SlotValues& values) {
  formats::FrameReader reader(kind);
  if (!reader.open(path)) {
    program::complain("%s: %s", path.c_str(), reader.why().c_str());
    return program::exit_failure;
  }
  // A frame far into a binary file is found without reading what comes before it.
  if (mode == Mode::frame) reader.skip_to(k);
  // Selects the sample-to-slot mapping used throughout this function. In the sparse kinds sample k
  // belongs to slot 10 * (k / 2) + k % 2, so sample 7 lands in slot 31; otherwise sample and slot
  // numbers agree.
  const bool sparse = kind == formats::Kind::sparse || kind == formats::Kind::burst_sparse;
  const std::size_t n = static_cast<std::size_t>(formats::samples_per_frame(kind));
  // Which slots are stored depends on the kind alone, so the flags are set once, before any frame
  // is read. Slots left at 0 get no value below and must be recognised by their flag.
  std::fill(values.present.begin(), values.present.end(), std::uint8_t{0});
  for (std::size_t i = 0; i < n; ++i)
    values.present[static_cast<std::size_t>(formats::slot_of_sample(sparse, static_cast<int>(i)))] = 1;

  // Per-slot running mean and sum of squared deviations (Welford), in stored-sample order.
  std::vector<double> mean(mode == Mode::frame ? 0 : n), m2(mode == Mode::rms ? n : 0);
  // Declared outside the loop because its last value tells a clean end of file from damage.
  formats::FrameReader::Result r;
  while ((r = reader.next()) == formats::FrameReader::frame) {
    const std::span<const std::int32_t> samples = reader.samples();
    if (mode == Mode::frame) {
      // frames() already counts the frame just read, so that frame's index is one less: frame 3 is
      // the one that makes frames() 4. Anything before frame k is passed over.
      if (reader.frames() - 1 < k) continue;
      for (std::size_t i = 0; i < n; ++i)
        values.value[static_cast<std::size_t>(formats::slot_of_sample(sparse, static_cast<int>(i)))] =
            samples[i];
      // Stops at the wanted frame, so damage further on does not matter to a single-frame picture.
      // A mean or RMS reads to the end and fails on damage anywhere.
      return program::exit_ok;
    }
    const double count = static_cast<double>(reader.frames());
    for (std::size_t i = 0; i < n; ++i) {
      // delta must be taken before the mean moves, and the product below pairs it with the
      // deviation from the updated mean. Samples 2, 4, 9 give means 2, 3, 5 and m2 values 0, 2,
      // 26, which is the sum of squares about 5.
      const double delta = samples[i] - mean[i];
      mean[i] += delta / count;
      if (mode == Mode::rms) m2[i] += delta * (samples[i] - mean[i]);
    }
  }
  // Tested before the missing-frame case: damage ahead of frame k also ends the loop without a
  // picture, and would otherwise be reported as a file that is too short.
  if (r == formats::FrameReader::damaged) {
    report_damage(path, reader.damage());
    return program::exit_failure;
  }
  // A found frame has returned from inside the loop, so arriving here in this mode means that the
  // file ended before frame k.
  if (mode == Mode::frame) {
    program::complain("%s: no frame %lld: the file holds %lld frames", path.c_str(), k, reader.frames());
    return program::exit_failure;
  }
  // Without this test an empty file would give means of 0 that no frame supports, and an RMS of 0
  // / 0.
  if (reader.frames() == 0) {
    program::complain("%s: the file holds no frames", path.c_str());
    return program::exit_failure;
  }
  // Divides by the number of frames, not by one less, so a file of one frame has RMS 0 in every
  // stored slot. For 2, 4, 9 the result is sqrt(26 / 3), about 2.94.
  const double count = static_cast<double>(reader.frames());
  for (std::size_t i = 0; i < n; ++i)
    values.value[static_cast<std::size_t>(formats::slot_of_sample(sparse, static_cast<int>(i)))] =
        mode == Mode::mean ? mean[i] : std::sqrt(m2[i] / count);
  return program::exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  program::start();
  program::set_name("frame_png");
  std::optional<formats::Kind> kind;
  // Kept optional although the default is 0, so that an explicit "--frame 0" can still be refused
  // beside --mean or for a map.
  std::optional<long long> frame;
  Mode mode = Mode::frame;
  // Separate flags rather than a direct assignment to mode, so that giving both --mean and --rms
  // is noticed instead of the later one winning.
  bool mean = false, rms = false, robust = false;
  std::optional<double> lo, hi;
  tools::Layout layout;
  std::string out;
  std::vector<std::string> files;

  tools::Args args(argc, argv);
  while (args.next()) {
    if (!args.is_option()) {
      files.emplace_back(args.text());
      continue;
    }
    const std::string option(args.text());
    auto value = [&]() -> std::optional<std::string_view> { return args.value(); };
    // A flag with an attached value, such as "--mean=1", does not match and falls through to the
    // unknown-option error.
    auto flag = [&](std::string_view name) { return args.is(name) && !args.has_inline_value(); };
    // Help and version are answered where they stand: arguments before them have already been
    // checked, later ones are not looked at.
    if (args.is("-h") || args.is("--help")) {
      std::fputs(usage_text, stdout);
      return program::flush_output_messages(program::exit_ok);
    } else if (args.is("--version")) {
      std::printf("frame_png %s\n", PIXDAQ_VERSION);
      return program::flush_output_messages(program::exit_ok);
    } else if (flag("--mean")) {
      mean = true;
    } else if (flag("--rms")) {
      rms = true;
    } else if (flag("--robust")) {
      robust = true;
    } else if (flag("--no-legend")) {
      layout.legend = false;
    } else if (args.is("--kind") || args.is("--frame") || args.is("--width") || args.is("--scale") ||
               args.is("--min") || args.is("--max") || args.is("-o")) {
      // Cuts an attached value off the name: "--width=400" gives "--width". Without an equals sign
      // find returns npos and substr keeps the whole option.
      const std::string name(args.is("-o") ? "-o" : option.substr(0, option.find('=')));
      const std::optional<std::string_view> v = value();
      if (!v) return usage_error(name + " needs a value");
      const std::string text(*v);
      if (name == "--kind") {
        kind = formats::kind_from_option(text);
        if (!kind) return usage_error("unknown kind: " + text);
      } else if (name == "--frame") {
        frame = tools::parse_integer(text, 0, 1LL << 50);
        if (!frame) return usage_error("--frame needs a frame number from 0: " + text);
      } else if (name == "--width") {
        const std::optional<long long> w = tools::parse_integer(text, 1, stream::frame_size);
        if (!w) return usage_error("--width needs a number from 1 to 84480: " + text);
        // The bounds checked above make the narrowing to int lossless; the same holds for the
        // scale. A repeated option simply overwrites the earlier value.
        layout.width = static_cast<int>(*w);
      } else if (name == "--scale") {
        const std::optional<long long> s = tools::parse_integer(text, 1, 32);
        if (!s) return usage_error("--scale needs a number from 1 to 32: " + text);
        layout.scale = static_cast<int>(*s);
      } else if (name == "--min" || name == "--max") {
        const std::optional<double> x = tools::parse_number(text);
        if (!x) return usage_error(name + " needs a number: " + text);
        (name == "--min" ? lo : hi) = x;
      } else {
        // An empty out later means that -o was not given, so an empty name has to be refused here
        // or the default would silently replace it.
        if (text.empty()) return usage_error("-o needs a file name");
        out = text;
      }
    } else {
      return usage_error("unknown option: " + option);
    }
  }
  // Checked after the loop, so options may stand before or after FILE.
  if (files.size() != 1) return usage_error(files.empty() ? "no FILE given" : "give exactly one FILE");
  const std::filesystem::path path = files.front();
  if (mean && rms) return usage_error("give --mean or --rms, not both");
  if (frame && (mean || rms))
    return usage_error("--frame pictures one frame; it does not go with --mean or --rms");
  // Written as a negated "less than" so that equal limits are refused too, and so is a NaN on
  // either side.
  if (lo && hi && !(*lo < *hi)) return usage_error("--min must be below --max");
  // libpng writes no image wider or higher than its limits: refuse before anything is made.
  const auto [image_width, image_height] = tools::image_size(layout);
  // Each option has passed its own range, but together they can ask for 84480 * 32 = 2703360
  // pixels along one side, so the final size needs its own test. The layout must be complete by
  // now, since the legend counts towards the size.
  if (image_width > tools::png_max_width())
    return usage_error("the picture would be " + std::to_string(image_width) + " pixels wide, more than the " +
                       std::to_string(tools::png_max_width()) + " a PNG may have; lower --width or --scale");
  if (image_height > tools::png_max_height())
    return usage_error("the picture would be " + std::to_string(image_height) + " pixels high, more than the " +
                       std::to_string(tools::png_max_height()) + " a PNG may have; raise --width or lower --scale");
  mode = mean ? Mode::mean : rms ? Mode::rms : Mode::frame;

  // An explicit --kind wins, and the name is then not consulted.
  if (!kind) kind = formats::guess_kind(path);
  if (!kind) return usage_error(path.string() + ": the name tells no kind; give it with --kind");
  // This has to wait until the kind is settled, which is why it stands apart from the other option
  // checks.
  if (!formats::holds_frames(*kind) && (frame || mean || rms))
    return usage_error("--frame, --mean and --rms apply to files of frames, not to a " +
                       std::string(formats::kind_name(*kind)));
  // Appended to the full name, not put in place of its extension: run.dat becomes run.dat.png.
  if (out.empty()) out = path.string() + ".png";

  // Each branch below either fills image or returns, so it can be dereferenced afterwards without
  // a test.
  std::optional<tools::Image> image;
  double low = 0, high = 0;
  std::string why;
  if (*kind == formats::Kind::mask) {
    // Held on the heap because these structures carry an entry for every one of the 84480 slots,
    // which is a lot for a stack frame.
    auto mask = std::make_unique<formats::MaskFile>();
    if (!formats::read_mask(path, *mask, why)) {
      program::complain("%s: %s", path.c_str(), why.c_str());
      return program::exit_failure;
    }
    // A file that could be read but breaks its format still returns true, with damage set, so both
    // results must be tested. A partly read mask is not drawn.
    if (mask->damage) {
      report_damage(path, *mask->damage);
      return program::exit_failure;
    }
    image.emplace(tools::render_mask(mask->flags, layout));
  } else {
    auto values = std::make_unique<tools::SlotValues>();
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
      *values = tools::map_values(*map);
    } else if (const int status = frame_values(path, *kind, mode, frame.value_or(0), *values); status != 0) {
      // frame_values has already printed its message, so the status is passed on without another.
      return status;
    }
    // The data's range is the fallback for each end separately; a limit from the command line
    // replaces its own end and leaves the other.
    const auto [data_lo, data_hi] = tools::value_range(*values, robust);
    low = lo.value_or(data_lo);
    high = hi.value_or(data_hi);
    // One end given: the other comes from the data, and must leave a range.
    if (lo && !hi && !(low < high))
      return usage_error("--min " + number(low) + " is not below the top of the range, the data's " +
                         (robust ? "99.9th percentile " : "maximum ") + number(high) + "; give --max as well");
    // Mirrors the --min case: data from 5 to 90 with "--max 3" would give the range 5 to 3. Two
    // given limits were compared earlier, and with neither given the pair from value_range is used
    // as it is.
    if (hi && !lo && !(low < high))
      return usage_error("--max " + number(high) + " is not above the bottom of the range, the data's " +
                         (robust ? "0.1st percentile " : "minimum ") + number(low) + "; give --min as well");
    image.emplace(tools::render_values(*values, low, high, layout));
  }

  std::string png;
  // Encoding into memory first means that a failure here leaves an existing OUT as it was.
  if (!tools::encode_png(*image, png, why)) {
    program::complain("cannot write %s: %s", out.c_str(), why.c_str());
    return program::exit_failure;
  }
  // Written beside OUT and renamed over it when complete: nothing of the user's is removed.
  if (!program::write_whole_file(out.c_str(), png.data(), png.size())) return program::exit_failure;
  // A mask has no colour range, and low and high are still 0 for it, so they are left out of its
  // report.
  if (*kind == formats::Kind::mask)
    std::printf("%s: %dx%d\n", out.c_str(), image->width(), image->height());
  else
    std::printf("%s: %dx%d, range %.6g to %.6g\n", out.c_str(), image->width(), image->height(), low, high);
  // The picture is already in place at this point, so a failure to print the report changes the
  // exit status but does not undo OUT.
  return program::flush_output_messages(program::exit_ok);
}
