// The sensor geometry: pixel <-> (row, column) both ways, neighbours on the sensor, and a
// lab's geometry file, good and bad.
#include "formats/geometry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "formats/frame.hpp"
#include "support/workdir.hpp"

namespace {

namespace fs = std::filesystem;
using formats::Geometry;

// Every pixel at one place and back; every place holds one pixel.
void expect_round_trip(const Geometry& g) {
  std::vector<int> seen(formats::frame_samples, 0);
  for (int p = 0; p < formats::frame_size; ++p) {
    const int r = g.row(p), c = g.column(p);
    ASSERT_TRUE(g.contains(r, c)) << p;
    ASSERT_EQ(g.pixel(r, c), p);
    ASSERT_EQ(g.pixel_at(g.place(p)), p);
    ++seen[static_cast<std::size_t>(r * g.columns() + c)];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), formats::frame_size);
}

Geometry parsed(const std::string& text, const fs::path& dir = ".") {
  Geometry g;
  std::string error;
  EXPECT_TRUE(formats::parse_geometry(text, "geometry.conf", dir, g, error)) << error;
  return g;
}

std::set<int> neighbours(const Geometry& g, int pixel, bool diagonal) {
  std::array<int, 8> out{};
  const int n = g.neighbours(pixel, diagonal, out);
  return {out.begin(), out.begin() + n};
}

}  // namespace

// The default is the layout the pictures have always drawn: 320 pixels a row, by pixel number;
// the first pixel of a frame's slots (address 4) sits at row 0, column 4.
TEST(Geometry, DefaultIsRowsOf320ByPixelNumber) {
  const Geometry g;
  EXPECT_TRUE(g.is_default());
  EXPECT_EQ(g.rows(), 264);
  EXPECT_EQ(g.columns(), 320);
  expect_round_trip(g);
  for (const int p : {0, 1, 319, 320, 1234, 84479}) {
    EXPECT_EQ(g.row(p), p / 320) << p;
    EXPECT_EQ(g.column(p), p % 320) << p;
  }
  EXPECT_EQ(g.column(formats::pixel_of_slot(0)), 4);
  EXPECT_EQ(g.description(), "264 rows x 320 columns, pixel = row * 320 + column");
}

// Neighbours are neighbours on the sensor: the last pixel of a row and the first of the next
// follow each other in pixel (and slot) order, but sit at opposite edges.
TEST(Geometry, NeighboursAreOnTheSensor) {
  const Geometry g;
  EXPECT_EQ(neighbours(g, 319, false), (std::set<int>{318, 639}));
  EXPECT_EQ(neighbours(g, 319, true), (std::set<int>{318, 638, 639}));
  EXPECT_EQ(neighbours(g, 320, true), (std::set<int>{0, 1, 321, 640, 641}));
  EXPECT_EQ(neighbours(g, 0, true), (std::set<int>{1, 320, 321}));
  EXPECT_EQ(neighbours(g, 84479, true), (std::set<int>{84478, 84159, 84158}));
  EXPECT_EQ(neighbours(g, 1000, false), (std::set<int>{999, 1001, 680, 1320}));
  EXPECT_EQ(neighbours(g, 1000, true), (std::set<int>{679, 680, 681, 999, 1001, 1319, 1320, 1321}));
}

