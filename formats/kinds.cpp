/*
 * Sorts files into kinds by name, looking at the content only where the name leaves a doubt, and
 * works out from the kind where each frame lies in its file. Names go through kind_from_name
 * first; kind_of and guess_kind then separate burst text from plain raw text. The size functions
 * build on one another, from frame to event to offset, and take their constants from the layout
 * header, so offsets agree with it.
 */
#include "formats/kinds.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "formats/layout.hpp"
#include "formats/names.hpp"
#include "formats/reader.hpp"

namespace formats {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test must come first, since the subtraction would wrap around for a text shorter than
  // tail.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::text:
      return "text";
    case Kind::sparse:
      return "sparse";
    case Kind::dense:
      return "dense";
    case Kind::burst_text:
      return "burst-text";
    case Kind::burst_sparse:
      return "burst-sparse";
    case Kind::noise_scan:
      return "noise-scan";
    case Kind::map:
      return "map";
    case Kind::mask:
      return "mask";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets
  // compilers warn when a new kind lacks its name.
  return "?";
}

std::optional<Kind> kind_from_option(std::string_view name) {
  // A new kind must be added to this list as well, or its name on the command line is not
  // recognised.
  for (Kind k : {Kind::text, Kind::sparse, Kind::dense, Kind::burst_text, Kind::burst_sparse,
                 Kind::noise_scan, Kind::map, Kind::mask})
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

std::optional<Kind> kind_from_name(std::string_view name) {
  if (ends_with(name, ".txt")) {
    if (contains(name, "_raw_") || contains(name, "_cds_")) return Kind::text;
  } else if (ends_with(name, ".bin")) {
    // The dense test must precede the sparse one: "_raw_d_" also contains "_raw_", so in the other
    // order every dense file would pass for sparse.
    if (contains(name, "_raw_d_") || contains(name, "_cds_d_")) return Kind::dense;
    if (contains(name, "_raw_") || contains(name, "_cds_")) return Kind::sparse;
  } else if (name == names::mask) {
    return Kind::mask;
  } else if (names::is_noise_scan(name)) {
    return Kind::noise_scan;
  } else if (names::is_map(name)) {
    return Kind::map;
  }
  return std::nullopt;
}

namespace {
// Raw text comes from the continuous recorders or from burst_window_text; only the latter begins
// its file with an event separator.
bool maybe_burst_text(std::optional<Kind> kind, std::string_view name) {
  // Names that have only "_cds_" are settled without looking into the file.
  return kind == Kind::text && contains(name, "_raw_");
}
}  // namespace

std::optional<Kind> kind_of(std::string_view file_name, int fd) {
  const std::optional<Kind> kind = kind_from_name(file_name);
  if (maybe_burst_text(kind, file_name) && begins_with_event(fd)) return Kind::burst_text;
  return kind;
}

std::optional<Kind> guess_kind(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::optional<Kind> kind = kind_from_name(name);
  if (!maybe_burst_text(kind, name)) return kind;
  std::string ignored;  // the reader that opens the file next reports it
  const program::File f = open_stream(path, ignored);
  // If the file cannot be opened, the answer falls back to Kind::text, as its name shows.
  return f ? kind_of(name, ::fileno(f.get())) : kind;
}

bool holds_frames(Kind kind) { return kind != Kind::map && kind != Kind::mask; }

int samples_per_frame(Kind kind) {
  return kind == Kind::sparse || kind == Kind::burst_sparse ? static_cast<int>(sparse::samples)
                                                            : formats::frame_size;
}

int frames_per_event(Kind kind) {
  // Must never be 0, because frame_offset divides by it.
  return kind == Kind::burst_text || kind == Kind::burst_sparse ? event_frames : 1;
}

std::size_t frame_bytes(Kind kind) {
  switch (kind) {
    case Kind::text:
    case Kind::burst_text:
      return text::frame_bytes;
    case Kind::sparse:
    case Kind::burst_sparse:
      return sparse::frame_bytes;
    case Kind::dense:
    case Kind::noise_scan:
      return dense::frame_bytes;
    case Kind::map:
    case Kind::mask:
      break;
  }
  // Map and mask files have no frames, so 0 here also makes their event size and every offset 0.
  return 0;
}

std::size_t event_bytes(Kind kind) {
  switch (kind) {
    case Kind::burst_text:
      return burst_text::event_bytes;
    case Kind::burst_sparse:
      return burst_sparse::event_bytes;
    default:
      return frame_bytes(kind);
  }
}

long long frame_offset(Kind kind, long long k) {
  const long long per_event = frames_per_event(kind);
  const long long separator =
      kind == Kind::burst_text ? static_cast<long long>(burst_text::separator.size()) : 0;
  // Whole events before frame k, then the separator of its own event, then the earlier frames in
  // that event. Burst text frame 7 is the third frame of the second event: 4646446 + 11 + 2 *
  // 929287 = 6505031. Frame 0 thus begins at byte 11, behind the separator. The long long
  // arithmetic keeps offsets right in files beyond 2 GiB.
  return k / per_event * static_cast<long long>(event_bytes(kind)) + separator +
         k % per_event * static_cast<long long>(frame_bytes(kind));
}

}  // namespace formats
