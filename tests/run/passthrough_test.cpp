// Every program through daq_run gives what it gives alone: the same files, standard output,
// standard error and exit status, whether its output goes to files, through pipes or to a
// terminal; stopped by SIGINT, SIGTERM or SIGHUP at a fixed point of the run; on a dead card.
// And the catalogue's record of those runs: state, status, files with frames and hashes, the
// configuration with its hashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "formats/layout.hpp"
#include "run_support.hpp"
#include "support/frames.hpp"
#include "support/programs.hpp"

namespace {

using runtest::files_of;

const std::string continuous = "seed = 11\nbursts = 10 4\n";
const std::string bursts = "seed = 12\nbursts = 6:3 5 7:4 5:2\n";

struct Step {
  std::string program;
  std::vector<std::string> args;
  int stop = 0;  // a stop signal sent at the third acquisition, or 0
};

struct Case {
  std::string name;
  std::string settings;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case cases[] = {
    {"raw_text", continuous, {{"grab_plain_tagged_text", {"r", "3"}}}},
    {"raw_sparse", continuous, {{"grab_plain_strict_sparse", {"r", "12"}}}},
    {"raw_dense", continuous, {{"grab_plain_tagged_dense", {"r", "12"}}}},
    {"cds_text", continuous, {{"grab_delta_strict_text", {"r", "3"}}}},
    {"cds_sparse", continuous, {{"grab_delta_tagged_sparse", {"r", "12"}}}},
    {"cds_dense", continuous, {{"grab_delta_strict_dense", {"r", "12"}}}},
    {"burst_window_text", bursts, {{"burst_window_text", {"r", "2"}}}},
    {"burst_fixed_sparse", bursts, {{"burst_fixed_sparse", {"r", "2"}}}},
    {"noise_scan_map_mask", continuous, {{"noise_scan", {"4"}}, {"noise_map", {}}, {"noise_mask", {"10"}}}},
    {"usage_error", continuous, {{"grab_plain_tagged_dense", {"r"}}, {"noise_mask", {}}}},
    {"stop_by_SIGINT", continuous, {{"grab_plain_tagged_dense", {"r", "2147483647"}, SIGINT}}},
    {"stop_by_SIGTERM", continuous, {{"grab_delta_strict_sparse", {"r", "2147483647"}, SIGTERM}}},
    {"stop_by_SIGHUP", bursts, {{"burst_fixed_sparse", {"r", "2147483647"}, SIGHUP}}},
    {"dead_card", continuous + "dead_from = 2\n", {{"grab_plain_tagged_dense", {"r", "100"}}}},
    {"dead_card_at_once", "dead_from = 1\ndead_kind = preamble\n", {{"noise_scan", {"3"}}}},
};

// The receive utility, replaced by one that at the third acquisition sends sig to the process
// whose pid the test writes into "test.pid", then does the acquisition.
void stop_at_third_acquisition(const support::Workdir& dir, int sig) {
  dir.utility("rorc_receive",
              "#!/bin/sh\n"
              "n=$(cat test.acquisitions 2>/dev/null || echo 0)\n"
              "n=$((n + 1))\n"
              "echo $n > test.acquisitions\n"
              "if [ $n -eq 3 ]; then\n"
              "  while [ ! -s test.pid ]; do sleep 0.01; done\n"
              "  kill -" +
                  std::to_string(sig) +
                  " $(cat test.pid)\n"
                  "  sleep 0.2\n"
                  "fi\n"
                  "exec " +
                  support::program_path("emulator/rorc_receive") + " \"$@\"\n");
}

// Runs a step alone (through is false) or through daq_run, with the output in files.
support::Result run_step(const support::Workdir& dir, const Step& step, bool through) {
  std::vector<std::string> args = step.args;
  if (through) args.insert(args.begin(), step.program);
  const std::string program = through ? "daq_run" : step.program;
  if (!step.stop) return dir.run(program, args);
  stop_at_third_acquisition(dir, step.stop);
  support::Child child = dir.start(program, args);
  dir.write("test.pid", std::to_string(child.pid()) + "\n");
  return child.finish();
}

// The same with standard output and error going into pipes.
support::Result run_piped(const support::Workdir& dir, const Step& step, bool through) {
  std::string line = "( ( \"$0\"";
  if (through) line += " " + step.program;
  for (const std::string& a : step.args) line += " " + a;
  line += "; echo $? > test.status ) | cat > test.out ) 2>&1 | cat > test.err";
  const support::Result shell = dir.shell(through ? "daq_run" : step.program, line);
  EXPECT_EQ(shell.status, 0) << shell.err;
  return {std::stoi(dir.read("test.status")), dir.read("test.out"), dir.read("test.err")};
}

class Passthrough : public ::testing::TestWithParam<Case> {};

// The receive calls that the emulated card has taken in dir so far (its command log).
long long receive_calls(const support::Workdir& dir) {
  if (!dir.exists("emulator.log")) return 0;
  long long n = 0;
  std::istringstream log(dir.read("emulator.log"));
  for (std::string line; std::getline(log, line);)
    n += line.substr(0, line.find(' ')).ends_with("rorc_receive") ? 1 : 0;
  return n;
}

void expect_same(const support::Result& alone, const support::Result& through, const std::string& what) {
  EXPECT_EQ(through.status, alone.status) << what;
  EXPECT_EQ(through.out, alone.out) << what;
  EXPECT_EQ(through.err, alone.err) << what;
}

TEST_P(Passthrough, GivesWhatTheProgramGivesAloneWithFilesAndPipes) {
  const Case& c = GetParam();
  for (const bool piped : {false, true}) {
    if (piped && c.steps[0].stop) continue;  // the stop needs the program's pid
    SCOPED_TRACE(piped ? "through pipes" : "into files");
    support::Workdir alone(c.settings), through(c.settings);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.program);
      const support::Result a = piped ? run_piped(alone, step, false) : run_step(alone, step, false);
      const support::Result t = piped ? run_piped(through, step, true) : run_step(through, step, true);
      expect_same(a, t, step.program);
      if (step.stop) {
        EXPECT_EQ(a.status, 128 + step.stop) << a.err;
      }
    }
    EXPECT_EQ(files_of(through), files_of(alone));
  }
}

