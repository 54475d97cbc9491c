#include "export/export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>

#include "formats/layout.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/names.hpp"
#include "formats/reader.hpp"
#include "program/program.hpp"
#include "export/facts.hpp"
#include "export/hdf5.hpp"
#include "export/pack.hpp"

namespace nexus {

namespace {

using h5::attribute;
using h5::Handle;
using formats::Kind;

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
  Handle attr(space ? H5Acreate2(obj, name, H5T_STD_I16LE, space.get(), H5P_DEFAULT, H5P_DEFAULT) : -1, H5Aclose);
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
  bool ok = attribute(g, "default", "data") && attribute(g, "source_file", in.path.string()) &&
            attribute(g, "source_size", static_cast<long long>(st.st_size)) &&
            attribute(g, "source_modified", utc_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) &&
            attribute(g, "kind", formats::kind_name(in.kind)) && attribute(g, "encoding", encoding_of(in.kind)) &&
            attribute(g, "toolkit_version", program::version()) && attribute(g, "created", created);
  if (formats::holds_frames(in.kind))
    ok = ok && attribute(g, "tag_treatment", t.tags) && attribute(g, "samples", t.samples);
  if (entry.facts.recorder)
    ok = ok && attribute(g, "label", entry.facts.label) && attribute(g, "count", entry.facts.count);
  if (entry.facts.channel) ok = ok && attribute(g, "channel", static_cast<long long>(*entry.facts.channel));
  if (run) ok = ok && run_attributes(g, *run, in.path.filename().string(), in.catalogue);
  return ok;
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
  return axis && attribute(axis.get(), "long_name", "pixel number");
}

// Where a chunk goes in a dataset: an index per dimension (the unused ones 0).
using Place = std::array<hsize_t, 3>;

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
    set_ = Handle(H5Dcreate2(parent, name, file_type, space.get(), H5P_DEFAULT, props.get(), H5P_DEFAULT), H5Dclose);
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
           H5Sselect_hyperslab(file_space_.get(), H5S_SELECT_SET, start.data(), nullptr, piece_.data(), nullptr) >= 0 &&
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
  const long long in_file = static_cast<long long>(st.st_size) / static_cast<long long>(formats::event_bytes(in.kind));
  const long long first = std::min(settings.first, in_file);
  // Without an end to the range the file is read to its end, so that a cut or damaged tail is
  // found; the size only tells the progress line how far there is to go.
  const long long wanted = settings.last ? std::max(*settings.last - first, 0LL) : std::numeric_limits<long long>::max();
  const long long total = std::max((settings.last ? std::min(*settings.last, in_file) : in_file) - first, 0LL);

  Entry entry;
  if (!open_entry(file, index, in, st, created, entry)) return failure.output();
  const hid_t data = entry.data.get();

  // Where each stored sample goes: the pixel its slot holds.
  const std::size_t stored = static_cast<std::size_t>(formats::samples_per_frame(in.kind));
  std::vector<std::int32_t> pixel_of(stored);
  for (std::size_t k = 0; k < stored; ++k)
    pixel_of[k] = formats::pixel_of_slot(formats::slot_of_sample(sparse, static_cast<int>(k)));
  const std::int16_t fill = sparse ? sparse_fill : 0;
  // Compressed frames are packed on worker threads and stored as they come back; plain frames
  // go straight to the library. Either way a frame's buffer holds the fill where it is not set.
  std::unique_ptr<Packer> packer;
  if (settings.level) packer = std::make_unique<Packer>(settings.threads, *settings.level, pixels, fill);
  std::vector<std::int16_t> plain(packer ? 0 : pixels, fill);

