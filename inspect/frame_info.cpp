// frame_info: what the toolkit's files hold, whether they are whole, and their statistics.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/kinds.hpp"
#include "formats/survey.hpp"
#include "inspect/stats.hpp"
#include "program/options.hpp"
#include "program/program.hpp"

namespace {

// Surveys each file named on the command line and prints what it holds, whether it is whole and
// the statistics of its contents. main settles a kind for each path, from --kind or else from the
// name, and hands the path to the report for frames, maps or masks. Each report runs
// formats::survey, which does the reading, prints from the Survey it fills and returns an exit
// status. Frame statistics are gathered while the survey runs, through a visitor; map statistics
// are computed afterwards from the values it kept. main returns the highest status of the run, so
// one bad file does not keep the others from being reported.
constexpr const char* usage_text = R"(Usage: frame_info [--kind KIND] [--frames] FILE...
Tells for each FILE what it holds, how many frames (events, values, pixels), whether it is
whole, and the statistics of its samples.

Arguments:
  FILE            a frame file, burst file, noise scan file, noise map or noise mask
Options:
  --kind KIND     read every FILE as KIND instead of telling its kind from its name; KIND is
                  text, sparse, dense, burst-text, burst-sparse, noise-scan, map or mask
  --frames        also print the statistics of every frame

Kinds by name: *_raw_*.txt and *_cds_*.txt are text frame files (a raw text file whose first
line is "cccccccccc" is a burst text file); *_raw_d_*.bin and *_cds_d_*.bin dense;
other *_raw_*.bin and *_cds_*.bin sparse; hotpixelN.dro noise scan files (dense);
rmsN.dro noise maps; hot.dro the noise mask. Burst sparse files carry raw sparse names:
read them with --kind burst-sparse.

Statistics are the mean, the rms (standard deviation about the mean), the minimum and the
maximum. 16-bit samples are read as signed little-endian values, text samples as their
32-bit pattern taken as a signed value; noise map statistics leave NaN out and count it.

Files: reads each FILE (regular files only), as it is when opened: a file that grows meanwhile
is read up to where it ended then; one that is emptied, cut or replaced while it is read is not
whole ("changed while it was read"). Writes nothing. The report goes to standard output.
Exit status: 0 when every file is whole; 1 when a file is not whole (the report tells the
frame, line and byte where it breaks, or how it changed) or cannot be read, or the report
cannot be written;
2 for a usage error (unknown option, missing FILE, bad KIND, a name that tells no kind).
)";

// Integer samples print their extremes in full; float32 map values to the digits they carry.
void print_stats(const inspect::Stats& s, bool floats = false) {
  // Ten significant digits hold any 32-bit integer without an exponent: -2147483648 has exactly
  // ten.
  std::printf(
      floats ? "mean %.6g, rms %.6g, min %.7g, max %.7g" : "mean %.6g, rms %.6g, min %.10g, max %.10g",
      s.mean, s.rms(), s.min, s.max);
}

void print_where(const formats::Damage& d) { std::printf("broken at %s", formats::describe(d).c_str()); }

// Whether the survey found the file whole; if not, where it breaks, or how it changed while it
// was read (a file emptied, cut, replaced or written anew meanwhile is not whole, whatever the
// frames read before say).
void print_state(const formats::Survey& s, const char* whole) {
  // The change is tested first because a survey cut off by a change fills in damage as well, and
  // the file would otherwise be reported as broken. No line feed is printed here, since callers
  // may add to the line.
  if (!s.change.empty())
    std::printf("changed while it was read: %s", s.change.c_str());
  else if (s.damage)
    print_where(*s.damage);
  else
    std::printf("%s", whole);
}

int frames_report(const std::filesystem::path& path, formats::Kind kind, bool per_frame) {
  // The file's first line once it is open, ahead of its frames' lines.
  bool named = false;
  // Prints the heading once, at the first call. A file that cannot be opened thus leaves nothing
  // on standard output, just the complaint.
  const auto name = [&] {
    if (!named) std::printf("%s: %s\n", path.c_str(), formats::kind_name(kind));
    named = true;
  };
  inspect::Stats all;
  const bool burst = formats::frames_per_event(kind) > 1;
  // Runs inside the survey, while the reader still holds the frame: samples() is a view into a
  // buffer that the next read reuses, so the statistics must be taken here. Merging them gives the
  // figures for the whole file without keeping samples or reading twice.
  const auto frame = [&](const formats::FrameReader& reader) {
    name();
    const inspect::Stats s = inspect::stats_of(reader.samples());
    all.merge(s);
    if (per_frame) {
      // frames() already counts the frame just read, hence the minus one. In burst files the 5
      // must agree with frames_per_event: frame 7 is printed as event 1, frame 7, with frames
      // numbered through the whole file.
      const long long f = reader.frames() - 1;
      if (burst)
        std::printf("  event %lld, frame %lld: ", f / 5, f);
      else
        std::printf("  frame %lld: ", f);
      print_stats(s);
      std::printf("\n");
    }
  };
  formats::Survey survey;
  std::string why;
  // The depth must be frames, as the visitor is not called at the other one. False means the file
  // could not be opened; a damaged file still returns true and gets its report.
  if (!formats::survey(path, kind, formats::Depth::frames, survey, why, frame)) {
    program::complain("%s: %s", path.c_str(), why.c_str());
    return program::exit_failure;
  }
  // Needed for a file without a single whole frame, where the visitor did not run.
  name();
  if (burst)
    std::printf("  events: %lld (%lld frames), ", survey.items, survey.frames);
  else
    std::printf("  frames: %lld, ", survey.items);
  print_state(survey, "whole");
  std::printf("\n");
  // In a damaged file these figures cover the whole frames ahead of the damage, including those of
  // a cut event.
  if (all.count > 0) {
    std::printf("  statistics: %lld samples, ", all.count);
    print_stats(all);
    std::printf("\n");
  } else {
    std::printf("  statistics: no samples\n");
  }
  return survey.whole() ? program::exit_ok : program::exit_failure;
}

