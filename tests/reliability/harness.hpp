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

// The message of a dump without a first pixel, printed without a line end.
inline constexpr std::string_view bad_dump = "Data received in kvz.dro is wrong!!!!!!!!!! ";

// One program of the toolkit running in a working directory, in a process group of its own (so
// that a signal to the group reaches it and the card utilities it runs, as a terminal's Ctrl-C
// does, and nothing else). Its standard output and error go to files beside the directory.
class Child {
 public:
  Child(const fs::path& dir, const std::string& program, const std::vector<std::string>& args)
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
                           const std::vector<std::string>& args, double seconds = 20) {
  Child child(dir.path(), program, args);
  support::Result r = child.finish(seconds);
  EXPECT_FALSE(child.hung()) << program << " did not end within " << seconds << " s";
  return r;
}

// Replaces the receive utility of dir by one that does nothing, so that every acquisition reads
// whatever "kvz.dro" holds (or its absence).
inline void fixed_dump(const support::Workdir& dir) {
  const fs::path receive = dir.path() / "rorc_receive";
  fs::remove(receive);
  support::write_file(receive, "#!/bin/sh\nexit 0\n");
  fs::permissions(receive, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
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