// The record of each run: ended, its status, each file it wrote with size, frames (events,
// values, pixels) as the file holds them, whole or not, its hash; the card's configuration.
TEST_P(Passthrough, IsRecordedAsItRan) {
  const Case& c = GetParam();
  support::Workdir dir(c.settings);
  std::vector<support::Result> results;
  std::vector<long long> acquisitions;
  for (const Step& step : c.steps) {
    const long long before = receive_calls(dir);
    results.push_back(run_step(dir, step, true));
    acquisitions.push_back(receive_calls(dir) - before);
  }
  const std::vector<catalogue::Run> runs = runtest::runs_of(dir);
  ASSERT_EQ(runs.size(), c.steps.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const catalogue::Run& r = runs[i];
    const Step& step = c.steps[i];
    const support::Result& res = results[i];
    SCOPED_TRACE(step.program);
    EXPECT_EQ(r.id, static_cast<long long>(i + 1));
    EXPECT_EQ(r.program, step.program);
    EXPECT_EQ(r.args, step.args);
    EXPECT_EQ(r.cwd, std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(r.state, catalogue::ended);
    EXPECT_EQ(r.version, PIXDAQ_VERSION);
    EXPECT_LT(r.started, r.ended);
    EXPECT_EQ(r.exit_status, res.status);
    EXPECT_FALSE(r.signal);
    EXPECT_EQ(r.stdout_head, res.out.substr(0, catalogue::kept_bytes));
    EXPECT_EQ(r.stdout_bytes, static_cast<long long>(res.out.size()));
    EXPECT_EQ(r.stderr_tail, res.err);
    // Every dump it read, the last one too (a recorder prints no "There are" line for the dump
    // in which it reached its count); a stop during the third acquisition leaves that dump unread.
    EXPECT_EQ(r.dumps, acquisitions[i] - (step.stop ? 1 : 0)) << res.out;

    const support::Program& p = support::program(step.program);
    const bool usage = res.status == 2;
    if (usage) {
      EXPECT_TRUE(r.files.empty());
    }
    for (const catalogue::FileRecord& f : r.files) {
      SCOPED_TRACE(f.name);
      ASSERT_TRUE(dir.exists(f.name));
      const std::string bytes = dir.read(f.name);
      EXPECT_EQ(f.size, static_cast<long long>(bytes.size()));
      EXPECT_EQ(f.hash, runtest::hash_of(bytes));
      EXPECT_EQ(f.whole, true);
      EXPECT_EQ(f.damage, "");
      if (p.acquiring()) {
        EXPECT_EQ(f.items, static_cast<long long>(bytes.size() / p.item_bytes));
        EXPECT_EQ(f.unit, p.unit == "events" ? "events" : "frames");
      } else if (step.program == "noise_map") {
        EXPECT_EQ(f.items, static_cast<long long>(formats::frame_samples));
        EXPECT_EQ(f.kind, "map");
      } else {
        EXPECT_EQ(f.items, static_cast<long long>(std::count(bytes.begin(), bytes.end(), '\n')));
        EXPECT_EQ(f.kind, "mask");
      }
    }
    // Every file of the program's that is there now is in the record (a dead card ends the
    // noise scan at its first channel).
    std::size_t there = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const std::string scan = "hotpixel" + std::to_string(ch) + ".dro",
                        map = "rms" + std::to_string(ch) + ".dro";
      there += step.program == "noise_scan"  ? dir.exists(scan)
               : step.program == "noise_map" ? dir.exists(map)
                                             : 0;
    }
    if (step.program != "noise_scan" && step.program != "noise_map") there = usage ? 0 : 1;
    EXPECT_EQ(r.files.size(), there);
    if (p.acquiring() && !usage) {
      ASSERT_EQ(r.configs.size(), 3u);
      for (const catalogue::ConfigRecord& cf : r.configs) {
        EXPECT_EQ(cf.hash, runtest::hash_of(dir.read(cf.name))) << cf.name;
        EXPECT_EQ(cf.size, static_cast<long long>(dir.read(cf.name).size()));
      }
    } else {
      EXPECT_TRUE(r.configs.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Passthrough, ::testing::ValuesIn(cases),
                         [](const auto& test) { return test.param.name; });

// What a program wrote, from what its terminal showed: each line feed shown as CR LF.
std::string as_written(std::string shown) {
  for (std::size_t at = 0; (at = shown.find("\r\n", at)) != std::string::npos;) shown.erase(at, 1);
  return shown;
}

// What a terminal shows while a program runs with standard output and error on it (and
// standard input too when input is set, as a terminal's session needs it to make it its own).
std::string on_terminal(const support::Workdir& dir, const std::vector<std::string>& argv, int& status,
                        bool input = false) {
  int master = -1, terminal = -1;
  if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  support::Child child(dir.path(), argv, {.setup = [terminal, input] {
                         if (input) ::dup2(terminal, 0);
                         ::dup2(terminal, 1);
                         ::dup2(terminal, 2);
                         ::close(terminal);
                       }});
  ::close(terminal);
  std::string shown;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once every writer has closed it
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  status = child.finish().status;
  return shown;
}

// To a terminal, the program gets a terminal: its progress line shows, and its lines reach the
// terminal as they would alone (the terminal turns each line feed into CR LF once).
TEST(PassthroughTerminal, TheProgramSeesATerminalAndItsLinesArriveAsAlone) {
  support::Workdir alone("seed = 3\nbursts = 10\nsleep_scale = 0.05\n"),
      through("seed = 3\nbursts = 10\nsleep_scale = 0.05\n");
  int alone_status = -1, through_status = -1;
  const std::string a =
      on_terminal(alone, {support::program_path("grab_plain_tagged_dense"), "t", "30"}, alone_status);
  const std::string t = on_terminal(
      through, {support::program_path("daq_run"), "grab_plain_tagged_dense", "t", "30"}, through_status);
  EXPECT_EQ(through_status, 0);
  EXPECT_EQ(alone_status, 0);
  for (const std::string& shown : {a, t}) {
    EXPECT_NE(shown.find("grab_plain_tagged_dense: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of 30 frames"), std::string::npos) << shown;
    EXPECT_NE(shown.find("There are 10 events\r\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\r\r\n"), std::string::npos) << shown;
  }
  EXPECT_EQ(files_of(through), files_of(alone));
  // The record holds the terminal's lines as the program wrote them, without CR; standard
  // error on the same terminal is in the one stream, kept as standard output.
  const catalogue::Run r = runtest::runs_of(through).at(0);
  EXPECT_NE(r.stdout_head.find("There are 10 events\n"), std::string::npos) << r.stdout_head;
  EXPECT_NE(r.stdout_head.find(" of 30 frames"), std::string::npos);
  EXPECT_EQ(r.stdout_head, as_written(t));
  EXPECT_EQ(r.stderr_bytes, 0);
  EXPECT_EQ(r.dumps, receive_calls(through));  // the last dump, in which the count was reached, too
}

// Stand-ins for a program that writes to both streams in turn: a line to each, or a recorder's
// progress line drawn on standard error and erased just before each line of standard output.
struct Writer {
  const char* name;
  std::string script;
  long long dumps;  // the "There are" lines it prints
};
const Writer writers[] = {
    {"lines",
     "#!/bin/sh\ni=0\nwhile [ $i -lt 2000 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i + 1)); done\n",
     0},
    {"progress",
     "#!/bin/sh\ni=0\nwhile [ $i -lt 300 ]; do\n"
     "  printf 'r: %d of 300 frames, 18.8 MB written' $i >&2\n"
     "  printf '\\r\\033[K' >&2\n"
     "  echo \"There are $i events\"\n"
     "  i=$((i + 1))\n"
     "done\n",
     300},
};

// The ways standard output and error lead to one place.
enum class Place { pipe, file, appended_file, terminal, terminal_by_two_names };
const std::pair<Place, const char*> places[] = {{Place::pipe, "one pipe (2>&1 | cat)"},
                                                {Place::file, "one file (>f 2>&1)"},
                                                {Place::appended_file, "one file appended twice (>>f 2>>f)"},
                                                {Place::terminal, "one terminal"},
                                                {Place::terminal_by_two_names, "one terminal (2>/dev/tty)"}};

// What reaches the place when program (through daq_run or not) runs with both streams there;
// raw is what the program wrote (a terminal shows its line feeds as CR LF).
std::string into_one_place(const support::Workdir& dir, Place place, bool through, const std::string& program,
                           std::string& raw) {
  const std::string command = (through ? "\"$0\" " : "") + program;
  std::string shown;
  const bool terminal = place == Place::terminal || place == Place::terminal_by_two_names;
  if (terminal) {
    int status = -1;
    std::vector<std::string> argv{program};
    if (through) argv.insert(argv.begin(), support::program_path("daq_run"));
    // The terminal as the controlling one of a session of its own, where /dev/tty names it.
    if (place == Place::terminal_by_two_names)
      argv.insert(argv.begin(),
                  {"/usr/bin/setsid", "-w", "-c", "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/tty"});
    shown = on_terminal(dir, argv, status, place == Place::terminal_by_two_names);
    EXPECT_EQ(status, 0);
  } else {
    const std::string redirection = place == Place::pipe   ? " 2>&1 | cat > test.both"
                                    : place == Place::file ? " > test.both 2>&1"
                                                           : " >> test.both 2>> test.both";
    const support::Result r = dir.shell("daq_run", command + redirection);
    EXPECT_EQ(r.status, 0) << r.err;
    shown = dir.read("test.both");
  }
  raw = terminal ? as_written(shown) : shown;
  return shown;
}

// Standard output and error into one place arrive there in the order written, byte for byte as
// without daq_run, and the record keeps them as one stream, as standard output.
TEST(PassthroughOrder, BothStreamsIntoOnePlaceArriveInTheOrderWritten) {
  for (const Writer& w : writers) {
    for (const auto& [place, name] : places) {
      SCOPED_TRACE(std::string(w.name) + " into " + name);
      support::Workdir alone(support::Layout::bare), through(support::Layout::bare);
      alone.utility("writer", w.script);
      through.utility("writer", w.script);
      std::string written, through_written;
      const std::string a = into_one_place(alone, place, false, "./writer", written);
      const std::string t = into_one_place(through, place, true, "./writer", through_written);
      EXPECT_EQ(t, a);
      ASSERT_LT(written.size(), catalogue::kept_bytes);
      const catalogue::Run r = runtest::runs_of(through).at(0);
      EXPECT_EQ(r.stdout_head, written);
      EXPECT_EQ(r.stdout_bytes, static_cast<long long>(written.size()));
      EXPECT_EQ(r.stderr_bytes, 0);
      EXPECT_EQ(r.dumps, w.dumps);
    }
  }
}

// A program that leaves a child running, which writes to both streams once the program has
// ended (or is a zombie: alone on the test's terminal no one reaps it before the terminal's
// end); the child tells how it ended in test.child, and when it wrote by test.late.
const std::string leaves_a_child =
    "#!/bin/sh\n"
    "parent=$$\n"
    "( (\n"
    "  while s=$(cut -d' ' -f3 /proc/$parent/stat 2>/dev/null) && [ \"$s\" != Z ]; do sleep 0.01; done\n"
    "  sleep 0.2\n"
    "  : > test.late\n"
    "  echo child 1; echo child 2 >&2; echo child 3\n"
    ") ; echo $? > test.child ) &\n"
    "echo parent\n";

// The UTC time of a file's last change, as the catalogue writes times.
std::string changed_at(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "";
  std::tm utc{};
  ::gmtime_r(&st.st_mtim.tv_sec, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", st.st_mtim.tv_nsec / 1000);
  return text;
}

// What a child that the program leaves running writes reaches where it would without daq_run,
// the child meets no closed pipe or hung-up terminal, and daq_run waits for it; the run's end
// in the record is the program's.
TEST(PassthroughChildren, AChildLeftRunningKeepsItsOutputs) {
  enum class Way { one_pipe, two_pipes, terminal };
  for (const Way way : {Way::one_pipe, Way::two_pipes, Way::terminal}) {
    SCOPED_TRACE(way == Way::one_pipe ? "one pipe" : way == Way::two_pipes ? "two pipes" : "terminal");
    support::Workdir alone(support::Layout::bare), through(support::Layout::bare);
    std::string shown[2];
    for (const bool via : {false, true}) {
      const support::Workdir& dir = via ? through : alone;
      dir.utility("program", leaves_a_child);
      const std::string command = via ? "\"$0\" ./program" : "./program";
      if (way == Way::terminal) {
        int status = -1;
        std::vector<std::string> argv{"./program"};
        if (via) argv.insert(argv.begin(), support::program_path("daq_run"));
        shown[via] = on_terminal(dir, argv, status);
        EXPECT_EQ(status, 0);
      } else {
        const std::string line = way == Way::one_pipe
                                     ? command + " 2>&1 | cat > test.out"
                                     : "( " + command + " | cat > test.out ) 2>&1 | cat > test.err";
        const support::Result r = dir.shell("daq_run", line);
        EXPECT_EQ(r.status, 0) << r.err;
        shown[via] = dir.read("test.out");
        if (way == Way::two_pipes) shown[via] += "\n--- standard error:\n" + dir.read("test.err");
      }
      EXPECT_EQ(dir.exists("test.child") ? dir.read("test.child") : "(no end)", "0\n")
          << (via ? "through daq_run" : "alone");
    }
    EXPECT_EQ(shown[1], shown[0]);
    EXPECT_NE(shown[0].find("child 3"), std::string::npos) << shown[0];
    const catalogue::Run r = runtest::runs_of(through).at(0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.stdout_tail.find("child 3\n"), std::string::npos) << r.stdout_tail;
    if (through.exists("test.late")) {
      EXPECT_LT(r.ended, changed_at(through.at("test.late")));
    }
  }
}

// Once the program has ended, a stop signal ends daq_run's wait for what it left running: with
// the program's status, and what had come on record.
TEST(PassthroughChildren, AStopEndsTheWaitForWhatTheProgramLeftRunning) {
  support::Workdir dir(support::Layout::bare);
  dir.utility(
      "program",
      "#!/bin/sh\n"
      "parent=$$\n"
      "( while s=$(cut -d' ' -f3 /proc/$parent/stat 2>/dev/null) && [ \"$s\" != Z ]; do sleep 0.01; done\n"
      "  sleep 0.2; echo late; exec sleep 1000 ) &\n"
      "echo parent\n");
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  support::Child child(dir.path(), {support::program_path("daq_run"), "./program"}, {.setup = [p] {
                         ::dup2(p[1], 1);
                         ::dup2(p[1], 2);
                       }});
  ::close(p[1]);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string got;
  EXPECT_TRUE(child.until([&] {
    char buffer[256];
    for (ssize_t n; (n = ::read(p[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    return got.find("late\n") != std::string::npos;
  }));
  EXPECT_EQ(got, "parent\nlate\n");
  EXPECT_EQ(child.stop(SIGTERM), 0);
  ::close(p[0]);
  const catalogue::Run r = runtest::runs_of(dir).at(0);
  EXPECT_EQ(r.state, catalogue::ended);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.stdout_head, "parent\nlate\n");
}

// The state letter of process pid ("R", "S", "T" when stopped), or "" when it is gone.
std::string state_of(long long pid) {
  std::string stat;
  try {
    stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return "";
  }
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// True when every process of process group pgid is stopped, ended (a zombie whose parent is
// stopped), or waits for a child that is stopped (a program that starts a utility waits in the
// kernel until the child runs it: a stop in between stops the child, and the parent waits on),
// and there is one at least.
bool group_stopped(long long pgid) {
  struct Process {
    long long pid, parent;
    char state;
  };
  std::vector<Process> group;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = support::read_file(e.path() / "stat");
    } catch (const std::exception&) {
      continue;  // no process, or gone meanwhile
    }
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    Process p{0, 0, 0};
    long long group_of = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %lld %lld", &p.state, &p.parent, &group_of) != 3 ||
        group_of != pgid)
      continue;
    p.pid = std::stoll(name);
    group.push_back(p);
  }
  const auto stopped = [&](const Process& p) {
    if (p.state == 't' || p.state == 'T' || p.state == 'Z' || p.state == 'X') return true;
    return p.state == 'D' && std::any_of(group.begin(), group.end(), [&](const Process& c) {
             return c.parent == p.pid && c.state == 'T';
           });
  };
  return !group.empty() && std::all_of(group.begin(), group.end(), stopped);
}

// On a terminal the program has a session of its own; a stop of daq_run (Ctrl-Z) stops it too,
// and a continue (fg) continues both.
TEST(PassthroughTerminal, AStopOfDaqRunStopsTheProgramAndAContinueContinuesIt) {
  support::Workdir dir(continuous);
  int master = -1, terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  support::Child child(dir.path(),
                       {support::program_path("daq_run"), "grab_plain_tagged_dense", "r", "2147483647"},
                       {.setup = [terminal] {
                         ::dup2(terminal, 1);
                         ::dup2(terminal, 2);
                         ::close(terminal);
                       }});
  ::close(terminal);
  std::thread drain([master] {
    char buffer[4096];
    while (::read(master, buffer, sizeof buffer) > 0) {
    }
  });
  const std::string file = "r_raw_d_2147483647.bin";
  std::optional<catalogue::Run> r;
  // The run is on record before the program has made its file: wait for both. The size is read
  // without throwing, since an exception here would leave the drain thread joinable.
  const auto size = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(dir.at(file), ec);
    return ec ? 0 : bytes;
  };
  ASSERT_TRUE(child.until([&] {
    return (r = catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), file)).has_value() && size() > 0;
  }));
  ::kill(child.pid(), SIGTSTP);
  EXPECT_TRUE(child.until([&] { return state_of(child.pid()) == "T" && group_stopped(r->pid); }));
  const auto stopped = size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(size(), stopped);
  ::kill(child.pid(), SIGCONT);
  EXPECT_TRUE(child.until([&] { return state_of(r->pid) != "T" && size() > stopped; }));
  EXPECT_EQ(child.stop(SIGTERM), 128 + SIGTERM);
  drain.join();
  ::close(master);
  EXPECT_EQ(runtest::runs_of(dir).at(0).exit_status, 128 + SIGTERM);
}

// A Ctrl-C on the terminal stops the program through daq_run as it stops it alone: the terminal
// is the controlling one of the session that the test starts on it.
TEST(PassthroughTerminal, ACtrlCStopsTheProgramAsAlone) {
  for (const bool through : {false, true}) {
    SCOPED_TRACE(through ? "through daq_run" : "alone");
    support::Workdir dir(continuous);
    int master = -1, terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv{
        "/usr/bin/setsid", "-w", "-c", support::program_path("grab_plain_tagged_dense"), "r", "2147483647"};
    if (through) argv.insert(argv.begin() + 3, support::program_path("daq_run"));
    support::Child child(dir.path(), argv, {.setup = [terminal] {
                           for (int fd = 0; fd < 3; ++fd) ::dup2(terminal, fd);
                           ::close(terminal);
                         }});
    ::close(terminal);
    // The terminal is read until its end (or a deadline, when it is closed: its hang-up ends
    // what still runs on it); the Ctrl-C is typed once the run's file holds a frame.
    const std::string file = "r_raw_d_2147483647.bin";
    bool typed = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline;) {
      pollfd p{master, POLLIN, 0};
      char buffer[4096];
      if (::poll(&p, 1, 10) > 0 && ::read(master, buffer, sizeof buffer) <= 0) break;
      std::error_code ec;
      if (!typed && std::filesystem::file_size(dir.at(file), ec) > 0 && !ec) {
        const char interrupt = '\003';
        typed = ::write(master, &interrupt, 1) == 1;
      }
    }
    ::close(master);
    EXPECT_TRUE(typed);
    const support::Result r = child.finish(20);
    EXPECT_FALSE(child.hung());
    EXPECT_EQ(r.status, 128 + SIGINT);
    if (through) {
      EXPECT_EQ(runtest::runs_of(dir).at(0).exit_status, 128 + SIGINT);
    }
  }
}

// A daq_run at a closed descriptor hands it on closed: the program meets it as it would alone.
TEST(PassthroughDescriptors, AClosedStandardOutputStaysClosed) {
  support::Workdir alone(continuous), through(continuous);
  const support::Launch closed{.setup = [] { ::close(1); }};
  const support::Result a = alone.run("grab_plain_tagged_dense", {"r", "3"}, closed);
  const support::Result t = through.run("daq_run", {"grab_plain_tagged_dense", "r", "3"}, closed);
  expect_same(a, t, "stdout closed");
  EXPECT_NE(a.status, 0);
  EXPECT_EQ(files_of(through), files_of(alone));
}

// A daq_run whose standard output fills (/dev/full) fails as the program fails alone, with the
// reason, also when the program had put all it wrote into the pipe and ended well.
TEST(PassthroughDescriptors, AFullStandardOutputIsAFailureWithTheReason) {
  const support::Launch full{.setup = [] {
    const int fd = ::open("/dev/full", O_WRONLY);
    ::dup2(fd, 1);
  }};
  const std::vector<std::vector<std::string>> commands = {
      {"grab_plain_tagged_dense", "--help"}, {"/bin/echo", "a line"}, {"/usr/bin/seq", "300000"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    support::Workdir dir(continuous);
    const support::Result t = dir.run("daq_run", command, full);
    EXPECT_NE(t.status, 0) << t.err;
    EXPECT_NE(t.err.find("daq_run: cannot write standard output: No space left on device\n"),
              std::string::npos)
        << t.err;
    EXPECT_EQ(runtest::runs_of(dir).size(), 1u);
  }
}

// Signals from outside reach the program through daq_run, and a stop shows in its record.
TEST(PassthroughSignals, AStopSentToDaqRunStopsTheProgram) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    support::Workdir dir(continuous);
    support::Child child = dir.start("daq_run", {"grab_plain_tagged_dense", "r", "2147483647"});
    ASSERT_TRUE(child.until([&] {
      return dir.exists("r_raw_d_2147483647.bin") &&
             std::filesystem::file_size(dir.at("r_raw_d_2147483647.bin")) > 0;
    }));
    const int status = child.stop(sig);
    EXPECT_EQ(status, 128 + sig) << child.err();
    const catalogue::Run r = runtest::runs_of(dir).at(0);
    EXPECT_EQ(r.exit_status, 128 + sig);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].whole, true);
    EXPECT_GT(r.files[0].items, 0);
    EXPECT_EQ(r.files[0].size, *r.files[0].items * static_cast<long long>(formats::dense::frame_bytes));
  }
}

