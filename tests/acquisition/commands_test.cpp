// The command lines handed to the shell, byte for byte; what a utility's wait status says; whether
// the receive utility rewrote the dump.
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
#include <string>

#include "support/workdir.hpp"

namespace {

namespace commands = acquisition::commands;

TEST(commands, lines_are_exact) {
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

TEST(commands, run_waits_and_returns_the_status) {
  const int status = commands::run("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// Wait statuses as waitpid gives them, and whether each means that the utility could not run.
TEST(commands, failed_tells_a_utility_that_could_not_run) {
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
      {W_EXITCODE(128, 0), nullptr},
      {W_EXITCODE(128 + SIGKILL, 0), "killed by SIGKILL"},  // as a shell reports a killed command
      {W_EXITCODE(128 + SIGINT, 0), nullptr},               // stops: the run stops, it does not fail
      {W_EXITCODE(128 + SIGHUP, 0), nullptr},
      {W_EXITCODE(200, 0), nullptr},  // no signal has that number
      {W_EXITCODE(255, 0), nullptr},
      {W_EXITCODE(0, SIGSEGV), "killed by SIGSEGV"},
      {W_EXITCODE(0, SIGKILL), "killed by SIGKILL"},
      {W_EXITCODE(0, SIGXFSZ), "killed by SIGXFSZ"},
      {W_EXITCODE(0, SIGRTMIN + 1), "killed by signal 35"},
      {W_EXITCODE(0, SIGINT), nullptr},
      {W_EXITCODE(0, SIGTERM), nullptr},
      {W_EXITCODE(0, SIGHUP), nullptr},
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

TEST(commands, failed_when_the_shell_cannot_start) {
  errno = EAGAIN;
  char why[96] = "";
  EXPECT_TRUE(commands::failed(-1, why, sizeof why));
  EXPECT_STREQ(why, "cannot start /bin/sh: Resource temporarily unavailable");
}

// A file in a fresh temporary directory whose modification time the test sets.
class Stamped : public ::testing::Test {
 protected:
  void SetUp() override { write("old dump"); }

  void write(const char* text) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ::close(fd);
  }
  void set_mtime(timespec t) const {
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  // The stamp's verdict on the file that path names after the "call".
  bool unchanged(const commands::DumpStamp& stamp) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    const bool result = stamp.unchanged(fd);
    ::close(fd);
    return result;
  }
  static timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
  }
  static timespec shifted(timespec t, long long ns) {
    long long total = t.tv_sec * 1000000000LL + t.tv_nsec + ns;
    return {static_cast<time_t>(total / 1000000000LL), static_cast<long>(total % 1000000000LL)};
  }

  const support::Workdir dir_{support::Layout::bare};
  const std::string path_ = dir_.dump().string();
};

TEST_F(Stamped, an_old_dump_left_as_it_was_is_unchanged) {
  // 50 ms and 3 s old, with a time that is not a multiple of a millisecond.
  for (const long long age : {50000000LL, 3000000007LL}) {
    set_mtime(shifted(now(), -age - 1234));
    commands::DumpStamp stamp;
    stamp.take(path_.c_str());
    EXPECT_TRUE(unchanged(stamp)) << age;
  }
}

TEST_F(Stamped, a_time_not_before_the_call_could_be_a_rewrite_in_the_same_tick) {
  // The previous rewrite's time is the call's own tick (or later): a rewrite during the call would
  // keep it, so it is no proof of an old dump.
  set_mtime(shifted(now(), 20000001));
  commands::DumpStamp stamp;
  stamp.take(path_.c_str());
  EXPECT_FALSE(unchanged(stamp));
}

TEST_F(Stamped, whole_second_times_allow_for_a_two_second_unit) {
  // A file system that stamps whole seconds (or two, as FAT) keeps the time for up to two seconds.
  const timespec t = now();
  set_mtime({t.tv_sec - 1, 0});
  commands::DumpStamp recent;
  recent.take(path_.c_str());
  EXPECT_FALSE(unchanged(recent));
  set_mtime({t.tv_sec - 5, 0});
  commands::DumpStamp old;
  old.take(path_.c_str());
  EXPECT_TRUE(unchanged(old));
}

TEST_F(Stamped, a_rewritten_or_replaced_dump_is_new) {
  const timespec old = shifted(now(), -60000000001LL);
  {
    set_mtime(old);
    commands::DumpStamp stamp;
    stamp.take(path_.c_str());
    set_mtime(shifted(old, 1));  // rewritten in place: a new time
    EXPECT_FALSE(unchanged(stamp));
  }
  {
    set_mtime(old);
    commands::DumpStamp stamp;
    stamp.take(path_.c_str());
    // Replaced by a new file of the same name and time: another inode.
    const std::string other = dir_.at("new").string();
    std::filesystem::copy_file(path_, other);
    ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
    set_mtime(old);
    EXPECT_FALSE(unchanged(stamp));
  }
}

TEST_F(Stamped, no_dump_before_and_a_fifo_are_new) {
  std::filesystem::remove(path_);
  commands::DumpStamp none;
  none.take(path_.c_str());
  write("new dump");
  set_mtime(shifted(now(), -60000000001LL));
  EXPECT_FALSE(unchanged(none));

  std::filesystem::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
  set_mtime(shifted(now(), -60000000001LL));
  commands::DumpStamp fifo;
  fifo.take(path_.c_str());
  EXPECT_FALSE(unchanged(fifo));
}

}  // namespace
