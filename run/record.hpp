// The catalogue record of one run, kept on a thread of its own: the program's output never
// waits for the database. The row is written when the run starts (running) and completed when
// it ends, each in a transaction with a bounded wait for locks. Whatever goes wrong with the
// catalogue becomes a warning, told once the run is over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.hpp"

namespace run {

// How long a write waits for a lock that another process holds, in milliseconds.
inline constexpr int writer_busy_ms = 1000;
// The size of the write-ahead log from which a run's start copies it into the database.
inline constexpr std::uintmax_t checkpoint_bytes = 4 << 20;

class Recording {
 public:
  // Opens the catalogue at db, marks lost runs, and records start, all on the thread.
  Recording(std::filesystem::path db, catalogue::Start start);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Completes the record and waits for the thread; the warnings, one line each.
  std::vector<std::string> finish(catalogue::End end);

 private:
  void work(std::future<catalogue::End> end);

  std::filesystem::path db_;
  catalogue::Start start_;
  std::promise<catalogue::End> end_;
  std::vector<std::string> warnings_;
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace run
