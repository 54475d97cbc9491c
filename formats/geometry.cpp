/*
 * Turns a geometry file, with or without a map file, into two tables that lead from place to pixel
 * and back. The text is read whole under a size limit, cut into numbered lines and parsed into
 * rows, columns and a pixel_at vector, which a formula or the map fills. That vector must be a
 * permutation of the pixel numbers before a Geometry is built from it, because the constructor
 * inverts it without checking. The caller's Geometry is replaced only once everything has passed,
 * so a failed load leaves it as it was and returns false with a message.
 */
#include "formats/geometry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "program/files.hpp"
#include "program/text.hpp"

namespace formats {

namespace {

// A decimal number from lo to hi, the whole of v.
bool whole(std::string_view v, int lo, int hi, int& out, std::string& why) {
  int x = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  // A number too large for int still has its digits consumed, so "99999999999" passes here and is
  // reported as out of range below. "12x", "+5" and an empty value stop here; "-1" parses and
  // fails the range test instead.
  if (v.empty() || end != v.data() + v.size() ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    why = program::in_quotes(v) + " is not a whole number";
    return false;
  }
  if (ec == std::errc::result_out_of_range || x < lo || x > hi) {
    why =
        program::in_quotes(v) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    return false;
  }
  // Written only on success, so a refused value leaves the caller's default in place.
  out = x;
  return true;
}

// The lines of text one by one, with their numbers, comments and surrounding blanks removed.
class Lines {
 public:
  // Keeps a view, not a copy: the text must outlive this object and every line it hands out.
  explicit Lines(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line) {
    while (!rest_.empty()) {
      // Counts blank and comment lines too, so that number() matches what an editor shows.
      ++number_;
      const std::size_t lf = rest_.find('\n');
      line = rest_.substr(0, lf);
      // The last line may lack its line feed; then the whole rest is taken and the loop ends.
      rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
      // A "#" cuts the line wherever it stands, even within a value: "map = a#b" names the file
      // "a".
      if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
      line = program::trim_blanks(line);
      if (!line.empty()) return true;
    }
    return false;
  }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

// The whole of a regular file, at most limit bytes. False with why set otherwise.
bool read_small_file(const std::filesystem::path& path, std::size_t limit, std::string& text,
                     std::string& why) {
  program::Input in = program::open_input(path.c_str());
  if (!in) {
    // A file refused for its kind has no errno to report, so its message is made here; a directory
    // borrows the text of EISDIR.
    why = in.fault != program::Input::Fault::kind ? std::strerror(in.error)
          : in.is_directory()                     ? std::strerror(EISDIR)
                              : std::string(program::file_type(in.status.st_mode)) + ", not a regular file";
    return false;
  }
  text.clear();
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd.get(), block, sizeof block);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text.append(block, static_cast<std::size_t>(n));
    // Tested after each block, so memory use stays within one block of the limit however large the
    // file is. A file of exactly limit bytes is accepted.
    if (text.size() > limit) {
      why = "larger than " + std::to_string(limit >> 10) + " KiB, too large for its kind";
      return false;
    }
  }
}

// The map file: "PIXEL ROW COLUMN" for every pixel, each place once.
bool read_map_file(const std::filesystem::path& path, int rows, int columns,
                   std::vector<std::int32_t>& pixel_at, std::string& error) {
  std::string text, why;
  if (!read_small_file(path, std::size_t{16} << 20, text, why)) {
    error = path.string() + ": cannot read: " + why;
    return false;
  }
  pixel_at.assign(frame_samples, -1);
  std::vector<int> line_of_pixel(frame_samples, 0);
  Lines lines(text);
  std::string_view line;
  long long given = 0;
  const auto fail = [&](const std::string& what) {
    error = path.string() + ":" + std::to_string(lines.number()) + ": " + what;
    return false;
  };
  while (lines.next(line)) {
    int field[3] = {0, 0, 0};
    const char* names[3] = {"pixel", "row", "column"};
    const int highest[3] = {frame_size - 1, rows - 1, columns - 1};
    std::string_view rest = line;
    for (int i = 0; i < 3; ++i) {
      // The rest still starts with the blank that ended the previous word, so it is trimmed before
      // each word; any run of blanks or tabs separates fields.
      rest = program::trim_blanks(rest);
      const std::size_t blank = rest.find_first_of(" \t");
      const std::string_view word = rest.substr(0, blank);
      if (word.empty()) return fail(program::in_quotes(line) + " is not PIXEL ROW COLUMN");
      if (!whole(word, 0, highest[i], field[i], why)) return fail(std::string(names[i]) + " " + why);
      rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
    }
    if (!program::trim_blanks(rest).empty())
      return fail(program::in_quotes(line) + " is not PIXEL ROW COLUMN");
    const auto p = static_cast<std::size_t>(field[0]);
    if (line_of_pixel[p] != 0)
      return fail("pixel " + std::to_string(field[0]) + " given again (first on line " +
                  std::to_string(line_of_pixel[p]) + ")");
    // Stays below 84480 only because the caller has checked that rows times columns is frame_size.
    // With 320 columns, row 1 column 5 is place 325.
    const auto place = static_cast<std::size_t>(field[1] * columns + field[2]);
    if (pixel_at[place] >= 0)
      return fail("row " + std::to_string(field[1]) + " column " + std::to_string(field[2]) +
                  " already holds pixel " + std::to_string(pixel_at[place]) + " (line " +
                  std::to_string(line_of_pixel[static_cast<std::size_t>(pixel_at[place])]) + ")");
    pixel_at[place] = field[0];
    line_of_pixel[p] = lines.number();
    ++given;
  }
  // Repeated pixels and places were refused above, so a count of 84480 alone proves a permutation.
  // With fewer lines some pixel is missing, and the search below names the lowest one.
  if (given != frame_size) {
    for (std::size_t p = 0; p < frame_samples; ++p)
      if (line_of_pixel[p] == 0) {
        error = path.string() + ": " + std::to_string(given) + " pixels, not " + std::to_string(frame_size) +
                ": pixel " + std::to_string(p) + " has no line";
        return false;
      }
  }
  return true;
}

}  // namespace

