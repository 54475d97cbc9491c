// One acquiring program per working directory: a second one of each kind (a continuous recorder,
// a burst recorder, noise_scan), started while one runs, is refused at start with a message that
// names the one that runs, status 1, and writes nothing, while the first runs on to our stop; a
// program killed with SIGKILL (its utility still running) never blocks the next run; and a
// directory where no lock can be made.
#include "acquisition/lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace reliability;

// Per dump: eleven raw frames, nine difference frames, one burst_window_text event.
const std::string settings = "seed = 71\nbursts = 6:3 5\n";

struct Kind {
  std::string program;
  std::vector<std::string> long_run;   // arguments of a run that lasts until stopped
  std::string long_file;               // the file it writes (noise_scan: its first channel's)
  std::size_t item_bytes;              // of that file
  std::vector<std::string> short_run;  // arguments of a run that ends soon
  std::vector<std::string> files;      // the files the short run writes
};

const Kind kinds[] = {
    {"grab_plain_tagged_dense",
     {"a", "200000"},
     "a_raw_d_200000.bin",
     dense_frame,
     {"b", "3"},
     {"b_raw_d_3.bin"}},
    {"burst_window_text", {"a", "200000"}, "a_raw_200000.txt", text_event, {"b", "1"}, {"b_raw_1.txt"}},
    {"noise_scan",
     {"200000"},
     "hotpixel0.dro",
     dense_frame,
     {"3"},
     {"hotpixel0.dro", "hotpixel1.dro", "hotpixel2.dro"}},
};

// Waits until the child holds the lock of dir and has said so; what it wrote.
std::optional<acquisition::Holder> holder_of(support::Child& child, const support::Workdir& dir) {
  std::optional<acquisition::Holder> holder;
  child.until([&] {
    holder = acquisition::lock_holder(dir.path().string());
    return holder && holder->pid == child.pid();
  });
  return holder;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

class SecondProgram : public ::testing::TestWithParam<std::tuple<Kind, Kind>> {};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.program; }

TEST_P(SecondProgram, IsRefusedWhileOneRunsAndNothingIsWritten) {
  const Kind& first = std::get<0>(GetParam());
  const Kind& second = std::get<1>(GetParam());
  const support::Workdir dir(settings);
  support::Child running = dir.start(first.program, first.long_run);
  const std::optional<acquisition::Holder> holder = holder_of(running, dir);
  ASSERT_TRUE(holder) << "the first program never held the lock: " << running.err();
  EXPECT_EQ(holder->program, first.program);
  EXPECT_EQ(holder->arguments, joined(first.long_run));
  // It runs on: its file grows beyond what it held when the second came.
  ASSERT_TRUE(running.until([&] { return size_of(dir.at(first.long_file)) > 0; }));

  const support::Result r = dir.run(second.program, second.short_run);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, second.program + ": another acquiring program runs in this directory: " + first.program +
                       " " + joined(first.long_run) + " (pid " + std::to_string(running.pid()) + ", since " +
                       holder->since + "); nothing was written\n");
  EXPECT_EQ(r.out, "");
  if (second.program != first.program || first.program != "noise_scan") {
    for (const std::string& f : second.files) EXPECT_FALSE(dir.exists(f)) << f;
  }
  const long long held = size_of(dir.at(first.long_file));
  ASSERT_TRUE(running.until([&] { return size_of(dir.at(first.long_file)) > held; }))
      << "the first program did not go on: " << running.err();
  // Ended by our stop, not by a dump that the second took away.
  EXPECT_EQ(running.stop(SIGINT), 130) << running.err();
  const long long bytes = size_of(dir.at(first.long_file));
  EXPECT_EQ(bytes % static_cast<long long>(first.item_bytes), 0);
  const std::string said = running.err();
  EXPECT_TRUE(said.starts_with(first.program + ": stopped by SIGINT; ")) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

INSTANTIATE_TEST_SUITE_P(EachKind, SecondProgram,
                         ::testing::Combine(::testing::ValuesIn(kinds), ::testing::ValuesIn(kinds)),
                         [](const auto& case_info) {
                           return std::get<0>(case_info.param).program + "_then_" +
                                  std::get<1>(case_info.param).program;
                         });

