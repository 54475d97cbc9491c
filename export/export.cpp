#include "export/export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <span>

#include "export/facts.hpp"
#include "export/hdf5.hpp"
#include "export/pack.hpp"
#include "export/views.hpp"
#include "formats/layout.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/names.hpp"
#include "formats/reader.hpp"
#include "program/program.hpp"

namespace nexus {

namespace {

using formats::Kind;
using h5::attribute;
using h5::Handle;

constexpr hsize_t pixels = formats::frame_samples;
// Pixels a sparse frame does not store hold this: no 14-bit sample or difference of two reaches it.
constexpr std::int16_t sparse_fill = std::numeric_limits<std::int16_t>::min();
// Rows added to a growing dataset at a time; the rows not written are cut off at the end and
// never take room in the file (chunks are made when written).
constexpr hsize_t growth = 64;

constexpr const char* slot_order =
    "position p is pixel p; the files hold slots, slot s holding pixel (s + 4) mod 84480";

// Where an export stands: an error of the output or of the input, told once, at the place it
// happened (the library's error stack lasts only until its next call).
struct Failure {
  Exported result;
  Exported& output() {
    result.outcome = Outcome::output_failed;
    result.why = h5::last_error();
    return result;
  }
  Exported& input(std::string why) {
    result.outcome = Outcome::input_failed;
    result.why = std::move(why);
    return result;
  }
};

const char* encoding_of(Kind kind) {
  switch (kind) {
    case Kind::text:
    case Kind::burst_text:
      return "text: a \"marker\" line per frame, then 84480 lines 0x%08lx of the slots";
    case Kind::sparse:
    case Kind::burst_sparse:
      return "sparse: the slots 0 and 1 modulo 10 as 16-bit little-endian samples";
    case Kind::dense:
    case Kind::noise_scan:
      return "dense: every slot as a 16-bit little-endian sample";
    case Kind::map:
      return "float32: 84480 little-endian values by pixel";
    case Kind::mask:
      return "mask words: one line 0x%08lx of pixel * 256 + channel flags per noisy pixel";
  }
  return "";
}

bool int16_attribute(hid_t obj, const char* name, std::int16_t value) {
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  Handle attr(space ? H5Acreate2(obj, name, H5T_STD_I16LE, space.get(), H5P_DEFAULT, H5P_DEFAULT) : -1,
              H5Aclose);
  return attr && H5Awrite(attr.get(), H5T_NATIVE_INT16, &value) >= 0 && attr.close();
}

// The NXentry of an input and the facts that hold for every kind.
struct Entry {
  Handle group;
  Handle data;  // its NXdata group
  formats::names::Facts facts;
};

bool open_entry(hid_t file, int index, const InputFile& in, const struct stat& st, const std::string& created,
                Entry& entry) {
  const std::string name = "entry_" + std::to_string(index);
  entry.group = h5::group(file, name.c_str(), "NXentry");
  if (!entry.group) return false;
  entry.data = h5::group(entry.group.get(), "data", "NXdata");
  if (!entry.data) return false;
  entry.facts = formats::names::facts(in.path.filename().string()).value_or(formats::names::Facts{});
  const hid_t g = entry.group.get();
  // A file changed between the look into the catalogue and its opening here is no longer the
  // file that run wrote.
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  const catalogue::Run* run = in.run ? &*in.run : nullptr;
  const auto unchanged = [&](const struct stat& was) {
    return was.st_dev == st.st_dev && was.st_ino == st.st_ino &&
           (run->state == catalogue::running ||
            (was.st_size == st.st_size && same(was.st_mtim, st.st_mtim) && same(was.st_ctim, st.st_ctim)));
  };
  if (run && !unchanged(in.recorded)) {
    program::complain("%s changed after its run record was looked up: its record is left out",
                      in.path.c_str());
    run = nullptr;
  }
  const Treatment t = treatment(in.kind, entry.facts, run ? formats::program_named(run->program) : nullptr);
  // A viewer's first plot: the image of the mean frame, of the map, of the mask.
  bool ok = attribute(g, "default", formats::holds_frames(in.kind) ? "mean" : "image") &&
            attribute(g, "source_file", in.path.string()) &&
            attribute(g, "source_size", static_cast<long long>(st.st_size)) &&
            attribute(g, "source_modified", utc_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) &&
            attribute(g, "kind", formats::kind_name(in.kind)) &&
            attribute(g, "encoding", encoding_of(in.kind)) &&
            attribute(g, "toolkit_version", program::version()) && attribute(g, "created", created);
  if (formats::holds_frames(in.kind))
    ok = ok && attribute(g, "tag_treatment", t.tags) && attribute(g, "samples", t.samples);
  if (entry.facts.recorder)
    ok = ok && attribute(g, "label", entry.facts.label) && attribute(g, "count", entry.facts.count);
  if (entry.facts.channel) ok = ok && attribute(g, "channel", static_cast<long long>(*entry.facts.channel));
  if (run) ok = ok && run_attributes(g, *run, in.path.filename().string(), in.catalogue);
  return ok && entry_fields(g, in, run, st);
}

// An input that changed while it was exported says so, with the size it had at the end; one
// that grew keeps its size when opened (what was exported) and tells the size it grew to.
bool state_attributes(hid_t g, const std::optional<formats::Damage>& damage, const formats::Source& source) {
  const bool size_at_end = source.changed() || source.size_now() > source.size();
  if (size_at_end && source.size_now() >= 0 && !attribute(g, "source_size_at_end", source.size_now()))
    return false;
  if (source.changed())
    return attribute(g, "state", "changed") &&
           attribute(g, "damage", "changed while it was exported: " + source.change());
  return attribute(g, "state", damage ? "damaged" : "whole") &&
         (!damage || attribute(g, "damage", "broken at " + formats::describe(*damage)));
}

// What the result tells of the input's file.
void tell_source(Exported& result, const formats::Source& source) {
  result.change = source.change();
  result.size = source.size();
  if (source.size_now() >= 0) result.size_now = source.size_now();
}

// The axis of pixel numbers 0 to 84479, which NXdata's "axes" names.
bool pixel_axis(hid_t data) {
  static const std::array<std::int32_t, pixels> numbers = [] {
    std::array<std::int32_t, pixels> n{};
    for (std::size_t p = 0; p < n.size(); ++p) n[p] = static_cast<std::int32_t>(p);
    return n;
  }();
  Handle axis = h5::dataset_1d(data, "pixel", H5T_STD_I32LE, H5T_NATIVE_INT32, numbers.data(), pixels, 4);
  return axis && describe(axis.get(), "pixel", "pixel number");
}

// Where a chunk goes in a dataset: an index per dimension (the unused ones 0).
using Place = std::array<hsize_t, 4>;

// A dataset of rows (frames, or events of frames) that grows as rows come, written a chunk at a
// time (one frame; one row of trigger tags). Its spaces are made once, not per chunk.
class Rows {
 public:
  // row: the shape of one row after the growing first dimension (84480, or 5 x 84480); piece:
  // the shape of what one write() writes.
  bool create(hid_t parent, const char* name, hid_t file_type, std::vector<hsize_t> row,
              std::vector<hsize_t> chunk, std::vector<hsize_t> piece, std::optional<int> level,
              const void* fill) {
    piece_ = std::move(piece);
    rank_ = static_cast<int>(row.size()) + 1;
    dims_.assign(1, 0);
    dims_.insert(dims_.end(), row.begin(), row.end());
    std::vector<hsize_t> max = dims_;
    max[0] = H5S_UNLIMITED;
    Handle space(H5Screate_simple(rank_, dims_.data(), max.data()), H5Sclose);
    Handle props(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space || !props || H5Pset_chunk(props.get(), rank_, chunk.data()) < 0) return false;
    if (fill && H5Pset_fill_value(props.get(), file_type, fill) < 0) return false;
    if (level &&
        (H5Pset_shuffle(props.get()) < 0 || H5Pset_deflate(props.get(), static_cast<unsigned>(*level)) < 0))
      return false;
    set_ = Handle(H5Dcreate2(parent, name, file_type, space.get(), H5P_DEFAULT, props.get(), H5P_DEFAULT),
                  H5Dclose);
    return static_cast<bool>(set_);
  }
  hid_t get() const { return set_.get(); }

