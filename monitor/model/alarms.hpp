// Keeping watch over the runs of a directory without a page open: the conditions that need a
// person (a run stalled, ended early, damaged, a card utility's failure, a rate below a bound),
// each raised once while it holds and cleared when it ends, handed to whoever listens.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitor/model/reference.hpp"
#include "monitor/model/watch.hpp"

namespace monitor::model {

// The bounds of the conditions that take one, from the thresholds file (watch.conf) of the
// directory, read again every few seconds; without it, its defaults.
struct AlarmBounds {
  std::optional<double> min_rate;  // frames/s below which a running run raises "rate"
  double rate_after = 5;           // seconds of a run before its rate is judged
  double stall_seconds = stall_floor_seconds;
};

// A condition standing for a file.
struct Alarm {
  long long id = 0;                 // the keeper's, from 1
  std::optional<long long> logged;  // its id in the catalogue's alarm log, when it is kept there
  std::string acknowledged_by;      // "" until acknowledged
  std::string file;
  std::string condition;         // "stalled", "ended early", "damaged", "utility", "rate"
  std::string severity;          // "warn" or "bad"
  std::string text;              // what the page and the command tell
  std::optional<long long> run;  // the catalogue's run, when it has one
  std::string raised;            // UTC
};

class AlarmKeeper {
 public:
  // Hears each alarm raised (true) and cleared (false), once each, from the keeper's thread.
  using Notify = std::function<void(const Alarm&, bool raised)>;
  // The thresholds from dir's watch.conf; a file in error is told to warn (once while it
  // stays so) and its defaults taken. With references, a running file's figures against its
  // reference raise "noise", "pedestal" and "hot pixels" by their verdicts (warn or bad).
  AlarmKeeper(Watcher& watcher, std::filesystem::path dir, Notify notify,
              std::function<void(const std::string&)> warn = {}, References* references = nullptr);

  // Looks at the directory once: follows the frame files that are being written (and those it
  // saw written, until they leave the directory), brings their figures and views up to date,
  // and raises and clears their alarms.
  void look();
  // Looks every period until stop is set.
  void run(const std::atomic<bool>& stop, std::chrono::milliseconds period = std::chrono::milliseconds(500));
  // The alarms that stand, the oldest first.
  std::vector<Alarm> standing() const;
  // Acknowledges standing alarm id by whom; the alarm, or nothing when none such stands.
  std::optional<Alarm> acknowledge(long long id, const std::string& by);
  // Notes where the catalogue keeps alarm id.
  void logged(long long id, long long catalogue_id);

 private:
  void judge(const FileInfo& file, const std::vector<LiveRecorder>& recorders);
  void read_bounds();
  void set(const std::string& file, const std::string& condition, std::optional<Alarm> now);

  Watcher& watcher_;
  std::filesystem::path dir_;
  AlarmBounds bounds_;
  Notify notify_;
  std::function<void(const std::string&)> warn_;
  References* references_;
  std::chrono::steady_clock::time_point bounds_read_{};
  std::string bounds_error_;
  std::map<std::string, std::chrono::steady_clock::time_point> followed_;  // file: since when
  std::set<std::string> settled_;  // followed files whose run is over, judged no more
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Alarm> standing_;
  long long next_id_ = 1;
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> pending_;
};

// Runs program (no shell: the argument vector is the program alone) with the alarm in its
// environment (PIXDAQ_ALARM_STATE raised or cleared, _CONDITION, _SEVERITY, _FILE, _RUN, _TEXT),
// in the background; a failure, or a run longer than timeout (then killed), is told to warn.
// At most a few run at once; one more is skipped and told.
void run_alarm_command(const std::string& program, const Alarm& alarm, bool raised,
                       std::chrono::milliseconds timeout, std::function<void(const std::string&)> warn);

// Keeps the alarm raised or cleared in the alarm log of the run catalogue of dir, when dir holds
// one (runs.sqlite, a regular file, never made here); a failure is told to warn.
// The catalogue's id of the alarm raised, when it was kept.
std::optional<long long> log_alarm(const std::filesystem::path& dir, const Alarm& alarm, bool raised,
                                   const std::function<void(const std::string&)>& warn);

// The answer to a change asked from the page: an HTTP status and its text.
struct Change {
  int status = 200;
  std::string text;
};
// Acknowledges standing alarm id from address: in the keeper, in the catalogue's alarm log, and
// recorded among the catalogue's actions (when dir holds a catalogue).
Change acknowledge_alarm(AlarmKeeper& keeper, const std::filesystem::path& dir, long long id,
                         const std::string& address);
// Marks the run that wrote the known file name (by the catalogue of dir) as the reference for its
// kind of file, from address, and records the action.
Change set_reference(Watcher& watcher, const std::filesystem::path& dir, const std::string& name,
                     const std::string& address);

}  // namespace monitor::model
