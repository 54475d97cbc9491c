// The rule that makes every dump read a dump that the receive call wrote, at no cost to anyone's
// files: before each receive call the previous dump is removed, but only when a run of ours
// received it and it has not changed since; and kvz.dro may never be, or lead to, a file that
// the run itself writes.
//
// What a run received is recorded in ".kvz.dro.received" in the working directory, so that the
// next run knows the dump that an earlier one left there. Nothing here allocates but clash(),
// which runs once at the start.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <string>

#include "program/files.hpp"

namespace acquisition::dumps {

// The record of the dump received, in the working directory.
inline constexpr const char* record_file = ".kvz.dro.received";

// What tells a file from another (device and inode) and from itself changed (size, times).
struct Identity {
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  long long size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;

  static Identity of(const struct stat& st);
  bool same_file(const struct stat& st) const {
    return dev == static_cast<unsigned long long>(st.st_dev) &&
           ino == static_cast<unsigned long long>(st.st_ino);
  }
  bool operator==(const Identity&) const = default;
};

// The record of the dump that stands at kvz.dro and that a run of ours received, kept in the
// file record_file. Each change is written whole at once, in place, in a line of fixed length
// with a check sum: a program killed meanwhile leaves the old record or the new one, and a
// record that was cut or garbled counts as none (so a dump is kept rather than removed).
class Record {
 public:
  // Opens (or creates) the record file in the folder open as dir (AT_FDCWD: the working
  // directory) and reads it. False with errno set when it cannot be opened for writing: the
  // record then lives for this run only (what the file held, when it could be read, still counts).
  bool open(int dir = AT_FDCWD);
  // The dump received, or nullptr when none of ours stands at kvz.dro.
  const Identity* received() const { return have_ ? &id_ : nullptr; }
  // The dump of status st was received; or none of ours stands at kvz.dro any more.
  void received(const struct stat& st);
  void clear();

 private:
  void write() const;
  program::UniqueFd fd_;
  Identity id_;
  bool have_ = false;
};

// Follows the chain of symbolic links that path starts: end becomes the path of the file at its
// end (path itself when path is no link), which need not exist; a link's relative target is
// taken from the link's folder. links, when given, counts the links followed. False with errno
// set: ELOOP after 40 links, ENAMETOOLONG, or why a link could not be read.
bool follow_links(const char* path, char (&end)[PATH_MAX], int* links = nullptr);

// What clear() found at the dump's name.
enum class Previous {
  none,     // nothing there (or a link that leads nowhere): the receive utility makes the file
  removed,  // the dump received, a regular file (or the one a symbolic link leads to), removed
  fifo,     // a FIFO, left as it is: what it delivers is always new
  other,    // a directory, a device, a socket: left; opening it tells what it is
  foreign,  // a regular file that no run of ours received (the record names another): kept
  changed,  // the file received, changed since (size, modification or status change time): kept
  failed,   // the name could not be followed or the dump not removed; errno says why
};

// Before a receive call: removes the regular file at path (through symbolic links, the file at
// the chain's end; the links stay, so the lab's choice of disk stays) when it is the dump that
// received names, unchanged; every other regular file is left as it is. end becomes the end of
// the chain, for messages.
Previous clear(const char* path, const Identity* received, char (&end)[PATH_MAX]);

// How the dump's name meets a file that the run writes.
enum class Clash {
  none,  // apart
  link,  // the dump's name is a symbolic link (or a chain) that leads to it, or would create it
  same,  // the dump's name is that file under a second name (a hard link), or the file's own
         // name leads to the dump's
};

// Whether writing the dump at dump would write output: both followed through their links, the
// same device and inode when both exist, else the same place (folder resolved, then name). The
// end of the dump's chain goes into leads_to.
Clash clash(const char* dump, const std::string& output, std::string& leads_to);

}  // namespace acquisition::dumps
