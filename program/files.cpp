/*
 * Writes buffers to descriptors, hands descriptors over to stdio streams and opens regular files
 * for reading. Failures are returned rather than printed: through errno, or for an opened file
 * through the fault and error of its Input. A descriptor or stream has one owner at a time, which
 * gives it up when another takes over.
 */
#include "program/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace program {

bool write_all(int fd, const void* data, std::size_t n, std::size_t* written) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  bool ok = true;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w == 0) {
      // A write that returns 0 does not set errno, so a stale value would otherwise be reported.
      errno = EIO;
      ok = false;
      break;
    } else if (errno == EAGAIN) {
      pollfd ready{fd, POLLOUT, 0};
      // Waits without a time limit; an error on the descriptor also ends the wait, and the next
      // write then reports it.
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
        ok = false;
        break;
      }
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  if (written != nullptr) *written = done;
  return ok;
}

File::File(UniqueFd fd, const char* mode) : file_(::fdopen(fd.get(), mode)) {
  if (file_ != nullptr) {
    // The stream owns the descriptor now; without the release, fd's destructor would close it
    // under the stream.
    fd.release();
    return;
  }
  // Saved because the close may overwrite the reason fdopen failed.
  const int error = errno;
  fd.close();
  errno = error;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

File::~File() { close(); }

bool File::close() {
  if (file_ == nullptr) return true;
  std::FILE* file = file_;
  // Cleared first, since fclose ends the stream even when it fails and the destructor calls
  // close() again.
  file_ = nullptr;
  return std::fclose(file) == 0;
}

Input open_input(const char* path) { return open_input_at(AT_FDCWD, path); }

Input open_input_at(int dir, const char* name, Links links) {
  Input in;
  // O_NONBLOCK: opening a FIFO that no one writes would otherwise wait for ever.
  const int no_links = links == Links::refuse ? O_NOFOLLOW : 0;
  in.fd = UniqueFd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_links));
  if (!in.fd) {
    in.fault = Input::Fault::open;
    in.error = errno;
    return in;
  }
  if (::fstat(in.fd.get(), &in.status) != 0) {
    in.fault = Input::Fault::status;
    in.error = errno;
  } else if (!S_ISREG(in.status.st_mode)) {
    // No call failed here, so error stays 0; status stays filled in for the caller's message.
    in.fault = Input::Fault::kind;
  }
  if (in.fault != Input::Fault::none) {
    in.fd.close();
    return in;
  }
  ::fcntl(in.fd.get(), F_SETFL, ::fcntl(in.fd.get(), F_GETFL) & ~O_NONBLOCK);
  return in;
}

const char* file_type(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace program
