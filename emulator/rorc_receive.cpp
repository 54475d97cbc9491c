// rorc_receive -k FILE: writes the dump of one acquisition of the emulated card to FILE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/card.hpp"
#include "emulator/dump.hpp"
#include "emulator/settings.hpp"
#include "program/files.hpp"

namespace {

// Leaves FILE empty, so that a recorder reading it fails visibly, and reports why.
int fail(const char* file, const std::string& why) {
  std::fprintf(stderr, "rorc_receive: %s\n", why.c_str());
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::close(fd) != 0)
    std::fprintf(stderr, "rorc_receive: cannot empty %s: %s\n", file, std::strerror(errno));
  return 1;
}

int receive(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-k") != 0) {
    std::fprintf(stderr, "usage: rorc_receive -k FILE\n");
    return 2;
  }
  const char* file = argv[2];
  emulator::Settings settings;
  emulator::State state;
  std::string error;
  if (!emulator::load_settings(emulator::settings_file, settings, error)) return fail(file, error);
  if (!emulator::load_state(emulator::state_file, state, error)) return fail(file, error);
  ++state.acquisitions;
  if (!emulator::save_state(emulator::state_file, state, error)) return fail(file, error);
  // The kept dump is stamped anew, so that a recorder takes it for the dump of this acquisition.
  if (settings.keep_dump && ::access(file, F_OK) == 0) {
    if (::utimensat(AT_FDCWD, file, nullptr, 0) == 0) return 0;
    std::fprintf(stderr, "rorc_receive: cannot touch %s: %s\n", file, std::strerror(errno));
    return 1;
  }

  program::UniqueFd fd(::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    std::fprintf(stderr, "rorc_receive: cannot open %s: %s\n", file, std::strerror(errno));
    return 1;
  }
  const bool ok = emulator::write_dump(fd.get(), settings, state.channel, state.acquisitions, error);
  if (!fd.close() && ok) error = std::string("cannot write the dump: ") + std::strerror(errno);
  if (!ok || !error.empty()) {
    std::fprintf(stderr, "rorc_receive: %s: %s\n", file, error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return emulator::utility_main(argc, argv, receive); }
