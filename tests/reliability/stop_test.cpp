// Clean stops on SIGINT, SIGTERM and SIGHUP, and what a SIGKILL leaves behind, through the real programs
// on the emulated card. The card is deterministic, so a stopped run must have written exactly the
// first items of an unstopped run with the same settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace reliability;

constexpr const char* endless = "2147483647";

struct Recorder {
  std::string program;
  std::string output;      // output file name for run label r and count 2147483647
  std::string unit;        // as the stop line names it
  std::size_t item_bytes;  // bytes of one frame, or of one event
  std::string settings;
};

void PrintTo(const Recorder& r, std::ostream* os) { *os << r.program; }

const std::string continuous_settings = "seed = 11\nbursts = 10 4\n";
const std::string burst_settings = "seed = 12\nbursts = 6:3 5 7:4 5:2\n";

// The recorder called program, run with these settings.
Recorder recorder(const std::string& program, const std::string& settings) {
  const Program& p = support::program(program);
  return {p.name, p.file("r", endless), p.unit, p.item_bytes, settings};
}

const std::vector<Recorder> recorders = {
    recorder("grab_plain_tagged_text", continuous_settings),
    recorder("grab_delta_strict_sparse", continuous_settings),
    recorder("grab_plain_tagged_dense", continuous_settings),
    recorder("burst_window_text", burst_settings),
    recorder("burst_fixed_sparse", burst_settings),
};

// The name of a stop signal as the stop line gives it.
std::string name_of(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// The three stops in turn: Ctrl-C (SIGINT to the process group), kill (SIGTERM to the program
// alone) and a hang-up of the terminal or the ssh session (SIGHUP to the process group).
const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void send_stop(const support::Child& child, int sig) {
  if (sig == SIGTERM)
    child.signal(sig);
  else
    child.signal_group(sig);
}

// The one line a stopped recorder prints on standard error; the count it names, or -1.
long long stop_line_count(const std::string& err, const Recorder& r, int sig) {
  const std::regex line(r.program + ": stopped by " + name_of(sig) + "; " + r.output + " holds ([0-9]+) " +
                        r.unit + "\n");
  std::smatch m;
  if (!std::regex_match(err, m, line)) return -1;
  return std::stoll(m[1]);
}

// The output of an unstopped run of the same dumps, grown on demand.
class Reference {
 public:
  explicit Reference(const Recorder& r) : r_(r) {}
  // The first n items of the unstopped run.
  std::string items(long long n) {
    if (n > have_) {
      const long long want = std::max<long long>(2 * n, 8);
      support::Workdir dir(r_.settings);
      const support::Result res = dir.run(r_.program, {"r", std::to_string(want)}, {.seconds = 120});
      EXPECT_EQ(res.status, 0) << res.err;
      bytes_ = read_output(dir, want);
      have_ = want;
    }
    return bytes_.substr(0, static_cast<std::size_t>(n) * r_.item_bytes);
  }

 private:
  std::string read_output(const support::Workdir& dir, long long count) {
    std::string name = r_.output;
    name.replace(name.find(endless), std::string(endless).size(), std::to_string(count));
    return dir.read(name);
  }
  const Recorder& r_;
  std::string bytes_;
  long long have_ = 0;
};

class RandomStops : public ::testing::TestWithParam<Recorder> {};

// Stops at random moments, in turn SIGINT to the process group (Ctrl-C), SIGTERM to the program
// and SIGHUP to the group (a hang-up): the file holds whole items, as many as the stop line says,
// each byte-identical to the unstopped run, and the status is 128 + the signal.
TEST_P(RandomStops, LeaveWholeIdenticalItems) {
  const Recorder& r = GetParam();
  Reference reference(r);
  Random random(std::hash<std::string>{}(r.program));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("stop " + std::to_string(i));
    const int sig = stop_signals[i % 3];
    support::Workdir dir(r.settings);
    support::Child child = dir.start(r.program, {"r", endless});
    // The output file exists once the stop handlers are in place.
    ASSERT_TRUE(child.until([&] { return dir.exists(r.output); }));
    std::this_thread::sleep_for(std::chrono::microseconds(random.below(300000)));
    send_stop(child, sig);
    const support::Result res = child.finish();
    ASSERT_FALSE(child.hung());
    EXPECT_EQ(res.status, 128 + sig) << res.err;
    const long long count = stop_line_count(res.err, r, sig);
    ASSERT_GE(count, 0) << "stderr: " << res.err;
    const std::string file = dir.read(r.output);
    EXPECT_EQ(file.size(), static_cast<std::size_t>(count) * r.item_bytes);
    EXPECT_TRUE(file == reference.items(count)) << "the stopped file differs from the unstopped run";
  }
}

