// What every program of the toolkit answers to --help and --version, and the progress line that
// the acquiring programs keep on a terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "support/workdir.hpp"

namespace {

const std::vector<std::string> programs = {
    "grab_plain_tagged_text", "grab_plain_tagged_sparse", "grab_plain_tagged_dense", "grab_plain_strict_text",
    "grab_plain_strict_sparse", "grab_plain_strict_dense", "grab_delta_tagged_text", "grab_delta_tagged_sparse",
    "grab_delta_tagged_dense", "grab_delta_strict_text", "grab_delta_strict_sparse", "grab_delta_strict_dense",
    "burst_window_text", "burst_fixed_sparse", "noise_scan", "noise_mask", "noise_map", "frame_info", "frame_png",
    "daq_workdir", "daq_monitor"};

TEST(cli, every_program_answers_help_and_version) {
  support::Workdir dir("sleep_scale = 0\n");
  for (const auto& p : programs) {
    for (const std::string option : {"--help", "-h"}) {
      const auto r = dir.run(p, {option});
      EXPECT_EQ(r.status, 0) << p << " " << option;
      EXPECT_NE(r.out.find("sage: " + p), std::string::npos) << p << " " << option << ": " << r.out;
      EXPECT_NE(r.out.find("xit status"), std::string::npos) << p;
    }
    const auto v = dir.run(p, {"--version"});
    EXPECT_EQ(v.status, 0) << p;
    EXPECT_EQ(v.out, p + " " + PIXDAQ_VERSION + "\n");
  }
  // Nothing ran on the card.
  EXPECT_FALSE(dir.exists("kvz.dro"));
}

TEST(cli, a_count_that_asks_for_help_is_help) {
  support::Workdir dir("sleep_scale = 0\n");
  for (const std::string p : {"grab_delta_strict_dense", "burst_window_text"}) {
    const auto r = dir.run(p, {"run", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: " + p + " RUN_LABEL COUNT"), std::string::npos);
  }
  EXPECT_EQ(dir.run("noise_scan", {"-h"}).status, 0);
  EXPECT_EQ(dir.run("noise_mask", {"--help"}).status, 0);
  EXPECT_FALSE(dir.exists("kvz.dro"));
  EXPECT_FALSE(dir.exists("run_cds_d_--help.bin"));
}

// Runs program in dir with standard error on a pseudo-terminal and standard output in a file;
// returns what the terminal showed.
std::string run_on_terminal(const support::Workdir& dir, const std::string& program,
                            const std::vector<std::string>& args, int& status) {
  std::vector<std::string> argv{(support::bin_dir() / program).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string out_path = (dir.path() / "stdout.txt").string();
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  std::string shown;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    shown.append(buf, static_cast<std::size_t>(n));
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  close(master);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return shown;
}

TEST(cli, progress_line_on_a_terminal_never_reaches_standard_output) {
  support::Workdir dir("sleep_scale = 0\nbursts = 30\n");
  int status = -1;
  const std::string shown = run_on_terminal(dir, "grab_plain_tagged_dense", {"run", "25"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("grab_plain_tagged_dense: 0 of 25 frames"), std::string::npos) << shown;
  EXPECT_NE(shown.find("MB written"), std::string::npos);
  // Erased at the end: the last thing on the terminal clears the line.
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
  const std::string out = dir.read("stdout.txt");
  EXPECT_EQ(out.find("frames/s"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_NE(out.find("I find first pixel"), std::string::npos);
  // Without a terminal there is no progress line at all.
  const auto r = dir.run("grab_plain_tagged_dense", {"run", "2"});
  EXPECT_EQ(r.err, "");
}

}  // namespace

namespace {

TEST(cli, messages_that_cannot_reach_standard_output_fail_the_run) {
  support::Workdir dir("sleep_scale = 0\nbursts = 3\n");
  const std::string program = (support::bin_dir() / "grab_plain_tagged_dense").string();
  const auto r = support::run_in(dir.path(), {"/bin/sh", "-c", program + " run 2 >/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "grab_plain_tagged_dense: cannot write standard output: No space left on device\n");
  // The frames themselves are whole.
  EXPECT_EQ(dir.read("run_raw_d_2.bin").size(), 2u * 168960);
}

}  // namespace
