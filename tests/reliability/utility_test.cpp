// The card's utilities failing as they do in a lab: missing, not executable, killed by a signal,
// ending with an error status, or returning without having written a new dump. A utility that
// could not run ends the run with status 1 and a message that names its command line; a receive
// call that wrote no dump ends the run, and no old dump is read again; other exit statuses
// (128 + N among them) are ignored.
// Also a signal while the program waits to open a FIFO (the dump, or its output).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace reliability;

// Every dump gives 22 raw frames, 18 difference frames and 2 events.
const std::string settings = "seed = 51\nbursts = 6:3 5 6:2 5\n";

using Prepare = std::function<void(const support::Workdir&)>;
using Check = std::function<void(const support::Workdir&, const support::Result&)>;

struct Case {
  std::string name;
  std::string program;
  std::string count;
  Prepare prepare;
  int status;
  std::string err;  // how standard error ends (the shell may say something first); empty: nothing
  Check check;      // what else must hold afterwards, or nothing
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The emulated card's utility name, as the build made it.
std::string real(const std::string& name) { return support::program_path("emulator/" + name); }

Prepare missing(const std::string& name) {
  return [name](const support::Workdir& dir) { fs::remove(dir.at(name)); };
}

Prepare not_executable(const std::string& name) {
  return [name](const support::Workdir& dir) {
    fs::remove(dir.at(name));
    dir.write(name, "#!/bin/sh\nexit 0\n");
    fs::permissions(dir.at(name), fs::perms::owner_read | fs::perms::owner_write);
  };
}

// The utility runs as a script; an old healthy dump, received by an earlier run, is left in the
// directory beforehand, so that a program that went on after a failed receive would find frames in it.
Prepare script(const std::string& name, const std::string& body) {
  return [name, body](const support::Workdir& dir) {
    leave_dump(dir, first_dump(settings));
    dir.utility(name, "#!/bin/sh\n" + body);
  };
}

// The real utility, but ending with exit status code.
Prepare exits_with(const std::string& name, int code) {
  return script(name, real(name) + " \"$@\"\nexit " + std::to_string(code) + "\n");
}

// The nth call of the utility does what body says; every other call runs the real one.
Prepare call_does(const std::string& name, int nth, const std::string& body) {
  return script(name, "n=$(cat " + name + ".calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > " + name +
                          ".calls\n[ $n -eq " + std::to_string(nth) + " ] || exec " + real(name) +
                          " \"$@\"\n" + body);
}

Check file_bytes(const std::string& name, long long bytes) {
  return [name, bytes](const support::Workdir& dir, const support::Result&) {
    EXPECT_EQ(size_of(dir.at(name)), bytes) << name;
  };
}

// noise_scan: the scan files that exist afterwards, with their sizes in frames.
Check scan_files(const std::vector<int>& frames) {
  return [frames](const support::Workdir& dir, const support::Result&) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::string name = "hotpixel" + std::to_string(c) + ".dro";
      const long long expected = c < frames.size() ? frames[c] * static_cast<long long>(dense_frame) : -1;
      EXPECT_EQ(size_of(dir.at(name)), expected) << name;
    }
  };
}

const std::string receive = "\"./rorc_receive -k kvz.dro\"";
const std::string wrote_nothing = ": " + receive + " wrote no kvz.dro\n";
constexpr long long dense = static_cast<long long>(dense_frame);
constexpr long long sparse = static_cast<long long>(sparse_frame);