// Sets default_ outright instead of comparing, since the other constructor builds a default
// Geometry for its own comparison. Place and pixel are the same number here, so one loop fills
// both tables.
Geometry::Geometry() : pixel_(frame_samples), place_(frame_samples), default_(true) {
  for (std::size_t i = 0; i < frame_samples; ++i) pixel_[i] = place_[i] = static_cast<std::int32_t>(i);
  description_ = std::to_string(rows_) + " rows x " + std::to_string(columns_) + " columns, pixel = row * " +
                 std::to_string(columns_) + " + column";
}

Geometry::Geometry(int rows, int columns, std::vector<std::int32_t> pixel_at, std::string description)
    : rows_(rows),
      columns_(columns),
      pixel_(std::move(pixel_at)),
      place_(frame_samples),
      description_(std::move(description)) {
  // Inverts pixel_: if place 5 holds pixel 9, place_[9] becomes 5. A number outside the range
  // would write out of bounds, and a repeated one would leave another pixel's place at 0.
  for (std::size_t i = 0; i < frame_samples; ++i)
    place_[static_cast<std::size_t>(pixel_[i])] = static_cast<std::int32_t>(i);
  // Compares the layout, not how it was given: a file or map that spells out the default
  // arrangement counts as default too, though its description may differ.
  default_ = *this == Geometry();
}

int Geometry::neighbours(int pixel, bool diagonal, std::array<int, 8>& out) const {
  const int r = row(pixel), c = column(pixel);
  int n = 0;
  for (int dr = -1; dr <= 1; ++dr)
    for (int dc = -1; dc <= 1; ++dc) {
      // Skips the pixel itself and, without diagonal, the steps that change both row and column.
      if ((dr == 0 && dc == 0) || (!diagonal && dr != 0 && dc != 0)) continue;
      // The bounds test has to come first: column -1 would otherwise index the last pixel of the
      // row above. In the default geometry pixel 0 gets 1 and 320, and with diagonal also 321.
      // Entries of out from n on are left untouched.
      if (contains(r + dr, c + dc)) out[static_cast<std::size_t>(n++)] = this->pixel(r + dr, c + dc);
    }
  return n;
}

