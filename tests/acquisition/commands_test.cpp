// The command lines handed to the shell, byte for byte; what a utility's wait status says; the
// removal of the previous dump before a receive call.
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

// What clear_dump() does to each kind of file at the dump's name: a regular file goes (through a
// link, the file it leads to, and the link stays); a FIFO, a directory or a device stays.
TEST(Commands, ClearDumpRemovesOnlyAPreviousRegularFile) {
  namespace fs = std::filesystem;
  using commands::Previous;
  struct Case {
    const char* name;
    std::function<void(const support::Workdir&)> make;
    Previous result;
    bool name_stays;     // something still stands at the dump's name afterwards
    const char* target;  // a file the name led to, which must be gone; or nullptr
  };
  const Case cases[] = {
      {"nothing", [](const support::Workdir&) {}, Previous::none, false, nullptr},
      {"regular file", [](const support::Workdir& d) { d.write("kvz.dro", "old"); }, Previous::removed, false,
       nullptr},
      {"empty file", [](const support::Workdir& d) { d.write("kvz.dro", ""); }, Previous::removed, false,
       nullptr},
      {"read-only file",
       [](const support::Workdir& d) {
         d.write("kvz.dro", "old");
         fs::permissions(d.dump(), fs::perms::owner_read);
       },
       Previous::removed, false, nullptr},
      {"link to a file on another disk",
       [](const support::Workdir& d) {
         fs::create_directories(d.at("disk/dumps"));
         d.write("disk/dumps/kvz.dro", "old");
         fs::create_symlink("disk/dumps/kvz.dro", d.dump());
       },
       Previous::removed, true, "disk/dumps/kvz.dro"},
      {"link to a link to a file",
       [](const support::Workdir& d) {
         d.write("real.dro", "old");
         fs::create_symlink(d.at("real.dro"), d.at("middle"));
         fs::create_symlink("middle", d.dump());
       },
       Previous::removed, true, "real.dro"},
      {"link that leads nowhere",
       [](const support::Workdir& d) { fs::create_symlink("gone/kvz.dro", d.dump()); }, Previous::none, true,
       nullptr},
      {"fifo", [](const support::Workdir& d) { ASSERT_EQ(::mkfifo(d.dump().c_str(), 0644), 0); },
       Previous::fifo, true, nullptr},
      {"directory", [](const support::Workdir& d) { fs::create_directory(d.dump()); }, Previous::other, true,
       nullptr},
      {"link to /dev/zero", [](const support::Workdir& d) { fs::create_symlink("/dev/zero", d.dump()); },
       Previous::other, true, nullptr},
      // A file that cannot be removed, whoever we are: the kernel's own.
      {"link to /proc/version",
       [](const support::Workdir& d) { fs::create_symlink("/proc/version", d.dump()); }, Previous::failed,
       true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const support::Workdir dir{support::Layout::bare};
    c.make(dir);
    const std::string path = dir.dump().string();
    EXPECT_EQ(commands::clear_dump(path.c_str()), c.result);
    EXPECT_EQ(dir.exists("kvz.dro"), c.name_stays);
    if (c.target != nullptr) {
      EXPECT_FALSE(fs::exists(dir.at(c.target)));
      EXPECT_TRUE(fs::is_symlink(dir.dump()));
    }
  }
}

// clear_dump() runs in the working directory of the program, with the relative name.
TEST(Commands, ClearDumpTakesARelativeName) {
  const support::Workdir dir{support::Layout::bare};
  dir.write("kvz.dro", "old");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(commands::clear_dump(commands::dump_file), commands::Previous::removed);
  std::filesystem::current_path(before);
  EXPECT_FALSE(dir.exists("kvz.dro"));
}

}  // namespace
