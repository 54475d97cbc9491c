// The sensor's geometry: at which row and column each pixel of a frame sits, and so which
// pixels are neighbours on the sensor.
//
// Pixel numbers are the addresses of the data words (0 to 84479); a frame holds pixel p in slot
// (p + 84476) mod 84480 (formats/frame.hpp). A place is row * columns + column: the index of the
// pixel in an image of the sensor stored row by row.
//
// The default is 264 rows of 320 columns, pixel = row * 320 + column: the pictures have always
// drawn the pixels 320 to a row. A lab gives its own in the file "geometry.conf" of its working
// directory (see parse_geometry).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/frame.hpp"

namespace formats {

inline constexpr const char* geometry_file = "geometry.conf";
inline constexpr int default_rows = 264;
inline constexpr int default_columns = 320;

class Geometry {
 public:
  // The default geometry.
  Geometry();
  // rows x columns (whose product is frame_size) with pixel_at[place] the pixel at each place,
  // a permutation of 0 to frame_size - 1 (the caller has checked both).
  Geometry(int rows, int columns, std::vector<std::int32_t> pixel_at, std::string description);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  // Where pixel (0 to frame_size - 1) sits.
  int place(int pixel) const { return place_[static_cast<std::size_t>(pixel)]; }
  int row(int pixel) const { return place(pixel) / columns_; }
  int column(int pixel) const { return place(pixel) % columns_; }
  // The pixel at a place, or at row and column (both within the sensor).
  int pixel_at(int place) const { return pixel_[static_cast<std::size_t>(place)]; }
  int pixel(int row, int column) const { return pixel_at(row * columns_ + column); }
  bool contains(int row, int column) const {
    return row >= 0 && row < rows_ && column >= 0 && column < columns_;
  }

  // The neighbours of pixel on the sensor into out: the 4 that share a side, or with diagonal
  // also the 4 that share a corner (8-neighbourhood); fewer at the edges. Returns how many.
  int neighbours(int pixel, bool diagonal, std::array<int, 8>& out) const;

  // How the pixels are laid out, in a few words ("264 rows x 320 columns, pixel = row * 320 +
  // column" for the default).
  const std::string& description() const { return description_; }
  bool is_default() const { return default_; }
  bool operator==(const Geometry& other) const { return pixel_ == other.pixel_ && rows_ == other.rows_; }

 private:
  int rows_ = default_rows;
  int columns_ = default_columns;
  std::vector<std::int32_t> pixel_;  // by place
  std::vector<std::int32_t> place_;  // by pixel
  std::string description_;
  bool default_ = false;
};

// Reads a geometry file's text (file names it in messages; dir is where a map file it names is
// looked for). KEY = VALUE lines, "#" starts a comment, blank lines are ignored:
//   rows = 264          rows of the sensor
//   columns = 320       columns; rows * columns must be 84480
//   order = rows        pixel numbers run along the rows (pixel = row * columns + column) or,
//                       with "columns", down the columns (pixel = column * rows + row)
//   flip_rows = 0       1: the row of that order counted from the other side (rows - 1 - row)
//   flip_columns = 0    1: the same for the column
//   map = FILE          instead of order and flips: FILE holds a line "PIXEL ROW COLUMN" for
//                       every pixel, each place once
// A missing key keeps its default. False with a message "FILE:LINE: ..." (or "FILE: ..." for
// what no one line says) when a key is unknown, given twice, its value malformed or out of
// range, the sizes do not make a frame, or the map is not one pixel per place.
bool parse_geometry(std::string_view text, std::string_view file, const std::filesystem::path& dir,
                    Geometry& geometry, std::string& error);

// Reads the geometry file at path (a regular file). False with a message naming the file when
// it cannot be read or is in error.
bool load_geometry(const std::filesystem::path& path, Geometry& geometry, std::string& error);

// The geometry of the files in dir: dir/geometry.conf when it exists, else the default. found
// tells which. False with a message when the file exists but cannot be read or is in error.
bool geometry_of_directory(const std::filesystem::path& dir, Geometry& geometry, std::string& error,
                           bool& found);

// The geometry that the files of a tool are read in: the file given (a --geometry option) when
// given is not empty, else the geometry.conf beside file (in the directory where its run was
// taken), else the default. source is set to the geometry file read, or left empty for the
// default. False with a message naming the geometry file when it cannot be read or is in error.
bool geometry_for(const std::filesystem::path& file, const std::filesystem::path& given, Geometry& geometry,
                  std::string& source, std::string& error);

}  // namespace formats
