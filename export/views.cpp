/*
 * Adds to a NeXus entry what a viewer needs to show by-pixel frames as images: a virtual stack,
 * axes, images, the detector and the entry's title and times. blocks_of cuts a geometry into runs
 * of evenly spaced pixels, and virtual_stack turns each run into one mapping from the stored
 * frames to places on the sensor. The other functions write plain datasets through small scalar
 * helpers and mark them with describe(). Failure comes back as false or an empty Handle, and what
 * was written before it stays in the file. The stack has to exist before describe_detector links
 * to it.
 */
#include "export/views.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "export/pack.hpp"

namespace nexus {

namespace {

using h5::attribute;
using h5::Handle;

// The blocks along the rows (or the columns) of geometry: on each line, the places of the pixels
// taken in order, cut into runs of a constant step in place and a constant, positive step in
// pixel (a virtual dataset's selections run forward in both). Stops past most.
std::vector<Block> along(const formats::Geometry& g, std::span<const std::uint8_t> taken, bool rows,
                         std::size_t most) {
  std::vector<Block> out;
  const int lines = rows ? g.rows() : g.columns(), length = rows ? g.columns() : g.rows();
  // The limit is checked between lines only, so the result may pass most by up to a line's worth
  // of blocks; blocks_of needs no more than to see that it is over.
  for (int line = 0; line < lines && out.size() <= most; ++line) {
    // The run in progress starts afresh on each line, so no block crosses from one line to the
    // next.
    Block open;
    int at_step = 1, last_at = 0, last_pixel = 0;
    // Stores the run with its step put on the axis it follows. The count of 0 afterwards makes a
    // second call do nothing, as happens on a line with no pixel taken.
    const auto close = [&] {
      if (open.count == 0) return;
      open.row_step = rows ? 0 : at_step;
      open.column_step = rows ? at_step : 0;
      out.push_back(open);
      open.count = 0;
    };
    for (int i = 0; i < length; ++i) {
      const int r = rows ? line : i, c = rows ? i : line;
      const int p = g.pixel(r, c);
      if (taken[static_cast<std::size_t>(p)] == 0) continue;
      // The second pixel of a run sets both steps and has only to be higher than the first; from
      // the third on both steps must match. Pixels 10, 12, 14, 15 at places 0 to 3 give one block
      // from 10 with step 2 and count 3, then a new one at 15. Falling pixels such as 9, 8, 7 give
      // a block each.
      const bool next = open.count == 1
                            ? p > last_pixel
                            : open.count > 1 && i - last_at == at_step && p - last_pixel == open.pixel_step;
      if (next) {
        if (open.count == 1) {
          at_step = i - last_at;
          open.pixel_step = p - last_pixel;
        }
        ++open.count;
      } else {
        close();
        open = Block{r, c, 0, 1, 1, p, 1};
        // A run that stays at one pixel is closed with this step, which keeps its stride positive
        // and, for columns, its row_step other than 0.
        at_step = 1;
      }
      last_at = i;
      last_pixel = p;
    }
    close();
  }
  return out;
}

// A scalar dataset of UTF-8 text, as NeXus's fields of text are (a string of fixed length: the
// library makes one of variable length a hundred times slower).
Handle string_dataset(hid_t parent, const char* name, const std::string& value) {
  const std::string text = h5::utf8(value);
  Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  // The extra byte holds the closing NUL, and it keeps the size at 1 for an empty text, since HDF5
  // refuses a string type of size 0.
  if (!type || !space || H5Tset_size(type.get(), text.size() + 1) < 0 ||
      H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)
    return {};
  Handle set(H5Dcreate2(parent, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
             H5Dclose);
  if (!set || H5Dwrite(set.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, text.c_str()) < 0) return {};
  return set;
}

Handle integer_dataset(hid_t parent, const char* name, long long value) {
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  // Without a space the handle gets -1, which tests false and is not closed. The file type is
  // little-endian on any machine, and the library converts from the native value on writing.
  Handle set(space
                 ? H5Dcreate2(parent, name, H5T_STD_I64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)
                 : -1,
             H5Dclose);
  const std::int64_t v = value;
  if (!set || H5Dwrite(set.get(), H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v) < 0) return {};
  return set;
}

Handle float_dataset(hid_t parent, const char* name, double value) {
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  Handle set(
      space ? H5Dcreate2(parent, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)
            : -1,
      H5Dclose);
  if (!set || H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0) return {};
  return set;
}

}  // namespace

std::optional<std::vector<Block>> blocks_of(const formats::Geometry& geometry,
                                            std::span<const std::uint8_t> taken, std::size_t most) {
  // Both directions are tried and the shorter list is kept, rows on a tie. Had both stopped early,
  // both are longer than most, so the shorter one still fails the test below. With no pixel taken
  // the result is an empty list, which is not the same as nothing.
  std::vector<Block> rows = along(geometry, taken, true, most);
  std::vector<Block> columns = along(geometry, taken, false, most);
  std::vector<Block>& fewer = rows.size() <= columns.size() ? rows : columns;
  if (fewer.size() > most) return std::nullopt;
  // fewer is a reference to a local vector, so without the move the blocks would be copied.
  return std::move(fewer);
}

const formats::Geometry& geometry_of(const InputFile& in) {
  if (in.geometry) return *in.geometry;
  // Made once and kept until the program ends, so the reference stays good; the other return lives
  // only as long as in does.
  static const formats::Geometry plain;
  return plain;
}

// units is written even when it is empty, while an empty long_name is left out.
bool describe(hid_t obj, const char* units, const std::string& long_name) {
  return attribute(obj, "units", units) && (long_name.empty() || attribute(obj, "long_name", long_name));
}

Handle virtual_stack(hid_t group, const std::string& source, const std::vector<hsize_t>& lead,
                     const formats::Geometry& geometry, const std::vector<Block>& blocks, bool whole,
                     bool as_float) {
  // With lead {100} the stack is 100 x rows x columns and the source 100 x frame_samples. The row
  // axis of the stack and the pixel axis of the source are then both axis 1, and the column axis
  // is 2.
  std::vector<hsize_t> dims = lead, source_dims = lead;
  dims.push_back(static_cast<hsize_t>(geometry.rows()));
  dims.push_back(static_cast<hsize_t>(geometry.columns()));
  source_dims.push_back(formats::frame_samples);
  const int rank = static_cast<int>(dims.size()), source_rank = static_cast<int>(source_dims.size());
  Handle space(H5Screate_simple(rank, dims.data(), nullptr), H5Sclose);
  Handle source_space(H5Screate_simple(source_rank, source_dims.data(), nullptr), H5Sclose);
  Handle props(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  if (!space || !source_space || !props) return {};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::int16_t zero = 0;
  // Places that no mapping covers read as this value: NaN in a float stack, 0 in an integer one.
  if (H5Pset_fill_value(props.get(), as_float ? H5T_NATIVE_FLOAT : H5T_NATIVE_INT16,
                        as_float ? static_cast<const void*>(&nan) : &zero) < 0)
    return {};
  // No frames: an empty dataset, which needs no mapping (and a mapping of nothing is refused).
  const bool empty = std::find(lead.begin(), lead.end(), hsize_t{0}) != lead.end();
  // With both sides wholly selected, elements pair up in row-major order, so pixel p lands on
  // place p. The two selections must hold the same number of elements, and "." names the file
  // itself as the source.
  if (!empty && whole) {
    if (H5Sselect_all(space.get()) < 0 || H5Sselect_all(source_space.get()) < 0 ||
        H5Pset_virtual(props.get(), space.get(), ".", source.c_str(), source_space.get()) < 0)
      return {};
  } else if (!empty) {
    // The lead axes keep start 0, stride 1 and their full count, so each block is mapped for all
    // frames at once; the loop changes only the image axes and the pixel axis.
    std::vector<hsize_t> start(dims.size(), 0), stride(dims.size(), 1), count = dims;
    std::vector<hsize_t> source_start(source_dims.size(), 0), source_stride(source_dims.size(), 1),
        source_count = source_dims;
    const std::size_t r = lead.size(), c = lead.size() + 1, p = lead.size();
    for (const Block& b : blocks) {
      start[r] = static_cast<hsize_t>(b.row);
      start[c] = static_cast<hsize_t>(b.column);
      // A block at row 1, column 5 with row_step 2 and count 3 covers rows 1, 3 and 5 of column 5.
      // From pixel 10 with pixel_step 4 these take pixels 10, 14 and 18.
      const bool down = b.row_step != 0;
      stride[r] = down ? static_cast<hsize_t>(b.row_step) : 1;
      stride[c] = down ? 1 : static_cast<hsize_t>(b.column_step);
      count[r] = down ? static_cast<hsize_t>(b.count) : 1;
      count[c] = down ? 1 : static_cast<hsize_t>(b.count);
      source_start[p] = static_cast<hsize_t>(b.pixel);
      source_stride[p] = static_cast<hsize_t>(b.pixel_step);
      source_count[p] = static_cast<hsize_t>(b.count);
      // H5S_SELECT_SET replaces the selection of the block before, while each H5Pset_virtual adds
      // one more mapping to props.
      if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start.data(), stride.data(), count.data(),
                              nullptr) < 0 ||
          H5Sselect_hyperslab(source_space.get(), H5S_SELECT_SET, source_start.data(), source_stride.data(),
                              source_count.data(), nullptr) < 0 ||
          H5Pset_virtual(props.get(), space.get(), ".", source.c_str(), source_space.get()) < 0)
        return {};
    }
  }
  // Clears the selection the last block left on space, so that the dataset is made from the full
  // extent.
  H5Sselect_all(space.get());
  return Handle(H5Dcreate2(group, "frames", as_float ? H5T_IEEE_F32LE : H5T_STD_I16LE, space.get(),
                           H5P_DEFAULT, props.get(), H5P_DEFAULT),
                H5Dclose);
}

bool image_axes(hid_t group, const formats::Geometry& geometry) {
  for (const bool rows : {true, false}) {
    const int n = rows ? geometry.rows() : geometry.columns();
    std::vector<std::int32_t> values(static_cast<std::size_t>(n));
    // Each axis value is its own index, counted from 0, so viewers label places as Block and
    // Geometry number them.
    for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = i;
    Handle set = h5::dataset_1d(group, rows ? "row" : "column", H5T_STD_I32LE, H5T_NATIVE_INT32,
                                values.data(), static_cast<hsize_t>(n), std::nullopt);
    if (!set || !describe(set.get(), "pixel", rows ? "row on the sensor" : "column on the sensor"))
      return false;
  }
  return true;
}

Handle image_2d(hid_t group, const char* name, hid_t file_type, hid_t memory_type, const void* data,
                const formats::Geometry& geometry, const char* units, const std::string& long_name,
                bool deflate) {
  const hsize_t dims[2] = {static_cast<hsize_t>(geometry.rows()), static_cast<hsize_t>(geometry.columns())};
  Handle space(H5Screate_simple(2, dims, nullptr), H5Sclose);
  Handle props(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  // The whole image is one chunk, which lets a single packed stream below fill the dataset.
  // Without deflate no chunk is set and the dataset is contiguous.
  if (!space || !props ||
      (deflate && (H5Pset_chunk(props.get(), 2, dims) < 0 || H5Pset_shuffle(props.get()) < 0 ||
                   H5Pset_deflate(props.get(), 1) < 0)))
    return {};
  Handle set(H5Dcreate2(group, name, file_type, space.get(), H5P_DEFAULT, props.get(), H5P_DEFAULT),
             H5Dclose);
  if (!set || !describe(set.get(), units, long_name)) return {};
  if (!deflate) {
    if (H5Dwrite(set.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) return {};
    return set;
  }
  // One chunk, shuffled and deflated here as the filters would (in a third of zlib's time).
  const std::size_t size = H5Tget_size(memory_type);
  std::vector<unsigned char> packed;
  const hsize_t origin[2] = {0, 0};
  // H5Dwrite_chunk skips the filters and the type conversion, so the bytes in memory must already
  // be those of the file. Native int32 against H5T_STD_I32LE passes on a little-endian machine; on
  // a big-endian one the orders differ and H5Dwrite converts and packs instead. Only size and
  // order are compared, so both types must be of one class, integer or float.
  if (size == H5Tget_size(file_type) && H5Tget_order(memory_type) == H5Tget_order(file_type) &&
      pack_chunk(data, formats::frame_samples, size, 1, packed)) {
    // The filter mask 0 says that no filter was skipped, so readers undo both deflate and shuffle.
    if (H5Dwrite_chunk(set.get(), H5P_DEFAULT, 0, origin, packed.size(), packed.data()) < 0) return {};
  } else if (H5Dwrite(set.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
    return {};
  }
  return set;
}

bool describe_detector(hid_t entry, const InputFile& in, std::optional<int> channel, const char* stack,
                       const Gain* gain) {
  const formats::Geometry& geometry = geometry_of(in);
  Handle instrument = h5::group(entry, "instrument", "NXinstrument");
  Handle detector = instrument ? h5::group(instrument.get(), "detector", "NXdetector") : Handle();
  if (!detector) return false;
  const hid_t d = detector.get();
  // From here ok carries the first failure along: later steps test it and write nothing more.
  bool ok = string_dataset(instrument.get(), "name", "pixdaq pixel sensor readout") &&
            string_dataset(d, "description",
                           "pixel sensor of " + std::to_string(formats::frame_size) +
                               " pixels, read out by a readout receiver card") &&
            string_dataset(d, "layout", "area");
  if (channel) {
    Handle set = integer_dataset(d, "adc_channel", *channel);
    ok = ok && set && describe(set.get(), "", "the ADC channel the samples were taken on");
  }
  // The sensor's geometry: the pixel at each place, and in words.
  Handle geometry_group = ok ? h5::group(d, "geometry", "NXcollection") : Handle();
  std::vector<std::int32_t> pixel_at(formats::frame_samples);
  // q counts the places row by row (row * columns + column), the order in which image_2d lays out
  // its values.
  for (std::size_t q = 0; q < pixel_at.size(); ++q) pixel_at[q] = geometry.pixel_at(static_cast<int>(q));
  ok = ok && geometry_group &&
       image_2d(geometry_group.get(), "pixel", H5T_STD_I32LE, H5T_NATIVE_INT32, pixel_at.data(), geometry,
                "pixel", "the pixel number at each row and column") &&
       attribute(geometry_group.get(), "rows", static_cast<long long>(geometry.rows())) &&
       attribute(geometry_group.get(), "columns", static_cast<long long>(geometry.columns())) &&
       attribute(geometry_group.get(), "description", geometry.description()) &&
       attribute(geometry_group.get(), "file", in.geometry_file.empty() ? "(the default)" : in.geometry_file);
  if (ok && gain) {
    const struct {
      const char* name;
      double value;
      const char* units;
      const char* long_name;
    } fields[] = {
        {"electrons_per_adc", gain->electrons_per_adc, "electrons per ADC count", "electrons per ADC count"},
        {"electrons_per_adc_errors", gain->electrons_per_adc_error, "electrons per ADC count",
         "the error of electrons_per_adc"},
        {"gain", gain->adc_per_electron, "ADC counts per electron", "gain: ADC counts per electron"},
        {"gain_errors", gain->adc_per_electron_error, "ADC counts per electron", "the error of gain"},
    };
    for (const auto& f : fields) {
      // After a failed field the rest get an empty handle, so ok stays false to the end of the
      // loop.
      Handle set = ok ? float_dataset(d, f.name, f.value) : Handle();
      ok = set && describe(set.get(), f.units, f.long_name);
    }
    // The text is "file: from", or the file alone when from is empty.
    ok = ok && string_dataset(d, "calibration", gain->file + (gain->from.empty() ? "" : ": " + gain->from));
  }
  // A hard link, so the detector's data is the same object as the stack and takes no space of its
  // own. The path stack is looked up from entry, and a null one makes no link.
  if (ok && stack) ok = H5Lcreate_hard(entry, stack, d, "data", H5P_DEFAULT, H5P_DEFAULT) >= 0;
  return ok;
}

bool entry_fields(hid_t entry, const InputFile& in, const catalogue::Run* run, const struct stat& st) {
  std::string title = in.path.filename().string(), start, end;
  if (run) {
    // The title is the command line: program "x" with arguments "-n" and "5" gives "x -n 5".
    title = run->program;
    for (const std::string& a : run->args) title += " " + a;
    start = run->started;
    end = run->ended;
  } else {
    // The file's own times: written from its birth (where the file system keeps it, and it is not
    // later than the last write, as a copy's is) to its last write.
    end = utc_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Stands as the start whenever the birth time below is missing or fails a check.
    start = end;
    struct statx sx {};
    // The path is looked up anew here, so the inode must match the one in st, or the birth time
    // would be another file's. A birth at 200 s with a last write at 150 s marks a copy that kept
    // its times, and start stays at 150 s; within the same second the nanoseconds decide.
    if (::statx(AT_FDCWD, in.path.c_str(), 0, STATX_BTIME | STATX_INO, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) && sx.stx_ino == st.st_ino &&
        (sx.stx_btime.tv_sec < st.st_mtim.tv_sec ||
         (sx.stx_btime.tv_sec == st.st_mtim.tv_sec && sx.stx_btime.tv_nsec <= st.st_mtim.tv_nsec)))
      start = utc_time(sx.stx_btime.tv_sec, static_cast<long>(sx.stx_btime.tv_nsec));
  }
  bool ok = static_cast<bool>(string_dataset(entry, "title", title));
  // A time the run record leaves empty gets no field, rather than an empty one.
  if (ok && !start.empty()) ok = static_cast<bool>(string_dataset(entry, "start_time", start));
  if (ok && !end.empty()) ok = static_cast<bool>(string_dataset(entry, "end_time", end));
  return ok;
}

}  // namespace nexus