bool parse_geometry(std::string_view text, std::string_view file, const std::filesystem::path& dir,
                    Geometry& geometry, std::string& error) {
  int rows = default_rows, columns = default_columns;
  bool by_columns = false;
  int flip_rows = 0, flip_columns = 0;
  std::string map;
  std::map<std::string, int> seen;  // key -> line
  Lines lines(text);
  std::string_view line;
  const auto fail = [&](int at, const std::string& what) {
    error = std::string(file) + ":" + std::to_string(at) + ": " + what;
    return false;
  };
  while (lines.next(line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return fail(lines.number(), program::in_quotes(line) + " is not KEY = VALUE");
    const std::string key(program::trim_blanks(line.substr(0, eq)));
    const std::string_view value = program::trim_blanks(line.substr(eq + 1));
    std::string why;
    bool ok = true;
    if (key == "rows")
      ok = whole(value, 1, frame_size, rows, why);
    else if (key == "columns")
      ok = whole(value, 1, frame_size, columns, why);
    else if (key == "order") {
      if (value == "rows" || value == "columns")
        by_columns = value == "columns";
      else
        ok = false, why = program::in_quotes(value) + " is neither rows nor columns";
    } else if (key == "flip_rows")
      ok = whole(value, 0, 1, flip_rows, why);
    else if (key == "flip_columns")
      ok = whole(value, 0, 1, flip_columns, why);
    else if (key == "map") {
      if (value.empty())
        ok = false, why = "names no file";
      else
        map = value;
    } else
      return fail(lines.number(), "unknown key " + program::in_quotes(key));
    // Comes before the test of ok, so a repeated key is reported as repeated even if its second
    // value is also malformed. emplace keeps the first line number, which the message cites.
    if (const auto [it, fresh] = seen.emplace(key, lines.number()); !fresh)
      return fail(lines.number(), "key " + program::in_quotes(key) + " set again (first on line " +
                                      std::to_string(it->second) + ")");
    if (!ok) return fail(lines.number(), "key " + program::in_quotes(key) + ": " + why);
  }
  // Tested after the last line because rows and columns may come in either order or alone: "rows =
  // 528" by itself fails against the default 320 columns. The product needs long long, as 84480
  // times 84480 does not fit an int.
  if (static_cast<long long>(rows) * columns != frame_size) {
    const auto line_of = [&](const char* key) {
      const auto it = seen.find(key);
      return it == seen.end() ? std::string(" (the default)") : " (line " + std::to_string(it->second) + ")";
    };
    error = std::string(file) + ": rows " + std::to_string(rows) + line_of("rows") + " times columns " +
            std::to_string(columns) + line_of("columns") + " is " +
            std::to_string(static_cast<long long>(rows) * columns) + ", not the " +
            std::to_string(frame_size) + " pixels of a frame";
    return false;
  }
  std::vector<std::int32_t> pixel_at(frame_samples);
  std::string description = std::to_string(rows) + " rows x " + std::to_string(columns) + " columns, ";
  if (!map.empty()) {
    // Looks at whether the key was given, not at its value, so even "flip_rows = 0" is refused
    // beside a map.
    for (const char* key : {"order", "flip_rows", "flip_columns"})
      if (const auto it = seen.find(key); it != seen.end())
        return fail(it->second, "key " + program::in_quotes(key) +
                                    " goes with the pixel order; a map (line " + std::to_string(seen["map"]) +
                                    ") gives every pixel its place itself");
    const std::filesystem::path path =
        std::filesystem::path(map).is_absolute() ? std::filesystem::path(map) : dir / map;
    if (!read_map_file(path, rows, columns, pixel_at, error)) return false;
    description += "pixels placed by the map " + map;
  } else {
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        // Flips turn the row and column around before the formula numbers them. They stay in
        // range, so every pixel still occurs once. For 264 x 320, row 1 column 2 holds pixel 322
        // by rows, 2 * 264 + 1 = 529 by columns, and 637 by rows with flip_columns.
        const int rr = flip_rows != 0 ? rows - 1 - r : r;
        const int cc = flip_columns != 0 ? columns - 1 - c : c;
        pixel_at[static_cast<std::size_t>(r * columns + c)] = by_columns ? cc * rows + rr : rr * columns + cc;
      }
    // The words repeat the formula above and must change with it; a flipped column of 320 reads
    // "(319 - column)".
    const std::string row_word = flip_rows != 0 ? "(" + std::to_string(rows - 1) + " - row)" : "row";
    const std::string column_word =
        flip_columns != 0 ? "(" + std::to_string(columns - 1) + " - column)" : "column";
    description += by_columns ? "pixel = " + column_word + " * " + std::to_string(rows) + " + " + row_word
                              : "pixel = " + row_word + " * " + std::to_string(columns) + " + " + column_word;
  }
  geometry = Geometry(rows, columns, std::move(pixel_at), std::move(description));
  return true;
}

bool load_geometry(const std::filesystem::path& path, Geometry& geometry, std::string& error) {
  std::string text, why;
  if (!read_small_file(path, std::size_t{64} << 10, text, why)) {
    error = path.string() + ": cannot read: " + why;
    return false;
  }
  // Passing the file's own directory makes a relative map name resolve beside the geometry file,
  // not in the working directory.
  return parse_geometry(text, path.string(), path.parent_path(), geometry, error);
}

bool geometry_of_directory(const std::filesystem::path& dir, Geometry& geometry, std::string& error,
                           bool& found) {
  const std::filesystem::path path = dir / geometry_file;
  struct stat st {};
  // lstat does not follow links, so a geometry.conf that is a dangling link counts as found and
  // goes on to load_geometry instead of silently giving the default.
  found = ::lstat(path.c_str(), &st) == 0;
  if (!found && errno == ENOENT) {
    // Spares rebuilding two tables of 84480 entries when the caller already holds the default
    // layout.
    if (!geometry.is_default()) geometry = Geometry();
    return true;
  }
  if (!found) {
    error = path.string() + ": cannot read: " + std::strerror(errno);
    return false;
  }
  return load_geometry(path, geometry, error);
}

bool geometry_for(const std::filesystem::path& file, const std::filesystem::path& given, Geometry& geometry,
                  std::string& source, std::string& error) {
  source.clear();
  // A given file decides alone: if it fails to load, neither the directory's file nor the default
  // is tried.
  if (!given.empty()) {
    if (!load_geometry(given, geometry, error)) return false;
    source = given.string();
    return true;
  }
  bool found = false;
  // For a bare file name the parent path is empty, and geometry.conf is then looked for in the
  // working directory.
  if (!geometry_of_directory(file.parent_path(), geometry, error, found)) return false;
  if (found) source = (file.parent_path() / geometry_file).string();
  return true;
}

}  // namespace formats