  Rows frames, triggers;
  const std::vector<hsize_t> one_frame = burst ? std::vector<hsize_t>{1, 1, pixels} : std::vector<hsize_t>{1, pixels};
  if (!frames.create(data, "frames", H5T_STD_I16LE, burst ? std::vector<hsize_t>{5, pixels} : std::vector<hsize_t>{pixels},
                     one_frame, one_frame, settings.level, &fill))
    return failure.output();
  if (burst && !triggers.create(entry.group.get(), "trigger", H5T_STD_U8LE, {5}, {1024, 5}, {1, 5}, settings.level, nullptr))
    return failure.output();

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
    const Place start = burst ? Place{static_cast<hsize_t>(n / 5), static_cast<hsize_t>(n % 5), 0}
                              : Place{static_cast<hsize_t>(n), 0, 0};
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
    bool tagged = false;
    for (std::size_t k = 0; k < stored; ++k) {
      const std::int32_t s = samples[k];
      if (s < std::numeric_limits<std::int16_t>::min() || s > std::numeric_limits<std::int16_t>::max()) {
        // Only a text file can hold such a sample; the toolkit writes none.
        formats::Damage d;
        const long long f = reader.frames() - 1;
        d.frame = f;
        if (burst) d.event = f / 5;
        d.line = formats::frame_line(in.kind, f) + 1 + static_cast<long long>(k);
        d.byte = formats::frame_offset(in.kind, f) + static_cast<long long>(formats::text::marker.size()) +
                 static_cast<long long>(k * formats::hex_line_bytes);
        d.what = "slot " + std::to_string(k) + ": the sample " + std::to_string(s) + " does not fit 16 bits";
        damage = std::move(d);
        break;
      }
      frame[static_cast<std::size_t>(pixel_of[k])] = static_cast<std::int16_t>(s);
      tagged |= formats::tag_of(static_cast<std::uint32_t>(s)) == formats::trigger_tag;
    }
    if (damage) break;
    const hsize_t row = static_cast<hsize_t>(done / per_event);
    const hsize_t at = static_cast<hsize_t>(done % per_event);
    if (packer) {
      packer->push(static_cast<std::uint64_t>(done));
    } else if (!frames.write(H5T_NATIVE_INT16, burst ? Place{row, at, 0} : Place{row, 0, 0}, frame)) {
      return failure.output();
    }
    ++done;
    if (burst) {
      trigger[at] = tagged ? 1 : 0;
      if (at == 4 && !triggers.write(H5T_NATIVE_UINT8, Place{row, 0, 0}, trigger.data())) return failure.output();
    }
    if (done % per_event == 0) settings.progress(done / per_event, total, reader.frames() * static_cast<long long>(formats::frame_bytes(in.kind)));
  }
  while (packer && !packer->empty())
    if (!store_oldest()) return store_failed();
  // The end of the reading, wherever it stopped: whether the file stayed the file it was. (A
  // range may end before the file does; damage found in a sample ends it as well.)
  reader.finish();
  // A damaged burst file keeps its whole events only; a cut event is told in the damage.
  const long long rows = done / per_event;
  if (!frames.finish(static_cast<hsize_t>(rows)) || (burst && !triggers.finish(static_cast<hsize_t>(rows))))
    return failure.output();

  const hid_t g = entry.group.get();
  const hid_t f = frames.get();
  bool ok = attribute(data, "signal", "frames") && pixel_axis(data) &&
            (burst ? attribute(data, "axes", {".", ".", "pixel"}) && attribute(data, "pixel_indices", 2LL)
                   : attribute(data, "axes", {".", "pixel"}) && attribute(data, "pixel_indices", 1LL)) &&
            attribute(f, "long_name",
                      sparse ? "sample (ADC counts); pixels the file does not store hold fill_value"
                             : "sample (ADC counts)") &&
            attribute(f, "slot_order", slot_order) && state_attributes(g, damage, reader.source()) &&
            attribute(g, burst ? "events" : "frames", rows) &&
            attribute(g, burst ? "first_event" : "first_frame", first);
  if (burst) ok = ok && attribute(g, "frames", rows * per_event);
  if (sparse) {
    std::vector<std::uint8_t> is_stored(pixels, 0);
    for (const std::int32_t p : pixel_of) is_stored[static_cast<std::size_t>(p)] = 1;
    Handle boolean = h5::boolean_type();
    Handle set = boolean ? h5::dataset_1d(data, "stored", boolean.get(), boolean.get(), is_stored.data(), pixels, 4) : Handle();
    ok = ok && int16_attribute(f, "fill_value", sparse_fill) && set &&
         attribute(set.get(), "long_name", "whether the file stores the pixel (its slot is 0 or 1 modulo 10)");
  }
  if (burst) {
    ok = ok && attribute(triggers.get(), "long_name",
                         "1 where a stored sample of the frame carries the trigger tag (tag field 01), by event and frame");
  }
  if (!ok) return failure.output();
  failure.result.items = rows;
  tell_source(failure.result, reader.source());
  if (damage && !reader.source().changed()) failure.result.why = "broken at " + formats::describe(*damage);
  return failure.result;
}

