#include "stream/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace stream {

Output::Output(StopCheck stopping) : stopping_(stopping) {
  scratch_ = static_cast<char*>(std::aligned_alloc(4096, (scratch_size + 4095) / 4096 * 4096));
  if (scratch_ == nullptr) throw std::bad_alloc();
}

Output::~Output() { std::free(scratch_); }

bool Output::open(const std::string& path) {
  fd_.close();
  path_ = path;
  bytes_ = whole_ = 0;
  // Opening a FIFO waits for its reader; a stop ends the wait (EINTR), any other signal not.
  fd_ = program::UniqueFd(
      open_unless_stopped(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, stopping_));
  if (!fd_) return false;
  struct stat st {};
  regular_ = ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
  return true;
}

bool Output::write(const void* data, std::size_t n) {
  if (!fd_) {
    errno = EBADF;
    return false;
  }
  // A stop that interrupts the write lets the frame be finished all the same.
  std::size_t done = 0;
  const bool written = program::write_all(fd_.get(), data, n, &done);
  bytes_ += done;
  return written;
}

bool Output::cut_back() {
  const int error = errno;
  if (!fd_ || !regular_ || bytes_ == whole_) return true;
  // Cutting a file shorter never needs room, so it works on a full disk and under a size limit.
  if (::ftruncate(fd_.get(), static_cast<off_t>(whole_)) != 0 ||
      ::lseek(fd_.get(), static_cast<off_t>(whole_), SEEK_SET) < 0) {
    return false;
  }
  bytes_ = whole_;
  errno = error;
  return true;
}

bool Output::close() { return fd_.close(); }

}  // namespace stream
