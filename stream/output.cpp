#include "stream/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace stream {

Output::Output() {
  scratch_ = static_cast<char*>(std::aligned_alloc(4096, (scratch_size + 4095) / 4096 * 4096));
  if (scratch_ == nullptr) throw std::bad_alloc();
}

Output::~Output() {
  if (fd_ >= 0) ::close(fd_);
  std::free(scratch_);
}

bool Output::open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  path_ = path;
  bytes_ = 0;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool Output::write(const void* data, std::size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t done = ::write(fd_, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;  // a stop arrived: the frame is finished all the same
      return false;
    }
    if (done == 0) {
      errno = EIO;
      return false;
    }
    p += done;
    n -= static_cast<std::size_t>(done);
    bytes_ += static_cast<unsigned long long>(done);
  }
  return true;
}

bool Output::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace stream
