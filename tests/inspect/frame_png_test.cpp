// frame_png: pictures read back with libpng; planted values must show where their pixels are:
// at their row and column of the sensor's geometry (slot s of a frame holds pixel (s + 4) mod
// 84480), or in pixel order with --width.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "inspect/picture.hpp"
#include "stream/frame.hpp"
#include "support/frames.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

namespace inspect {
// Colours in failure messages.
void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}
}  // namespace inspect

namespace {

using inspect::Rgb;
using support::dense_frame;
using support::frame_of;
using support::map_of;
using support::odd_even;
using support::repeat;
using support::sparse_frame;
using support::text_frame;

const Rgb top = inspect::scale_colour(1.0);
const Rgb bottom = inspect::scale_colour(0.0);

struct Png {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::size_t i =
        3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x));
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Reads an 8-bit RGB PNG without alpha; nothing when the file is no such PNG.
std::optional<Png> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  if (image.format != PNG_FORMAT_RGB) {
    png_image_free(&image);
    return std::nullopt;
  }
  Png png;
  png.width = static_cast<int>(image.width);
  png.height = static_cast<int>(image.height);
  png.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) return std::nullopt;
  return png;
}

class FramePng : public support::InWorkdir {
 protected:
  support::Result png(std::vector<std::string> args) const { return run("frame_png", std::move(args)); }

  // The colour at the block of column x, row y, checked to fill the whole block.
  static Rgb block_colour(const Png& p, int x, int y, int scale) {
    const Rgb c = p.at(x * scale, y * scale);
    for (int dy = 0; dy < scale; ++dy)
      for (int dx = 0; dx < scale; ++dx) EXPECT_EQ(p.at(x * scale + dx, y * scale + dy), c) << x << ", " << y;
    return c;
  }
  // The colour of the pixel that slot s of a frame holds, width pixels a row in pixel order
  // (the default geometry's picture for a width of 320).
  static Rgb slot_colour(const Png& p, int s, int width, int scale) {
    const int pixel = (s + 4) % 84480;
    return block_colour(p, pixel % width, pixel / width, scale);
  }

  // A dense file of one frame, zero but for a few planted slots.
  void dense_with(const std::string& name, std::vector<std::pair<int, int>> planted) const {
    const auto f = frame_of([&](int s) {
      for (auto [slot, v] : planted)
        if (slot == s) return v;
      return 0;
    });
    write(name, dense_frame(*f));
  }
};

TEST_F(FramePng, PlantedHotPixelShowsAtItsSlotInEveryLayout) {
  dense_with("h_raw_d_1.bin", {{1000, 16000}});
  const struct {
    std::vector<std::string> args;
    int width, scale;
  } layouts[] = {
      {{}, 320, 2}, {{"--width", "256", "--scale", "1"}, 256, 1}, {{"--width=100", "--scale=3"}, 100, 3}};
  for (const auto& l : layouts) {
    std::vector<std::string> args = l.args;
    args.insert(args.end(), {"-o", "h.png", "h_raw_d_1.bin"});
    const support::Result r = png(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const int rows = (84480 + l.width - 1) / l.width;
    EXPECT_EQ(r.out, "h.png: " + std::to_string(l.width * l.scale) + "x" +
                         std::to_string(rows * l.scale + 24) + ", range 0 to 16000\n");
    const std::optional<Png> p = read_png(at("h.png"));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->width, l.width * l.scale);
    ASSERT_EQ(p->height, rows * l.scale + inspect::legend_height);
    EXPECT_EQ(slot_colour(*p, 1000, l.width, l.scale), top) << l.width;
    EXPECT_EQ(slot_colour(*p, 999, l.width, l.scale), bottom);
    EXPECT_EQ(slot_colour(*p, 1001, l.width, l.scale), bottom);
    EXPECT_EQ(slot_colour(*p, 1000 + l.width, l.width, l.scale), bottom);
    // The colour bar runs from the bottom colour on the left to the top colour on the right.
    const int bar = rows * l.scale + 5;
    EXPECT_EQ(p->at(2, bar), bottom);
    EXPECT_EQ(p->at(p->width - 3, bar), top);
  }
}

