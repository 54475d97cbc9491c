// The layout of every file the toolkit writes or reads: sizes, names, the hexadecimal text
// line, and how stored samples and map positions relate to slots. Header-only, so that the data
// path takes its buffer sizes from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "formats/frame.hpp"

namespace formats {

// Hexadecimal text lines (text frames and the noise mask): "0x", exactly eight lower-case digits
// of the 32-bit pattern, a line feed: "0x%08lx\n".
inline constexpr std::size_t hex_line_bytes = 11;

// Text frames: the line "marker", then one hexadecimal line per slot.
namespace text {
inline constexpr std::string_view marker = "marker\n";
inline constexpr std::size_t frame_bytes = marker.size() + hex_line_bytes * frame_samples;
}  // namespace text

// Sparse frames: the slots whose index modulo 10 is 0 or 1, as 16-bit little-endian samples.
namespace sparse {
inline constexpr std::size_t samples = frame_samples / 10 * 2;
inline constexpr std::size_t frame_bytes = 2 * samples;
}  // namespace sparse

// Dense frames (also the noise scan files): every slot as a 16-bit little-endian sample.
namespace dense {
inline constexpr std::size_t frame_bytes = 2 * frame_samples;
}  // namespace dense

// Events of the burst recorders: five frames, in text behind the line "cccccccccc".
inline constexpr int event_frames = 5;
namespace burst_text {
inline constexpr std::string_view separator = "cccccccccc\n";
inline constexpr std::size_t event_bytes = separator.size() + event_frames * text::frame_bytes;
}  // namespace burst_text
namespace burst_sparse {
inline constexpr std::size_t event_bytes = event_frames * sparse::frame_bytes;
}  // namespace burst_sparse

// The largest frame of any encoding: a frame-sized buffer holds this much.
inline constexpr std::size_t largest_frame_bytes = text::frame_bytes;
static_assert(largest_frame_bytes >= dense::frame_bytes && largest_frame_bytes >= sparse::frame_bytes);

// ADC channels of a noise scan, its maps and the mask.
inline constexpr int channels = 3;

// A noise map: the noise of pixel p as a little-endian float32 at byte 4p.
inline constexpr std::size_t map_bytes = 4 * frame_samples;

// The 16-bit little-endian sample at p, as a reader takes it: a signed value.
inline std::int16_t sample16(const unsigned char* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }

// Slot of the k-th stored sample of a sparse (or, with sparse false, dense) frame.
constexpr int slot_of_sample(bool sparse, int k) { return sparse ? 10 * (k / 2) + k % 2 : k; }

namespace detail {
// Two lower-case hexadecimal digits for every byte value, as they lie in memory.
inline constexpr std::array<std::uint16_t, 256> hex_pairs = [] {
  std::array<std::uint16_t, 256> t{};
  constexpr char digits[] = "0123456789abcdef";
  for (unsigned b = 0; b < 256; ++b) {
    t[b] = static_cast<std::uint16_t>(static_cast<unsigned char>(digits[b >> 4]) |
                                      (static_cast<unsigned char>(digits[b & 15]) << 8));
  }
  return t;
}();
}  // namespace detail

// Writes the hexadecimal line of value, "0x%08lx\n", into the 11 bytes at out.
inline void hex_line(char* out, std::uint32_t value) {
  const auto& pairs = detail::hex_pairs;
  const std::uint64_t digits =
      std::uint64_t{pairs[value >> 24]} | std::uint64_t{pairs[(value >> 16) & 0xff]} << 16 |
      std::uint64_t{pairs[(value >> 8) & 0xff]} << 32 | std::uint64_t{pairs[value & 0xff]} << 48;
  out[0] = '0';
  out[1] = 'x';
  std::memcpy(out + 2, &digits, 8);
  out[10] = '\n';
}

// The value of a hexadecimal line without its line feed: "0x" and exactly eight lower-case
// digits, the 32-bit pattern read as a signed value. Nothing when the line has another form.
inline std::optional<std::int32_t> parse_hex_line(std::string_view line) {
  if (line.size() != hex_line_bytes - 1 || line[0] != '0' || line[1] != 'x') return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 2; i < hex_line_bytes - 1; ++i) {
    const char c = line[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
    value = value << 4 | digit;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace formats
