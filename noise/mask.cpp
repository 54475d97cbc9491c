#include "noise/mask.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "formats/frame.hpp"
#include "formats/layout.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/names.hpp"
#include "program/files.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "program/whole_file.hpp"

namespace {

using formats::channels;

// Bytes of the mask text at most: one line for every pixel. It is built in full and written in
// one call. Bytes of a map file beyond formats::map_bytes are never read.
constexpr std::size_t mask_text_bytes = formats::hex_line_bytes * formats::frame_samples;

// Reads the map of channel c into map; false after a message naming the file.
bool load(int c, formats::FloatFrame& map) {
  const std::string file_name = formats::names::map(c);
  const char* name = file_name.c_str();
  program::Input in = program::open_input(name);
  if (!in) {
    if (in.fault == program::Input::Fault::open)
      program::complain("cannot open %s: %s", name, std::strerror(in.error));
    else
      program::complain("cannot read %s: %s", name,
                        in.fault == program::Input::Fault::status ? std::strerror(in.error)
                        : in.is_directory()                       ? std::strerror(EISDIR)
                                                                  : "not a regular file");
    return false;
  }
  program::File file(std::move(in.fd), "rb");
  if (!file) {
    program::complain("cannot open %s: %s", name, std::strerror(errno));
    return false;
  }
  errno = 0;
  const int complete = formats::pop(map, file.get());
  const int error = errno;
  const bool failed = std::ferror(file.get()) != 0;
  file.close();
  if (complete) return true;
  if (failed)
    program::complain("cannot read %s: %s", name, std::strerror(error != 0 ? error : EIO));
  else
    program::complain("cannot read %s: shorter than %zu bytes", name, formats::map_bytes);
  return false;
}

// Formats the mask lines into mask_text (mask_text_bytes); returns the number of bytes.
std::size_t format_mask(char* mask_text, const formats::FloatFrame* maps, float threshold) {
  char* out = mask_text;
  for (int p = 0; p < formats::frame_size; ++p) {
    std::uint8_t flags = 0;
    for (int c = 0; c < channels; ++c) {
      // Strictly greater: a value equal to the threshold is not flagged, and NaN on either side
      // makes the comparison false.
      if (maps[c][static_cast<std::size_t>(p)] > threshold) flags |= formats::channel_flag(c);
    }
    if (flags == 0) continue;
    formats::hex_line(out, formats::mask_word(p, flags));
    out += formats::hex_line_bytes;
  }
  return static_cast<std::size_t>(out - mask_text);
}

constexpr const char* help =
    "Usage: noise_mask THRESHOLD\n"
    "Reads the noise maps \"rms0.dro\" to \"rms2.dro\" (84480 little-endian float32 each) and writes "
    "\"hot.dro\": for each pixel whose noise is greater than THRESHOLD in a channel, one line of "
    "\"0x\" and eight lower-case hexadecimal digits: the pixel index times 256 plus 4, 2 and 1 for the "
    "channels 0, 1 and 2 in which it is.\n"
    "hot.dro is written to a temporary file beside it and renamed when complete.\n"
    "\n"
    "Exit status: 0 when hot.dro is written; 1 when a map cannot be read in full or hot.dro cannot "
    "be written (hot.dro is then left as it was); 2 for a usage error.\n";

}  // namespace

int noise::mask_main(int argc, char** argv) {
  program::set_name("noise_mask");
  program::Options options(help);
  std::string threshold_text;
  options.operand("THRESHOLD", threshold_text);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  // atof semantics (no number gives 0), then the nearest single-precision value.
  const float threshold = static_cast<float>(std::atof(threshold_text.c_str()));

  // One block for the three maps and one for the text, allocated once for the run (from the
  // heap, so that a tight address-space limit is "out of memory" rather than a program the
  // kernel cannot map).
  const std::unique_ptr<formats::FloatFrame[]> maps(new formats::FloatFrame[channels]);
  const std::unique_ptr<char[]> mask_text(new char[mask_text_bytes]);
  for (int c = 0; c < channels; ++c)
    if (!load(c, maps[static_cast<std::size_t>(c)])) return program::exit_failure;

  if (!program::write_whole_file(formats::names::mask, mask_text.get(),
                                 format_mask(mask_text.get(), maps.get(), threshold))) {
    return program::exit_failure;
  }
  return program::exit_ok;
}
