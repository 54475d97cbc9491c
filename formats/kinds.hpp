// The kinds of file that the toolkit writes, and how a file's name (and for raw text, its first
// line) tells its kind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace formats {

// What a file holds.
enum class Kind {
  text,          // text frames: "marker" line, then one "0x%08lx" line per slot
  sparse,        // 16-bit samples of the slots 0 and 1 modulo 10
  dense,         // 16-bit samples of every slot
  burst_text,    // events: a "cccccccccc" line, then five text frames
  burst_sparse,  // events of five sparse frames
  noise_scan,    // dense difference frames of one ADC channel
  map,           // one noise map: 84480 little-endian float32
  mask,          // noise mask: one "0x%08lx" mask word per noisy pixel
};

// The spelling of kind on the command line ("text", "burst-text", "noise-scan", ...).
const char* kind_name(Kind kind);
// The kind spelt name on the command line, or nothing.
std::optional<Kind> kind_from_option(std::string_view name);
// The kind that a file name (without directory) shows. Raw text names give Kind::text; telling
// a burst text file from them needs its first line (see guess_kind).
std::optional<Kind> kind_from_name(std::string_view file_name);
// The kind that a file's name shows, and for a raw text name its first line, read from fd (open
// on the file): a raw text file that begins with "cccccccccc" is a burst text file.
std::optional<Kind> kind_of(std::string_view file_name, int fd);
// kind_of the file at path, named by the last component of path (opened only for raw text).
std::optional<Kind> guess_kind(const std::filesystem::path& path);

// True for the kinds that hold frames (all but map and mask).
bool holds_frames(Kind kind);
// Samples stored per frame: 16896 for the sparse kinds, 84480 for the others.
int samples_per_frame(Kind kind);
// Frames per event: 5 for the burst kinds, 1 for the others.
int frames_per_event(Kind kind);
// Bytes of one frame of a frame-holding kind.
std::size_t frame_bytes(Kind kind);
// Bytes of one event of a frame-holding kind (its frames and, in burst text files, the
// separator ahead of them); one frame outside burst files. Files are whole events back to back.
std::size_t event_bytes(Kind kind);
// Byte offset where frame k (counting from 0) of a file of a frame-holding kind begins.
long long frame_offset(Kind kind, long long k);

}  // namespace formats