// A lab's orders and flips: each a permutation that round-trips, with the pixels where the
// order puts them, and the neighbours that come with it.
TEST(Geometry, LabOrdersAndFlips) {
  const struct {
    const char* text;
    int rows, columns;
    int pixel, row, column;  // where one pixel sits
    const char* description;
  } cases[] = {
      {"order = columns\n", 264, 320, 265, 1, 1, "264 rows x 320 columns, pixel = column * 264 + row"},
      {"rows = 320\ncolumns = 264\n", 320, 264, 265, 1, 1,
       "320 rows x 264 columns, pixel = row * 264 + column"},
      {"flip_columns = 1\n", 264, 320, 0, 0, 319,
       "264 rows x 320 columns, pixel = row * 320 + (319 - column)"},
      {"flip_rows = 1 # the readout starts at the bottom\n", 264, 320, 0, 263, 0,
       "264 rows x 320 columns, pixel = (263 - row) * 320 + column"},
      {"rows = 1\ncolumns = 84480\norder = columns\nflip_rows = 1\nflip_columns = 1\n", 1, 84480, 0, 0, 84479,
       "1 rows x 84480 columns, pixel = (84479 - column) * 1 + (0 - row)"},
      {"  rows=528 \n\ncolumns =160\t\norder = rows\n", 528, 160, 161, 1, 1,
       "528 rows x 160 columns, pixel = row * 160 + column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Geometry g = parsed(c.text);
    EXPECT_EQ(g.rows(), c.rows);
    EXPECT_EQ(g.columns(), c.columns);
    expect_round_trip(g);
    EXPECT_EQ(g.row(c.pixel), c.row);
    EXPECT_EQ(g.column(c.pixel), c.column);
    EXPECT_EQ(g.description(), c.description);
    EXPECT_FALSE(g.is_default());
  }
  // Pixels along the columns: pixel 0 and 1 are neighbours on a column, 0 and 264 on a row.
  const Geometry by_columns = parsed("order = columns\n");
  EXPECT_EQ(neighbours(by_columns, 0, false), (std::set<int>{1, 264}));
  EXPECT_EQ(neighbours(by_columns, 263, true), (std::set<int>{262, 526, 527}));
  // The file of the default is the default.
  EXPECT_TRUE(parsed("rows = 264\ncolumns = 320\norder = rows\nflip_rows = 0\n").is_default());
}

// A map file places every pixel itself.
TEST(Geometry, MapFilePlacesEveryPixel) {
  support::Workdir dir(support::Layout::bare);
  std::string map = "# pixel row column\n";
  // Rows of 320 read right to left in odd rows (a serpentine readout).
  for (int p = 0; p < formats::frame_size; ++p) {
    const int r = p / 320, c = r % 2 == 0 ? p % 320 : 319 - p % 320;
    map += std::to_string(p) + " " + std::to_string(r) + "\t" + std::to_string(c) + "\n";
  }
  dir.write("serpentine.txt", map);
  Geometry g;
  std::string error;
  dir.write("geometry.conf", "map = serpentine.txt\n");
  ASSERT_TRUE(formats::load_geometry(dir.at("geometry.conf"), g, error)) << error;
  expect_round_trip(g);
  EXPECT_EQ(g.pixel(1, 319), 320);
  EXPECT_EQ(g.pixel(1, 0), 639);
  EXPECT_EQ(neighbours(g, 319, false), (std::set<int>{318, 320}));
  bool found = false;
  ASSERT_TRUE(formats::geometry_of_directory(dir.path(), g, error, found)) << error;
  EXPECT_TRUE(found);
  EXPECT_EQ(g.pixel(1, 0), 639);
}

// Bad geometry files: the file, the line and what is wrong, and the geometry left as it was.
TEST(Geometry, BadFilesAreNamedByFileAndLine) {
  support::Workdir dir(support::Layout::bare);
  const auto map_of = [](int skip, int twice) {
    std::string m;
    for (int p = 0; p < formats::frame_size; ++p) {
      if (p == skip) continue;
      const int q = p == twice ? twice - 1 : p;
      m += std::to_string(p) + " " + std::to_string(q / 320) + " " + std::to_string(q % 320) + "\n";
    }
    return m;
  };
  dir.write("short.txt", map_of(77, -1));
  dir.write("twice.txt", map_of(-1, 500));
  dir.write("wide.txt", "0 0 320\n");
  dir.write("again.txt", "0 0 0\n0 0 1\n");
  dir.write("words.txt", "0 0 0 0\n");
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"rows = 264\ncolumns = 321\n",
       "geometry.conf: rows 264 (line 1) times columns 321 (line 2) is 84744, not the 84480 pixels of a "
       "frame"},
      {"rows = 320\n", "geometry.conf: rows 320 (line 1) times columns 320 (the default) is 102400"},
      {"rows = 0\n", "geometry.conf:1: key 'rows': '0' is out of range (1 to 84480)"},
      {"columns = 3x\n", "geometry.conf:1: key 'columns': '3x' is not a whole number"},
      {"\n# c\ncolums = 320\n", "geometry.conf:3: unknown key 'colums'"},
      {"order = diagonal\n", "geometry.conf:1: key 'order': 'diagonal' is neither rows nor columns"},
      {"flip_rows = 2\n", "geometry.conf:1: key 'flip_rows': '2' is out of range (0 to 1)"},
      {"rows = 264\nrows = 264\n", "geometry.conf:2: key 'rows' set again (first on line 1)"},
      {"just words\n", "geometry.conf:1: 'just words' is not KEY = VALUE"},
      {"map =\n", "geometry.conf:1: key 'map': names no file"},
      {"map = short.txt\norder = rows\n",
       "geometry.conf:2: key 'order' goes with the pixel order; a map (line 1)"},
      {"map = none.txt\n", "none.txt: cannot read: No such file or directory"},
      {"map = short.txt\n", "short.txt: 84479 pixels, not 84480: pixel 77 has no line"},
      {"map = twice.txt\n", "twice.txt:501: row 1 column 179 already holds pixel 499 (line 500)"},
      {"map = wide.txt\n", "wide.txt:1: column '320' is out of range (0 to 319)"},
      {"map = again.txt\n", "again.txt:2: pixel 0 given again (first on line 1)"},
      {"map = words.txt\n", "words.txt:1: '0 0 0 0' is not PIXEL ROW COLUMN"},
  };
  for (const auto& c : cases) {
    Geometry g = parsed("flip_rows = 1\n");
    std::string error;
    EXPECT_FALSE(formats::parse_geometry(c.text, "geometry.conf", dir.path(), g, error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
    EXPECT_EQ(g.row(0), 263) << "a failed parse changed the geometry: " << c.text;
  }
}

// A directory without geometry.conf has the default; one that is no regular file, or a link that
// leads nowhere, is an error rather than silently the default.
TEST(Geometry, TheGeometryOfADirectory) {
  support::Workdir dir(support::Layout::bare);
  Geometry g = parsed("order = columns\n");
  std::string error;
  bool found = true;
  ASSERT_TRUE(formats::geometry_of_directory(dir.path(), g, error, found)) << error;
  EXPECT_FALSE(found);
  EXPECT_TRUE(g.is_default());

  dir.write("geometry.conf", "order = columns\n");
  ASSERT_TRUE(formats::geometry_of_directory(dir.path(), g, error, found)) << error;
  EXPECT_TRUE(found);
  EXPECT_EQ(g.pixel(0, 1), 264);

  fs::remove(dir.at("geometry.conf"));
  fs::create_symlink("elsewhere.conf", dir.at("geometry.conf"));
  EXPECT_FALSE(formats::geometry_of_directory(dir.path(), g, error, found));
  EXPECT_NE(error.find("geometry.conf: cannot read: No such file or directory"), std::string::npos) << error;

  fs::remove(dir.at("geometry.conf"));
  fs::create_directory(dir.at("geometry.conf"));
  EXPECT_FALSE(formats::geometry_of_directory(dir.path(), g, error, found));
  EXPECT_NE(error.find("geometry.conf: cannot read: Is a directory"), std::string::npos) << error;

  fs::remove(dir.at("geometry.conf"));
  ASSERT_EQ(::mkfifo(dir.at("geometry.conf").c_str(), 0644), 0);
  EXPECT_FALSE(formats::geometry_of_directory(dir.path(), g, error, found));
  EXPECT_NE(error.find("geometry.conf: cannot read: a FIFO, not a regular file"), std::string::npos) << error;
}
