// fuzz_map: noise_mask's map reader pop and the whole map-to-mask step (noise/mask.hpp): pop
// on files made from the input, and the program's run on maps made from the input.
//
// Input: byte 0 is the control byte.
//   bit 0 clear: pop on one map file. Bit 1 clear: the file is the rest of the input. Bit 1 set:
//     byte 1 sets the length, 337920 - 64 + byte 1 (short, exact or longer), and the file is the
//     rest of the input repeated up to that length (zeros when empty).
//   bit 0 set: noise_mask THRESHOLD in a directory with "rms0.dro" to "rms2.dro". The threshold
//     argument is the input from byte 1 up to the first line feed (no argument when bit 1 is
//     set), the maps are the rest repeated, each from its own offset. Bits 2-3, 4-5 and 6-7 give
//     the map of channel 0, 1 and 2: 0 complete, 1 longer, 2 one to eight bytes short, 3 missing.
// The mask must be what the maps and the threshold make; a map that is short or missing, or a
// missing argument, must leave "hot.dro" unwritten.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "formats/map.hpp"
#include "harness.hpp"
#include "noise/mask.hpp"
#include "stream/frame.hpp"

namespace {

using fuzz::fail;
using fuzz::Output;
using fuzz::printable;

constexpr std::size_t map_size = 4 * static_cast<std::size_t>(stream::frame_size);
constexpr std::uint32_t untouched = 0x7fc0dead;  // a NaN that no test value is

// Map files and the expected mask are built here; static so that nothing is allocated per input.
unsigned char file_bytes[map_size + 256];
stream::FloatFrame values;
char expected_mask[11 * static_cast<std::size_t>(stream::frame_size)];
std::uint32_t map_bits[3][stream::frame_size];

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float float_of(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

std::uint32_t little_endian(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Fills file_bytes[0, n) with pattern repeated from offset `from` (zeros for an empty pattern).
void tile(std::string_view pattern, std::size_t from, std::size_t n) {
  if (pattern.empty()) {
    std::memset(file_bytes, 0, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i)
    file_bytes[i] = static_cast<unsigned char>(pattern[(from + i) % pattern.size()]);
}

void write_file(const char* name, std::size_t n) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create %s: %s", name, std::strerror(errno));
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, file_bytes + done, n - done);
    if (w <= 0) fail("cannot write %s: %s", name, std::strerror(errno));
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

// pop on a file of n bytes: the values of the whole four-byte groups, in order; 1 for a full map.
void pop_file(std::size_t n) {
  write_file("map.dro", n);
  std::FILE* f = std::fopen("map.dro", "rb");
  if (f == nullptr) fail("cannot open map.dro: %s", std::strerror(errno));
  values.fill(float_of(untouched));
  const int r = formats::pop(values, f);
  std::fclose(f);
  const int expected = n >= map_size ? 1 : 0;
  if (r != expected) fail("pop gave %d on a map of %zu bytes", r, n);
  const std::size_t whole = n / 4 < static_cast<std::size_t>(stream::frame_size) ? n / 4 : stream::frame_size;
  for (std::size_t p = 0; p < static_cast<std::size_t>(stream::frame_size); ++p) {
    const std::uint32_t want = p < whole ? little_endian(file_bytes + 4 * p) : untouched;
    if (bits_of(values[p]) != want)
      fail("pop on %zu bytes: value %zu has the bits %08x, not %08x", n, p, bits_of(values[p]), want);
  }
}

// The mask that the three maps and the threshold make; returns its size.
std::size_t mask_of(float threshold) {
  static constexpr char hex[] = "0123456789abcdef";
  char* out = expected_mask;
  for (int p = 0; p < stream::frame_size; ++p) {
    unsigned flags = 0;
    for (int c = 0; c < 3; ++c)
      if (float_of(map_bits[c][p]) > threshold) flags |= 4u >> c;
    if (flags == 0) continue;
    const std::uint32_t word = static_cast<std::uint32_t>(p) * 256 + flags;
    *out++ = '0';
    *out++ = 'x';
    for (int d = 7; d >= 0; --d) *out++ = hex[(word >> (4 * d)) & 0xf];
    *out++ = '\n';
  }
  return static_cast<std::size_t>(out - expected_mask);
}

// The bytes of file `name` compared with want; describes the first difference.
void expect_file(const char* name, std::string_view want) {
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) fail("%s was not written: %s", name, std::strerror(errno));
  static char got[sizeof expected_mask + 16];
  const std::size_t n = std::fread(got, 1, sizeof got, f);
  std::fclose(f);
  const std::string_view have(got, n);
  if (have == want) return;
  std::size_t at = 0;
  while (at < have.size() && at < want.size() && have[at] == want[at]) ++at;
  at -= at % 11;
  fail("%s differs from byte %zu (of %zu, expected %zu): \"%s\", expected \"%s\"", name, at, have.size(),
       want.size(), printable(have.substr(at), 44), printable(want.substr(at), 44));
}

void run_program(const std::uint8_t* data, std::size_t size) {
  const unsigned k = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t lf = rest.find('\n');
  const std::string_view argument = rest.substr(0, lf);
  const std::string_view pattern = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  const bool with_argument = (k & 2u) == 0;

  char threshold_text[64];
  const std::size_t t =
      argument.size() < sizeof threshold_text - 1 ? argument.size() : sizeof threshold_text - 1;
  std::memcpy(threshold_text, argument.data(), t);
  threshold_text[t] = '\0';

  bool complete = true;
  for (int c = 0; c < 3; ++c) {
    char name[16];
    std::snprintf(name, sizeof name, "rms%d.dro", c);
    const unsigned kind = (k >> (2 + 2 * c)) & 3u;
    if (kind == 3) {
      ::unlink(name);
      complete = false;
      continue;
    }
    const std::size_t n = kind == 0   ? map_size
                          : kind == 1 ? map_size + 1 + pattern.size() % 64
                                      : map_size - 1 - pattern.size() % 8;
    tile(pattern, static_cast<std::size_t>(c) * 7, n);
    write_file(name, n);
    if (kind == 2) complete = false;
    for (int p = 0; p < stream::frame_size; ++p)
      map_bits[c][p] = 4 * static_cast<std::size_t>(p) + 4 <= n ? little_endian(file_bytes + 4 * p) : 0;
  }
  ::unlink("hot.dro");

  char program[] = "noise_mask";
  char* argv[] = {program, with_argument ? threshold_text : nullptr, nullptr};
  const int argc = with_argument ? 2 : 1;
  // Its diagnostics go nowhere; the sanitizers still report on file descriptor 2.
  static std::FILE* const quiet = std::fopen("/dev/null", "w");
  std::FILE* const saved = stderr;
  stderr = quiet;
  const std::size_t mark = Output::mark();
  const int status = noise::mask_main(argc, argv);
  stderr = saved;
  const std::string_view out = Output::since(mark);
  Output::reset();

  const std::string_view arg(threshold_text);
  const bool informational = with_argument && (arg == "--help" || arg == "-h" || arg == "--version");
  const bool written = ::access("hot.dro", F_OK) == 0;
  if (informational) {
    if (status != 0 || written || out.empty())
      fail("noise_mask %s: status %d, hot.dro %d", threshold_text, status, written);
    return;
  }
  if (!out.empty()) fail("noise_mask printed \"%s\"", printable(out));
  if (!with_argument) {
    if (status != 2 || written)
      fail("noise_mask without a threshold: status %d, hot.dro %d", status, written);
    return;
  }
  if (!complete) {
    if (status != 1 || written)
      fail("noise_mask with a short or missing map: status %d, hot.dro %d", status, written);
    return;
  }
  if (status != 0) fail("noise_mask %s gave status %d on three complete maps", printable(arg), status);
  const float threshold = static_cast<float>(std::strtod(threshold_text, nullptr));
  expect_file("hot.dro", {expected_mask, mask_of(threshold)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::setup();
  if (size == 0) return 0;
  if ((data[0] & 1u) != 0) {
    run_program(data, size);
    return 0;
  }
  if ((data[0] & 2u) == 0) {
    const std::size_t n = size - 1;
    std::memcpy(file_bytes, data + 1, n < sizeof file_bytes ? n : sizeof file_bytes);
    pop_file(n < sizeof file_bytes ? n : sizeof file_bytes);
    return 0;
  }
  const std::size_t n = map_size - 64 + (size > 1 ? data[1] : 0u);
  tile({reinterpret_cast<const char*>(data) + (size > 2 ? 2 : size), size > 2 ? size - 2 : 0}, 0, n);
  pop_file(n);
  return 0;
}