INSTANTIATE_TEST_SUITE_P(Recorders, RandomStops, ::testing::ValuesIn(recorders),
                         [](const auto& case_info) { return case_info.param.program; });

// Every acquiring program stops cleanly on both signals, not only the ones above.
TEST(EveryRecorder, StopsWithWholeItemsAndItsLine) {
  std::vector<Recorder> all;
  for (const char* program :
       {"grab_plain_tagged_sparse", "grab_plain_strict_text", "grab_plain_strict_sparse",
        "grab_plain_strict_dense", "grab_delta_tagged_text", "grab_delta_tagged_sparse",
        "grab_delta_tagged_dense", "grab_delta_strict_text", "grab_delta_strict_dense"})
    all.push_back(recorder(program, continuous_settings));
  Random random(4);
  for (const Recorder& r : all) {
    for (const int sig : stop_signals) {
      SCOPED_TRACE(r.program + " " + name_of(sig));
      support::Workdir dir(r.settings);
      support::Child child = dir.start(r.program, {"r", endless});
      ASSERT_TRUE(child.until([&] { return dir.exists(r.output); }));
      std::this_thread::sleep_for(std::chrono::microseconds(50000 + random.below(150000)));
      send_stop(child, sig);
      const support::Result res = child.finish();
      ASSERT_FALSE(child.hung());
      EXPECT_EQ(res.status, 128 + sig);
      const long long count = stop_line_count(res.err, r, sig);
      ASSERT_GE(count, 0) << "stderr: " << res.err;
      EXPECT_EQ(size_of(dir.path() / r.output), count * static_cast<long long>(r.item_bytes));
    }
  }
}

