// Descriptors and stdio streams that close themselves, the one way the programs write a buffer
// to a descriptor, and the one way they open a file they read: never waiting on a FIFO that no
// one writes, refusing everything but a regular file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace program {

// An open descriptor, closed when it goes (header-only: the data path holds its files so). close() closes it
// earlier and tells how that went.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; false with errno set when the close failed (for a file written to,
  // a write error that shows only now). The descriptor is gone either way, never closed twice.
  bool close() { return fd_ < 0 || ::close(release()) == 0; }

 private:
  int fd_ = -1;
};

// Writes the n bytes at data to fd, all of them: a short write goes on with the rest, an
// interrupted one (EINTR) is made again, and a descriptor that takes nothing for now (EAGAIN: a
// non-blocking pipe or terminal) is waited for with poll. A buffer that the descriptor takes at
// once costs one write call. True when all are written; false with errno set when the system
// refused (EIO for a write that took nothing), written then telling how many bytes it took. It
// allocates nothing.
bool write_all(int fd, const void* data, std::size_t n, std::size_t* written = nullptr);

// An open stdio stream, closed when it goes. close() closes it earlier and tells how that went.
class File {
 public:
  File() = default;
  explicit File(std::FILE* file) : file_(file) {}
  // Takes fd over as a stream of the given fopen mode; empty with errno set when that failed
  // (the descriptor is then closed).
  File(UniqueFd fd, const char* mode);
  File(File&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  // Flushes and closes the stream; false with errno set when either failed.
  bool close();

 private:
  std::FILE* file_ = nullptr;
};

// A file opened for reading by open_input, or what kept it from being opened.
struct Input {
  enum class Fault {
    none,    // fd is open for blocking reads of a regular file
    open,    // the open failed (error)
    status,  // its status could not be taken (error)
    kind,    // it is not a regular file (status.st_mode tells what it is)
  };
  UniqueFd fd;
  Fault fault = Fault::none;
  int error = 0;
  struct stat status {};

  explicit operator bool() const { return fault == Fault::none; }
  bool is_directory() const { return fault == Fault::kind && S_ISDIR(status.st_mode); }
};

// Opens path for reading. The open does not wait on a FIFO that no one writes; FIFOs, devices,
// sockets and directories are refused, so that no read of a program waits or reads for ever.
Input open_input(const char* path);

// Whether open_input_at goes through a symbolic link that the name itself is.
enum class Links { follow, refuse };
// open_input of name in the directory open as dir (AT_FDCWD: the working directory). With
// Links::refuse a name that is a symbolic link is not opened (fault open, error ELOOP): a file
// that another took the name of meanwhile is never read in its place.
Input open_input_at(int dir, const char* name, Links links = Links::follow);

// What a file of this mode is, for messages: "a regular file", "a directory", "a FIFO", "a
// character device", "a block device", "a socket" ("a special file" for any other).
const char* file_type(mode_t mode);

}  // namespace program
