// The dump reader: hands out the card's text dump the way fgets into a 100-byte buffer does.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>

#include "program/files.hpp"
#include "stream/report.hpp"
#include "stream/stop.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stream {

// One read: the characters of the current line through its line feed, at most 99.
struct Line {
  const char* text;
  std::size_t size;
  char first() const { return text[0]; }
};

// A dump file read forward: a regular file through a window of its pages mapped in place of a
// copy (the dump is read once, straight from the page cache), a FIFO or a file that cannot be
// mapped in 256 KiB blocks with read(2). Every read() behaves like fgets(buf, 100, file)
// followed by feof(file): it stops after a line feed or after 99 characters, a read that meets
// the end of the file sets the end indicator, and the indicator stays set. A read error or a
// requested stop also ends the input (with error() or stopped() telling which), so that every
// loop over the dump ends.
class Dump {
 public:
  static constexpr std::size_t max_read = 99;
  // The bytes of a regular file mapped at a time: the pages are read where the page cache holds
  // them, which saves the copy into a buffer (populating them up front, or larger windows, gain
  // nothing; a window's pages count in the resident size while it is mapped).
  static constexpr std::size_t window_size = std::size_t{2} << 20;

  // stopping, when given, is asked before each new block and when a wait is interrupted; once
  // it says yes, the input ends as at the end of the file, with stopped() set. report, when
  // given, hears what the decoder finds in this dump (without it, nobody does).
  explicit Dump(StopCheck stopping = nullptr, Report* report = nullptr);
  ~Dump();
  Dump(const Dump&) = delete;
  Dump& operator=(const Dump&) = delete;

  // Opens path for reading; false with errno set when it cannot (a directory gives EISDIR, a
  // stop while it waits for the writer of a FIFO EINTR).
  bool open(const char* path);
  void close();
  bool is_open() const { return static_cast<bool>(fd_); }
  // The descriptor of the open file, -1 when none is open.
  int descriptor() const { return fd_.get(); }

  // The next read. Afterwards eof() is what feof() would say; once it is set, every read is empty.
  Line read() {
    if (eof_) return {cur_, 0};
    for (;;) {
      const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
      const std::size_t limit = avail < max_read ? avail : max_read;
      if (const char* lf = find_lf(cur_, limit)) {
        const Line line{cur_, static_cast<std::size_t>(lf - cur_) + 1};
        cur_ += line.size;
        return line;
      }
      if (avail >= max_read) {
        const Line line{cur_, max_read};
        cur_ += max_read;
        return line;
      }
      // Fewer than 99 characters left and no line feed among them: the line goes on in the
      // next block, or this is the end of the file.
      if (!refill()) {
        eof_ = true;
        const Line line{cur_, avail};
        cur_ = end_;
        return line;
      }
    }
  }

  // The unread bytes of the current block, for decoders that take whole lines in place: a line
  // that ends with a line feed within its first 99 characters may be taken from here and then
  // consumed, which is the same as read() returning it. At least 16 bytes in front of data()
  // and 16 behind the end may be loaded (their values are meaningless). Empty once the end
  // indicator is set.
  const char* data() const { return cur_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - cur_); }
  void consume(std::size_t n) { cur_ += n; }
  // Where in the file the next unread byte lies.
  long long tell() const { return offset_ - static_cast<long long>(end_ - cur_); }

  bool eof() const { return eof_; }
  // Where the decoder's findings go; nullptr when nowhere.
  Report* report() const { return report_; }
  // errno of a failed read, 0 when none failed.
  int error() const { return error_; }
  // Why the input failed, for a message: the system's text of error(), or that the file was cut
  // short (truncated by another program) while it was read.
  const char* why() const;
  // True when the input ended because the stop check said so.
  bool stopped() const { return stopped_; }

 private:
  // Position of the first line feed in p[0, n), or nullptr. May look at up to 16 bytes past n,
  // which the buffer's padding makes safe.
  static const char* find_lf(const char* p, std::size_t n) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    if (n < 16) mask &= (1u << n) - 1;
    if (mask) return p + __builtin_ctz(mask);
    if (n <= 16) return nullptr;
    return static_cast<const char*>(std::memchr(p + 16, '\n', n - 16));
#else
    return static_cast<const char*>(std::memchr(p, '\n', n));
#endif
  }

  // Keeps the unread rest in front of the block and reads the next block behind it; false at
  // the end of the file, after a read error or on a stop.
  bool refill();
  // What map_next did.
  enum class Next {
    mapped,   // the next window of the file is mapped at the block
    end,      // the end of the file, or an error (error_ set)
    to_read,  // the rest of the file is to be read with read(2)
  };
  // Maps the next window of the file at the block, n bytes.
  Next map_next(std::size_t& n);
  // Gives the window back its own zero pages (after a mapped file, before read(2) fills it).
  void unmap();

  char* memory_ = nullptr;  // the front page, the window and the tail page
  char* block_ = nullptr;   // page-aligned start of the window: mapped file pages or read(2)'s block
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  StopCheck stopping_ = nullptr;
  Report* report_ = nullptr;
  program::UniqueFd fd_;
  std::size_t mapped_ = 0;   // bytes of the window that hold file pages, 0 when none
  long long offset_ = 0;     // where in the file the next window or read(2) starts
  bool mapping_ = false;     // reading a regular file through the window
  std::optional<int> slot_;  // this dump's place among the windows that a cut file may fault in
  bool cut_ = false;         // the file was cut short under the window
  bool eof_ = false;
  bool stopped_ = false;
  int error_ = 0;
};

}  // namespace stream