Exported export_map(hid_t file, int index, const InputFile& in, const std::string& created) {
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
  bool ok =
      set &&
      attribute(set.get(), "long_name", "noise (ADC counts) by pixel; NaN past the end of a short map") &&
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
            attribute(flags.get(), "long_name", "channel flags by pixel: 4 channel 0, 2 channel 1, 1 channel 2") &&
            attribute(data, "signal", "flags") &&
            attribute(data, "auxiliary_signals", {"channel_0", "channel_1", "channel_2"}) &&
            attribute(data, "axes", {"pixel"}) && attribute(data, "pixel_indices", 0LL) && pixel_axis(data);
  for (int c = 0; ok && c < 3; ++c) {
    const std::string name = "channel_" + std::to_string(c);
    Handle set = h5::dataset_1d(data, name.c_str(), boolean.get(), boolean.get(), maps[static_cast<std::size_t>(c)].data(),
                                pixels, 4);
    ok = set && attribute(set.get(), "long_name", "noisy in ADC channel " + std::to_string(c));
  }
  if (!ok) return failure.output();

  Handle row_type(H5Tcreate(H5T_COMPOUND, sizeof(Row)), H5Tclose);
  ok = row_type && H5Tinsert(row_type.get(), "pixel", HOFFSET(Row, pixel), H5T_NATIVE_INT32) >= 0;
  for (int c = 0; ok && c < 3; ++c) {
    const std::string name = "channel_" + std::to_string(c);
    ok = H5Tinsert(row_type.get(), name.c_str(), offsetof(Row, channel) + static_cast<std::size_t>(c), boolean.get()) >= 0;
  }
  Handle set = ok ? h5::dataset_1d(g, "noisy_pixels", row_type.get(), row_type.get(), table.data(),
                                   table.size(), std::nullopt)
                  : Handle();
  ok = set &&
       attribute(set.get(), "long_name",
                 "the mask's lines: pixel and whether it is noisy in each channel, ascending") &&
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
  const std::string hdf5 = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
  const std::string creator = std::string("frame_export ") + program::version() + " (pixdaq)";
  Handle root(H5Gopen2(file, "/", H5P_DEFAULT), H5Gclose);
  return root && attribute(root.get(), "NX_class", "NXroot") && attribute(root.get(), "creator", creator) &&
         attribute(root.get(), "file_name", file_name) && attribute(root.get(), "file_time", created) &&
         attribute(root.get(), "HDF5_Version", hdf5) && attribute(root.get(), "default", "entry_0");
}

Exported export_input(hid_t file, int index, const InputFile& in, const ExportSettings& settings,
                      const std::string& created) {
  if (in.kind == Kind::map) return export_map(file, index, in, created);
  if (in.kind == Kind::mask) return export_mask(file, index, in, created);
  return export_frames(file, index, in, settings, created);
}

}  // namespace nexus