// A program that dies of a signal: daq_run exits with 128 + N, and the record names the signal.
TEST(PassthroughSignals, AProgramKilledBySignalIsTold) {
  support::Workdir dir(continuous);
  support::Child child = dir.start("daq_run", {"grab_plain_tagged_dense", "r", "2147483647"});
  std::optional<catalogue::Run> r;
  // Killed once its file holds a frame: a program killed before it made its file wrote none.
  ASSERT_TRUE(child.until([&] {
    return (r = catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "r_raw_d_2147483647.bin"))
               .has_value() &&
           dir.exists("r_raw_d_2147483647.bin") &&
           std::filesystem::file_size(dir.at("r_raw_d_2147483647.bin")) > 0;
  }));
  ASSERT_GT(r->pid, 0);
  ::kill(static_cast<pid_t>(r->pid), SIGKILL);
  EXPECT_EQ(child.finish().status, 128 + SIGKILL);
  r = runtest::runs_of(dir).at(0);
  EXPECT_EQ(r->state, catalogue::ended);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_FALSE(r->exit_status);
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_TRUE(r->files[0].size);
}

}  // namespace

namespace {

// The record of files that do not simply grow from nothing: one of an earlier run that the
// program empties and writes anew, and files that a stand-in for a recorder leaves damaged
// (a stand-in of the recorder's name, whose naming rule daq_run applies).
TEST(PassthroughFiles, RecordsWhatTheFileHoldsAtTheEnd) {
  struct FileCase {
    const char* name;
    std::string script;  // writes r_raw_2.txt or r_raw_d_2.bin
    const char* program;
    std::optional<long long> items;
    bool whole;
    const char* damage;  // a part of the damage text
  };
  auto seven = std::make_unique<stream::Frame>();
  seven->fill(7);
  const std::string frame = support::text_frame(*seven);
  const FileCase file_cases[] = {
      {"damaged_text", "cat test.frame > r_raw_2.txt; echo 0xnothex >> r_raw_2.txt\n",
       "grab_plain_tagged_text", 1, false, "frame 1, line"},
      {"cut_dense", "head -c 253440 /dev/zero > r_raw_d_2.bin\n", "grab_plain_tagged_dense", 1, false,
       "frame 1"},
      {"cut_after_growing",
       "head -c 337920 /dev/zero > r_raw_d_2.bin; sleep 0.1; truncate -s 168960 r_raw_d_2.bin\n",
       "grab_plain_tagged_dense", 1, true, ""},
      {"replaced",
       "head -c 337920 /dev/zero > r_raw_d_2.bin; sleep 0.1; head -c 168960 /dev/urandom > t; mv t "
       "r_raw_d_2.bin\n",
       "grab_plain_tagged_dense", 1, true, ""},
  };
  for (const FileCase& c : file_cases) {
    SCOPED_TRACE(c.name);
    support::Workdir dir(support::Layout::bare);
    dir.write("test.frame", frame);
    dir.utility(c.program, "#!/bin/sh\n" + c.script);
    const support::Result r = dir.run("daq_run", {"./" + std::string(c.program), "r", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const catalogue::Run run = runtest::runs_of(dir).at(0);
    ASSERT_EQ(run.files.size(), 1u);
    const catalogue::FileRecord& f = run.files[0];
    EXPECT_EQ(f.items, c.items);
    EXPECT_EQ(f.whole, c.whole);
    EXPECT_NE(f.damage.find(c.damage), std::string::npos) << f.damage;
    EXPECT_EQ(f.hash, runtest::hash_of(dir.read(f.name)));
    EXPECT_EQ(f.size, static_cast<long long>(dir.read(f.name).size()));
  }
  // A file of an earlier run, larger than this run's: emptied by the recorder and written anew.
  support::Workdir dir(continuous);
  dir.write("r_raw_d_3.bin", std::string(10 * formats::dense::frame_bytes, 'x'));
  ASSERT_EQ(dir.run("daq_run", {"grab_plain_tagged_dense", "r", "3"}).status, 0);
  const catalogue::FileRecord f = runtest::runs_of(dir).at(0).files.at(0);
  EXPECT_EQ(f.items, 3);
  EXPECT_EQ(f.hash, runtest::hash_of(dir.read("r_raw_d_3.bin")));
  // A file the run did not touch is not the run's.
  ASSERT_EQ(dir.run("daq_run", {"grab_plain_tagged_dense", "r"}).status, 2);
  dir.write("r_raw_d_.bin", "");
  EXPECT_TRUE(runtest::runs_of(dir).at(1).files.empty());
}

}  // namespace