// A program killed by SIGKILL in the middle of a receive call, whose utility lives on: the
// kernel drops the lock, no one is named as its holder, and the next run of each kind runs whole.
TEST(DirectoryLock, AProgramKilledWithSigkillNeverBlocksTheNextRun) {
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.program);
    const support::Workdir dir(settings);
    const std::string real = support::program_path("emulator/rorc_receive");
    // While "hold" exists, the receive call hangs (the utility outlives the program).
    dir.utility("rorc_receive",
                "#!/bin/sh\nif [ -e hold ]; then : > waiting; exec sleep 60; fi\nexec " + real + " \"$@\"\n");
    dir.write("hold", "");
    support::Child killed = dir.start(k.program, k.long_run);
    ASSERT_TRUE(holder_of(killed, dir)) << killed.err();
    ASSERT_TRUE(killed.until([&] { return dir.exists("waiting"); })) << killed.err();
    killed.signal(SIGKILL);
    // Reaped, but not finished: that would end its utility too.
    killed.until([] { return false; }, 10);
    ASSERT_FALSE(killed.running());
    ASSERT_EQ(::killpg(killed.pid(), 0), 0) << "the utility did not outlive the program";
    EXPECT_FALSE(acquisition::lock_holder(dir.path().string())) << "a killed program is named as the holder";
    fs::remove(dir.at("hold"));
    const support::Result next = dir.run(k.program, k.short_run);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "");
    for (const std::string& f : k.files) EXPECT_GT(size_of(dir.at(f)), 0) << f;
    EXPECT_TRUE(dir.exists(acquisition::lock_file)) << "the lock file stays";
  }
}

// A working directory that cannot be written: without a lock file the run is as it was, and it
// ends where it cannot create its output; a run that writes elsewhere says that it holds no lock.
// Root writes anywhere: the programs run as nobody when the test runs as root.
TEST(DirectoryLock, ADirectoryThatCannotBeWrittenRunsWithoutALock) {
  constexpr uid_t nobody = 65534;
  const bool root = ::geteuid() == 0;
  const support::Workdir dir(settings);
  fs::create_directory(dir.at("w"));
  // kvz.dro leads into w, where the receive utility writes the dump.
  dir.write("w/dump.src", first_dump(settings));
  fs::create_symlink("w/kvz.dro", dir.dump());
  dir.utility("rorc_receive", "#!/bin/sh\ncat w/dump.src > kvz.dro\n");
  fs::permissions(dir.at("rorc_receive"), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  if (root) {
    ::chown(dir.at("w").c_str(), nobody, nobody);
    ::chown(dir.at("w/dump.src").c_str(), nobody, nobody);
  }
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const support::Launch as_nobody{.setup = [root] {
    if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(99);
  }};
  const support::Result here = dir.run("grab_plain_tagged_dense", {"r", "3"}, as_nobody);
  const support::Result elsewhere = dir.run("grab_plain_tagged_dense", {"w/r", "3"}, as_nobody);
  fs::permissions(dir.path(), fs::perms::owner_all);
  if (here.status == 126 || here.status == 127 || here.status == 99)
    GTEST_SKIP() << "the program cannot run as another user here: " << here.err;
  EXPECT_EQ(here.status, 1);
  EXPECT_EQ(here.err, "grab_plain_tagged_dense: cannot create r_raw_d_3.bin: Permission denied\n");
  EXPECT_FALSE(dir.exists(acquisition::lock_file));
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.err,
            "grab_plain_tagged_dense: cannot lock the working directory (.pixdaq.lock: Permission denied); "
            "this run "
            "goes on without the lock, so a second acquiring program started here would not be refused\n"
            "grab_plain_tagged_dense: cannot record the dumps received in .kvz.dro.received: Permission "
            "denied; the "
            "next run will keep the dump that this run leaves as kvz.dro\n");
  EXPECT_EQ(size_of(dir.at("w/r_raw_d_3.bin")), 3 * static_cast<long long>(dense_frame));
}

}  // namespace
