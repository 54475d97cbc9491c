// Reading the toolkit's own files back: frame files in the three encodings, the burst recorders'
// event files, noise scan files, noise maps and the noise mask. Shared by frame_info and frame_png.
//
// Every reader checks as it goes and stops at the first place where the file departs from its
// format, telling where (frame, line, byte). Buffers are set up once per reader; reading a frame
// allocates nothing. Only regular files are read: a FIFO or a device could block a reader for
// ever or never end, and a FIFO cannot be read twice (the kind of a raw text file is told from
// its first line).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/frame.hpp"

namespace tools {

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
// Opens path for reading when it is a regular file. Nothing, with why set to the system's reason
// or to what the file is ("a FIFO, not a regular file"), otherwise. Never blocks on a FIFO.
std::FILE* open_input(const std::filesystem::path& path, std::string& why);

// The kind that a file name (without directory) shows. Raw text names give Kind::text; telling
// a burst text file from them needs its first line (see guess_kind).
std::optional<Kind> kind_from_name(std::string_view file_name);
// kind_from_name on the last component of path; a raw text file whose first line is
// "cccccccccc" is a burst text file.
std::optional<Kind> guess_kind(const std::filesystem::path& path);

// True for the kinds that hold frames (all but map and mask).
bool holds_frames(Kind kind);
// Samples stored per frame: 16896 for the sparse kinds, 84480 for the others.
int samples_per_frame(Kind kind);
// Frames per event: 5 for the burst kinds, 1 for the others.
int frames_per_event(Kind kind);
// Slot of the k-th stored sample of a frame of this kind.
constexpr int slot_of_sample(bool sparse, int k) { return sparse ? 10 * (k / 2) + k % 2 : k; }
// Pixel that slot s of a frame holds: (s + 4) mod 84480 (stream::slot_of goes the other way).
constexpr int pixel_of_slot(int s) { return s < stream::frame_size - 4 ? s + 4 : s - (stream::frame_size - 4); }

// Where and how a file departs from its format.
struct Damage {
  long long frame = -1;  // frame (counting from 0) that is damaged or cut short; -1 if none
  long long event = -1;  // event (counting from 0) in burst files; -1 otherwise
  long long line = 0;    // line (counting from 1) in text files; 0 in binary files
  long long byte = 0;    // byte offset (counting from 0) where the damage begins
  std::string what;      // what is wrong, one line without line end
};

// Mean, standard deviation (RMS about the mean), minimum and maximum of a set of values.
struct Stats {
  long long count = 0;
  long double sum = 0;  // kept apart so that the mean of integer samples stays exact
  double mean = 0;
  double m2 = 0;  // sum of squared deviations from the mean
  double min = 0;
  double max = 0;

  // Adds one value.
  void add(double x);
  // Adds every value of other, as if they had been added one by one.
  void merge(const Stats& other);
  // Population standard deviation; 0 when empty.
  double rms() const;
};

// Statistics of a block of integer samples, computed in two passes for accuracy.
Stats stats_of(std::span<const std::int32_t> samples);

// Lines of a file read in large blocks; a line is handed out as a view into the block.
class LineReader {
 public:
  struct Line {
    const char* text = nullptr;  // without the line feed
    std::size_t size = 0;
    bool ended = false;     // true when a line feed closed it
    bool too_long = false;  // longer than the block; text holds its beginning only
  };

  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens path for reading. False when it cannot; why() tells the reason.
  bool open(const std::filesystem::path& path);
  const std::string& why() const { return why_; }
  // The next line, or nothing at the end of the file (or on a read error, see failed()).
  std::optional<Line> next();
  // Line number (counting from 1) of the line that next() handed out last.
  long long line_number() const { return line_; }
  // Byte offset where that line begins.
  long long line_offset() const { return line_offset_; }
  // Byte offset just after the last line handed out.
  long long offset() const { return offset_; }
  // True when reading failed with a system error (errno tells which).
  bool failed() const { return failed_; }

 private:
  bool fill();

  std::FILE* file_ = nullptr;
  std::string why_;
  std::vector<char> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  long long line_ = 0;
  long long line_offset_ = 0;
  long long offset_ = 0;
};

// Frames of a frame file of any frame-holding kind, one at a time, with the samples as stored.
class FrameReader {
 public:
  enum Result { damaged = -1, end = 0, frame = 1 };

  // Buffers for frames of kind (which holds_frames).
  explicit FrameReader(Kind kind);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Opens path for reading. False when it cannot; why() tells the reason.
  bool open(const std::filesystem::path& path);
  const std::string& why() const { return why_; }
  // Moves on to frame k (counting from 0) of a freshly opened file, or to the end of the file's
  // whole frames when it holds fewer; frames() then tells where. Binary files are seeked (a
  // file of any size takes no time); text files are read up to there.
  void skip_to(long long k);
  // Reads the next frame into samples(). end: the file ended where a frame (in burst files, an
  // event) may end. damaged: see damage(); reading stops there for good.
  Result next();
  // The stored samples of the frame read last, in file order (slot_of_sample gives the slot).
  std::span<const std::int32_t> samples() const { return {samples_.data(), samples_.size()}; }
  // Whole frames read so far.
  long long frames() const { return frames_; }
  // Whole events read so far (equal to frames() outside burst files).
  long long events() const { return frames_ / frames_per_event(kind_); }
  const Damage& damage() const { return damage_; }
  Kind kind() const { return kind_; }

 private:
  Result next_text();
  Result next_binary();
  Result fail(long long line, long long byte, std::string what);

  Kind kind_;
  std::vector<std::int32_t> samples_;
  std::vector<unsigned char> bytes_;
  LineReader lines_;
  std::FILE* file_ = nullptr;
  std::string why_;
  long long frames_ = 0;
  long long offset_ = 0;
  bool stopped_ = false;
  Damage damage_;
};

// A noise map read back. Position p of a map is the noise of pixel p, which frames hold in slot
// (p + 84476) mod 84480 (stream::slot_of).
struct MapFile {
  stream::FloatFrame values{};   // the values read, by pixel (zero past the end of a short file)
  long long values_read = 0;     // whole values in the file, at most 84480
  long long extra_bytes = 0;     // bytes beyond the map, which readers ignore
  std::optional<Damage> damage;  // set when the file is shorter than a map
};

// Reads the noise map at path into map. False, with why set to the reason, when it cannot be
// read. Bytes beyond the map are counted from the file's size, not read.
bool read_map(const std::filesystem::path& path, MapFile& map, std::string& why);

// A noise mask read back.
struct MaskFile {
  // Channel flags of each pixel (stream::slot_of gives its slot): bit 2 channel 0, bit 1
  // channel 1, bit 0 channel 2 (as in the mask word); 0 for pixels without a line.
  std::array<std::uint8_t, stream::frame_size> flags{};
  long long pixels = 0;                // well-formed lines read
  std::array<long long, 3> channel{};  // pixels flagged in channel 0, 1, 2
  std::optional<Damage> damage;        // first line that is malformed or out of order
};

// Reads the noise mask at path into mask. False, with why set to the reason, when it cannot be
// read.
bool read_mask(const std::filesystem::path& path, MaskFile& mask, std::string& why);

// The sample of a text line: "0x" and exactly eight lower-case hex digits, the 32-bit pattern
// read as a signed value. Nothing when the line has another form.
std::optional<std::int32_t> parse_hex_line(std::string_view line);

// A short, printable rendering of text for messages: at most 24 characters, others as "\xNN".
std::string quote(std::string_view text);

}  // namespace tools