// A recorder started under nohup (SIGHUP ignored) outlives a hang-up and still stops on SIGTERM.
TEST(Nohup, OutlivesAHangUp) {
  const Recorder& r = recorders[2];
  support::Workdir dir(r.settings);
  support::Child child = dir.start(r.program, {"r", endless}, {.setup = [] { ::signal(SIGHUP, SIG_IGN); }});
  ASSERT_TRUE(child.until([&] { return dir.exists(r.output); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  child.signal_group(SIGHUP);
  const long long before = size_of(dir.path() / r.output);
  // Still writing frames after the hang-up.
  EXPECT_TRUE(child.until(
      [&] { return size_of(dir.path() / r.output) > before + 2 * static_cast<long long>(r.item_bytes); }));
  child.signal(SIGTERM);
  const support::Result res = child.finish();
  ASSERT_FALSE(child.hung());
  EXPECT_EQ(res.status, 128 + SIGTERM) << res.err;
  const long long count = stop_line_count(res.err, r, SIGTERM);
  ASSERT_GE(count, 0) << "stderr: " << res.err;
  EXPECT_EQ(size_of(dir.path() / r.output), count * static_cast<long long>(r.item_bytes));
}

// SIGKILL cannot be handled, but frames reach the system one write each: whatever the moment,
// the file is a prefix of the unstopped run, and all frames in it but the last are whole.
TEST(Kill, LeavesAPrefixOfTheUnstoppedRun) {
  for (const Recorder* r : {&recorders[0], &recorders[1]}) {
    Reference reference(*r);
    Random random(99);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(r->program + " kill " + std::to_string(i));
      support::Workdir dir(r->settings);
      support::Child child = dir.start(r->program, {"r", endless});
      ASSERT_TRUE(child.until([&] { return dir.exists(r->output); }));
      std::this_thread::sleep_for(std::chrono::microseconds(random.below(300000)));
      child.signal(SIGKILL);
      EXPECT_EQ(child.finish().status, 128 + SIGKILL);
      const std::string file = dir.read(r->output);
      const long long started = static_cast<long long>((file.size() + r->item_bytes - 1) / r->item_bytes);
      EXPECT_TRUE(file == reference.items(started).substr(0, file.size()));
    }
  }
}

// A stop while the receive utility runs: SIGINT or SIGHUP to the group ends the utility and the
// recorder at once; SIGTERM to the recorder alone lets the utility finish, and the recorder stops before it
// reads the dump. Either way nothing was written.
TEST(StopDuringUtility, EndsBeforeTheDumpIsRead) {
  struct Case {
    int sig;
    bool group;
    const char* receive;  // the receive utility's script
  };
  const Case cases[] = {
      {SIGINT, true, "#!/bin/sh\nexec /bin/sleep 30\n"},
      {SIGHUP, true, "#!/bin/sh\nexec /bin/sleep 30\n"},
      {SIGTERM, false, "#!/bin/sh\n/bin/sleep 0.5\nexit 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.sig));
    support::Workdir dir(continuous_settings);
    fixed_dump(dir);
    dir.write("rorc_receive", c.receive);
    leave_dump(dir, "");
    support::Child child = dir.start("grab_plain_tagged_sparse", {"r", "5"});
    ASSERT_TRUE(child.until([&] { return dir.exists("r_raw_5.bin"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (c.group)
      child.signal_group(c.sig);
    else
      child.signal(c.sig);
    const support::Result res = child.finish();
    ASSERT_FALSE(child.hung()) << "a stop during the utility was not noticed";
    EXPECT_EQ(res.status, 128 + c.sig);
    EXPECT_EQ(res.err, std::string("grab_plain_tagged_sparse: stopped by ") + name_of(c.sig) +
                           "; r_raw_5.bin holds 0 frames\n");
    EXPECT_EQ(res.out.find(bad_dump), std::string::npos) << "the empty dump was read after the stop";
    EXPECT_EQ(size_of(dir.path() / "r_raw_5.bin"), 0);
  }
}

// Ctrl-C must never be lost, whatever moment of an acquisition it meets. With a receive utility
// that does nothing and a dump of one frame, the recorder spends most of its time starting and
// ending utilities, where a SIGINT that neither the recorder nor a utility takes would be lost.
TEST(CtrlC, IsNeverLostAroundAUtility) {
  const std::string& dump = first_dump("seed = 8\nbursts = 1\n");
  Random random(8);
  int lost = 0;
  constexpr int stops = 30;
  for (int i = 0; i < stops; ++i) {
    support::Workdir dir(continuous_settings);
    fixed_dump(dir, dump);
    support::Child child = dir.start("grab_plain_tagged_sparse", {"r", endless});
    ASSERT_TRUE(child.until([&] { return dir.exists("r_raw_2147483647.bin"); }));
    std::this_thread::sleep_for(std::chrono::microseconds(random.below(100000)));
    child.signal_group(SIGINT);
    const support::Result res = child.finish();
    if (child.hung()) {
      ++lost;
      continue;
    }
    EXPECT_EQ(res.status, 128 + SIGINT);
    EXPECT_NE(stop_line_count(res.err, recorder("grab_plain_tagged_sparse", ""), SIGINT), -1) << res.err;
  }
  EXPECT_EQ(lost, 0) << lost << " of " << stops << " SIGINTs to the process group went unnoticed";
}

// A dump whose writer stalls halfway: the recorder, blocked reading it, stops on the signal
// without waiting for the rest, keeping the frames it had written.
TEST(StopDuringDump, DoesNotWaitForTheEndOfTheDump) {
  // Three frames of a real dump of the emulated card.
  const std::string& dump = first_dump("seed = 3\nbursts = 3\n");
  // All but the last third of the last frame: two whole frames, then the writer stalls.
  const std::size_t prefix = dump.size() - 30000 * 11;

  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "SIGINT to the group" : "SIGTERM");
    const int sig = group ? SIGINT : SIGTERM;
    support::Workdir dir(continuous_settings);
    fixed_dump(dir);
    ASSERT_EQ(::mkfifo(dir.dump().c_str(), 0644), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const int fd = ::open(dir.dump().c_str(), O_WRONLY);
      if (fd < 0) return;
      for (std::size_t at = 0; at < prefix;) {
        const ssize_t n = ::write(fd, dump.data() + at, prefix - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(fd);
    });
    support::Child child = dir.start("grab_plain_tagged_dense", {"r", "10"});
    const bool two_frames = child.until(
        [&] { return size_of(dir.at("r_raw_d_10.bin")) == 2 * static_cast<long long>(dense_frame); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (group)
      child.signal_group(sig);
    else
      child.signal(sig);
    const support::Result res = child.finish();
    const bool hung = child.hung();
    done = true;
    writer.join();
    ASSERT_TRUE(two_frames) << res.out << res.err;
    EXPECT_FALSE(hung) << "the stop waited for the end of the dump";
    EXPECT_EQ(res.status, 128 + sig);
    EXPECT_EQ(res.err, std::string("grab_plain_tagged_dense: stopped by ") + (group ? "SIGINT" : "SIGTERM") +
                           "; r_raw_d_10.bin holds 2 frames\n");
    EXPECT_EQ(size_of(dir.at("r_raw_d_10.bin")), 2 * static_cast<long long>(dense_frame));
  }
}

// The noise scan stopped at random moments: the files of finished channels are complete, the
// current one holds whole frames as its stop line says, later channels have no file, and every
// byte equals the unstopped scan.
TEST(NoiseScanStops, LeaveWholeIdenticalFrames) {
  const std::string settings = "seed = 5\nbursts = 6\nsleep_scale = 0.1\n";
  support::Workdir full(settings);
  ASSERT_EQ(full.run("noise_scan", {"40"}).status, 0);
  // Every stop below comes once the card's log holds a count of lines drawn among the first two
  // thirds of an unstopped scan's, and a moment shorter than one of its pauses after: before the
  // end, however fast or busy the machine.
  const auto lines_of_log = [](const support::Workdir& dir) {
    const std::string log = dir.exists("emulator.log") ? dir.read("emulator.log") : "";
    return static_cast<std::uint64_t>(std::count(log.begin(), log.end(), '\n'));
  };
  const std::uint64_t latest = lines_of_log(full) * 2 / 3;
  ASSERT_GT(latest, 10u);
  std::string expected[3];
  for (int c = 0; c < 3; ++c) expected[c] = full.read("hotpixel" + std::to_string(c) + ".dro");

  Random random(5);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("stop " + std::to_string(i));
    const int sig = stop_signals[i % 3];
    support::Workdir dir(settings);
    support::Child child = dir.start("noise_scan", {"40"});
    const std::uint64_t at = 1 + random.below(latest);
    ASSERT_TRUE(child.until([&] { return lines_of_log(dir) >= at; }));
    std::this_thread::sleep_for(std::chrono::microseconds(random.below(10000)));  // a pause is 10 ms
    send_stop(child, sig);
    const support::Result res = child.finish();
    ASSERT_FALSE(child.hung());
    EXPECT_EQ(res.status, 128 + sig) << res.err;
    const std::string name = name_of(sig);
    std::smatch m;
    const bool with_file = std::regex_match(
        res.err, m,
        std::regex("noise_scan: stopped by " + name + "; hotpixel([0-2])\\.dro holds ([0-9]+) frames\n"));
    EXPECT_TRUE(with_file || res.err == "noise_scan: stopped by " + name + "\n") << res.err;
    int last = -1;
    for (int c = 0; c < 3; ++c)
      if (dir.exists("hotpixel" + std::to_string(c) + ".dro")) last = c;
    for (int c = 0; c <= last; ++c) {
      const std::string file = dir.read("hotpixel" + std::to_string(c) + ".dro");
      EXPECT_EQ(file.size() % dense_frame, 0u);
      EXPECT_TRUE(file == expected[c].substr(0, file.size())) << "channel " << c;
      // Only the channel named in the stop line may be unfinished.
      if (c < last || !with_file) {
        EXPECT_EQ(file.size(), expected[c].size()) << "channel " << c << " is incomplete";
      }
    }
    if (with_file) {
      EXPECT_EQ(std::stoi(m[1]), last);
      EXPECT_EQ(size_of(dir.path() / ("hotpixel" + std::string(m[1]) + ".dro")),
                std::stoll(m[2]) * static_cast<long long>(dense_frame));
    }
  }
}

}  // namespace
