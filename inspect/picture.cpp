/*
 * Draws pixel values or mask flags as an RGB image in memory, with an optional legend band below.
 * For values, a caller takes the range from value_range, settles both ends and passes them to
 * render_values; masks go straight to render_mask. Both renderers measure their legend first,
 * because canvas fixes the image's size before anything is drawn, then plot one block per pixel
 * and finally draw the band. The layout places pixels by its geometry when it has one and by its
 * width otherwise.
 */
#include "inspect/picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace inspect {

namespace {

// Anchors of the colour ramp, evenly spaced from bottom to top.
constexpr std::array<Rgb, 9> ramp{{{68, 1, 84},
                                   {71, 44, 122},
                                   {59, 81, 139},
                                   {44, 113, 142},
                                   {33, 144, 141},
                                   {39, 173, 129},
                                   {92, 200, 99},
                                   {170, 220, 50},
                                   {253, 231, 37}}};

// 5 x 7 glyphs, one byte a row from the top, bit 4 the leftmost column.
struct Glyph {
  char c;
  std::array<std::uint8_t, 7> rows;
};
// Holds the characters that "%.6g" can produce, inf and nan included, and those of the fixed
// labels "ch:" and "NaN". A new label with other characters needs new glyphs here, or it shows
// gaps.
constexpr Glyph font[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}}, {'+', {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}}, {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}},
    {'e', {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e}}, {'c', {0x00, 0x00, 0x0e, 0x10, 0x10, 0x11, 0x0e}},
    {'h', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'a', {0x00, 0x00, 0x0e, 0x01, 0x0f, 0x11, 0x0f}}, {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'i', {0x04, 0x00, 0x0c, 0x04, 0x04, 0x04, 0x0e}}, {'f', {0x06, 0x09, 0x08, 0x1c, 0x08, 0x08, 0x08}},
};

// Five columns of glyph and one blank column between characters.
constexpr int glyph_advance = 6;
constexpr int glyph_height = 7;
constexpr int margin = 2;

// Returns nullptr for a character without a glyph; print then leaves a blank of normal width.
const Glyph* glyph_of(char c) {
  for (const Glyph& g : font)
    if (g.c == c) return &g;
  return nullptr;
}

// Without a geometry the division rounds up so that a short last row is counted: width 1000 gives
// (84480 + 999) / 1000 = 85 rows, the last with 480 pixels.
int rows_of(const Layout& layout) {
  return layout.geometry ? layout.geometry->rows() : (formats::frame_size + layout.width - 1) / layout.width;
}
int columns_of(const Layout& layout) { return layout.geometry ? layout.geometry->columns() : layout.width; }

// The image for a picture of layout whose legend needs legend_width pixels.
Image canvas(const Layout& layout, int legend_width) {
  // These products are plain int. image_size works out the same ones in long long, so a caller can
  // refuse an oversized layout before coming here.
  const int picture_width = columns_of(layout) * layout.scale;
  const int width = layout.legend ? std::max(picture_width, legend_width) : picture_width;
  const int height = rows_of(layout) * layout.scale + (layout.legend ? legend_height : 0);
  // If the legend is wider than the picture, the strip to the right of the picture keeps this
  // background; the picture's own area is then painted as no data, which shows wherever no pixel
  // is plotted.
  Image image(width, height, layout.legend ? legend_background : no_data_colour);
  image.fill(0, 0, picture_width, rows_of(layout) * layout.scale, no_data_colour);
  // A grey rule parts the picture from the legend band.
  if (layout.legend) image.fill(0, rows_of(layout) * layout.scale, width, 1, no_data_colour);
  return image;
}

// In number order with width 320 and scale 2, pixel 321 is column 1 of row 1, so its block starts
// at x = 2, y = 2.
void plot(Image& image, const Layout& layout, int pixel, Rgb c) {
  const int x = layout.geometry ? layout.geometry->column(pixel) : pixel % layout.width;
  const int y = layout.geometry ? layout.geometry->row(pixel) : pixel / layout.width;
  image.fill(x * layout.scale, y * layout.scale, layout.scale, layout.scale, c);
}

std::string label(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

}  // namespace

Rgb scale_colour(double t) {
  // Written as a negation so that NaN also takes the bottom colour and never reaches the cast to
  // an index.
  if (!(t > 0)) return ramp.front();
  if (t >= 1) return ramp.back();
  // Nine anchors make eight spans. t = 0.3125 gives at = 2.5, halfway between anchors 2 and 3:
  // (52, 97, 141) after rounding. As t is below 1 here, i is at most 7 and i + 1 stays inside the
  // ramp.
  const double at = t * (ramp.size() - 1);
  const std::size_t i = static_cast<std::size_t>(at);
  const double f = at - static_cast<double>(i);
  auto mix = [f](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * f));
  };
  return {mix(ramp[i].r, ramp[i + 1].r), mix(ramp[i].g, ramp[i + 1].g), mix(ramp[i].b, ramp[i + 1].b)};
}

