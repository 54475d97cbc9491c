/*
 * Forks a program into a process group of its own, with its output sent to two temporary files,
 * and follows it by polling. running() is the centre: it asks waitpid without blocking and passes
 * the status of an ended program to reaped(), after which the process is not waited for again.
 * until(), finish(), stop() and pause() build on it, and finish() turns the stored raw status and
 * the two files into a Result. The destructor kills what is left of the group and removes the
 * files.
 */
#include "support/launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/workdir.hpp"

extern char** environ;

namespace support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bin_dir() { return PIXDAQ_BIN_DIR; }

std::string program_path(const std::string& name) { return (bin_dir() / name).string(); }

namespace {

// A new empty file in the temporary folder for one of a child's outputs; its name.
std::string output_file(const char* what) {
  // mkostemp replaces the X's in place, so pattern holds the real name afterwards. The file stays
  // behind closed, for the child to reopen and the destructor to remove.
  std::string pattern = (fs::temp_directory_path() / ("pixdaq-" + std::string(what) + "-XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create " + pattern);
  ::close(fd);
  return pattern;
}

// The environment with entries ("NAME=VALUE") added, replacing those of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& entries) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& added : entries) {
      const std::size_t name = added.find('=');
      // The comparison includes the '=', so adding "TMP=/x" replaces TMP but leaves TMPDIR alone.
      // Each entry must therefore contain a '='.
      if (entry.substr(0, name + 1) == std::string_view(added).substr(0, name + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), entries.begin(), entries.end());
  return env;
}

// Any failure to read gives an empty string, so a caller cannot tell a missing file from an empty
// one.
std::string read_if_there(const std::string& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

Child::Child(const fs::path& dir, const std::vector<std::string>& argv, Launch launch)
    : launch_(std::move(launch)), out_(output_file("out")), err_(output_file("err")) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> args = argv;
  // These pointers lead into the strings of args, which must not change or go away before execve;
  // the null pointer ends the list.
  std::vector<char*> c_argv;
  for (std::string& a : args) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  std::vector<std::string> env = environment_with(launch_.env);
  std::vector<char*> c_env;
  for (std::string& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  const std::string where = dir.string();

  // Taken before the fork, so seconds() includes the time the program needs to start.
  started_ = Clock::now();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Runs before execve, which is why a relative argv[0] is resolved against dir. A failed
    // preparation ends with 126 and a failed execve with 127; _exit keeps the copy of the test
    // process from running its exit handlers or flushing its buffers.
    if (::chdir(where.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_.c_str(), O_WRONLY | O_TRUNC);
    const int err = ::open(err_.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // If the parent had a standard descriptor closed, open may have returned 0, 1 or 2 itself;
    // closing that one would take the stream away again.
    if (in > 2) ::close(in);
    if (out > 2) ::close(out);
    if (err > 2) ::close(err);
    if (launch_.setup) launch_.setup();
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also here, so that a group signal never precedes the child's own call
}

Child::~Child() {
  // A program not yet reaped is killed and then waited for, so that no zombie stays. A reaped one
  // can only have left other members of its group behind.
  if (!reaped_) {
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  } else {
    ::killpg(pid_, SIGKILL);
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove(out_, ignored);
  fs::remove(err_, ignored);
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

void Child::signal_group(int sig) const { ::killpg(pid_, sig); }

void Child::reaped(int raw_status) {
  reaped_ = true;
  raw_status_ = raw_status;
  ended_ = Clock::now();
}

bool Child::running() {
  if (reaped_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid just once, when it has ended;
  // the status must be stored at that moment.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped(status);
    return false;
  }
  return true;
}

bool Child::until(const std::function<bool()>& ready, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    // Asked before running(), so a condition already met counts even when the program has ended.
    if (ready()) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

Result Child::finish() { return finish(launch_.seconds); }

Result Child::finish(double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  // The end is checked before the deadline, so a program that has already ended is not counted as
  // hung, even with seconds = 0.
  while (running()) {
    if (Clock::now() >= deadline) {
      ::killpg(pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped(status);
      hung_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The utilities of the group may outlive the program by a moment; none may linger.
  ::killpg(pid_, SIGKILL);
  Result r;
  // waitpid was not asked to report stops, so a status that is not an exit means death by a
  // signal: SIGKILL, 9, gives 137.
  if (WIFEXITED(raw_status_)) {
    r.status = WEXITSTATUS(raw_status_);
  } else {
    r.signal = WTERMSIG(raw_status_);
    r.status = 128 + r.signal;
  }
  r.out = read_if_there(out_);
  r.err = read_if_there(err_);
  return r;
}

int Child::stop(int sig, double seconds) {
  // A program that has already ended gets no signal, and its own status is returned.
  if (running()) ::kill(pid_, sig);
  const Result r = finish(seconds);
  if (hung_)
    ADD_FAILURE() << "a child process did not end within " << seconds << " s of signal " << sig << "; killed";
  return r.status;
}

namespace {

// The state letter of process pid as /proc tells it ('T' when stopped, 'Z' when it ended), or 0
// when it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line reads like "42 (sh) T 1". The name may itself contain spaces or ')', so the last ')'
  // is the one to find; the state letter stands two characters after it.
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

}  // namespace

bool Child::pause(double seconds) {
  if (!running()) return false;
  ::kill(pid_, SIGSTOP);
  // SIGSTOP takes effect some time after kill returns, hence the polling until /proc shows the
  // stop.
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const char state = process_state(pid_);
    if (state == 'T' || state == 't') return true;
    if (state == 'Z' || state == 0 || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void Child::resume() const { ::kill(pid_, SIGCONT); }

bool Child::holds_open(const struct stat& file) const {
  std::error_code ec;
  // With ec, a process that is gone gives an empty listing instead of an exception, and the answer
  // is false.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    struct stat st {};
    // stat follows each link to the open file itself, so a file renamed since it was opened still
    // matches.
    if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
      return true;
  }
  return false;
}

double Child::seconds() const {
  // ended_ is the moment the end was noticed by a poll, so it can lie a little after the real one.
  return std::chrono::duration<double>((reaped_ ? ended_ : Clock::now()) - started_).count();
}

std::string Child::out() const { return read_if_there(out_); }

std::string Child::err() const { return read_if_there(err_); }

Result run_in(const fs::path& dir, const std::vector<std::string>& argv, const Launch& launch) {
  Child child(dir, argv, launch);
  Result r = child.finish();
  if (child.hung()) ADD_FAILURE() << argv.front() << " did not end within " << launch.seconds << " s; killed";
  return r;
}

std::vector<int> event_lines(const std::string& out) {
  std::vector<int> counts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int n = 0;
    char rest = 0;
    // The %c detects trailing text: "There are 12 events" converts one item and counts, while
    // "There are 12 events." converts two and is skipped.
    if (std::sscanf(line.c_str(), "There are %d events%c", &n, &rest) == 1) counts.push_back(n);
  }
  return counts;
}

bool ends_on_bad_dump(std::string_view out) { return out.ends_with(bad_dump); }

}  // namespace support
