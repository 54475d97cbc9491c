// noise_map: turns the noise scan files "hotpixel0.dro" to "hotpixel2.dro" into the noise maps
// "rms0.dro" to "rms2.dro" that noise_mask reads.
//
// A scan file holds dense CDS frames: 84480 little-endian int16 values per frame, in slot order.
// The map value of position p is the population standard deviation of the CDS values of slot p
// over all frames of the file, divided by sqrt(2). A CDS value is the difference of two frames
// whose noise adds in quadrature, so the division gives the noise of a single frame in ADC
// counts. A map is 84480 little-endian float32 values by pixel: position p is the noise of
// pixel p, which the scan frames hold in slot (p + 84476) mod 84480.
//
// All three inputs are checked before anything is written, and all three maps are computed
// before the first one is stored, so a bad input leaves every map file as it was. The three
// files of one scan hold the same number of frames, and a scan writes them in turn, so
// hotpixel0.dro was last written no later than hotpixel1.dro, and that no later than
// hotpixel2.dro. Files of different lengths, or out of that order, come from different scans (a
// scan stopped part-way leaves an older scan's later channels) and are refused; --any-order
// takes files whose times a copy has changed.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "formats/frame.hpp"
#include "formats/layout.hpp"
#include "formats/map.hpp"
#include "formats/names.hpp"
#include "program/files.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "program/whole_file.hpp"

