// Files that a program writes whole in one go (noise maps, the noise mask, pictures), and files
// that a library writes by name (exports), both put in place only once complete.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "program/files.hpp"

namespace program {

// Replaces the file name by the n bytes of data: they go to a new temporary file beside it
// (through any symbolic links), which is synced and renamed over name once complete, so that a
// failure leaves the old file or none, never a piece. A device or FIFO that name leads to is
// written in place; a directory is refused. False after a diagnostic naming the file and the
// system's reason; only the temporary is then removed. The temporary, ".NAME.XXXXXX", is locked
// (flock) while it is written; temporaries of the same target that a killed write left, whose
// lock no one holds, are removed first.
bool write_whole_file(const char* name, const void* data, std::size_t n);

// Writes the n bytes of data as the new file name, never over anything there: as
// write_whole_file writes, but the complete temporary takes the name only where the name is free
// at that moment (a rename that does not replace, or a hard link where the file system has no
// such rename), so that a file, link or anything else that took the name between a caller's check
// and the end is kept. name is not followed through a link. False with errno set (EEXIST when the
// name was taken), nothing said: the caller tells what it was writing.
bool write_new_file(const char* name, const void* data, std::size_t n);

// A file that a library writes by name (such as HDF5's), made under a temporary name beside its
// final name and renamed over it once complete, so that a failure or a stop leaves the final name
// as it was. Links are followed as write_whole_file follows them; a directory, a device, a FIFO or
// a file that the user may not write is refused, and so is an existing file unless replacing.
class FileByName {
 public:
  FileByName() = default;
  // Removes a temporary that was never committed.
  ~FileByName();
  FileByName(const FileByName&) = delete;
  FileByName& operator=(const FileByName&) = delete;

  // Checks name and creates an empty temporary ".NAME.XXXXXX" beside its target, exclusively, for
  // the library to open by temporary(); it stays locked until committed or discarded, so that
  // a later write removes it when this program was killed (see write_whole_file). The library's
  // own locking of the file is to be turned off, as it would meet this lock. False after a diagnostic naming
  // the file and the reason
  // ("NAME exists; give --force to replace it" where replace is false).
  bool create(const char* name, bool replace);
  const std::string& temporary() const { return temporary_; }
  // True when the file open as fd is the temporary that create() made (and not one that took its
  // name meanwhile).
  bool is_temporary(int fd) const;
  // Once the library has closed the temporary: gives it the mode of the file it replaces, syncs
  // it, renames it over the name (never over a file that appeared meanwhile unless replacing) and
  // syncs the directory. Stop signals are held off meanwhile. False after a diagnostic; the
  // temporary is then removed.
  bool commit();
  // Removes the temporary (after a failure or a stop).
  void discard();

 private:
  std::string name_;       // as given, for messages
  std::string target_;     // the file that name leads to
  std::string temporary_;  // empty when there is none
  UniqueFd lock_;          // the temporary, locked while it lives (see write_whole_file)
  bool replace_ = false;
  bool existed_ = false;
  mode_t mode_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace program