int map_report(const std::filesystem::path& path) {
  formats::Survey survey;
  std::string why;
  if (!formats::survey(path, formats::Kind::map, formats::Depth::lines, survey, why)) {
    program::complain("%s: %s", path.c_str(), why.c_str());
    return program::exit_failure;
  }
  // The survey sets this pointer once the map has been read, so it must not be followed before the
  // check above.
  const formats::MapFile& map = *survey.map;
  std::printf("%s: map\n  values: %lld, ", path.c_str(), survey.items);
  print_state(survey, "whole");
  if (map.extra_bytes > 0) std::printf(", %lld bytes beyond the map (ignored)", map.extra_bytes);
  std::printf("\n");
  inspect::Stats s;
  long long nan = 0, infinite = 0;
  // Stops at values_read, so a map cut short is judged by the values the file really held.
  for (long long p = 0; p < map.values_read; ++p) {
    const float v = map.values[static_cast<std::size_t>(p)];
    // NaN and infinite values are counted apart, because a single one added to the sums would
    // spoil the mean and the rms.
    if (std::isnan(v))
      ++nan;
    else if (std::isinf(v))
      ++infinite;
    else
      s.add(v);
  }
  std::printf("  statistics: ");
  // Left out when no finite value was found; the line then starts with the NaN count, which is
  // printed even when it is 0.
  if (s.count > 0) print_stats(s, true), std::printf(", ");
  std::printf("NaN %lld", nan);
  if (infinite > 0) std::printf(", infinite %lld", infinite);
  std::printf("\n");
  return survey.whole() ? program::exit_ok : program::exit_failure;
}

int mask_report(const std::filesystem::path& path) {
  formats::Survey survey;
  std::string why;
  if (!formats::survey(path, formats::Kind::mask, formats::Depth::lines, survey, why)) {
    program::complain("%s: %s", path.c_str(), why.c_str());
    return program::exit_failure;
  }
  const formats::MaskFile& mask = *survey.mask;
  std::printf("%s: mask\n  pixels: %lld, ", path.c_str(), survey.items);
  print_state(survey, "well-formed, ascending");
  // The leading line feed closes the state line printed just before.
  std::printf("\n  channels: 0 (bit 2) %lld, 1 (bit 1) %lld, 2 (bit 0) %lld\n", mask.channel[0],
              mask.channel[1], mask.channel[2]);
  return survey.whole() ? program::exit_ok : program::exit_failure;
}

}  // namespace

int main(int argc, char** argv) {
  program::start();
  program::set_name("frame_info");
  std::optional<formats::Kind> kind;
  bool per_frame = false;
  std::vector<std::filesystem::path> files;
  program::Options options(usage_text);
  options.add_option_function<std::string>("--kind", [&](const std::string& text) {
    kind = formats::kind_from_option(text);
    if (!kind) throw program::UsageError("unknown kind: " + text);
  });
  options.add_flag("--frames", per_frame);
  options.add_option("FILE", files);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  if (files.empty()) return program::usage_error("no FILE given");

  int status = program::exit_ok;
  for (const std::filesystem::path& path : files) {
    // A kind given with --kind applies to every file, and the names are then not consulted.
    const std::optional<formats::Kind> k = kind ? kind : formats::guess_kind(path);
    int s;
    if (!k) {
      program::complain("%s: the name tells no kind; give it with --kind", path.c_str());
      s = program::exit_usage;
    } else if (*k == formats::Kind::map) {
      s = map_report(path);
    } else if (*k == formats::Kind::mask) {
      s = mask_report(path);
    } else {
      s = frames_report(path, *k, per_frame);
    }
    // Relies on the exit codes rising with severity, 0, 1, 2: files giving 0, 2 and 1 end the run
    // with 2.
    status = std::max(status, s);
  }
  // A report that did not reach standard output is a failure, whatever it says.
  return program::flush_output_messages(status);
}