  // Writes one piece of values of memory type type at the place start (one index per
  // dimension), growing the dataset when start lies beyond its rows.
  bool write(hid_t type, const Place& start, const void* data) {
    if (!reach(start[0])) return false;
    if (!file_space_) file_space_ = Handle(H5Dget_space(set_.get()), H5Sclose);
    if (!memory_space_) memory_space_ = Handle(H5Screate_simple(rank_, piece_.data(), nullptr), H5Sclose);
    return file_space_ && memory_space_ &&
           H5Sselect_hyperslab(file_space_.get(), H5S_SELECT_SET, start.data(), nullptr, piece_.data(),
                               nullptr) >= 0 &&
           H5Dwrite(set_.get(), type, memory_space_.get(), file_space_.get(), H5P_DEFAULT, data) >= 0;
  }
  // Writes the chunk at start as it is stored: size bytes that every filter of the dataset has
  // been applied to.
  bool write_chunk(const Place& start, const void* data, std::size_t size) {
    return reach(start[0]) && H5Dwrite_chunk(set_.get(), H5P_DEFAULT, 0, start.data(), size, data) >= 0;
  }
  // Cuts the dataset to rows rows.
  bool finish(hsize_t rows) {
    dims_[0] = rows;
    file_space_ = Handle();
    return H5Dset_extent(set_.get(), dims_.data()) >= 0;
  }

