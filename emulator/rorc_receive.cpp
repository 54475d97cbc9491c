// rorc_receive -k FILE: writes the dump of one acquisition of the emulated card to FILE.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/card.hpp"
#include "emulator/dump.hpp"
#include "emulator/settings.hpp"
#include "formats/geometry.hpp"
#include "program/files.hpp"

namespace {

using emulator::kept_dump_file;

// A FILE that is a hard link of the kept dump is unlinked before FILE is written, so that
// writing it never changes the kept dump.
void detach_from_kept(const char* file) {
  struct stat at {};
  struct stat kept {};
  if (::lstat(file, &at) == 0 && S_ISREG(at.st_mode) && ::stat(kept_dump_file, &kept) == 0 &&
      at.st_dev == kept.st_dev && at.st_ino == kept.st_ino)
    ::unlink(file);
}

// Leaves FILE empty, so that a recorder reading it fails visibly, and reports why.
int fail(const char* file, const std::string& why) {
  std::fprintf(stderr, "rorc_receive: %s\n", why.c_str());
  detach_from_kept(file);
  program::UniqueFd fd(::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !fd.close())
    std::fprintf(stderr, "rorc_receive: cannot empty %s: %s\n", file, std::strerror(errno));
  return 1;
}

// What the source planted in the dump that this call drew, if any.
struct Planted {
  const formats::Geometry* geometry = nullptr;  // set when there is a source
  std::vector<emulator::Photon> photons;
  bool drawn = false;  // a dump was drawn (with keep_dump only the first call draws one)
};

// Writes the dump of this acquisition to path (created or emptied). False with error set.
bool write_new_dump(const char* path, const emulator::Settings& settings, const emulator::CardState& state,
                    Planted& planted, std::string& error) {
  program::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  planted.photons.clear();
  planted.drawn = true;
  const bool ok =
      emulator::write_dump(fd.get(), settings, state.channel, state.acquisitions, why, planted.geometry,
                           planted.geometry != nullptr ? &planted.photons : nullptr);
  if (!fd.close() && ok) why = std::string("cannot write the dump: ") + std::strerror(errno);
  if (!ok || !why.empty()) {
    error = std::string(path) + ": " + why;
    return false;
  }
  return true;
}

// Copies the kept dump into file (through a symbolic link, into the file it leads to).
bool copy_kept(const char* file, std::string& error) {
  const program::UniqueFd from(::open(kept_dump_file, O_RDONLY | O_CLOEXEC));
  if (!from) {
    error = std::string("cannot read ") + kept_dump_file + ": " + std::strerror(errno);
    return false;
  }
  program::UniqueFd to(::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!to) {
    error = std::string("cannot open ") + file + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  for (;;) {
    const ssize_t n = ::sendfile(to.get(), from.get(), nullptr, 1 << 30);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string(file) + ": cannot write the dump: " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  if (!to.close() && ok) {
    error = std::string(file) + ": cannot write the dump: " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// keep_dump: the first call draws the dump into the kept file; every call puts that file in
// place as FILE, a hard link where it can (no copy of the bytes), else a copy. So a recorder,
// which removes the previous dump before each call, reads the same bytes again as a new dump.
bool put_kept(const char* file, const emulator::Settings& settings, const emulator::CardState& state,
              Planted& planted, std::string& error) {
  struct stat kept {};
  if (::stat(kept_dump_file, &kept) != 0) {
    if (errno != ENOENT) {
      error = std::string("cannot read ") + kept_dump_file + ": " + std::strerror(errno);
      return false;
    }
    const std::string aside = std::string(kept_dump_file) + ".new";
    if (!write_new_dump(aside.c_str(), settings, state, planted, error)) {
      ::unlink(aside.c_str());
      return false;
    }
    if (::rename(aside.c_str(), kept_dump_file) != 0 || ::stat(kept_dump_file, &kept) != 0) {
      error = std::string("cannot keep the dump as ") + kept_dump_file + ": " + std::strerror(errno);
      ::unlink(aside.c_str());
      return false;
    }
  }
  struct stat at {};
  if (::stat(file, &at) == 0 && at.st_dev == kept.st_dev && at.st_ino == kept.st_ino) return true;
  if (::link(kept_dump_file, file) == 0) return true;
  // An old plain file is replaced by the link; a symbolic link stays and gets a copy.
  struct stat plain {};
  if (errno == EEXIST && ::lstat(file, &plain) == 0 && S_ISREG(plain.st_mode) && ::unlink(file) == 0 &&
      ::link(kept_dump_file, file) == 0)
    return true;
  return copy_kept(file, error);
}

// Appends the photons of the dump just drawn to the truth file, with the header line first when
// the file is new or empty. False with error set.
bool append_truth(const std::string& path, const Planted& planted, const emulator::CardState& state,
                  std::string& error) {
  std::string text;
  emulator::truth_lines(text, planted.photons, *planted.geometry, state.channel, state.acquisitions);
  program::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = path + ": cannot append the source's photons: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": cannot append the source's photons: " + program::file_type(st.st_mode) +
            ", not a regular file";
    return false;
  }
  if (st.st_size == 0) text.insert(0, emulator::truth_header());
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": cannot append the source's photons: " + std::strerror(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!fd.close()) {
    error = path + ": cannot append the source's photons: " + std::strerror(errno);
    return false;
  }
  return true;
}

int receive(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-k") != 0) {
    std::fprintf(stderr, "usage: rorc_receive -k FILE\n");
    return 2;
  }
  const char* file = argv[2];
  emulator::Settings settings;
  emulator::CardState state;
  std::string error;
  if (!emulator::load_settings(emulator::settings_file, settings, error)) return fail(file, error);
  // The source's photons reach the neighbours on the sensor of this directory's geometry.
  formats::Geometry geometry;
  Planted planted;
  if (settings.source.rate > 0) {
    bool found = false;
    if (!formats::geometry_of_directory("", geometry, error, found)) return fail(file, error);
    planted.geometry = &geometry;
  }
  if (!emulator::load_state(emulator::state_file, state, error)) return fail(file, error);
  ++state.acquisitions;
  if (!emulator::save_state(emulator::state_file, state, error)) return fail(file, error);
  bool ok;
  if (settings.keep_dump) {
    ok = put_kept(file, settings, state, planted, error);
  } else {
    detach_from_kept(file);
    ok = write_new_dump(file, settings, state, planted, error);
  }
  if (!ok) {
    std::fprintf(stderr, "rorc_receive: %s\n", error.c_str());
    return 1;
  }
  // The truth is a help for tests: a truth that cannot be written fails the call, the dump stays.
  if (planted.drawn && planted.geometry != nullptr && !settings.source.truth.empty() &&
      !append_truth(settings.source.truth, planted, state, error)) {
    std::fprintf(stderr, "rorc_receive: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return emulator::utility_main(argc, argv, receive); }
