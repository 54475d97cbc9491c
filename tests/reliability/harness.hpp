// Helpers of the reliability tests: programs run in their own process group under a watchdog,
// signals sent at chosen moments, and working directories that feed a fixed dump.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/workdir.hpp"

namespace reliability {

namespace fs = std::filesystem;

inline constexpr std::size_t text_frame = 929287;
inline constexpr std::size_t sparse_frame = 33792;
inline constexpr std::size_t dense_frame = 168960;

inline constexpr std::size_t text_event = 11 + 5 * text_frame;  // "cccccccccc\n" and five frames
inline constexpr std::size_t sparse_event = 5 * sparse_frame;

// One of the fifteen acquiring programs, as the fault tests run it: with run label "r" and a
// count, writing items of a fixed size.
struct Acquirer {
  std::string program;
  std::string output;  // the file it writes, with # for the count text (noise_scan: its first file)
  std::string unit;    // what its messages count
  std::size_t item;    // bytes of one item
  std::vector<std::string> args(const std::string& count) const {
    return program == "noise_scan" ? std::vector<std::string>{count} : std::vector<std::string>{"r", count};
  }
  std::string file(const std::string& count) const {
    std::string name = output;
    if (const auto at = name.find('#'); at != std::string::npos) name.replace(at, 1, count);
    return name;
  }
};

inline void PrintTo(const Acquirer& a, std::ostream* os) { *os << a.program; }

inline const std::vector<Acquirer>& acquirers() {
  static const std::vector<Acquirer> all = {
      {"grab_plain_tagged_text", "r_raw_#.txt", "frames", text_frame},
      {"grab_plain_tagged_sparse", "r_raw_#.bin", "frames", sparse_frame},
      {"grab_plain_tagged_dense", "r_raw_d_#.bin", "frames", dense_frame},
      {"grab_plain_strict_text", "r_raw_#.txt", "frames", text_frame},
      {"grab_plain_strict_sparse", "r_raw_#.bin", "frames", sparse_frame},
      {"grab_plain_strict_dense", "r_raw_d_#.bin", "frames", dense_frame},
      {"grab_delta_tagged_text", "r_cds_#.txt", "difference frames", text_frame},
      {"grab_delta_tagged_sparse", "r_cds_#.bin", "difference frames", sparse_frame},
      {"grab_delta_tagged_dense", "r_cds_d_#.bin", "difference frames", dense_frame},
      {"grab_delta_strict_text", "r_cds_#.txt", "difference frames", text_frame},
      {"grab_delta_strict_sparse", "r_cds_#.bin", "difference frames", sparse_frame},
      {"grab_delta_strict_dense", "r_cds_d_#.bin", "difference frames", dense_frame},
      {"burst_window_text", "r_raw_#.txt", "events", text_event},
      {"burst_fixed_sparse", "r_raw_#.bin", "events", sparse_event},
      {"noise_scan", "hotpixel0.dro", "frames", dense_frame},
  };
  return all;
}

inline const Acquirer& acquirer(const std::string& program) {
  for (const Acquirer& a : acquirers())
    if (a.program == program) return a;
  throw std::invalid_argument("no acquiring program " + program);
}

// The message of a dump without a first pixel, printed without a line end.
inline constexpr std::string_view bad_dump = "Data received in kvz.dro is wrong!!!!!!!!!! ";

// One program of the toolkit running in a working directory, in a process group of its own (so
// that a signal to the group reaches it and the card utilities it runs, as a terminal's Ctrl-C
// does, and nothing else). Its standard output and error go to files beside the directory.
class Child {
 public:
  // setup, when given, runs in the child just before the program starts (after its standard
  // descriptors are in place): to set a resource limit or a signal disposition, or to close a
  // descriptor. It must only make system calls.
  Child(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
        const std::function<void()>& setup = {})
      : out_(dir.string() + ".stdout"), err_(dir.string() + ".stderr") {
    std::vector<std::string> argv{(support::bin_dir() / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (setup) setup();
      ::execv(c_argv[0], c_argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so that a group signal never precedes the child's own call
  }
  ~Child() {
    if (!reaped_) {
      ::killpg(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove(out_, ignored);
    fs::remove(err_, ignored);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // To the program alone.
  void signal(int sig) const { ::kill(pid_, sig); }
  // To its whole process group.
  void signal_group(int sig) const { ::killpg(pid_, sig); }

  // Polls until ready() holds or the program has ended; false after seconds without either.
  bool until(const std::function<bool()>& ready, double seconds = 20) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      if (ended()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  // Waits for the end; after seconds the group is killed and the result tells the hang.
  support::Result finish(double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::killpg(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        hung_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reaped_ = true;
    // The utilities of the group may outlive the program by a moment; none may linger.
    ::killpg(pid_, SIGKILL);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), support::read_file(out_),
            support::read_file(err_)};
  }
  // True when the last finish() had to kill a program that did not end in time.
  bool hung() const { return hung_; }

 private:
  // True once the program has ended (it is not reaped here).
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool hung_ = false;
};

// Runs a program to its end under a watchdog; a hang is a test failure.
inline support::Result run(const support::Workdir& dir, const std::string& program,
                           const std::vector<std::string>& args, double seconds = 20,
                           const std::function<void()>& setup = {}) {
  Child child(dir.path(), program, args, setup);
  support::Result r = child.finish(seconds);
  EXPECT_FALSE(child.hung()) << program << " did not end within " << seconds << " s";
  return r;
}

// Replaces the utility name of dir (a link into the build) by a shell script.
inline void utility(const support::Workdir& dir, const std::string& name, const std::string& script) {
  const fs::path path = dir.path() / name;
  fs::remove(path);
  support::write_file(path, script);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Replaces the receive utility of dir by one that only touches "kvz.dro" (so that it counts as
// a new dump), so that every acquisition reads whatever "kvz.dro" holds (or its absence).
inline void fixed_dump(const support::Workdir& dir) {
  utility(dir, "rorc_receive", "#!/bin/sh\ntouch -c kvz.dro\n");
}

// The dump that the emulated card writes for its first acquisition with these settings.
inline const std::string& dump_of(const std::string& settings) {
  static std::map<std::string, std::string> dumps;
  auto [it, fresh] = dumps.try_emplace(settings);
  if (fresh) {
    support::Workdir source(settings);
    const support::Result r = support::run_in(source.path(), {(source.path() / "rorc_receive").string(), "-k", "kvz.dro"});
    if (r.status != 0) throw std::runtime_error("rorc_receive failed: " + r.err);
    it->second = source.read("kvz.dro");
  }
  return it->second;
}

// The file's size, or -1 when it is missing.
inline long long size_of(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(n);
}

// A small deterministic generator for the moments of stops and for garbage bytes.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Uniform in [0, n).
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

}  // namespace reliability
