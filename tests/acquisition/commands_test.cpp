// The command lines handed to the shell, byte for byte; what a utility's wait status says.
#include "acquisition/commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "program/program.hpp"
#include "support/workdir.hpp"

namespace {

namespace commands = acquisition::commands;

TEST(Commands, LinesAreExact) {
  EXPECT_STREQ(commands::receive, "./rorc_receive -k kvz.dro");
  EXPECT_STREQ(commands::rorc_reset, "./rorc_reset");
  EXPECT_STREQ(commands::siu_reset, "./siu_reset");
  // Two blanks before the configuration block's name.
  EXPECT_STREQ(commands::download_resetsram, "./download_data_block_to_FEE -a 0 -f  resetsram.dro");
  EXPECT_STREQ(commands::download_frame, "./download_data_block_to_FEE -a 0 -f  frame.dro");
  EXPECT_STREQ(commands::download_adc, "./download_data_block_to_FEE -a 0 -f  adc.dro");
  EXPECT_STREQ(commands::pause, "./sleep 100000");
  EXPECT_STREQ(commands::lanepick(0).data(), "./lanepick 0");
  EXPECT_STREQ(commands::lanepick(2).data(), "./lanepick 2");
}

TEST(Commands, RunWaitsAndReturnsTheStatus) {
  const int status = commands::run("/bin/sh -c 'exit 3'");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The utility's own wait status, not the shell's report of it: a death by a signal shows as
// one, an exit status of 128 + N as an exit status; neither is a stop of this program.
TEST(Commands, RunGivesTheUtilitysOwnWaitStatus) {
  const int killed = commands::run("/bin/sh -c 'kill -TERM $$'");
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGTERM);
  EXPECT_EQ(commands::ending_signal(killed), SIGTERM);
  const int exited = commands::run("/bin/sh -c 'exit 143'");
  ASSERT_TRUE(WIFEXITED(exited));
  EXPECT_EQ(WEXITSTATUS(exited), 143);
  EXPECT_EQ(commands::ending_signal(exited), 0);
  EXPECT_EQ(program::stop_requested(), 0);
}

// Wait statuses as waitpid gives them, and whether each means that the utility could not run.
TEST(Commands, FailedTellsAUtilityThatCouldNotRun) {
  struct Case {
    int status;
    const char* why;  // nullptr: it ran
  };
  const Case cases[] = {
      {W_EXITCODE(0, 0), nullptr},
      {W_EXITCODE(1, 0), nullptr},
      {W_EXITCODE(2, 0), nullptr},
      {W_EXITCODE(125, 0), nullptr},
      {W_EXITCODE(126, 0), "exit status 126 (cannot be executed)"},
      {W_EXITCODE(127, 0), "exit status 127 (not found)"},
      // 128 + N is an exit status like any other: the shell execs the utility, so a signal shows
      // in the wait status itself.
      {W_EXITCODE(128, 0), nullptr},
      {W_EXITCODE(128 + SIGKILL, 0), nullptr},
      {W_EXITCODE(128 + SIGINT, 0), nullptr},
      {W_EXITCODE(128 + SIGHUP, 0), nullptr},
      {W_EXITCODE(128 + SIGABRT, 0), nullptr},
      {W_EXITCODE(128 + SIGTERM, 0), nullptr},
      {W_EXITCODE(192, 0), nullptr},
      {W_EXITCODE(200, 0), nullptr},
      {W_EXITCODE(255, 0), nullptr},
      {W_EXITCODE(0, SIGSEGV), "killed by SIGSEGV"},
      {W_EXITCODE(0, SIGKILL), "killed by SIGKILL"},
      {W_EXITCODE(0, SIGXFSZ), "killed by SIGXFSZ"},
      {W_EXITCODE(0, SIGRTMIN + 1), "killed by signal 35"},
      // A stop signal that ended only the utility: the utility did not do its work. (When it
      // reached this program too, the program's own handler makes it a stop.)
      {W_EXITCODE(0, SIGINT), "killed by SIGINT"},
      {W_EXITCODE(0, SIGTERM), "killed by SIGTERM"},
      {W_EXITCODE(0, SIGHUP), "killed by SIGHUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("wait status " + std::to_string(c.status));
    char why[96] = "";
    const bool failed = commands::failed(c.status, why, sizeof why);
    EXPECT_EQ(failed, c.why != nullptr);
    if (c.why != nullptr) {
      EXPECT_STREQ(why, c.why);
    }
  }
}

TEST(Commands, FailedWhenTheShellCannotStart) {
  errno = EAGAIN;
  char why[96] = "";
  EXPECT_TRUE(commands::failed(-1, why, sizeof why));
  EXPECT_STREQ(why, "cannot start /bin/sh: Resource temporarily unavailable");
}

}  // namespace
