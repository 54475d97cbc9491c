// Running one program with its standard output and error passed through unchanged: every byte,
// in order, as it comes, while a copy is kept (run/capture.hpp). A stream that goes to a
// regular file is handed to the program as it is and read back afterwards; one that goes to a
// terminal reaches the program as a pseudo-terminal of its own, so that the program sees a
// terminal; any other goes through a pipe. When both lead to one place (one terminal, pipe or
// file) the program gets one channel for both, so that they arrive in the order written.
// What the program leaves running keeps its output until the channel's last writer has closed
// it. SIGINT, SIGTERM and SIGHUP are forwarded.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run/capture.hpp"

namespace run {

// Which of the standard descriptors 0, 1 and 2 were closed when daq_run started; the program
// gets them closed too. Call first in main, before anything opens a file.
void note_closed_descriptors();

// What the program printed and how it ended.
struct Ran {
  pid_t pid = -1;
  int status = 0;                  // what daq_run exits with: the exit status, or 128 + signal
  std::optional<int> exit_status;  // set when it exited
  std::optional<int> signal;       // set when a signal ended it
  std::string ended;               // when it ended (catalogue::utc_now), before its streams did
  // What it printed; both streams in out when they led to one place.
  Kept out{0}, err{0};
  long long dumps = 0;
  // Why daq_run's own standard output or error took no more of what the program wrote (an
  // errno value, say ENOSPC on /dev/full), or 0: bytes that reached no one.
  int out_error = 0, err_error = 0;
};

// Runs the executable at path with argv (argv[0] as the program sees it) in the current
// directory. started is called once the program runs, with its pid. Nothing, with why set,
// when it could not be started.
std::optional<Ran> launch(const std::string& path, const std::vector<std::string>& argv,
                          const std::function<void(pid_t)>& started, std::string& why);

}  // namespace run