 private:
  // Grows the dataset to hold row.
  bool reach(hsize_t row) {
    if (row < dims_[0]) return true;
    dims_[0] = row + growth;
    file_space_ = Handle();
    return H5Dset_extent(set_.get(), dims_.data()) >= 0;
  }

  Handle set_;
  Handle file_space_, memory_space_;
  std::vector<hsize_t> piece_;
  std::vector<hsize_t> dims_;
  int rank_ = 0;
};

// The entry's images once its frames are written: the stack of the frames in the sensor's
// geometry (group image: a view of data/frames by blocks, or stored already when there are none)
// with its axes, and the mean frame (group mean) from each stored sample's sum over frames.
// A number in the fewest digits that give it back.
std::string shortest(double v) {
  char text[32];
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

// In electrons (gain given) the stack is stored in electrons, and the mean frame is too, NaN at
// the pixels of which a sample carried a tag (untagged[k] 0).
bool image_views(hid_t entry, int index, hid_t image, const formats::Geometry& geometry,
                 const std::optional<std::vector<Block>>& blocks, bool burst, bool sparse, long long rows,
                 long long first, const std::vector<std::int32_t>& pixel_of,
                 const std::vector<std::uint8_t>& is_stored, const std::vector<std::int64_t>& sum,
                 long long frames, const Gain* gain, const std::vector<std::uint8_t>& untagged) {
  Handle stack;
  if (blocks) {
    const std::string source = "/entry_" + std::to_string(index) + "/data/frames";
    const std::vector<hsize_t> lead = burst ? std::vector<hsize_t>{static_cast<hsize_t>(rows), 5}
                                            : std::vector<hsize_t>{static_cast<hsize_t>(rows)};
    stack = virtual_stack(image, source, lead, geometry, *blocks, blocks->empty(), sparse);
  } else {
    stack = Handle(H5Dopen2(image, "frames", H5P_DEFAULT), H5Dclose);
  }
  // The axis of frames (events): their numbers in the file.
  std::vector<std::int64_t> numbers(static_cast<std::size_t>(rows));
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = first + static_cast<long long>(i);
  const char* axis = burst ? "event" : "frame";
  Handle numbered = h5::dataset_1d(image, axis, H5T_STD_I64LE, H5T_NATIVE_INT64, numbers.data(),
                                   static_cast<hsize_t>(rows), std::nullopt);
  const std::string unstored = sparse ? "; NaN where the file stores no sample" : "";
  const std::string scale = gain ? "CDS value x " + shortest(gain->electrons_per_adc) +
                                       " electrons per ADC count (" + gain->file + ")"
                                 : "";
  bool ok = stack &&
            describe(stack.get(), gain ? "electrons" : "ADC counts",
                     gain ? "charge (electrons): " + scale + "; NaN where a sample carries a tag" + unstored
                          : "sample (ADC counts)" + unstored) &&
            attribute(stack.get(), "interpretation", "image") && numbered &&
            describe(numbered.get(), axis, burst ? "event number in the file" : "frame number in the file") &&
            image_axes(image, geometry) && attribute(image, "signal", "frames") &&
            (burst ? attribute(image, "axes", {"event", ".", "row", "column"})
                   : attribute(image, "axes", {"frame", "row", "column"}));
  if (ok && sparse) {
    const std::vector<std::uint8_t> placed = by_place<std::uint8_t>(geometry, is_stored);
    Handle boolean = h5::boolean_type();
    ok = boolean && image_2d(image, "stored", boolean.get(), boolean.get(), placed.data(), geometry, "",
                             "whether the file stores the pixel at the place");
  }
  // The mean frame: NaN where nothing is stored, or when no frame is.
  std::vector<float> mean(pixels, std::numeric_limits<float>::quiet_NaN());
  const double per_count = gain ? gain->electrons_per_adc : 1.0;
  if (frames > 0)
    for (std::size_t k = 0; k < sum.size(); ++k)
      if (!gain || untagged[k])
        mean[static_cast<std::size_t>(pixel_of[k])] =
            static_cast<float>(static_cast<double>(sum[k]) / static_cast<double>(frames) * per_count);
  const std::vector<float> placed = by_place<float>(geometry, mean);
  Handle group = ok ? h5::group(entry, "mean", "NXdata") : Handle();
  const std::string over = " over the " + std::to_string(frames) + " frames";
  return group && attribute(group.get(), "signal", "mean") &&
         attribute(group.get(), "axes", {"row", "column"}) && image_axes(group.get(), geometry) &&
         image_2d(group.get(), "mean", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, placed.data(), geometry,
                  gain ? "electrons" : "ADC counts",
                  gain ? "mean charge" + over + " (electrons): " + scale +
                             "; NaN where a sample carries a tag" + unstored
                       : "mean sample" + over + " (ADC counts)" + unstored,
                  false);
}

Exported stop() {
  Exported stopped;
  stopped.outcome = Outcome::stopped;
  return stopped;
}

Exported export_frames(hid_t file, int index, const InputFile& in, const ExportSettings& settings,
                       const std::string& created) {
  Failure failure;
  formats::FrameReader reader(in.kind);
  if (!reader.open(in.path)) return failure.input(reader.why());
  // The file as it was opened: what is exported of it, however it grows meanwhile.
  const struct stat& st = reader.source().opened();
  const bool burst = formats::frames_per_event(in.kind) > 1;
  const bool sparse = in.kind == Kind::sparse || in.kind == Kind::burst_sparse;
  const bool text = in.kind == Kind::text || in.kind == Kind::burst_text;
  const long long per_event = formats::frames_per_event(in.kind);
  const long long in_file =
      static_cast<long long>(st.st_size) / static_cast<long long>(formats::event_bytes(in.kind));
  const long long first = std::min(settings.first, in_file);
  // Without an end to the range the file is read to its end, so that a cut or damaged tail is
  // found; the size only tells the progress line how far there is to go.
  const long long wanted =
      settings.last ? std::max(*settings.last - first, 0LL) : std::numeric_limits<long long>::max();
  const long long total =
      std::max((settings.last ? std::min(*settings.last, in_file) : in_file) - first, 0LL);

  Entry entry;
  if (!open_entry(file, index, in, st, created, entry)) return failure.output();
  const hid_t data = entry.data.get();
  // Images in electrons: of CDS values only, the charge that came between two frames; a raw
  // frame's values in electrons would need each pixel's pedestal taken off first.
  const Gain* gain = settings.electrons && settings.gain && entry.facts.cds ? &*settings.gain : nullptr;
  if (settings.electrons && settings.gain && !gain)
    program::complain(
        "%s: its values are no CDS values: its images stay in ADC counts (export the run's CDS file "
        "for them in electrons)",
        in.path.c_str());
  const float per_count = gain ? static_cast<float>(gain->electrons_per_adc) : 1.0f;

  // Where each stored sample goes: the pixel its slot holds.
  const std::size_t stored = static_cast<std::size_t>(formats::samples_per_frame(in.kind));
  std::vector<std::int32_t> pixel_of(stored);
  for (std::size_t k = 0; k < stored; ++k)
    pixel_of[k] = formats::pixel_of_slot(formats::slot_of_sample(sparse, static_cast<int>(k)));
  std::vector<std::uint8_t> is_stored(pixels, 0);
  for (const std::int32_t p : pixel_of) is_stored[static_cast<std::size_t>(p)] = 1;

  // The stack of images in the sensor's geometry: a view of the by-pixel frames where a few
  // blocks describe it, else stored as well, each frame put by place.
  const formats::Geometry& geometry = geometry_of(in);
  const std::optional<std::vector<Block>> blocks = gain ? std::nullopt
                                                   : geometry.is_default() && !sparse
                                                       ? std::vector<Block>{}
                                                       : blocks_of(geometry, is_stored, most_blocks);
  const bool as_float = sparse || gain;
  std::vector<std::uint8_t> untagged(gain ? stored : 0, 1);
  std::vector<std::int32_t> place_of;  // stored stack: the place of each stored sample
  std::vector<std::int16_t> stack_plain;
  std::vector<float> stack_float;
  if (!blocks) {
    place_of.resize(stored);
    for (std::size_t k = 0; k < stored; ++k) place_of[k] = geometry.place(pixel_of[k]);
    if (as_float)
      stack_float.assign(pixels, std::numeric_limits<float>::quiet_NaN());
    else
      stack_plain.assign(pixels, 0);
  }
  // Each stored sample's sum over the frames, for the mean frame, in the samples' order (which
  // streams through the cache): 32-bit sums over the latest frames, which hold 65535 frames of
  // 16-bit samples, then taken into 64-bit ones. A burst file's event still open is summed
  // apart, and taken once it is whole.
  std::vector<std::int64_t> sum(stored, 0);
  std::vector<std::int32_t> recent(stored, 0), event(burst ? stored : 0, 0);
  std::int32_t* const summed = burst ? event.data() : recent.data();
  long long in_recent = 0;
  const std::int16_t fill = sparse ? sparse_fill : 0;
  // Compressed frames are packed on worker threads and stored as they come back; plain frames
  // go straight to the library. Either way a frame's buffer holds the fill where it is not set.
  std::unique_ptr<Packer> packer;
  if (settings.level) packer = std::make_unique<Packer>(settings.threads, *settings.level, pixels, fill);
  std::vector<std::int16_t> plain(packer ? 0 : pixels, fill);

  Rows frames, triggers;
  const std::vector<hsize_t> one_frame =
      burst ? std::vector<hsize_t>{1, 1, pixels} : std::vector<hsize_t>{1, pixels};
  if (!frames.create(data, "frames", H5T_STD_I16LE,
                     burst ? std::vector<hsize_t>{5, pixels} : std::vector<hsize_t>{pixels}, one_frame,
                     one_frame, settings.level, &fill))
    return failure.output();
  if (burst && !triggers.create(entry.group.get(), "trigger", H5T_STD_U8LE, {5}, {1024, 5}, {1, 5},
                                settings.level, nullptr))
    return failure.output();
  Handle image = h5::group(entry.group.get(), "image", "NXdata");
  if (!image) return failure.output();
  Rows stack;
  const hsize_t rows_of = static_cast<hsize_t>(geometry.rows()),
                columns_of = static_cast<hsize_t>(geometry.columns());
  if (!blocks) {
    const std::vector<hsize_t> one = burst ? std::vector<hsize_t>{1, 1, rows_of, columns_of}
                                           : std::vector<hsize_t>{1, rows_of, columns_of};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::int16_t zero = 0;
    if (!stack.create(
            image.get(), "frames", as_float ? H5T_IEEE_F32LE : H5T_STD_I16LE,
            burst ? std::vector<hsize_t>{5, rows_of, columns_of} : std::vector<hsize_t>{rows_of, columns_of},
            one, one, settings.level, as_float ? static_cast<const void*>(&nan) : &zero))
      return failure.output();
  }

  // Frames ahead of the range: binary files are seeked, text files read through (and checked).
  // A file that changed meanwhile stops the reading as damage does; its entry says changed.
  std::optional<formats::Damage> damage;
  if (text) {
    while (reader.frames() < first * per_event) {
      if (settings.stopped()) return stop();
      const formats::FrameReader::Result r = reader.next();
      if (r == formats::FrameReader::end) break;
      if (r == formats::FrameReader::damaged || r == formats::FrameReader::changed) {
        damage = reader.damage();
        break;
      }
    }
  } else {
    reader.skip_to(first * per_event);
  }

  long long done = 0;  // frames exported
  std::array<std::uint8_t, 5> trigger{};
  bool packed_ok = true;
  auto store_oldest = [&] {
    const Packer::Packed p = packer->oldest();
    const auto n = static_cast<long long>(p.tag);
    const Place start = burst ? Place{static_cast<hsize_t>(n / 5), static_cast<hsize_t>(n % 5), 0, 0}
                              : Place{static_cast<hsize_t>(n), 0, 0, 0};
    packed_ok = p.ok;
    const bool written = p.ok && frames.write_chunk(start, p.data, p.size);
    packer->release();
    return written;
  };
  auto store_failed = [&]() -> Exported {
    if (!packed_ok) {
      Exported& e = failure.output();
      e.why = "a frame could not be deflated";
      return e;
    }
    return failure.output();
  };
  while (!damage && done / per_event < wanted) {
    if (settings.stopped()) return stop();
    if (packer && packer->full() && !store_oldest()) return store_failed();
    const formats::FrameReader::Result r = reader.next();
    if (r == formats::FrameReader::end) break;
    if (r == formats::FrameReader::damaged || r == formats::FrameReader::changed) {
      damage = reader.damage();
      break;
    }
    const std::span<const std::int32_t> samples = reader.samples();
    std::int16_t* const frame = packer ? packer->frame().data() : plain.data();
    // A sample beyond 16 bits is damage: only a text file can hold one; the toolkit writes none.
    std::int32_t lowest = 0, highest = 0;
    for (std::size_t k = 0; k < stored; ++k) {
      lowest = std::min(lowest, samples[k]);
      highest = std::max(highest, samples[k]);
    }
    if (lowest < std::numeric_limits<std::int16_t>::min() ||
        highest > std::numeric_limits<std::int16_t>::max()) {
      std::size_t k = 0;
      while (samples[k] >= std::numeric_limits<std::int16_t>::min() &&
             samples[k] <= std::numeric_limits<std::int16_t>::max())
        ++k;
      formats::Damage d;
      const long long f = reader.frames() - 1;
      d.frame = f;
      if (burst) d.event = f / 5;
      d.line = formats::frame_line(in.kind, f) + 1 + static_cast<long long>(k);
      d.byte = formats::frame_offset(in.kind, f) + static_cast<long long>(formats::text::marker.size()) +
               static_cast<long long>(k * formats::hex_line_bytes);
      d.what = "slot " + std::to_string(k) + ": the sample " + std::to_string(samples[k]) +
               " does not fit 16 bits";
      damage = std::move(d);
      break;
    }
    if (stored == pixels) {
      // Every slot: pixel p is in slot p - 4, the frame turned by 4 (in two runs the compiler
      // makes wide).
      const std::size_t turn = stored - 4;
      for (std::size_t k = 0; k < turn; ++k) frame[k + 4] = static_cast<std::int16_t>(samples[k]);
      for (std::size_t k = turn; k < stored; ++k) frame[k - turn] = static_cast<std::int16_t>(samples[k]);
    } else {
      for (std::size_t k = 0; k < stored; ++k)
        frame[static_cast<std::size_t>(pixel_of[k])] = static_cast<std::int16_t>(samples[k]);
    }
    bool tagged = false;
    if (burst)
      for (std::size_t k = 0; k < stored; ++k)
        tagged |= formats::tag_of(static_cast<std::uint32_t>(samples[k])) == formats::trigger_tag;
    for (std::size_t k = 0; k < stored; ++k) summed[k] += samples[k];
    const hsize_t row = static_cast<hsize_t>(done / per_event);
    const hsize_t at = static_cast<hsize_t>(done % per_event);
    if (!blocks) {
      for (std::size_t k = 0; k < stored; ++k) {
        const auto q = static_cast<std::size_t>(place_of[k]);
        if (gain) {
          // A CDS value beyond the 12-bit range carries a tag field, and no charge.
          const bool carries_tag = samples[k] < -4095 || samples[k] > 4095;
          stack_float[q] = carries_tag ? std::numeric_limits<float>::quiet_NaN()
                                       : static_cast<float>(samples[k]) * per_count;
          if (carries_tag) untagged[k] = 0;
        } else if (sparse) {
          stack_float[q] = static_cast<float>(samples[k]);
        } else {
          stack_plain[q] = static_cast<std::int16_t>(samples[k]);
        }
      }
      if (!stack.write(as_float ? H5T_NATIVE_FLOAT : H5T_NATIVE_INT16,
                       burst ? Place{row, at, 0, 0} : Place{row, 0, 0, 0},
                       as_float ? static_cast<const void*>(stack_float.data()) : stack_plain.data()))
        return failure.output();
    }
    if (packer) {
      packer->push(static_cast<std::uint64_t>(done));
    } else if (!frames.write(H5T_NATIVE_INT16, burst ? Place{row, at, 0, 0} : Place{row, 0, 0, 0}, frame)) {
      return failure.output();
    }
    ++done;
    if (burst) {
      trigger[at] = tagged ? 1 : 0;
      if (at == 4 && !triggers.write(H5T_NATIVE_UINT8, Place{row, 0, 0, 0}, trigger.data()))
        return failure.output();
      if (at == 4)
        for (std::size_t k = 0; k < stored; ++k) recent[k] += std::exchange(event[k], 0);
    }
    if (++in_recent == 65535 - 5) {
      for (std::size_t k = 0; k < stored; ++k) sum[k] += std::exchange(recent[k], 0);
      in_recent = 0;
    }
    if (done % per_event == 0)
      settings.progress(done / per_event, total,
                        reader.frames() * static_cast<long long>(formats::frame_bytes(in.kind)));
  }
  while (packer && !packer->empty())
    if (!store_oldest()) return store_failed();
  for (std::size_t k = 0; k < stored; ++k) sum[k] += recent[k];
  // The end of the reading, wherever it stopped: whether the file stayed the file it was. (A
  // range may end before the file does; damage found in a sample ends it as well.)
  reader.finish();
  // A damaged burst file keeps its whole events only; a cut event is told in the damage.
  const long long rows = done / per_event;
  if (!frames.finish(static_cast<hsize_t>(rows)) || (burst && !triggers.finish(static_cast<hsize_t>(rows))) ||
      (!blocks && !stack.finish(static_cast<hsize_t>(rows))))
    return failure.output();

  const hid_t g = entry.group.get();
  const hid_t f = frames.get();
  if (!image_views(g, index, image.get(), geometry, blocks, burst, sparse, rows, first, pixel_of, is_stored,
                   sum, rows * per_event, gain, untagged) ||
      !describe_detector(g, in, entry.facts.channel, "image/frames",
                         settings.gain ? &*settings.gain : nullptr))
    return failure.output();
  bool ok = attribute(data, "signal", "frames") && pixel_axis(data) &&
            (burst ? attribute(data, "axes", {".", ".", "pixel"}) && attribute(data, "pixel_indices", 2LL)
                   : attribute(data, "axes", {".", "pixel"}) && attribute(data, "pixel_indices", 1LL)) &&
            describe(f, "ADC counts",
                     sparse ? "sample (ADC counts); pixels the file does not store hold fill_value"
                            : "sample (ADC counts)") &&
            attribute(f, "slot_order", slot_order) && state_attributes(g, damage, reader.source()) &&
            attribute(g, burst ? "events" : "frames", rows) &&
            attribute(g, burst ? "first_event" : "first_frame", first);
  if (burst) ok = ok && attribute(g, "frames", rows * per_event);
  if (sparse) {
    Handle boolean = h5::boolean_type();
    Handle set =
        boolean ? h5::dataset_1d(data, "stored", boolean.get(), boolean.get(), is_stored.data(), pixels, 4)
                : Handle();
    ok = ok && int16_attribute(f, "fill_value", sparse_fill) && set &&
         describe(set.get(), "", "whether the file stores the pixel (its slot is 0 or 1 modulo 10)");
  }
  if (burst) {
    ok = ok && describe(triggers.get(), "",
                        "1 where a stored sample of the frame carries the trigger tag (tag field 01), by "
                        "event and frame");
  }
  if (!ok) return failure.output();
  failure.result.items = rows;
  tell_source(failure.result, reader.source());
  if (damage && !reader.source().changed()) failure.result.why = "broken at " + formats::describe(*damage);
  return failure.result;
}

// The NXdata group "image" of entry: a map's or a mask's values (by place) as an image, its signal.
bool map_image(hid_t entry, const formats::Geometry& geometry, const char* name, hid_t file_type,
               hid_t memory_type, const void* by_place, const char* units, const std::string& long_name) {
  Handle image = h5::group(entry, "image", "NXdata");
  return image && attribute(image.get(), "signal", name) &&
         attribute(image.get(), "axes", {"row", "column"}) && image_axes(image.get(), geometry) &&
         image_2d(image.get(), name, file_type, memory_type, by_place, geometry, units, long_name);
}

Exported export_map(hid_t file, int index, const InputFile& in, const ExportSettings& settings,
                    const std::string& created) {
  Failure failure;
  auto map = std::make_unique<formats::MapFile>();
  std::string why;
  if (!formats::read_map(in.path, *map, why)) return failure.input(why);
  const struct stat& st = map->source.opened();
  // Positions past the end of a short map have no value.
  for (std::size_t p = static_cast<std::size_t>(map->values_read); p < pixels; ++p)
    map->values[p] = std::numeric_limits<float>::quiet_NaN();
  Entry entry;
  if (!open_entry(file, index, in, st, created, entry)) return failure.output();
  const hid_t data = entry.data.get();
  const hid_t g = entry.group.get();
  Handle set = h5::dataset_1d(data, "noise", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, map->values.data(), pixels, 4);
  // In electrons: each pixel's noise times the electrons per ADC count (its ENC).
  const Gain* gain = settings.electrons && settings.gain ? &*settings.gain : nullptr;
  std::vector<float> placed = by_place<float>(geometry_of(in), map->values);
  if (gain)
    for (float& v : placed) v = static_cast<float>(v * gain->electrons_per_adc);
  const std::string scale = gain ? " (electrons): noise x " + shortest(gain->electrons_per_adc) +
                                       " electrons per ADC count (" + gain->file + ")"
                                 : " (ADC counts)";
  bool ok =
      set &&
      describe(set.get(), "ADC counts", "noise (ADC counts) by pixel; NaN past the end of a short map") &&
      map_image(g, geometry_of(in), "noise", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, placed.data(),
                gain ? "electrons" : "ADC counts",
                "noise" + scale + " at each row and column; NaN past the end of a short map") &&
      describe_detector(g, in, entry.facts.channel, nullptr, settings.gain ? &*settings.gain : nullptr) &&
      attribute(data, "signal", "noise") && attribute(data, "axes", {"pixel"}) &&
      attribute(data, "pixel_indices", 0LL) && pixel_axis(data) &&
      state_attributes(g, map->damage, map->source) && attribute(g, "values", map->values_read);
  if (map->extra_bytes > 0) ok = ok && attribute(g, "ignored_bytes", map->extra_bytes);
  if (!ok) return failure.output();
  failure.result.items = 1;
  tell_source(failure.result, map->source);
  if (map->damage && !map->source.changed())
    failure.result.why = "broken at " + formats::describe(*map->damage);
  return failure.result;
}

Exported export_mask(hid_t file, int index, const InputFile& in, const std::string& created) {
  Failure failure;
  auto mask = std::make_unique<formats::MaskFile>();
  std::string why;
  if (!formats::read_mask(in.path, *mask, why)) return failure.input(why);
  const struct stat& st = mask->source.opened();
  Entry entry;
  if (!open_entry(file, index, in, st, created, entry)) return failure.output();
  const hid_t data = entry.data.get();
  const hid_t g = entry.group.get();
  Handle boolean = h5::boolean_type();
  if (!boolean) return failure.output();

  // The flags by pixel, each channel as a map, and the table of the noisy pixels.
  struct Row {
    std::int32_t pixel;
    std::array<std::int8_t, 3> channel;
  };
  std::vector<Row> table;
  table.reserve(static_cast<std::size_t>(mask->pixels));
  std::array<std::vector<std::uint8_t>, 3> maps;
  for (auto& m : maps) m.assign(pixels, 0);
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t flags = mask->flags[p];
    if (flags == 0) continue;
    Row row{static_cast<std::int32_t>(p), {}};
    for (std::size_t c = 0; c < 3; ++c) {
      const bool on = (flags & formats::channel_flag(static_cast<int>(c))) != 0;
      row.channel[c] = on ? 1 : 0;
      maps[c][p] = on ? 1 : 0;
    }
    table.push_back(row);
  }
  Handle flags = h5::dataset_1d(data, "flags", H5T_STD_U8LE, H5T_NATIVE_UINT8, mask->flags.data(), pixels, 4);
  bool ok = flags &&
            describe(flags.get(), "", "channel flags by pixel: 4 channel 0, 2 channel 1, 1 channel 2") &&
            map_image(g, geometry_of(in), "flags", H5T_STD_U8LE, H5T_NATIVE_UINT8,
                      by_place<std::uint8_t>(geometry_of(in), mask->flags).data(), "",
                      "channel flags at each row and column: 4 channel 0, 2 channel 1, 1 channel 2") &&
            describe_detector(g, in, std::nullopt, nullptr, nullptr) && attribute(data, "signal", "flags") &&
            attribute(data, "auxiliary_signals", {"channel_0", "channel_1", "channel_2"}) &&
            attribute(data, "axes", {"pixel"}) && attribute(data, "pixel_indices", 0LL) && pixel_axis(data);
  for (int c = 0; ok && c < 3; ++c) {
    const std::string name = "channel_" + std::to_string(c);
    Handle set = h5::dataset_1d(data, name.c_str(), boolean.get(), boolean.get(),
                                maps[static_cast<std::size_t>(c)].data(), pixels, 4);
    ok = set && describe(set.get(), "", "noisy in ADC channel " + std::to_string(c));
  }
  if (!ok) return failure.output();

  Handle row_type(H5Tcreate(H5T_COMPOUND, sizeof(Row)), H5Tclose);
  ok = row_type && H5Tinsert(row_type.get(), "pixel", HOFFSET(Row, pixel), H5T_NATIVE_INT32) >= 0;
  for (int c = 0; ok && c < 3; ++c) {
    const std::string name = "channel_" + std::to_string(c);
    ok = H5Tinsert(row_type.get(), name.c_str(), offsetof(Row, channel) + static_cast<std::size_t>(c),
                   boolean.get()) >= 0;
  }
  Handle set = ok ? h5::dataset_1d(g, "noisy_pixels", row_type.get(), row_type.get(), table.data(),
                                   table.size(), std::nullopt)
                  : Handle();
  ok =
      set &&
      describe(set.get(), "", "the mask's lines: pixel and whether it is noisy in each channel, ascending") &&
      state_attributes(g, mask->damage, mask->source) && attribute(g, "pixels", mask->pixels);
  if (!ok) return failure.output();
  failure.result.items = 1;
  tell_source(failure.result, mask->source);
  if (mask->damage && !mask->source.changed())
    failure.result.why = "broken at " + formats::describe(*mask->damage);
  return failure.result;
}

}  // namespace

std::string utc_time(long long seconds, long nanoseconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", nanoseconds / 1000);
  return text;
}

bool describe_file(hid_t file, const std::string& file_name, const std::string& created) {
  unsigned major = 0, minor = 0, release = 0;
  H5get_libversion(&major, &minor, &release);
  const std::string hdf5 =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
  const std::string creator = std::string("frame_export ") + program::version() + " (pixdaq)";
  Handle root(H5Gopen2(file, "/", H5P_DEFAULT), H5Gclose);
  return root && attribute(root.get(), "NX_class", "NXroot") && attribute(root.get(), "creator", creator) &&
         attribute(root.get(), "file_name", file_name) && attribute(root.get(), "file_time", created) &&
         attribute(root.get(), "HDF5_Version", hdf5) && attribute(root.get(), "default", "entry_0");
}

Exported export_input(hid_t file, int index, const InputFile& in, const ExportSettings& settings,
                      const std::string& created) {
  if (in.kind == Kind::map) return export_map(file, index, in, settings, created);
  if (in.kind == Kind::mask) return export_mask(file, index, in, created);
  return export_frames(file, index, in, settings, created);
}

}  // namespace nexus