// Channel 0 is bit 4, channel 1 bit 2 and channel 2 bit 1. Flags 6 are therefore channels 0 and 1,
// red plus green, which is yellow.
Rgb mask_colour(std::uint8_t flags) {
  return {static_cast<std::uint8_t>(flags & 4 ? 255 : 0), static_cast<std::uint8_t>(flags & 2 ? 255 : 0),
          static_cast<std::uint8_t>(flags & 1 ? 255 : 0)};
}

Image::Image(int width, int height, Rgb fill)
    : width_(width),
      height_(height),
      pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
  // The parameter fill hides the method of that name, hence this->.
  this->fill(0, 0, width, height, fill);
}

// Does no bounds check, unlike set: x and y must lie inside the image.
Rgb Image::at(int x, int y) const {
  const std::uint8_t* p = row(y) + 3 * x;
  return {p[0], p[1], p[2]};
}

void Image::set(int x, int y, Rgb c) {
  // Points outside are dropped silently, which lets print run text over an edge.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                              static_cast<std::size_t>(x)) *
                             3];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

void Image::fill(int x, int y, int w, int h, Rgb c) {
  // Clipping first keeps the loops to the visible part; a rectangle wholly outside, or with no
  // width or height, draws nothing.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
  for (int yy = y0; yy < y1; ++yy)
    for (int xx = x0; xx < x1; ++xx) set(xx, yy, c);
}

void Image::print(int x, int y, std::string_view text, Rgb c) {
  for (char ch : text) {
    // Bit 4 is the leftmost column, so shifting 0x10 right by col tests the columns from left to
    // right.
    if (const Glyph* g = glyph_of(ch))
      for (int r = 0; r < glyph_height; ++r)
        for (int col = 0; col < 5; ++col)
          if (g->rows[static_cast<std::size_t>(r)] & (0x10 >> col)) set(x + col, y + r, c);
    x += glyph_advance;
  }
}

// Includes the blank column after the last character.
int text_width(std::string_view text) { return static_cast<int>(text.size()) * glyph_advance; }

// The width is that of the picture alone; a legend that needs more room widens the image in
// canvas.
std::pair<long long, long long> image_size(const Layout& layout) {
  const long long rows = rows_of(layout);
  return {static_cast<long long>(columns_of(layout)) * layout.scale,
          rows * layout.scale + (layout.legend ? legend_height : 0)};
}

std::pair<double, double> value_range(const PixelValues& values, bool robust) {
  std::vector<double> kept;
  kept.reserve(values.value.size());
  // Infinities and NaN are left out, since a single one would make the range useless; they still
  // get a colour when drawn.
  for (std::size_t s = 0; s < values.value.size(); ++s)
    if (values.present[s] && std::isfinite(values.value[s])) kept.push_back(values.value[s]);
  if (kept.empty()) return {0.0, 0.0};
  if (!robust) {
    const auto [lo, hi] = std::minmax_element(kept.begin(), kept.end());
    return {*lo, *hi};
  }
  // Nearest rank: the value below which the given share of the values lies.
  auto rank = [&](double share) {
    // For 84480 values the low rank is ceil(84.48) = 85, index 84, and the high one ceil(84395.52)
    // = 84396, index 84395. With 10 values the ranks are 1 and 10, the plain minimum and maximum.
    const double r = std::ceil(share * static_cast<double>(kept.size()));
    return static_cast<std::size_t>(std::clamp(r, 1.0, static_cast<double>(kept.size()))) - 1;
  };
  const std::size_t lo = rank(0.001), hi = rank(0.999);
  std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(lo), kept.end());
  // Copied out now, because the next nth_element may reorder the values.
  const double low = kept[lo];
  std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(hi), kept.end());
  return {low, kept[hi]};
}

