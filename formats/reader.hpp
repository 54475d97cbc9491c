// Reading the toolkit's own files back, checking as it goes: frame files in the three encodings,
// the burst recorders' event files and noise scan files.
//
// Every reader stops at the first place where the file departs from its format, telling where
// (frame, line, byte). Buffers are set up once per reader; reading a frame allocates nothing.
// Only regular files are read: a FIFO or a device could block a reader for ever or never end,
// and a FIFO cannot be read twice (the kind of a raw text file is told from its first line).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/kinds.hpp"
#include "program/files.hpp"

namespace formats {

// Opens path as a stdio stream for reading (program::open_input, which gives the descriptor and
// the fault) when it is a regular file. Nothing, with why set to the system's reason or to what
// the file is ("a FIFO, not a regular file"), otherwise. Never blocks on a FIFO.
program::File open_stream(const std::filesystem::path& path, std::string& why);
// The same, with the file's status into status.
program::File open_stream(const std::filesystem::path& path, std::string& why, struct stat& status);

// A file as a reader opened it, and whether it stayed that file while it was read. The readers
// read no further than the size it had when opened, so that a file that grows meanwhile is read
// as it was then; it stayed the file it was when it is, once read, still the file (device and
// inode) that its name leads to, no shorter, with the first and the last 4 KiB of what it held
// the same bytes. A file emptied, cut, replaced or written anew while it was read is not whole,
// whatever the frames read say.
class Source {
 public:
  // Takes the facts of the file open as fd, opened by path: its status and the bytes it opens
  // and ends with.
  void take(int fd, const struct stat& status, const std::filesystem::path& path);
  // Its status when it was opened.
  const struct stat& opened() const { return opened_; }
  // Its size when it was opened: what the readers read at most.
  long long size() const { return static_cast<long long>(opened_.st_size); }
  // To be called when a read of fd met the end of the file before size(): it shrank meanwhile.
  void shrank(int fd);
  // Once reading is over: whether fd still holds the bytes it began and ended with (call before
  // the file is closed), then whether the name still leads to it, no shorter (after: a change
  // until the file was closed is seen).
  void check_bytes(int fd);
  void check_name();
  // How the file changed while it was read, as a clause ("it is now 0 bytes, 253440000 when it
  // was opened"); empty when it did not.
  const std::string& change() const { return change_; }
  bool changed() const { return !change_.empty(); }
  // Its size when last looked at (after check_name, at the end), or -1 when it is not known.
  long long size_now() const { return size_now_; }

 private:
  void set(std::string change);

  struct stat opened_ {};
  std::filesystem::path path_;
  std::vector<char> head_, tail_;
  std::string change_;
  long long size_now_ = -1;
};

// Where and how a file departs from its format.
struct Damage {
  std::optional<long long> frame;  // frame (counting from 0) that is damaged or cut short
  std::optional<long long> event;  // event (counting from 0), in burst files only
  long long line = 0;              // line (counting from 1) in text files; 0 in binary files
  long long byte = 0;              // byte offset (counting from 0) where the damage begins
  std::string what;                // what is wrong, one line without line end
};

// Where and what the damage is, in the words of every report: "event E, frame K, line L
// (byte B): what" (event, frame and line only where known; "byte B: what" in binary files).
std::string describe(const Damage& damage);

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
  // Moves to byte offset of the file, taken as the start of line line (counting from 1): what
  // lies before is not read.
  bool seek(long long offset, long long line);
  // Once reading is over (the end was met, or the reader stops): checks that the file stayed the
  // one opened (Source) and closes it. Reading ends for good.
  void finish();
  // The file as it was opened, and how it changed while read (set once shrank, or by finish).
  const Source& source() const { return source_; }

 private:
  bool fill();

  program::File file_;
  Source source_;
  long long read_ = 0;  // bytes read from the file so far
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

// Describes a line that is not what was expected, for messages: the line quoted, and whether it
// is too long or cut off by the end of the file.
std::string found(const LineReader::Line& line);

// Frames of a frame file of any frame-holding kind, one at a time, with the samples as stored.
class FrameReader {
 public:
  enum class Result {
    frame,    // a frame is read
    end,      // the file ended where a frame (in burst files, an event) may end
    damaged,  // see damage()
    changed,  // the file changed while it was read (source() tells how; damage() says it too)
  };
  using enum Result;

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
  // Moves to frame k of a text file at its fixed place, taking the frames before it as whole
  // without reading them (binary files: skip_to). For a look at a part of a file whose start
  // was checked otherwise.
  void seek_to(long long k);
  // Reads the next frame into samples(), from what the file held when it was opened (a file
  // that grows meanwhile is read as it was). end: the file ended where a frame (in burst files,
  // an event) may end, and it stayed the file it was. damaged: see damage(). changed: the file
  // was emptied, cut, replaced or written anew meanwhile (source() tells how). Reading stops
  // for good at all but frame.
  Result next();
  // Ends the reading before the end of the file (a range read): end when the file stayed the
  // file it was, changed otherwise. After next() stopped, what it gave.
  Result finish();
  // The file as it was opened, and how it changed while read.
  const Source& source() const;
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
  // The end of the reading: the file checked, closed; result unless it changed meanwhile.
  Result stop(Result result);

  Kind kind_;
  std::vector<std::int32_t> samples_;
  std::vector<unsigned char> bytes_;
  LineReader lines_;
  program::File file_;
  Source source_;
  std::string why_;
  long long frames_ = 0;
  long long offset_ = 0;
  bool stopped_ = false;
  Result last_ = end;  // what the reading stopped with
  Damage damage_;
};

// Line number (counting from 1) of the "marker" line of frame k (counting from 0) of a file of
// a text kind (text or burst-text).
long long frame_line(Kind kind, long long k);

// Whether the file open as fd begins with the separator of a burst event ("cccccccccc").
bool begins_with_event(int fd);

// Checks the lines that open frame k of a text file of kind open as fd: "marker", and ahead of
// a burst event its separator. False, with damage telling where, when one is wrong; true when
// they are right or cannot be read (the file shrank meanwhile).
bool check_separators(int fd, Kind kind, long long k, Damage& damage);

// Where a text file of kind (text or burst-text) open as fd, of size bytes, departs from its
// format at its first hole, in the words a reading from its start gives when the frames before
// are whole (frame_info's). A hole is a range the file system holds no data for (a file made
// longer without writing, as truncate does); it reads as NUL bytes, which no text holds, so the
// frame in which those NUL bytes begin is damaged. Nothing when the file has no hole before its
// end, or when the file system does not tell of holes. Costs a frame's read for any size.
std::optional<Damage> hole_damage(int fd, Kind kind, long long size);

// What read_frame_at found.
enum class ReadAt {
  frame,    // the frame is read
  changed,  // the file holds fewer bytes there than it did: it shrank or was replaced meanwhile
  damaged,  // the frame departs from its format; the damage tells where
};

// Reads frame k (counting from 0) of the file of kind open as fd, at its fixed place (see
// frame_offset), with bytes as the frame buffer, into samples (as stored, samples_per_frame of
// them). Text frames are checked line by line, and so is the separator ahead of a burst event;
// costs the same for any k in a file of any size.
ReadAt read_frame_at(int fd, Kind kind, long long k, std::vector<char>& bytes,
                     std::vector<std::int32_t>& samples, Damage& damage);

// A short, printable rendering of text for messages: at most 24 characters, others as "\xNN".
std::string quote(std::string_view text);

}  // namespace formats
