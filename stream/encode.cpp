#include "stream/encode.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace stream {

static_assert(std::endian::native == std::endian::little,
              "the 16-bit encodings are written straight from memory, low byte first");

namespace {

// Two lower-case hexadecimal digits for every byte value, as they lie in memory.
constexpr std::array<std::uint16_t, 256> hex_pairs = [] {
  std::array<std::uint16_t, 256> t{};
  constexpr char digits[] = "0123456789abcdef";
  for (unsigned b = 0; b < 256; ++b) {
    t[b] = static_cast<std::uint16_t>(static_cast<unsigned char>(digits[b >> 4]) |
                                      (static_cast<unsigned char>(digits[b & 15]) << 8));
  }
  return t;
}();

// Frame-sized staging for the 16-bit encodings; the writers share the output's scratch area.
std::int16_t* samples16(Output& out) { return reinterpret_cast<std::int16_t*>(out.scratch()); }

}  // namespace

void format_text(const Frame& frame, char* buffer) {
  std::memcpy(buffer, "marker\n", 7);
  char* q = buffer + 7;
  for (const std::int32_t sample : frame) {
    const auto u = static_cast<std::uint32_t>(sample);
    const std::uint64_t digits = std::uint64_t{hex_pairs[u >> 24]} |
                                 std::uint64_t{hex_pairs[(u >> 16) & 0xff]} << 16 |
                                 std::uint64_t{hex_pairs[(u >> 8) & 0xff]} << 32 |
                                 std::uint64_t{hex_pairs[u & 0xff]} << 48;
    q[0] = '0';
    q[1] = 'x';
    std::memcpy(q + 2, &digits, 8);
    q[10] = '\n';
    q += 11;
  }
}

int push(const Frame& frame, Output& out) {
  format_text(frame, out.scratch());
  return out.write(out.scratch(), text_frame_bytes) ? 1 : 0;
}

int sparse::pushs(const Frame& frame, Output& out) {
  std::int16_t* q = samples16(out);
  for (int group = 0; group < frame_size / 10; ++group) {
    q[2 * group] = static_cast<std::int16_t>(frame[static_cast<std::size_t>(10 * group)]);
    q[2 * group + 1] = static_cast<std::int16_t>(frame[static_cast<std::size_t>(10 * group + 1)]);
  }
  return out.write(q, frame_bytes) ? 1 : 0;
}

int dense::pushs(const Frame& frame, Output& out) {
  std::int16_t* q = samples16(out);
  for (int s = 0; s < frame_size; ++s) {
    q[s] = static_cast<std::int16_t>(frame[static_cast<std::size_t>(s)]);
  }
  return out.write(q, frame_bytes) ? 1 : 0;
}

}  // namespace stream
