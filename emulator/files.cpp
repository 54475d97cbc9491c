/*
 * Moves a small file's whole content between disk and a string; descriptors sit in owning
 * wrappers, so each early return closes them.
 */
#include "emulator/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "program/files.hpp"

namespace emulator {

// text is cleared only after the open worked, so a missing file leaves the caller's text as it
// was, while a read error leaves the part read so far.
Read read_file(const std::string& path, std::string& text, std::string& why) {
  program::Input in = program::open_input(path.c_str());
  if (!in) {
    why = in.fault != program::Input::Fault::kind ? std::strerror(in.error)
          : in.is_directory()                     ? std::strerror(EISDIR)
                                                  : "not a regular file";
    return in.fault == program::Input::Fault::open && in.error == ENOENT ? Read::missing : Read::failed;
  }
  text.clear();
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd.get(), block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return Read::failed;
    }
    text.append(block, static_cast<std::size_t>(n));
  }
  return Read::ok;
}

bool write_file(const std::string& path, std::string_view text, std::string& why) {
  program::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) {
    why = std::strerror(errno);
    return false;
  }
  // The close is checked too, because some file systems report a failed write only there.
  if (!program::write_all(fd.get(), text.data(), text.size()) || !fd.close()) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace emulator
