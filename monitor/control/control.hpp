// Run control over a working directory, without HTTP: starting a program of the toolkit through
// daq_run (so that every run is catalogued), stopping it as Ctrl-C stops it, one run at a time
// (the directory's lock tells who holds it, a run started by hand too), run plans step by step,
// and the card's configuration files changed between runs only.
//
// Every change is made on one thread of the controller's own, which also reaps the runs and
// steps the plans: a start, a stop and a write never race each other. That thread is made when
// the controller is, so a controller made before the monitor lowers its priority starts runs
// at the priority the monitor was started with.
//
// A run is started in a session of its own (setsid) with its outputs on /dev/null (daq_run keeps
// what it prints in the catalogue): it goes on when the monitor stops, and a monitor started
// again finds it by the directory's lock and may stop it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/control/plan.hpp"

namespace monitor::control {

// Who asks: the client's address, and the public ids of its login and session.
struct Who {
  std::string address;
  std::string login;
  std::string session;
};

enum class Answer {
  done,
  refused,  // the request is wrong (a program not ours, operands it does not take): 400
  busy,     // not now (a run holds the directory, the file changed meanwhile): 409
  missing,  // no such plan or file: 404
};

struct Outcome {
  Answer answer = Answer::done;
  std::string message;
};

struct RunShown {
  long pid = 0;  // daq_run's, when started from the page
  std::string program;
  std::vector<std::string> args;
  std::string note, since;
  bool stopping = false;
};

struct EndShown {
  std::string program;
  std::vector<std::string> args;
  std::string note, ended;
  int status = 0;                // daq_run's: the program's, or 128 + its signal
  std::optional<long long> run;  // its number in the catalogue
  bool complete = false;
  std::string why;  // why not complete
};

struct PlanShown {
  std::string name;
  std::vector<Step> steps;
  std::size_t at = 0;  // the step it is at
  std::string state;   // "running", "done", "stopped", "failed"
  std::string message;
  long long pause_left = 0;  // seconds, in a pause
};

struct StateShown {
  std::optional<RunShown> running;    // started from the page
  std::optional<std::string> holder;  // who holds the directory's lock
  bool holder_ours = false;           // whether the page may stop it
  std::optional<EndShown> last;
  std::optional<PlanShown> plan;
};

struct ConfigShown {
  std::string name;
  std::optional<std::string> content;  // nothing when there is no such file
  std::string hash;
  std::string problem;  // why it cannot be read or written
};

struct VersionShown {
  std::string hash;
  std::string seen;    // "run 3, 2027-01-04T..." or "changed from the page, 2027-..."
  bool known = false;  // whether its content can be shown
};

// The configuration files of the card that the page shows and changes.
inline constexpr const char* config_names[] = {"adc.dro", "frame.dro", "resetsram.dro"};
// The largest configuration file taken.
inline constexpr std::size_t config_bytes = 65536;

class Controller {
 public:
  // dir: the working directory; daq_run: the launcher's path.
  Controller(std::string dir, std::string daq_run);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Outcome start(const std::string& program, const std::vector<std::string>& args, const std::string& note,
                const Who& who);
  Outcome stop(const Who& who);
  StateShown state();

  std::vector<ConfigShown> configs();
  std::vector<VersionShown> history(const std::string& name);
  std::optional<std::string> version(const std::string& hash);
  Outcome write_config(const std::string& name, const std::string& content, const std::string& base_hash,
                       const Who& who);

  std::vector<PlanFile> plans();
  const std::string& dir() const;
  Outcome start_plan(const std::string& name, const Who& who);
  Outcome stop_plan(const Who& who);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// daq_run beside the running program's own executable, or nothing.
std::optional<std::string> launcher_beside_self();

}  // namespace monitor::control
