// An output file that takes whole frames and reports every failure, and never keeps a piece of
// one: a failed write is cut back to the end of the last whole item.
#pragma once

#include <cstddef>
#include <string>

#include "formats/layout.hpp"
#include "program/files.hpp"
#include "stream/stop.hpp"

namespace stream {

// Owns the descriptor of one output file and a scratch area large enough for one frame in the
// largest encoding, so that writers format a frame in memory and hand it to the system in one
// write. Nothing is buffered across frames: a frame written is a frame the system has.
class Output {
 public:
  // Bytes of one text frame, the largest encoding.
  static constexpr std::size_t scratch_size = formats::largest_frame_bytes;

  // stopping, when given, is asked when opening the file (a FIFO without a reader) is
  // interrupted: a yes gives up the open with EINTR.
  explicit Output(StopCheck stopping = nullptr);
  ~Output();  // closes the file if still open; a failure there goes unreported, so call close()
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Creates path or empties it (like fopen mode "w"). False with errno set when it cannot (EINTR
  // when a stop came while it waited for the reader of a FIFO).
  bool open(const std::string& path);
  // Writes all n bytes (program::write_all: one write call when the system takes them at once).
  // False with errno set on a failure; what the system took of the n bytes then stays in the
  // file until cut_back().
  bool write(const void* data, std::size_t n);
  // Records that the file now ends with a whole item (a frame, or an event).
  void mark() { whole_ = bytes_; }
  // After a failed write: cuts a regular file back to the end of the last whole item, so that it
  // holds whole items only. False with errno set when the system refuses; errno is kept otherwise.
  bool cut_back();
  // Closes the file. False with errno set when the system reports a failure.
  bool close();

  bool is_open() const { return static_cast<bool>(fd_); }
  // The descriptor of the open file, -1 when none is open.
  int descriptor() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  char* scratch() { return scratch_; }
  // Bytes written since open().
  unsigned long long bytes() const { return bytes_; }

 private:
  char* scratch_ = nullptr;
  std::string path_;
  unsigned long long bytes_ = 0;
  unsigned long long whole_ = 0;  // bytes_ at the last mark()
  StopCheck stopping_ = nullptr;
  program::UniqueFd fd_;
  bool regular_ = false;  // only a regular file can be cut back
};

}  // namespace stream
