/*
 * Builds the expected bytes of frames, events, noise maps and masks in memory, and reads samples
 * and map values back. The frame encoders each turn one frame into a string; encode joins those,
 * and the event functions add the check for five frames. Numbers are split into bytes by shifts,
 * so the results do not depend on the byte order of the host.
 */
#include "support/frames.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace support {

namespace {

void put16(std::string& out, std::int32_t v) {
  // Only the low 16 bits survive: -2 becomes 0xfffe and is written as fe ff, and a value beyond 16
  // bits wraps.
  const auto bits = static_cast<std::uint16_t>(v);
  out += static_cast<char>(bits & 0xff);
  out += static_cast<char>(bits >> 8);
}

void require_five(std::span<const stream::Frame> frames) {
  if (frames.size() != static_cast<std::size_t>(formats::event_frames))
    throw std::invalid_argument("an event has five frames, not " + std::to_string(frames.size()));
}

}  // namespace

std::string text_frame(const stream::Frame& frame) {
  std::string out = "marker\n";
  out.reserve(formats::text::frame_bytes);
  // A line is 2 + 8 characters, a line feed and the terminating null, 12 in all. The cast through
  // uint32_t below keeps it so: -1 prints as 0xffffffff even where long has 64 bits.
  char line[16];
  for (const std::int32_t v : frame) {
    std::snprintf(line, sizeof line, "0x%08lx\n", static_cast<unsigned long>(static_cast<std::uint32_t>(v)));
    out += line;
  }
  return out;
}

std::string sparse_frame(const stream::Frame& frame) {
  std::string out;
  out.reserve(formats::sparse::frame_bytes);
  // Keeps slots 0, 1, 10, 11, 20 and so on: of 84480 slots 16896 remain, which makes 33792 bytes.
  for (std::size_t s = 0; s < frame.size(); ++s)
    if (s % 10 < 2) put16(out, frame[s]);
  return out;
}

std::string dense_frame(const stream::Frame& frame) {
  std::string out;
  out.reserve(formats::dense::frame_bytes);
  for (const std::int32_t v : frame) put16(out, v);
  return out;
}

std::string encode(std::span<const stream::Frame> frames, Encoding e) {
  std::string out;
  for (const stream::Frame& f : frames)
    out += e == Encoding::text ? text_frame(f) : e == Encoding::sparse ? sparse_frame(f) : dense_frame(f);
  return out;
}

std::string text_event(std::span<const stream::Frame> five) {
  require_five(five);
  // The heading is 11 bytes with its line feed, so an event has 11 + 5 * 929287 = 4646446 bytes.
  return "cccccccccc\n" + encode(five, Encoding::text);
}

std::string sparse_event(std::span<const stream::Frame> five) {
  require_five(five);
  return encode(five, Encoding::sparse);
}

std::vector<std::int16_t> samples_of(std::string_view bytes) {
  // The division drops an odd last byte. Going through unsigned char below stops a byte such as
  // 0xfe from extending its sign into the high byte.
  std::vector<std::int16_t> values(bytes.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return values;
}

std::string map_bytes(std::span<const float> values) {
  std::string bytes(4 * values.size(), '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits;
    // Copies the bit pattern rather than converting the value: 1.0f is 0x3f800000 and is written
    // as 00 00 80 3f.
    std::memcpy(&bits, &values[i], sizeof bits);
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>(bits >> (8 * b));
  }
  return bytes;
}

std::string map_of(const std::function<float(int)>& value) {
  std::vector<float> values(formats::frame_samples);
  for (std::size_t p = 0; p < values.size(); ++p) values[p] = value(static_cast<int>(p));
  return map_bytes(values);
}

std::vector<float> map_values(std::string_view bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b)
      bits |= std::uint32_t{static_cast<unsigned char>(bytes[4 * i + b])} << (8 * b);
    std::memcpy(&values[i], &bits, sizeof bits);
  }
  return values;
}

std::string mask_bytes(const std::vector<std::pair<int, int>>& pixels) {
  std::string out;
  char line[16];
  for (const auto& [pixel, flags] : pixels) {
    std::snprintf(line, sizeof line, "0x%08lx\n",
                  static_cast<unsigned long>(pixel) * 256 + static_cast<unsigned long>(flags));
    out += line;
  }
  return out;
}

std::unique_ptr<stream::Frame> frame_of(const std::function<std::int32_t(int)>& sample) {
  auto frame = std::make_unique<stream::Frame>();
  for (std::size_t s = 0; s < frame->size(); ++s) (*frame)[s] = sample(static_cast<int>(s));
  return frame;
}

std::unique_ptr<stream::Frame> odd_even(bool negative) {
  return frame_of([negative](int s) { return (s % 2 ? 3 : 1) * (negative ? -1 : 1); });
}

std::string output_name(std::string_view pattern, std::string_view label, std::string_view count) {
  std::string name(pattern);
  const std::size_t first = name.find("%s");
  if (first == std::string::npos) throw std::invalid_argument("no %s in " + name);
  name.replace(first, 2, label);
  // The search resumes after the inserted label, so a "%s" within the label itself is not taken
  // for the second placeholder.
  const std::size_t second = name.find("%s", first + label.size());
  if (second == std::string::npos) throw std::invalid_argument("one %s in " + std::string(pattern));
  name.replace(second, 2, count);
  return name;
}

}  // namespace support