std::vector<Case> make_cases() {
  std::vector<Case> cases;
  // Utilities that could not run.
  cases.push_back({"receive_missing", "grab_plain_tagged_dense", "5",
                   [](const support::Workdir& dir) {
                     leave_dump(dir, first_dump(settings));
                     fs::remove(dir.at("rorc_receive"));
                   },
                   1, "grab_plain_tagged_dense: " + receive + " failed: exit status 127 (not found)\n",
                   file_bytes("r_raw_d_5.bin", 0)});
  cases.push_back({"receive_not_executable", "grab_plain_tagged_text", "5", not_executable("rorc_receive"), 1,
                   "grab_plain_tagged_text: " + receive + " failed: exit status 126 (cannot be executed)\n",
                   file_bytes("r_raw_5.txt", 0)});
  cases.push_back({"receive_killed_by_SIGKILL", "grab_delta_strict_sparse", "5",
                   script("rorc_receive", "kill -KILL $$\n"), 1,
                   "grab_delta_strict_sparse: " + receive + " failed: killed by SIGKILL\n",
                   file_bytes("r_cds_5.bin", 0)});
  cases.push_back(
      {"receive_killed_by_SIGSEGV", "burst_window_text", "5", script("rorc_receive", "kill -SEGV $$\n"), 1,
       "burst_window_text: " + receive + " failed: killed by SIGSEGV\n", file_bytes("r_raw_5.txt", 0)});
  cases.push_back({"receive_missing_at_the_second_call", "burst_fixed_sparse", "5",
                   call_does("rorc_receive", 2, "exit 127\n"), 1,
                   "burst_fixed_sparse: " + receive + " failed: exit status 127 (not found)\n",
                   file_bytes("r_raw_5.bin", 2 * 5 * sparse)});
  cases.push_back({"lanepick_missing", "noise_scan", "5", missing("lanepick"), 1,
                   "noise_scan: \"./lanepick 0\" failed: exit status 127 (not found)\n", scan_files({})});
  cases.push_back({"lanepick_of_channel_1_missing", "noise_scan", "5", call_does("lanepick", 2, "exit 127\n"),
                   1, "noise_scan: \"./lanepick 1\" failed: exit status 127 (not found)\n", scan_files({5})});
  cases.push_back({"siu_reset_killed_by_SIGSEGV", "noise_scan", "5",
                   call_does("siu_reset", 3, "kill -SEGV $$\n"), 1,
                   "noise_scan: \"./siu_reset\" failed: killed by SIGSEGV\n", scan_files({5})});
  cases.push_back(
      {"download_not_executable", "noise_scan", "5", not_executable("download_data_block_to_FEE"), 1,
       "noise_scan: \"./download_data_block_to_FEE -a 0 -f  resetsram.dro\" failed: exit status 126 "
       "(cannot be executed)\n",
       scan_files({})});

  // A utility that ran but says it failed: ignored, as the card's users know it. An exit status
  // of 128 + N is no signal: no stop, no kill, and the good dump it wrote is read.
  for (const int code : {0, 1, 2, 125, 128, 129, 130, 134, 143, 192, 200, 255}) {
    cases.push_back({"receive_exits_" + std::to_string(code), "grab_plain_tagged_sparse", "30",
                     exits_with("rorc_receive", code), 0, "", file_bytes("r_raw_30.bin", 30 * sparse)});
  }
  cases.push_back(
      {"lanepick_exits_143", "noise_scan", "5", exits_with("lanepick", 143), 0, "", scan_files({5, 5, 5})});
  cases.push_back({"download_of_a_missing_block", "noise_scan", "5",
                   [](const support::Workdir& dir) { fs::remove(dir.at("adc.dro")); }, 0, "",
                   scan_files({5, 5, 5})});

  // A utility ended by a stop signal that this program did not receive: it was killed, and did
  // not do its work; no stop of ours.
  cases.push_back({"receive_killed_by_SIGHUP", "grab_plain_tagged_sparse", "5",
                   script("rorc_receive", "kill -HUP $$\n"), 1,
                   "grab_plain_tagged_sparse: " + receive + " failed: killed by SIGHUP\n",
                   file_bytes("r_raw_5.bin", 0)});
  cases.push_back(
      {"receive_killed_by_SIGINT", "grab_delta_tagged_text", "5", script("rorc_receive", "kill -INT $$\n"), 1,
       "grab_delta_tagged_text: " + receive + " failed: killed by SIGINT\n", file_bytes("r_cds_5.txt", 0)});
  cases.push_back({"lanepick_killed_by_SIGTERM", "noise_scan", "5",
                   call_does("lanepick", 2, "kill -TERM $$\n"), 1,
                   "noise_scan: \"./lanepick 1\" failed: killed by SIGTERM\n", scan_files({5})});

  // Receive calls that wrote no dump: the previous one is gone before each call, so nothing old
  // is read again.
  cases.push_back({"receive_writes_nothing", "grab_plain_tagged_dense", "5",
                   [](const support::Workdir& dir) {
                     dir.utility("rorc_receive", "#!/bin/sh\nexit 0\n");
                     leave_dump(dir, first_dump(settings));
                   },
                   1, "grab_plain_tagged_dense" + wrote_nothing, file_bytes("r_raw_d_5.bin", 0)});
  cases.push_back({"receive_writes_nothing_at_the_second_call", "grab_delta_tagged_dense", "30",
                   [](const support::Workdir& dir) {
                     dir.write("dump.src", first_dump(settings));
                     dir.utility(
                         "rorc_receive",
                         "#!/bin/sh\n[ -e called ] && exit 0\ntouch called\ncat dump.src > kvz.dro\n");
                   },
                   1, "grab_delta_tagged_dense" + wrote_nothing, file_bytes("r_cds_d_30.bin", 18 * dense)});
  cases.push_back({"noise_scan_receive_writes_nothing", "noise_scan", "5",
                   [](const support::Workdir& dir) {
                     dir.utility("rorc_receive", "#!/bin/sh\nexit 0\n");
                     leave_dump(dir, first_dump(settings));
                   },
                   1, "noise_scan" + wrote_nothing, scan_files({0})});
  // The emulated card's keep_dump mode leaves one dump for every acquisition, as a new one.
  cases.push_back({"keep_dump", "grab_plain_tagged_dense", "50",
                   [](const support::Workdir& dir) { dir.settings(settings + "keep_dump = 1\n"); }, 0, "",
                   file_bytes("r_raw_d_50.bin", 50 * dense)});
  return cases;
}

