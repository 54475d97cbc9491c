#include "stream/commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "stream/program.hpp"

extern char** environ;

namespace stream::commands {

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
  if (file_size_signal_was_default()) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A stop signal that ended the utility (a Ctrl-C or a hang-up reaches its whole process group)
  // is a stop of the run as well.
  if (const int sig = ending_signal(status); is_stop_signal(sig)) request_stop(sig);
  return status;
}

int ending_signal(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) - 128 < NSIG) {
    return WEXITSTATUS(status) - 128;
  }
  return 0;
}

std::array<char, 32> lanepick(int channel) {
  std::array<char, 32> line{};
  std::snprintf(line.data(), line.size(), "./lanepick %d", channel);
  return line;
}

}  // namespace stream::commands
