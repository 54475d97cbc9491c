#include "stream/commands.hpp"

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "stream/program.hpp"

namespace stream::commands {

int run(const char* line) {
  std::fflush(stdout);
  const int status = std::system(line);
  // The shell facility ignores SIGINT in this process while the utility runs, so a Ctrl-C at the
  // terminal shows only as the utility's end by that signal.
  if (status != -1 && ((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) ||
                       (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT))) {
    request_stop(SIGINT);
  }
  return status;
}

std::array<char, 32> lanepick(int channel) {
  std::array<char, 32> line{};
  std::snprintf(line.data(), line.size(), "./lanepick %d", channel);
  return line;
}

}  // namespace stream::commands