TEST_F(FramePng, WithoutLegendThePictureIsThePixelsAloneAndAShortLastRowIsGrey) {
  dense_with("h_raw_d_1.bin", {{84475, 5}});  // pixel 84479
  const support::Result r = png({"--no-legend", "--width", "7", "--scale", "1", "h_raw_d_1.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::optional<Png> p = read_png(at("h_raw_d_1.bin.png"));  // the default name
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 7);
  EXPECT_EQ(p->height, 12069);      // 84480 = 12068 * 7 + 4
  EXPECT_EQ(p->at(3, 12068), top);  // pixel 84479
  EXPECT_EQ(p->at(4, 12068), inspect::no_data_colour);
  EXPECT_EQ(p->at(6, 12068), inspect::no_data_colour);
}

TEST_F(FramePng, SparseSlotsNotStoredAreGrey) {
  const auto f = frame_of([](int s) { return s == 11 ? 900 : 0; });
  write("s_cds_1.bin", sparse_frame(*f));
  ASSERT_EQ(png({"s_cds_1.bin", "-o", "s.png"}).status, 0);
  const std::optional<Png> p = read_png(at("s.png"));
  ASSERT_TRUE(p);
  EXPECT_EQ(slot_colour(*p, 10, 320, 2), bottom);
  EXPECT_EQ(slot_colour(*p, 11, 320, 2), top);
  EXPECT_EQ(slot_colour(*p, 12, 320, 2), inspect::no_data_colour);
  EXPECT_EQ(slot_colour(*p, 19, 320, 2), inspect::no_data_colour);
  EXPECT_EQ(slot_colour(*p, 84471, 320, 2), bottom);
  EXPECT_EQ(slot_colour(*p, 84472, 320, 2), inspect::no_data_colour);
}

TEST_F(FramePng, FrameMeanAndRmsPickTheRightData) {
  // Slot 1000: 100 then 300 (mean 200, rms 100); slot 2000: 200 both times (mean 200, rms 0).
  const auto a = frame_of([](int s) { return s == 1000 ? 100 : s == 2000 ? 200 : 0; });
  const auto b = frame_of([](int s) { return s == 1000 ? 300 : s == 2000 ? 200 : 0; });
  write("two_raw_2.txt", text_frame(*a) + text_frame(*b));
  const struct {
    std::vector<std::string> mode;
    Rgb at1000, at2000;
    const char* range;
  } cases[] = {
      {{}, inspect::scale_colour(0.5), top, "range 0 to 200"},
      {{"--frame", "1"}, top, inspect::scale_colour(200.0 / 300.0), "range 0 to 300"},
      {{"--mean"}, top, top, "range 0 to 200"},
      {{"--rms"}, top, bottom, "range 0 to 100"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.mode;
    args.insert(args.end(), {"two_raw_2.txt", "-o", "t.png"});
    const support::Result r = png(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.range), std::string::npos) << r.out;
    const std::optional<Png> p = read_png(at("t.png"));
    ASSERT_TRUE(p);
    const std::string what = c.mode.empty() ? "frame 0" : c.mode.front();
    // Mid-scale colours come from a 256-step table: allow one step.
    auto near = [](Rgb x, Rgb y) {
      return std::abs(x.r - y.r) <= 3 && std::abs(x.g - y.g) <= 3 && std::abs(x.b - y.b) <= 3;
    };
    EXPECT_PRED2(near, slot_colour(*p, 1000, 320, 2), c.at1000) << what;
    EXPECT_PRED2(near, slot_colour(*p, 2000, 320, 2), c.at2000) << what;
    EXPECT_EQ(slot_colour(*p, 0, 320, 2), bottom) << what;
  }
}

TEST_F(FramePng, FixedRangeClampsAndShiftsTheScale) {
  dense_with("h_raw_d_1.bin", {{1000, 16000}, {1001, -50}});
  ASSERT_EQ(png({"--min", "0", "--max", "8000", "h_raw_d_1.bin", "-o", "a.png"}).status, 0);
  ASSERT_EQ(png({"--max", "32000", "h_raw_d_1.bin", "-o", "b.png"}).status, 0);
  const std::optional<Png> a = read_png(at("a.png")), b = read_png(at("b.png"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slot_colour(*a, 1000, 320, 2), top);
  EXPECT_EQ(slot_colour(*a, 1001, 320, 2), bottom);  // below --min
  const Rgb half = slot_colour(*b, 1000, 320, 2);    // range -50 (the data) to 32000
  EXPECT_NE(half, top);
  EXPECT_NE(half, bottom);
}

TEST_F(FramePng, RobustRangeIgnoresAFewExtremeSlots) {
  // A ramp 0..999 over the slots, with one huge slot.
  const auto f = frame_of([](int s) { return s == 500 ? 30000 : s % 1000; });
  write("r_raw_d_1.bin", dense_frame(*f));
  const support::Result r = png({"--robust", "r_raw_d_1.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("range 0 to 999\n"), std::string::npos) << r.out;
  const support::Result full = png({"r_raw_d_1.bin"});
  EXPECT_NE(full.out.find("range 0 to 30000\n"), std::string::npos) << full.out;
}

// Maps and masks name pixels, frames hold pixel p in slot (p + 84476) mod 84480: all are drawn
// by pixel, so that a hot pixel shows at the same place in every picture.
TEST_F(FramePng, NoiseMapNaNAndNoiseMaskChannels) {
  write("rms2.dro", map_of([](int p) { return p == 3 ? std::nanf("") : p == 4 ? 2.0f : 1.0f; }));
  ASSERT_EQ(png({"rms2.dro"}).status, 0);
  const std::optional<Png> map = read_png(at("rms2.dro.png"));
  ASSERT_TRUE(map);
  EXPECT_EQ(slot_colour(*map, 84479, 320, 2), inspect::nan_colour);  // pixel 3
  EXPECT_EQ(slot_colour(*map, 0, 320, 2), top);                      // pixel 4
  EXPECT_EQ(slot_colour(*map, 1, 320, 2), bottom);                   // pixel 5
  EXPECT_EQ(slot_colour(*map, 3, 320, 2), bottom);                   // pixel 7

  write("hot.dro", support::mask_bytes({{0, 1}, {1, 5}, {84479, 7}}));
  const support::Result r = png({"hot.dro"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hot.dro.png: 640x552\n");
  const std::optional<Png> mask = read_png(at("hot.dro.png"));
  ASSERT_TRUE(mask);
  EXPECT_EQ(slot_colour(*mask, 84476, 320, 2), (Rgb{0, 0, 255}));      // pixel 0: channel 2
  EXPECT_EQ(slot_colour(*mask, 84477, 320, 2), (Rgb{255, 0, 255}));    // pixel 1: channels 0 and 2
  EXPECT_EQ(slot_colour(*mask, 84478, 320, 2), (Rgb{0, 0, 0}));        // pixel 2: no line
  EXPECT_EQ(slot_colour(*mask, 0, 320, 2), (Rgb{0, 0, 0}));            // pixel 4: no line
  EXPECT_EQ(slot_colour(*mask, 84475, 320, 2), (Rgb{255, 255, 255}));  // pixel 84479
}

// The picture is the sensor as its geometry lays it out: the pixel at row r, column c is the
// block at (c, r), in the default and in lab geometries (geometry.conf beside FILE, or
// --geometry), for frames, maps and masks alike.
TEST_F(FramePng, EachPixelAtItsRowAndColumnOfTheGeometry) {
  const struct Case {
    const char* conf;
    int rows, columns;
    std::function<int(int, int)> pixel;  // at row r, column c
  } cases[] = {
      {"", 264, 320, [](int r, int c) { return r * 320 + c; }},
      {"order = columns\n", 264, 320, [](int r, int c) { return c * 264 + r; }},
      {"flip_rows = 1\n", 264, 320, [](int r, int c) { return (263 - r) * 320 + c; }},
      {"order = columns\nflip_columns = 1\n", 264, 320, [](int r, int c) { return (319 - c) * 264 + r; }},
      {"rows = 320\ncolumns = 264\n", 320, 264, [](int r, int c) { return r * 264 + c; }},
      {"rows = 4\ncolumns = 21120\nflip_rows = 1\nflip_columns = 1\n", 4, 21120,
       [](int r, int c) { return (3 - r) * 21120 + 21119 - c; }},
  };
  // Places about the corners and the middle, each with its own value.
  const std::vector<std::pair<int, int>> places{{0, 0}, {0, 1}, {1, 0}, {2, 3}, {3, 2}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    std::error_code ec;
    std::filesystem::remove(at("geometry.conf"), ec);
    if (*c.conf) write("geometry.conf", c.conf);
    std::vector<std::pair<int, int>> planted;  // slot, value
    std::vector<std::pair<int, float>> mapped;
    std::vector<std::pair<int, int>> flagged;
    for (std::size_t i = 0; i < places.size(); ++i) {
      const int p = c.pixel(places[i].first, places[i].second);
      planted.emplace_back((p + 84476) % 84480, static_cast<int>(100 * (i + 1)));
      mapped.emplace_back(p, static_cast<float>(100 * (i + 1)));
      flagged.emplace_back(p, static_cast<int>(i % 7 + 1));
    }
    dense_with("g_raw_d_1.bin", planted);
    write("rms0.dro", map_of([&](int p) {
            for (auto [q, v] : mapped)
              if (q == p) return v;
            return 0.0f;
          }));
    std::sort(flagged.begin(), flagged.end());
    write("hot.dro", support::mask_bytes(flagged));
    for (const char* file : {"g_raw_d_1.bin", "rms0.dro", "hot.dro"}) {
      SCOPED_TRACE(file);
      const support::Result r = png({"--scale", "1", "--no-legend", file, "-o", "g.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::optional<Png> p = read_png(at("g.png"));
      ASSERT_TRUE(p);
      ASSERT_EQ(p->width, c.columns);
      ASSERT_EQ(p->height, c.rows);
      const bool mask = std::string(file) == "hot.dro";
      for (std::size_t i = 0; i < places.size(); ++i) {
        const auto [row, column] = places[i];
        const Rgb want =
            mask ? inspect::mask_colour(static_cast<std::uint8_t>(i % 7 + 1))
                 : inspect::scale_colour(  // the picture's 256 steps
                       std::round(255.0 * static_cast<double>(i + 1) / static_cast<double>(places.size())) /
                       255.0);
        EXPECT_EQ(p->at(column, row), want) << "row " << row << ", column " << column;
      }
      EXPECT_EQ(p->at(5, 1), (mask ? Rgb{0, 0, 0} : bottom));
    }
  }
  // --geometry takes the place of the file beside FILE; --width draws in pixel order instead.
  write("lab.conf", "order = columns\n");
  dense_with("w_raw_d_1.bin", {{(264 + 84476) % 84480, 9}});  // pixel 264: row 0, column 1 by columns
  ASSERT_EQ(
      png({"--scale", "1", "--no-legend", "--geometry", "lab.conf", "w_raw_d_1.bin", "-o", "l.png"}).status,
      0);
  EXPECT_EQ(read_png(at("l.png"))->at(1, 0), top);
  ASSERT_EQ(png({"--scale", "1", "--no-legend", "--width", "320", "w_raw_d_1.bin", "-o", "w.png"}).status, 0);
  EXPECT_EQ(read_png(at("w.png"))->at(264, 0), top);
  const support::Result both = png({"--width", "320", "--geometry", "lab.conf", "w_raw_d_1.bin"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--width draws the pixels in number order; it does not go with --geometry"),
            std::string::npos)
      << both.err;
  // A geometry file in error: its file, line and reason, status 1, no picture.
  write("geometry.conf", "rows = 264\ncolumns = 321\n");
  const support::Result bad = png({"w_raw_d_1.bin", "-o", "bad.png"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(
      bad.err.find("frame_png: geometry.conf: rows 264 (line 1) times columns 321 (line 2) is 84744, not the "
                   "84480 pixels of a frame"),
      std::string::npos)
      << bad.err;
  EXPECT_FALSE(std::filesystem::exists(at("bad.png")));
}

// Infinities in a noise map are drawn at the ends of the scale, NaN in its own colour, whatever
// the range; the default range is that of the finite values.
TEST_F(FramePng, NonFiniteMapValuesAtTheEndsOfTheScale) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Pixel p holds p % 100, but for +inf at 1000, -inf at 1001 and NaN at 1002 (slots 996 to 998).
  write("rms0.dro", map_of([](int p) {
          return p == 1000 ? inf : p == 1001 ? -inf : p == 1002 ? std::nanf("") : static_cast<float>(p % 100);
        }));
  write("rms1.dro", map_of([](int p) { return p % 3 == 0 ? inf : p % 3 == 1 ? -inf : std::nanf(""); }));
  const struct {
    const char* file;
    std::vector<std::string> range;
    const char* printed;
  } cases[] = {
      {"rms0.dro", {}, "range 0 to 99"},
      {"rms0.dro", {"--robust"}, "range 0 to 99"},
      {"rms0.dro", {"--min", "10", "--max", "20"}, "range 10 to 20"},
      {"rms0.dro", {"--max", "50"}, "range 0 to 50"},
      {"rms0.dro", {"--min", "-1e308", "--max", "1e308"}, "range -1e+308 to 1e+308"},  // a span beyond double
      {"rms1.dro", {}, "range 0 to 0"},                                                // nothing finite
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.range;
    args.insert(args.end(), {c.file, "-o", "m.png"});
    const support::Result r = png(args);
    SCOPED_TRACE(std::string(c.file) + " " + c.printed);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    const std::optional<Png> p = read_png(at("m.png"));
    ASSERT_TRUE(p);
    const int plus = std::string(c.file) == "rms0.dro" ? 996 : stream::slot_of(6);  // pixels 6, 7, 8
    EXPECT_EQ(slot_colour(*p, plus, 320, 2), top) << "+inf";
    EXPECT_EQ(slot_colour(*p, plus + 1, 320, 2), bottom) << "-inf";
    EXPECT_EQ(slot_colour(*p, plus + 2, 320, 2), inspect::nan_colour) << "NaN";
  }
}

// With one end of the range given, the other comes from the data; a range left empty is refused
// as when both ends are given.
TEST_F(FramePng, OneSidedRangeIsCheckedAgainstTheData) {
  dense_with("h_raw_d_1.bin", {{1000, 16000}});  // data 0 to 16000, 99.9th percentile 0
  const struct {
    std::vector<std::string> range;
    int status;
    const char* message;  // on stderr for status 2, on stdout for 0
  } cases[] = {
      {{"--max", "-10"},
       2,
       "--max -10 is not above the bottom of the range, the data's minimum 0; give --min as well"},
      {{"--max", "0"}, 2, "--max 0 is not above the bottom of the range, the data's minimum 0"},
      {{"--min", "16000"},
       2,
       "--min 16000 is not below the top of the range, the data's maximum 16000; give --max"},
      {{"--min", "20000"}, 2, "--min 20000 is not below the top of the range, the data's maximum 16000"},
      {{"--robust", "--min", "5"},
       2,
       "--min 5 is not below the top of the range, the data's 99.9th percentile 0"},
      {{"--min", "-5"}, 0, "range -5 to 16000"},
      {{"--max", "5"}, 0, "range 0 to 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.range;
    args.insert(args.end(), {"h_raw_d_1.bin", "-o", "r.png"});
    const support::Result r = png(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(exists("r.png"), c.status == 0);
    std::filesystem::remove(at("r.png"));
  }
}

// True when libpng itself takes an image of this size.
bool libpng_takes(long long width, long long height) {
  png_structp png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
      [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(png);
  bool taken = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    taken = true;
  }
  png_destroy_write_struct(&png, &info);
  return taken;
}

// frame_png accepts exactly the layouts whose image libpng writes; at the limit and one past it.
TEST(PictureSize, FramePngTakesWhatLibpngWrites) {
  const struct {
    inspect::Layout layout;
    long long width, height;
  } cases[] = {
      {{50000, 20, false}, 1000000, 40},                                 // as wide as a PNG may be
      {{50001, 20, false}, 1000020, 40},                                 // wider
      {{84480, 32, true}, 2703360, 56},                                  // the widest layout
      {{1, 11, true}, 11, 929304},       {{1, 12, false}, 12, 1013760},  // the highest layouts
      {{3, 32, true}, 96, 901144},       {{320, 2, true}, 640, 552},     // the default
  };
  for (const auto& c : cases) {
    const auto [width, height] = inspect::image_size(c.layout);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(libpng_takes(width, height), width <= PNG_USER_WIDTH_MAX && height <= PNG_USER_HEIGHT_MAX)
        << width << "x" << height;
  }
}

// Widths and heights beyond what libpng writes are usage errors before anything is made: under
// a 300 MB address space limit the widest layout (an image of 433 MB) is refused, not allocated.
TEST_F(FramePng, PicturesTooBigForAPngAreUsageErrors) {
  dense_with("h_raw_d_1.bin", {{1000, 16000}});
  const struct {
    std::vector<std::string> layout;
    int status;
    const char* message;  // on stderr for status 2, on stdout for 0
  } cases[] = {
      {{"--width", "84480", "--scale", "32"},
       2,
       "the picture would be 2703360 pixels wide, more than the 1000000"},
      {{"--width", "50001", "--scale", "20"}, 2, "the picture would be 1000020 pixels wide"},
      {{"--width", "1", "--scale", "12"},
       2,
       "the picture would be 1013784 pixels high, more than the 1000000"},
      {{"--width", "1", "--scale", "12", "--no-legend"}, 2, "the picture would be 1013760 pixels high"},
      {{"--width", "84480", "--scale", "11", "--no-legend"}, 0, "h.png: 929280x11, range 0 to 16000"},
      {{"--width", "1", "--scale", "11", "--no-legend"}, 0, "h.png: 11x929280, range 0 to 16000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string line = "exec \"$0\"";
    for (const std::string& a : c.layout) line += " " + a;
    line += " -o h.png h_raw_d_1.bin";
#if !defined(__SANITIZE_ADDRESS__)
    if (c.status == 2) line = "ulimit -v 300000 && " + line;  // the sanitizer's shadow needs more
#endif
    const support::Result r = shell("frame_png", line);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(exists("h.png"), c.status == 0);
    std::filesystem::remove(at("h.png"));
  }
}

TEST_F(FramePng, ErrorsWriteNoPicture) {
  write("two_raw_d_2.bin", repeat(dense_frame(*odd_even()), 2));
  write("cut_raw_d_2.bin", repeat(dense_frame(*odd_even()), 2).substr(1));
  write("rms0.dro", map_of([](int) { return 1.0f; }));
  write("mystery.dat", "x");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"--frame", "2", "two_raw_d_2.bin"}, 1, "two_raw_d_2.bin: no frame 2: the file holds 2 frames"},
      {{"--mean", "cut_raw_d_2.bin"},
       1,
       "cut_raw_d_2.bin: broken at frame 1, byte 168960: the frame is cut short"},
      {{"missing_raw_d_1.bin"}, 1, "missing_raw_d_1.bin: No such file or directory"},
      {{"two_raw_d_2.bin", "-o", "nodir/x.png"}, 1, "cannot create nodir/x.png: No such file or directory"},
      {{"--mean", "rms0.dro"}, 2, "--frame, --mean and --rms apply to files of frames, not to a map"},
      {{"--mean", "--rms", "two_raw_d_2.bin"}, 2, "give --mean or --rms, not both"},
      {{"--frame", "1", "--rms", "two_raw_d_2.bin"}, 2, "it does not go with --mean or --rms"},
      {{"--width", "0", "two_raw_d_2.bin"}, 2, "--width needs a number from 1 to 84480: 0"},
      {{"--scale", "33", "two_raw_d_2.bin"}, 2, "--scale needs a number from 1 to 32: 33"},
      {{"--min", "5", "--max", "5", "two_raw_d_2.bin"}, 2, "--min must be below --max"},
      {{"--max", "lots", "two_raw_d_2.bin"}, 2, "--max needs a number: lots"},
      {{"two_raw_d_2.bin", "rms0.dro"}, 2, "give exactly one FILE"},
      {{}, 2, "no FILE given"},
      {{"mystery.dat"}, 2, "mystery.dat: the name tells no kind; give it with --kind"},
      {{"--colour", "two_raw_d_2.bin"}, 2, "unknown option: --colour"},
      {{"--frame", "one", "two_raw_d_2.bin"}, 2, "--frame needs a frame number from 0: one"},
      {{"two_raw_d_2.bin", "-o"}, 2, "-o needs a value"},
  };
  for (const auto& c : cases) {
    const support::Result r = png(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists("two_raw_d_2.bin.png"));
  EXPECT_FALSE(exists("cut_raw_d_2.bin.png"));
  EXPECT_FALSE(exists("rms0.dro.png"));
}

TEST_F(FramePng, HelpAndVersion) {
  for (const char* option : {"--help", "-h"}) {
    const support::Result r = png({option});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: frame_png [OPTIONS] FILE\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
  }
  const support::Result v = png({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("frame_png ") + PIXDAQ_VERSION + "\n");
}

}  // namespace
