// Running the toolkit's programs from the tests: each in a process group of its own under a
// watchdog, its standard output and error captured; and reading what the programs print.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Where the build put the programs.
std::filesystem::path bin_dir();
// The path of the program of the build called name (a path below bin_dir(), such as
// "emulator/rorc_receive", also works).
std::string program_path(const std::string& name);

// The longest a test waits for what it needs (a file, an answer, a program's end), in seconds:
// fitted to the slowest machine the tests are made for (2 cores, a sanitizer build, other tests
// beside), with room to spare. A wait ends as soon as what it waits for is there: only a fault
// waits this long.
inline constexpr double patience = 120;

// How a program ended and what it printed.
struct Result {
  int status = 0;   // exit status, or 128 + the number of the signal that killed it
  std::string out;  // standard output
  std::string err;  // standard error
  int signal = 0;   // the signal that killed it, 0 when it exited
};

// How a child starts and how long it may take.
struct Launch {
  // The watchdog: a child that has not ended after this many seconds is killed with its whole
  // process group.
  double seconds = patience;
  // Runs in the child just before the program starts, after its standard descriptors are in
  // place: to set a resource limit or a signal disposition, or to close a descriptor. It must
  // only make system calls.
  std::function<void()> setup{};
  // "NAME=VALUE" entries added to (or replacing in) the environment.
  std::vector<std::string> env{};
};

// One program running in a working directory, in a process group of its own (so that a signal
// to the group reaches it and the card utilities it runs, as a terminal's Ctrl-C does, and
// nothing else). Standard input is /dev/null; standard output and error go to files of its own
// in the temporary folder, never into the working directory. Killed with its group at the end if
// it still runs.
class Child {
 public:
  // Starts argv (argv[0] a path, absolute or relative to dir) in dir.
  Child(const std::filesystem::path& dir, const std::vector<std::string>& argv, Launch launch = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig to the program alone.
  void signal(int sig) const;
  // Sends sig to its whole process group.
  void signal_group(int sig) const;

  // True while the program runs; once it has ended, it is reaped.
  bool running();
  // Polls until ready() holds or the program has ended; false after seconds without either.
  bool until(const std::function<bool()>& ready, double seconds = patience);
  // Waits for the end, at most the launch's watchdog time (or seconds); a program still running
  // then is killed with its group, and hung() tells so. The rest of the group is killed once the
  // program has ended: no utility may linger.
  Result finish();
  Result finish(double seconds);
  // True when a finish() had to kill a program that did not end in time.
  bool hung() const { return hung_; }
  // Sends sig to the program and waits for its end: its status. A program that does not end
  // within seconds fails the test.
  int stop(int sig, double seconds = patience);
  // Stops the program with SIGSTOP and waits until it is stopped, at most seconds: false when it
  // ended first. resume() lets it go on (SIGCONT).
  bool pause(double seconds = patience);
  void resume() const;
  // True when the program holds the file whose status is file open (the same device and inode).
  bool holds_open(const struct stat& file) const;
  // Seconds from the start to the end (or to now, while it runs).
  double seconds() const;
  // What it has written to standard output and error so far.
  std::string out() const;
  std::string err() const;

 private:
  void reaped(int raw_status);

  Launch launch_;
  std::string out_, err_;  // the files of standard output and error
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool hung_ = false;
  int raw_status_ = 0;
  std::chrono::steady_clock::time_point started_, ended_;
};

// Runs argv in dir to its end under the watchdog; a program that does not end in time fails the
// test (its status is then 137).
Result run_in(const std::filesystem::path& dir, const std::vector<std::string>& argv,
              const Launch& launch = {});

// The message of a dump without a first pixel, printed without a line end.
inline constexpr std::string_view bad_dump = "Data received in kvz.dro is wrong!!!!!!!!!! ";
// The counts of the "There are %d events" lines in a program's standard output.
std::vector<int> event_lines(const std::string& out);
// True when the output ends with bad_dump.
bool ends_on_bad_dump(std::string_view out);

}  // namespace support
