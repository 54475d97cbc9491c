#include "stream/dump.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

namespace stream {

namespace {
// 256 KiB reads keep the system calls few and the block in the core's second-level cache, where
// the decoder finds it right after the kernel's copy; page-aligned, which the copy prefers.
constexpr std::size_t block_size = std::size_t{1} << 18;
constexpr std::size_t page = 4096;   // room in front of the block for an unfinished line and loads
constexpr std::size_t padding = 64;  // room behind it for the decoders' 16-byte loads
}  // namespace

Dump::Dump(StopCheck stopping, Report* report) : stopping_(stopping), report_(report) {
  static_assert(padding <= page);
  const std::size_t size = page + block_size + page;
  memory_ = static_cast<char*>(std::aligned_alloc(page, size));
  if (memory_ == nullptr) throw std::bad_alloc();
  std::memset(memory_, 0, size);
  block_ = memory_ + page;
  cur_ = end_ = block_;
}

Dump::~Dump() {
  close();
  std::free(memory_);
}

bool Dump::open(const char* path) {
  close();
  // Opening a FIFO waits for its writer; a stop ends the wait (EINTR), any other signal not.
  program::UniqueFd fd(open_unless_stopped(path, O_RDONLY | O_CLOEXEC, 0, stopping_));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = std::move(fd);
  cur_ = end_ = block_;
  eof_ = stopped_ = false;
  error_ = 0;
  return true;
}

void Dump::close() {
  fd_.close();
  cur_ = end_ = block_;
  eof_ = true;
}

bool Dump::refill() {
  if (!fd_) return false;
  if (stop_due(stopping_)) {
    stopped_ = true;
    return false;
  }
  const std::size_t rest = static_cast<std::size_t>(end_ - cur_);  // fewer than 99 bytes
  char* start = block_ - rest;
  std::memmove(start, cur_, rest);
  cur_ = start;
  end_ = block_;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), block_, block_size);
    if (n > 0) {
      end_ = block_ + n;
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) {
      if (stop_due(stopping_)) {
        stopped_ = true;
        return false;
      }
      continue;
    }
    error_ = errno;
    return false;
  }
}

}  // namespace stream
