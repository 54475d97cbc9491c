// How a program asks the stream library's readers and writers to give up a wait: a stop check
// that they call between blocks and when a system call was interrupted.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace stream {

// True when the program wants the input to end (a stop signal arrived, say).
using StopCheck = bool (*)();

// Whether the check, if there is one, asks for a stop now.
inline bool stop_due(StopCheck check) { return check != nullptr && check(); }

// open(2) of path, going on through signals while it waits (a FIFO waits for its peer) until
// the check asks for a stop; then -1 with errno EINTR.
inline int open_unless_stopped(const char* path, int flags, mode_t mode, StopCheck check) {
  int fd;
  while ((fd = ::open(path, flags, mode)) < 0 && errno == EINTR && !stop_due(check)) {
  }
  return fd;
}

}  // namespace stream
