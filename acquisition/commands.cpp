#include "acquisition/commands.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/program.hpp"

extern char** environ;

namespace acquisition::commands {

int run(const char* line) {
  std::fflush(stdout);
  // "/bin/sh -c LINE", waited for, as std::system runs it, except that this process keeps its
  // handlers of the stop signals meanwhile: std::system ignores SIGINT in the caller, and a
  // Ctrl-C that reaches the process group just as the utility ends would then be lost.
  //
  // The line goes to the shell behind "exec", so that the shell becomes the utility: the wait
  // status is then the utility's own, and a death by a signal is told apart from an exit status
  // of 128 + N (Debian's dash forks for the last command of "sh -c" and reports a signal N that
  // ended it as exit status 128 + N). Every line of ours is one simple command.
  char sh[] = "sh";
  char dash_c[] = "-c";
  char command[256];
  if (std::snprintf(command, sizeof command, "exec %s", line) >= static_cast<int>(sizeof command)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char* argv[] = {sh, dash_c, command, nullptr};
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
  // A Ctrl-C or a hang-up at the terminal reaches this program too (the utility runs in its
  // process group), and its handler records the stop; how the utility ended is no stop of ours.
  return status;
}

int ending_signal(int status) { return status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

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
  if (sig == 0) return false;
  std::snprintf(why, size, "killed by %s", program::signal_name(sig));
  return true;
}

std::array<char, 32> lanepick(int channel) {
  std::array<char, 32> line{};
  std::snprintf(line.data(), line.size(), "./lanepick %d", channel);
  return line;
}

}  // namespace acquisition::commands
