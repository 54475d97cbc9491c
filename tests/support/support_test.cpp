// What every other test relies on the helpers for.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/launch.hpp"
#include "support/workdir.hpp"

namespace {

// True when process pid has ended: it is gone, or a zombie that no one has reaped yet.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'Z';
}

// A program that hangs, with a utility of its own that hangs too, is killed with that utility
// when the watchdog's time is up; its output so far is kept.
TEST(Launcher, WatchdogEndsTheWholeProcessGroup) {
  const support::Workdir dir(support::Layout::bare);
  support::Child child(dir.path(),
                       {"/bin/sh", "-c", "/bin/sleep 1000 & echo $! > utility.pid; echo started; wait"});
  ASSERT_TRUE(child.until([&] { return dir.exists("utility.pid") && !dir.read("utility.pid").empty(); }));
  const support::Result r = child.finish(0.5);
  EXPECT_TRUE(child.hung());
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  const pid_t utility = std::stoi(dir.read("utility.pid"));
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::duration<double>(support::patience);
  while (!ended(utility) && std::chrono::steady_clock::now() < gone_by) ::usleep(10000);
  EXPECT_TRUE(ended(utility)) << "the utility outlived the watchdog";
}

// Standard output and error are captured apart, and neither lands in the working directory.
TEST(Launcher, OutputIsCapturedOutsideTheWorkingDirectory) {
  const support::Workdir dir(support::Layout::bare);
  const support::Result r = dir.command({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The card's pauses take no time unless the settings ask for them.
TEST(CardWorkdir, SettingsPauseForNothingUnlessAsked) {
  const struct {
    const char* settings;
    const char* file;
  } cases[] = {
      {"", "sleep_scale = 0\n"},
      {"bursts = 3\n", "bursts = 3\nsleep_scale = 0\n"},
      {"bursts = 3", "bursts = 3\nsleep_scale = 0\n"},
      {"seed = 5\nsleep_scale = 0.1\n", "seed = 5\nsleep_scale = 0.1\n"},
      {"  sleep_scale=2\n", "  sleep_scale=2\n"},
      {"# sleep_scale = 1\n", "# sleep_scale = 1\nsleep_scale = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const support::Workdir card(c.settings);
    EXPECT_EQ(card.read("emulator.conf"), c.file);
  }
  const support::Workdir card;
  EXPECT_TRUE(card.exists("rorc_receive"));
  const support::Result pause = card.command({"./sleep", "100000000"}, {.seconds = 20});
  EXPECT_EQ(pause.status, 0) << pause.err;
}

}  // namespace
