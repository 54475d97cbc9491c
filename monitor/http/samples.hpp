// The samples of a frame, map or view served to the page, which draws them itself.
//
// The body is binary:
//   bytes 0..3   H, the length of the header, a little-endian unsigned 32-bit number
//   bytes 4..    the header: a JSON object in UTF-8, padded with blanks so that 4 + H is a
//                multiple of 8
//   then         "count" values of type "dtype", little-endian, in "order":
//                  "i16"  signed 16-bit integers; "missing" (-32768) marks a slot without data
//                  "f32"  32-bit floats; NaN marks a slot without data
//                  "f64"  64-bit floats; NaN marks a slot without data
// "order" is "slot" (value i is slot i, the order of the files), "pixel" (value i is pixel i;
// slot s holds pixel (s + 4) mod 84480) or "place" (value i is the pixel at row i / columns,
// column i % columns of the sensor's geometry, as the page draws it; "width" and "rows" are then
// the geometry's columns and rows, else 320 and 264). Integer values go as i16 when they all
// fit, else as f64; other values as f32.
// The header also carries what the values show (the file, the view, the frame, its threshold).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats/geometry.hpp"
#include "monitor/model/values.hpp"

namespace monitor::http {

enum class Order { slot, pixel, place };

// "slot", "pixel" or "place"; nothing for another word.
std::optional<Order> order_from(std::string_view word);

// The body of values (one per slot, NaN where a slot has no data) in order (place: in geometry,
// the default when none), with header, into which "order", "dtype", "count", "missing",
// "width", "rows", "min" and "max" are written.
std::string encode_samples(nlohmann::json header, std::span<const double> values, Order order, bool integers,
                           const formats::Geometry* geometry = nullptr);

// The body of values in order: the header tells the file, the view and what it was made from.
std::string samples_body(const model::DrawnValues& values, Order order,
                         const formats::Geometry* geometry = nullptr);

// Columns of the pictures in slot and pixel order (264 rows of 320).
inline constexpr int picture_width = 320;

}  // namespace monitor::http
