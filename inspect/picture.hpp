// Pictures of per-pixel values: each pixel at its row and column of the sensor's geometry (or
// the pixels in number order, a given count a row), a colour scale with its range written under
// the picture in a small built-in bitmap font; and pictures of noise masks coloured by channel.
// Rendering gives 8-bit RGB pixels in memory; frame_png writes them out as PNG.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/frame.hpp"
#include "formats/geometry.hpp"
#include "formats/map.hpp"

namespace inspect {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Colour at position t of the colour scale: 0 the bottom (dark violet), 1 the top (yellow),
// through blue and green (a viridis-like ramp). t outside 0..1 is clamped.
Rgb scale_colour(double t);
// Pixels for which the file stores no sample (sparse frames), and the tail of a short last row.
inline constexpr Rgb no_data_colour{40, 40, 40};
// NaN values of a noise map.
inline constexpr Rgb nan_colour{255, 0, 255};
// Legend background and lettering.
inline constexpr Rgb legend_background{0, 0, 0};
inline constexpr Rgb legend_text{255, 255, 255};
// Colour of a mask pixel with channel flags (bit 2 channel 0, bit 1 channel 1, bit 0 channel 2):
// channel 0 is red, channel 1 green, channel 2 blue, mixed for several; black for none.
Rgb mask_colour(std::uint8_t flags);

// Height of the legend band below the picture.
inline constexpr int legend_height = 24;

// Where each pixel is drawn: with a geometry, pixel p is the scale x scale block at
// (column(p) * scale, row(p) * scale), the picture columns x rows blocks; without one, pixel p
// is the block at ((p % width) * scale, (p / width) * scale), and there are ceil(84480 / width)
// rows.
struct Layout {
  int width = 320;
  int scale = 2;
  bool legend = true;
  const formats::Geometry* geometry = nullptr;
};

// Width and height of the image of layout: its blocks across and down times scale, and the
// legend band below. (A legend wider than the picture widens the image to a few hundred pixels
// at most.)
std::pair<long long, long long> image_size(const Layout& layout);

// An 8-bit RGB image, rows top to bottom, three bytes a pixel.
class Image {
 public:
  Image(int width, int height, Rgb fill);
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;
  void set(int x, int y, Rgb c);
  // Fills the rectangle clipped to the image.
  void fill(int x, int y, int w, int h, Rgb c);
  // Writes text with its top-left corner at (x, y), 6 pixels a character; characters the font
  // lacks are left blank.
  void print(int x, int y, std::string_view text, Rgb c);
  const std::uint8_t* row(int y) const {
    return &pixels_[static_cast<std::size_t>(y) * 3 * static_cast<std::size_t>(width_)];
  }

 private:
  int width_, height_;
  std::vector<std::uint8_t> pixels_;
};

// Width in pixels of text printed with Image::print.
int text_width(std::string_view text);

// One value per pixel; present[p] == 0 marks a pixel without data.
struct PixelValues {
  std::vector<double> value = std::vector<double>(formats::frame_size, 0.0);
  std::vector<std::uint8_t> present = std::vector<std::uint8_t>(formats::frame_size, 1);
};

// The range of the present, finite values: their minimum and maximum, or with robust the 0.1st
// and 99.9th percentiles (nearest rank). (0, 0) when there is none.
std::pair<double, double> value_range(const PixelValues& values, bool robust);

// The picture of values on the colour scale from lo (bottom) to hi (top): values at or below
// lo, -infinity included, take the bottom colour, values at or above hi (+infinity) the top
// one, NaN nan_colour. With a legend, the colour bar from lo to hi, their labels at its ends,
// and a NaN swatch when some value is NaN.
Image render_values(const PixelValues& values, double lo, double hi, const Layout& layout);

// The values of a noise map; the pixels that a short map lacks are not present.
PixelValues map_values(const formats::MapFile& map);

// The picture of a noise mask's flags (one entry per pixel); with a legend, a swatch and the
// channels of each flag combination.
Image render_mask(std::span<const std::uint8_t> flags, const Layout& layout);

}  // namespace inspect
