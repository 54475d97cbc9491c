/*
 * Packs per-slot doubles into one binary string behind a self-describing JSON header. samples_body
 * puts what is known about the values into the header and hands it to encode_samples, which scans
 * the values once to pick the number type and range, completes the header, then writes the values
 * in the order asked. Values stay in slot order in memory; reordering happens only while writing.
 */
#include "monitor/http/samples.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "formats/layout.hpp"

namespace monitor::http {

namespace {

template <class T>
void append(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  // The body is little-endian on every host: the 32-bit number 72 goes out as 48 00 00 00 in hex.
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace

std::optional<Order> order_from(std::string_view word) {
  if (word == "slot") return Order::slot;
  if (word == "pixel") return Order::pixel;
  if (word == "place") return Order::place;
  return std::nullopt;
}

std::string encode_samples(nlohmann::json header, std::span<const double> values, Order order, bool integers,
                           const formats::Geometry* geometry) {
  static const formats::Geometry plain;
  const formats::Geometry& g = geometry ? *geometry : plain;
  const std::size_t n = values.size();
  double min = std::numeric_limits<double>::infinity(), max = -min;
  // Stays true only while each value that is not NaN is whole and within ±32767; -32768 is left
  // out because it marks a missing slot.
  bool small = integers;
  for (double v : values) {
    if (std::isnan(v)) continue;
    min = std::min(min, v);
    max = std::max(max, v);
    if (v < -32767 || v > 32767 || v != std::floor(v)) small = false;
  }
  const char* dtype = small ? "i16" : integers ? "f64" : "f32";
  header["order"] = order == Order::slot ? "slot" : order == Order::pixel ? "pixel" : "place";
  header["dtype"] = dtype;
  header["count"] = n;
  const bool frame_sized = n == formats::frame_samples;
  const bool by_place = order == Order::place && frame_sized;
  header["width"] = by_place ? g.columns() : picture_width;
  // Rounded up so that a partly filled last row counts: 1000 values make (1000 + 319) / 320 = 4
  // rows.
  header["rows"] = by_place ? static_cast<std::size_t>(g.rows()) : (n + picture_width - 1) / picture_width;
  header["missing"] = small ? nlohmann::json(-32768) : nlohmann::json(nullptr);
  // With no values, or only NaN, min stays +infinity and max -infinity, so both go out as null.
  header["min"] = min <= max ? nlohmann::json(min) : nlohmann::json(nullptr);
  header["max"] = min <= max ? nlohmann::json(max) : nlohmann::json(nullptr);
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw. The padding
  // below must precede the length written, which counts it: 61 bytes grow to 68, and the values
  // start at 72.
  std::string text = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  while ((4 + text.size()) % 8 != 0) text += ' ';

  std::string out;
  // Must agree with dtype and with the branches of the loop below.
  const std::size_t size = small ? 2 : integers ? 8 : 4;
  out.reserve(4 + text.size() + n * size);
  append(out, static_cast<std::uint32_t>(text.size()));
  out += text;
  // By pixel: value p is the one of the slot that holds pixel p (pixel_of_slot's inverse); by
  // place: the one of the slot that holds the pixel at the place.
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = i;
    // Slot s holds pixel s + 4, wrapping at the end, so pixel 4 comes from slot 0 and pixel 0 from
    // slot n - 4. Adding n first keeps the unsigned subtraction from wrapping below zero.
    if (order == Order::pixel && frame_sized) at = (i + n - 4) % n;
    if (by_place) at = static_cast<std::size_t>(formats::slot_of(g.pixel_at(static_cast<int>(i))));
    const double v = values[at];
    if (small)
      append(out, std::isnan(v) ? std::int16_t{-32768} : static_cast<std::int16_t>(v));
    else if (integers)
      append(out, v);
    else
      append(out, static_cast<float>(v));
  }
  return out;
}

std::string samples_body(const model::DrawnValues& v, Order order, const formats::Geometry* geometry) {
  nlohmann::json header{{"name", v.name}, {"kind", formats::kind_name(v.kind)}, {"view", v.view}};
  if (v.frames) {
    header["frames"] = *v.frames;
    // -1 stands for no latest frame.
    header["latest"] = v.latest.value_or(-1);
  }
  if (v.frame) header["frame"] = *v.frame;
  if (v.added) header["added"] = *v.added;
  if (v.common_noise) header["common_noise"] = *v.common_noise;
  if (v.threshold) header["threshold"] = *v.threshold;
  if (v.k) header["k"] = *v.k;
  if (v.occupancy_frames) header["occupancy_frames"] = *v.occupancy_frames;
  return encode_samples(std::move(header), v.by_slot, order, v.integers, geometry);
}

}  // namespace monitor::http
