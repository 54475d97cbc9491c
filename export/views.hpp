// What frame_export adds to an entry so that a generic NeXus viewer (silx, HDFView, nexusformat)
// shows the sensor: its frames as a stack of images in the sensor's geometry, an image of the
// mean frame as the default plot, the detector and its geometry, the entry's title and times.
//
// The by-pixel frames (data/frames) are what is stored; the stack is an HDF5 virtual dataset
// over them, made of blocks of places (a run along a row or a column) that take pixels at a
// constant step: one block for the default geometry, one per row or column for most others. A
// geometry that no few blocks describe (a sensor turned half round, a map) has the stack stored
// as data of its own.
#pragma once

#include <hdf5.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export/export.hpp"
#include "export/hdf5.hpp"
#include "formats/geometry.hpp"

namespace nexus {

// count places from (row, column), each row_step rows and column_step columns on from the one
// before, holding the pixels from pixel on, pixel_step apart.
struct Block {
  int row = 0, column = 0, row_step = 0, column_step = 1, count = 0, pixel = 0, pixel_step = 1;
};

// The blocks that place the pixels taken (taken[p] != 0) of geometry; nothing when more than
// most would be needed. The places of pixels not taken belong to no block.
std::optional<std::vector<Block>> blocks_of(const formats::Geometry& geometry,
                                            std::span<const std::uint8_t> taken, std::size_t most);

// At most this many blocks make a virtual stack; a geometry that needs more has it stored.
inline constexpr std::size_t most_blocks = 1024;

// The stack "frames" in group: the frames of source (a dataset of shape lead x 84480, lead the
// frames or the events and their frames) as lead x rows x columns, by blocks (all the pixels
// taken: the whole of each frame in order when whole). As float32 with NaN at the places that
// no block holds when as_float, else as int16.
h5::Handle virtual_stack(hid_t group, const std::string& source, const std::vector<hsize_t>& lead,
                         const formats::Geometry& geometry, const std::vector<Block>& blocks, bool whole,
                         bool as_float);

// The axes "row" and "column" of an image of geometry in group (int32, units pixel).
bool image_axes(hid_t group, const formats::Geometry& geometry);

// A whole image rows x columns of values by place, with its units and long name: shuffled and
// deflated, or stored as it is without deflate (values that hardly deflate: a mean's).
h5::Handle image_2d(hid_t group, const char* name, hid_t file_type, hid_t memory_type, const void* data,
                    const formats::Geometry& geometry, const char* units, const std::string& long_name,
                    bool deflate = true);

// The values of a by-pixel array at each place of geometry.
template <class T>
std::vector<T> by_place(const formats::Geometry& geometry, std::span<const T> by_pixel) {
  std::vector<T> out(by_pixel.size());
  for (std::size_t q = 0; q < out.size(); ++q)
    out[q] = by_pixel[static_cast<std::size_t>(geometry.pixel_at(static_cast<int>(q)))];
  return out;
}

// /entry/instrument (NXinstrument) with the detector (NXdetector): what the toolkit knows of the
// sensor (its geometry with the pixel at each place, the ADC channel when the input's name tells
// it) and a link "data" to the entry's stack when there is one.
// With gain, its calibration: electrons_per_adc and gain (ADC counts per electron), each with
// its error (NeXus's FIELD_errors), and the calibration file.
bool describe_detector(hid_t entry, const InputFile& input, std::optional<int> channel, const char* stack,
                       const Gain* gain);

// The entry's fields title, start_time and end_time: from the run record where there is one,
// else from the file (its name, its birth and modification times).
bool entry_fields(hid_t entry, const InputFile& input, const catalogue::Run* run, const struct stat& st);

// The geometry of input: its own, or the default.
const formats::Geometry& geometry_of(const InputFile& input);

// units and long_name on obj.
bool describe(hid_t obj, const char* units, const std::string& long_name);

}  // namespace nexus
