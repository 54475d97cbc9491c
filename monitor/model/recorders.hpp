// The recorders of ours alive in a working directory, found without changing them.
//
// A recorder is found by its working directory and its command line (/proc/PID/cwd and
// /proc/PID/cmdline): the program, the run label and the count, from which its output names
// follow by the program's naming rule in the table of the programs (formats/programs.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor::model {

// A recorder of ours alive in the directory.
struct LiveRecorder {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string program;  // its name, without directory
  std::vector<std::string> args;
  int count = 0;                     // the count as the recorder reads it
  std::vector<std::string> outputs;  // the files it writes (the noise scan: all three)
  bool stopped = false;              // stopped by a signal (SIGSTOP, SIGTSTP) or traced
  double seconds = 0;                // how long it has run
};

// The files that a run of program with args (the arguments after the program's name) writes, by
// its naming rule (formats::Program::outputs); empty for a program that does not acquire, or
// when operands are missing (it then writes nothing).
std::vector<std::string> live_outputs_of(std::string_view program, const std::vector<std::string>& args);

// The recorders of ours whose working directory is the directory dir_device / dir_inode names,
// read from proc (normally "/proc"). Processes that vanish or cannot be read meanwhile, zombies
// and processes of other programs are left out.
std::vector<LiveRecorder> find_recorders(dev_t dir_device, ino_t dir_inode,
                                         const std::filesystem::path& proc = "/proc");

// The recorder among recorders that writes name, or nullptr.
const LiveRecorder* writer_of(const std::vector<LiveRecorder>& recorders, std::string_view name);

// The recorders alive in one directory, looked up anew at most every period.
class RecorderScan {
 public:
  explicit RecorderScan(std::chrono::milliseconds period = std::chrono::milliseconds(1000));
  // The recorders whose working directory is the directory open as dir_fd (matched by its
  // device and inode), as found at the last look.
  std::vector<LiveRecorder> recorders(int dir_fd);

 private:
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point scanned_{};
  std::vector<LiveRecorder> recorders_;
};

}  // namespace monitor::model