namespace {

using formats::channels;
constexpr std::size_t pixels = formats::frame_samples;
constexpr std::size_t frame_bytes = formats::dense::frame_bytes;

// The storage of the whole run, one block allocated once the inputs are checked, so that too
// little memory is told as such rather than leaving a program that cannot even be loaded: one
// frame of input, the running sums of one channel, the noise of one channel by pixel, and the
// three finished maps in their file form.
struct Storage {
  unsigned char frame[frame_bytes];
  double sum[pixels];
  double sum_squares[pixels];
  formats::FloatFrame noise;
  unsigned char maps[channels][formats::map_bytes];
};

struct ScanFile {
  std::string name;
  program::File file;
  long long frames = 0;
  timespec written{};  // the last modification
};

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// "2026-12-19 01:02:03.123456789" in local time.
void format_time(const timespec& t, char* text, std::size_t size) {
  std::tm local{};
  char seconds[32] = "?";
  if (::localtime_r(&t.tv_sec, &local) != nullptr)
    std::strftime(seconds, sizeof seconds, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text, size, "%s.%09ld", seconds, static_cast<long>(t.tv_nsec));
}

// Opens the scan file of channel c and checks that it holds a whole, nonzero number of frames.
// False after a message naming the file.
bool check(int c, ScanFile& in) {
  in.name = formats::names::noise_scan(c);
  program::Input opened = program::open_input(in.name.c_str());
  if (!opened) {
    if (opened.fault == program::Input::Fault::open)
      program::complain("cannot open %s: %s", in.name.c_str(), std::strerror(opened.error));
    else
      program::complain(
          "cannot read %s: %s", in.name.c_str(),
          opened.fault == program::Input::Fault::status ? std::strerror(opened.error) : "not a regular file");
    return false;
  }
  in.file = program::File(std::move(opened.fd), "rb");
  if (!in.file) {
    program::complain("cannot read %s: %s", in.name.c_str(), std::strerror(errno));
    return false;
  }
  const auto size = static_cast<unsigned long long>(opened.status.st_size);
  if (size == 0) {
    program::complain("cannot read %s: it holds no frame", in.name.c_str());
    return false;
  }
  if (size % frame_bytes != 0) {
    program::complain("cannot read %s: %llu bytes is not a whole number of %zu-byte frames", in.name.c_str(),
                      size, frame_bytes);
    return false;
  }
  in.frames = static_cast<long long>(size / frame_bytes);
  in.written = opened.status.st_mtim;
  return true;
}

// Streams the frames of in into the sums and fills map with the noise of each position.
// False after a message when a frame cannot be read in full.
bool reduce(Storage& s, ScanFile& in, unsigned char* map) {
  for (std::size_t p = 0; p < pixels; ++p) s.sum[p] = s.sum_squares[p] = 0.0;
  for (long long k = 0; k < in.frames; ++k) {
    if (std::fread(s.frame, 1, frame_bytes, in.file.get()) != frame_bytes) {
      if (std::ferror(in.file.get()))
        program::complain("cannot read %s: %s", in.name.c_str(), std::strerror(errno));
      else
        program::complain("cannot read %s: it ended inside frame %lld", in.name.c_str(), k);
      return false;
    }
    for (std::size_t p = 0; p < pixels; ++p) {
      const std::int16_t value = formats::sample16(&s.frame[2 * p]);
      s.sum[p] += value;
      s.sum_squares[p] += static_cast<double>(value) * value;
    }
  }
  const auto n = static_cast<double>(in.frames);
  for (std::size_t p = 0; p < pixels; ++p) {
    const double mean = s.sum[p] / n;
    // Rounding can leave a tiny negative variance for a constant pixel.
    const double variance = std::fmax(s.sum_squares[p] / n - mean * mean, 0.0);
    s.noise[static_cast<std::size_t>(formats::pixel_of_slot(static_cast<int>(p)))] =
        static_cast<float>(std::sqrt(variance / 2.0));
  }
  formats::encode_map(s.noise, map);
  return true;
}

// Whether the files were last written in the order of one scan: channel 0, 1, 2. When not, says
// which and when.
bool in_scan_order(const ScanFile* inputs) {
  bool ordered = true;
  for (int c = 0; c + 1 < channels; ++c)
    if (later(inputs[c].written, inputs[c + 1].written)) ordered = false;
  if (ordered) return true;
  char times[channels][48];
  for (int c = 0; c < channels; ++c) format_time(inputs[c].written, times[c], sizeof times[c]);
  program::complain(
      "the scan files were not written in the order of one scan (channel 0, 1, 2): %s at %s, %s at %s, "
      "%s at %s; they are not of one scan (give --any-order to take them as they are)",
      inputs[0].name.c_str(), times[0], inputs[1].name.c_str(), times[1], inputs[2].name.c_str(), times[2]);
  return false;
}

// Runs the three channels; the exit status.
int run(bool any_order) {
  ScanFile inputs[channels];
  bool good = true;
  for (int c = 0; c < channels; ++c) good = check(c, inputs[c]) && good;
  if (good && (inputs[0].frames != inputs[1].frames || inputs[1].frames != inputs[2].frames)) {
    program::complain(
        "the scan files hold different numbers of frames: %s %lld, %s %lld, %s %lld; "
        "they are not of one scan",
        inputs[0].name.c_str(), inputs[0].frames, inputs[1].name.c_str(), inputs[1].frames,
        inputs[2].name.c_str(), inputs[2].frames);
    good = false;
  }
  if (good && !any_order) good = in_scan_order(inputs);
  const std::unique_ptr<Storage> storage(good ? new Storage : nullptr);
  for (int c = 0; c < channels && good; ++c) good = reduce(*storage, inputs[c], storage->maps[c]);
  for (ScanFile& in : inputs) in.file.close();
  if (!good) return program::exit_failure;
  for (int c = 0; c < channels; ++c) {
    if (!program::write_whole_file(formats::names::map(c).c_str(), storage->maps[c], formats::map_bytes))
      return program::exit_failure;
  }
  return program::exit_ok;
}

const char usage_text[] =
    "Usage: noise_map [--any-order]\n"
    "Reads the noise scan files \"hotpixel0.dro\" to \"hotpixel2.dro\" (dense CDS frames)\n"
    "and writes the noise maps \"rms0.dro\" to \"rms2.dro\": for each pixel the population\n"
    "standard deviation of its CDS values divided by sqrt(2), the noise of one frame in\n"
    "ADC counts, as 84480 little-endian float32, position p for pixel p. Nothing is\n"
    "written unless all three inputs are whole, nonempty frame files holding the same\n"
    "number of frames, last written in the order of one scan (channel 0, 1, 2).\n"
    "\n"
    "Options:\n"
    "  --any-order     take the files whatever their times (a copy that changed them)\n"
    "\n"
    "Exit status: 0 when the three maps are written; 1 when an input is missing or bad,\n"
    "or a map cannot be written; 2 for a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  program::start();
  program::set_name("noise_map");
  program::Options options(usage_text);
  bool any_order = false;
  options.add_flag("--any-order", any_order);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  return run(any_order);
}