class FailingUtility : public ::testing::TestWithParam<Case> {};

TEST_P(FailingUtility, EndsTheRunOrIsIgnoredAsItShould) {
  const Case& c = GetParam();
  support::Workdir dir(settings);
  c.prepare(dir);
  const Program& a = support::program(c.program);
  const support::Result r = dir.run(c.program, a.args("r", c.count));
  EXPECT_EQ(r.status, c.status) << "stderr: " << r.err;
  if (c.err.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_TRUE(r.err.size() >= c.err.size() &&
                r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << "stderr: " << r.err << "\nexpected it to end with: " << c.err;
  }
  if (c.status == 1) {
    EXPECT_FALSE(support::ends_on_bad_dump(r.out)) << r.out;
  }
  if (c.check) c.check(dir, r);
}

INSTANTIATE_TEST_SUITE_P(Table, FailingUtility, ::testing::ValuesIn(make_cases()),
                         [](const auto& case_info) { return case_info.param.name; });

// A receive utility that rewrites a tiny dump in place (same file, same inode) as fast as it
// can: many rewrites fall within one tick of the clock that stamps the file's modification time,
// so that the time alone does not change. None of them may be taken for a dump left as it was.
TEST(FastReceive, RewritingATinyDumpInPlaceIsNeverStale) {
  support::Workdir dir(settings);
  // A first pixel and no frame: every acquisition ends at once with "There are 0 events".
  dir.write("tiny.src", first_dump("seed = 52\nbursts = 0\npage_words = 0\n"));
  dir.write("full.src", first_dump(settings));
  constexpr int tiny = 300;
  dir.utility("rorc_receive",
              "#!/bin/sh\nn=$(cat calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > calls\n"
              "if [ $n -le " +
                  std::to_string(tiny) +
                  " ]; then cat tiny.src > kvz.dro; else cat full.src > kvz.dro; fi\n");
  const support::Result r = dir.run("grab_plain_tagged_sparse", {"r", "3"}, {.seconds = 120});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<int> events = support::event_lines(r.out);
  EXPECT_EQ(events.size(), static_cast<std::size_t>(tiny));
  EXPECT_EQ(size_of(dir.at("r_raw_3.bin")), 3 * sparse);
}

// Whether the process sleeps in the open(2) system call (on a FIFO without a peer).
bool waits_in_open(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto after_name = line.rfind(')');
  if (after_name == std::string::npos || after_name + 2 >= line.size() || line[after_name + 2] != 'S')
    return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return in >> number && number == SYS_openat;
}

// A signal while the program waits to open a FIFO is a stop like any other: the stop line and
// 128 + the signal, not "Interrupted system call".
TEST(StopWhileOpeningAFifo, IsAStop) {
  struct Fifo {
    std::string program;
    std::string count;
    std::string fifo;  // the file that is a FIFO without a peer
    int sig;
    std::string err;  // the stop line
  };
  const Fifo cases[] = {
      {"grab_plain_tagged_dense", "5", "kvz.dro", SIGTERM,
       "grab_plain_tagged_dense: stopped by SIGTERM; r_raw_d_5.bin holds 0 frames\n"},
      {"burst_window_text", "5", "kvz.dro", SIGINT,
       "burst_window_text: stopped by SIGINT; r_raw_5.txt holds 0 events\n"},
      {"noise_scan", "5", "kvz.dro", SIGHUP, "noise_scan: stopped by SIGHUP; hotpixel0.dro holds 0 frames\n"},
      {"grab_delta_strict_text", "5", "r_cds_5.txt", SIGTERM, "grab_delta_strict_text: stopped by SIGTERM\n"},
      {"noise_scan", "5", "hotpixel0.dro", SIGINT, "noise_scan: stopped by SIGINT\n"},
  };
  for (const Fifo& c : cases) {
    SCOPED_TRACE(c.program + " waiting for " + c.fifo);
    support::Workdir dir(settings);
    fixed_dump(dir);
    ASSERT_EQ(::mkfifo(dir.at(c.fifo).c_str(), 0644), 0);
    const Program& a = support::program(c.program);
    support::Child child = dir.start(c.program, a.args("r", c.count));
    ASSERT_TRUE(child.until([&] { return waits_in_open(child.pid()); }));
    // Still there a moment later: the wait for the FIFO's peer, not a passing open.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(waits_in_open(child.pid()));
    child.signal(c.sig);
    const support::Result r = child.finish();
    ASSERT_FALSE(child.hung());
    EXPECT_EQ(r.status, 128 + c.sig) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
