// One acquiring program per working directory. Every recorder, burst recorder and noise_scan
// holds a lock on ".pixdaq.lock" in its working directory for its whole run: two programs in one
// directory would share the card and its kvz.dro, each removing and reading the other's dumps.
//
// The lock is flock(2) on the file, so a program that dies (SIGKILL, a power cut) leaves no lock
// behind: the kernel drops it with the last descriptor. The file itself stays. The holder writes
// into it who it is, so that a program that is refused, or any other tool, can name it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "program/files.hpp"

namespace acquisition {

// The lock's file, in the working directory.
inline constexpr const char* lock_file = ".pixdaq.lock";

// Who holds a directory's lock, as the holder wrote it.
struct Holder {
  std::string program;    // "grab_plain_tagged_dense"
  std::string arguments;  // "a 200000" (an argument that needs it single-quoted, control characters as ?)
  long pid = 0;
  std::string since;  // "2027-01-04 07:40:36 UTC"
};

// "grab_plain_tagged_dense a 200000 (pid 1234, since 2027-01-04 07:40:36 UTC)".
std::string describe(const Holder& holder);

// Who holds the lock of the directory dir, from what the holder wrote, without touching the
// lock itself (so that asking never keeps a program from starting). Nothing when no program of
// ours that still runs wrote it: none ever held it, or the last holder has ended.
std::optional<Holder> lock_holder(const std::string& dir);

// The lock of the working directory, held from take() to the end of the program.
class DirectoryLock {
 public:
  enum class Taken {
    held,         // this program holds it
    busy,         // another program holds it; holder() may say which
    unavailable,  // no lock could be made (why() says why): the program runs without it
  };

  // Takes the lock without waiting and writes program, its arguments (argv[1] on), its pid and
  // the time into the file. The descriptor is closed on exec: the card's utilities never hold it.
  Taken take(const char* program, int argc, char** argv);
  // Why the lock was unavailable: the system's reason, or what the file is instead of a regular file.
  std::string why() const;
  // After busy: the program that holds it, read from the file; waits a little (a bounded time)
  // for a holder that has just taken the lock to write who it is.
  std::optional<Holder> holder() const;

 private:
  program::UniqueFd fd_;
  int error_ = 0;
  mode_t kind_ = 0;  // the mode of a lock file that is not a regular file
};

}  // namespace acquisition
