#include "acquisition/commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "program/program.hpp"

extern char** environ;

namespace acquisition::commands {

int run(const char* line) {
  std::fflush(stdout);
  // "/bin/sh -c LINE", waited for, as std::system runs it, except that this process keeps its
  // handlers of the stop signals meanwhile: std::system ignores SIGINT in the caller, and a
  // Ctrl-C that reaches the process group just as the utility ends would then be lost.
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(line), nullptr};
  // The utility gets SIGXFSZ as this program got it, not ignored as the program keeps it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (program::file_size_signal_was_default()) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    errno = spawned;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A stop signal that ended the utility (a Ctrl-C or a hang-up reaches its whole process group)
  // is a stop of the run as well.
  if (const int sig = ending_signal(status); program::is_stop_signal(sig)) program::request_stop(sig);
  return status;
}

int ending_signal(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) - 128 < NSIG) {
    return WEXITSTATUS(status) - 128;
  }
  return 0;
}

bool failed(int status, char* why, std::size_t size) {
  if (status == -1) {
    std::snprintf(why, size, "cannot start /bin/sh: %s", std::strerror(errno));
    return true;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    std::snprintf(why, size, "exit status 127 (not found)");
    return true;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
    std::snprintf(why, size, "exit status 126 (cannot be executed)");
    return true;
  }
  const int sig = ending_signal(status);
  if (sig == 0 || program::is_stop_signal(sig)) return false;
  std::snprintf(why, size, "killed by %s", program::signal_name(sig));
  return true;
}

namespace {

long long nanoseconds(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// A file system stamps times in a unit of its own: a nanosecond, 100 ns, 10 ms, a second, two
// seconds. The largest power of ten that divides a stamp's nanoseconds is at least that unit; a
// stamp of whole seconds may come from a unit of two.
long long stamp_unit(const timespec& t) {
  if (t.tv_nsec == 0) return 2000000000LL;
  long long unit = 1;
  while (t.tv_nsec % (unit * 10) == 0) unit *= 10;
  return unit;
}

}  // namespace

void DumpStamp::take(const char* path) {
  struct stat st {};
  taken_ = ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  modified_ = st.st_mtim;
  // The kernel stamps modification times from this clock, which advances once a tick (a few
  // milliseconds): a rewrite in the tick of the previous one keeps the time.
  clock_gettime(CLOCK_REALTIME_COARSE, &start_);
}

bool DumpStamp::unchanged(int fd) const {
  struct stat st {};
  if (!taken_ || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_dev != device_ || st.st_ino != inode_ || nanoseconds(st.st_mtim) != nanoseconds(modified_))
    return false;
  // A rewrite during the call is stamped no earlier than its start, in the file system's unit:
  // it keeps the old time only when that time lies within one unit before the start.
  return nanoseconds(modified_) + stamp_unit(modified_) <= nanoseconds(start_);
}

std::array<char, 32> lanepick(int channel) {
  std::array<char, 32> line{};
  std::snprintf(line.data(), line.size(), "./lanepick %d", channel);
  return line;
}

}  // namespace acquisition::commands