Image render_values(const PixelValues& values, double lo, double hi, const Layout& layout) {
  const bool any_nan =
      std::any_of(values.value.begin(), values.value.end(), [](double v) { return std::isnan(v); });
  const std::string low = label(lo), high = label(hi);
  constexpr std::string_view nan_label = "NaN";
  const int nan_width = glyph_height + 3 + text_width(nan_label);
  // Limits "0" and "255" need 4 + 6 + 18 + 12 = 40 pixels; a NaN swatch with its label adds 28 +
  // 12.
  const int legend_width = 2 * margin + text_width(low) + text_width(high) + 2 * glyph_advance +
                           (any_nan ? nan_width + 2 * glyph_advance : 0);
  Image image = canvas(layout, legend_width);

  // A 256-step lookup keeps the per-pixel work to one division.
  std::array<Rgb, 256> lut;
  for (std::size_t i = 0; i < lut.size(); ++i) lut[i] = scale_colour(static_cast<double>(i) / 255.0);
  auto colour = [&](double v) {
    // NaN must be tested first: it would also satisfy the next line and come out as the bottom
    // colour.
    if (std::isnan(v)) return nan_colour;
    // Together with the next line this settles every value when lo equals hi, so the division
    // below never meets an empty span.
    if (!(v > lo)) return lut.front();  // -infinity too
    if (!(v < hi)) return lut.back();   // +infinity too
    // lo < v < hi. Halved, the span stays finite for any finite ends.
    const double t = (v / 2 - lo / 2) / (hi / 2 - lo / 2);
    // With lo 0 and hi 10, a value of 2.5 gives t = 0.25 and 63.75, which rounds to entry 64.
    return lut[static_cast<std::size_t>(std::lround((t >= 0 ? std::min(t, 1.0) : 0.0) * 255.0))];
  };
  for (int p = 0; p < formats::frame_size; ++p)
    if (values.present[static_cast<std::size_t>(p)])
      plot(image, layout, p, colour(values.value[static_cast<std::size_t>(p)]));

  if (layout.legend) {
    const int top = rows_of(layout) * layout.scale;
    const int bar_length = image.width() - 2 * margin;
    // The last column gets t = 1, exactly the top colour; the test on bar_length avoids 0 / 0 for
    // a bar one pixel long.
    for (int x = 0; x < bar_length; ++x)
      image.fill(margin + x, top + 3, 1, 8,
                 scale_colour(bar_length > 1 ? static_cast<double>(x) / (bar_length - 1) : 1.0));
    // Three pixels of gap including the rule, eight of bar and three more of gap put the text 14
    // pixels below the top of the band.
    const int text_top = top + 3 + 8 + 3;
    image.print(margin, text_top, low, legend_text);
    // The + 1 makes up for the blank column that text_width counts, so the last digit ends flush
    // with the bar.
    image.print(image.width() - margin - text_width(high) + 1, text_top, high, legend_text);
    if (any_nan) {
      const int x = (image.width() - nan_width) / 2;
      image.fill(x, text_top, glyph_height, glyph_height, nan_colour);
      image.print(x + glyph_height + 3, text_top, nan_label, legend_text);
    }
  }
  return image;
}

PixelValues map_values(const formats::MapFile& map) {
  PixelValues values;
  for (std::size_t p = 0; p < formats::frame_samples; ++p) {
    values.value[p] = map.values[p];
    // Pixels from values_read on were not read and are marked absent. Entries are only ever
    // cleared here, so this relies on PixelValues starting with them present.
    if (static_cast<long long>(p) >= map.values_read) values.present[p] = 0;
  }
  return values;
}

Image render_mask(std::span<const std::uint8_t> flags, const Layout& layout) {
  // Legend: "ch:" then a swatch and the channel list of each combination.
  constexpr std::array<std::string_view, 8> names{"", "2", "1", "1+2", "0", "0+2", "0+1", "0+1+2"};
  // Indexes names by flag bits: single channels first, then pairs, then all three. Flags 0 have no
  // entry, so black goes unexplained in the legend.
  constexpr std::array<std::uint8_t, 7> order{4, 2, 1, 6, 5, 3, 7};
  constexpr int swatch = glyph_height, gap = 3, spacing = 8;
  // Adds up the same steps as the drawing loop below, and the two must change together. The total
  // is 30 for the margins and "ch:", 7 * 18 for swatches and gaps and 17 * 6 for the names: 258
  // pixels.
  int legend_width = 2 * margin + text_width("ch:") + spacing;
  for (std::uint8_t f : order) legend_width += swatch + gap + text_width(names[f]) + spacing;
  Image image = canvas(layout, legend_width);

  // Flags beyond the sensor's pixels are ignored, and pixels without a flag entry keep the no-data
  // colour.
  for (std::size_t p = 0; p < flags.size() && p < static_cast<std::size_t>(formats::frame_size); ++p)
    plot(image, layout, static_cast<int>(p), mask_colour(flags[p]));

  if (layout.legend) {
    // Centres the single line of text and swatches in the height of the band.
    const int top = rows_of(layout) * layout.scale + (legend_height - glyph_height) / 2;
    int x = margin;
    image.print(x, top, "ch:", legend_text);
    x += text_width("ch:") + spacing;
    for (std::uint8_t f : order) {
      image.fill(x, top, swatch, swatch, mask_colour(f));
      x += swatch + gap;
      image.print(x, top, names[f], legend_text);
      x += text_width(names[f]) + spacing;
    }
  }
  return image;
}

}  // namespace inspect
