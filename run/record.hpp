// The catalogue record of one run. The start is gathered and recorded on a thread of its own,
// so that the program starts at once and its output never waits for the database; the end is recorded by
// the caller once the program has ended (no hand-over to another thread there). Each is one
// transaction with a bounded wait for locks, on a connection of its own made for it: one kept
// from the start to the end would go on writing into a log or index file that was deleted or
// replaced meanwhile, where no other connection looks. At the end the log is copied into the
// database, so that the database file alone holds every ended run. Whatever goes wrong with the
// catalogue becomes a warning, told once the run is over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.hpp"

namespace run {

// How long a write waits for a lock that another process holds, in milliseconds.
inline constexpr int writer_busy_ms = 1000;
// The size of the write-ahead log from which it is copied into the database before a run.
inline constexpr std::uintmax_t checkpoint_bytes = 4 << 20;
// How long that copy waits for a reader in its way, in milliseconds: the program waits for it.
inline constexpr int compact_busy_ms = 50;
// How long the copy of the log at the end of a run waits for readers and other copies in its
// way, in milliseconds (a reader such as the monitor's is in the log for a few milliseconds).
inline constexpr int copy_busy_ms = 250;

// Copies a write-ahead log that has grown past checkpoint_bytes into the database and empties
// it, before the program starts: the end of each run copies it in, but a reader in the way may
// have kept it from being emptied. Never while a program runs: the copy syncs the database, and
// a sync while a recorder writes makes the disk take the recorder's frames along, at a large
// share of its time. Any trouble is left to the run's own start to tell.
void compact_log(const std::filesystem::path& db);

class Recording {
 public:
  // Completes start with gather, opens the catalogue at db, marks lost runs, and records
  // start, on the thread.
  Recording(std::filesystem::path db, catalogue::Start start, std::function<void(catalogue::Start&)> gather);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Records the end (the whole run when its start could not be recorded), then has after write
  // what else belongs to the run (its summaries) on the same connection, before the log is
  // copied into the database; the warnings, one line each. What after throws is a warning.
  std::vector<std::string> finish(const catalogue::End& end,
                                  const std::function<void(catalogue::Catalogue&, long long)>& after = {});

 private:
  void begin();
  void complete();

  std::filesystem::path db_;
  catalogue::Start start_;
  std::function<void(catalogue::Start&)> gather_;
  bool gathered_ = false;
  long long id_ = 0;                  // the run number of the recorded start
  catalogue::Identity start_file_{};  // the database file that holds it
  std::vector<std::string> warnings_;
  std::thread thread_;
};

}  // namespace run
