#include "run/record.hpp"

#include <signal.h>

#include <system_error>

namespace run {

Recording::Recording(std::filesystem::path db, catalogue::Start start,
                     std::function<void(catalogue::Start&)> gather)
    : db_(std::move(db)), start_(std::move(start)), gather_(std::move(gather)) {
  // The program runs already. Without a thread (no memory for its stack) the whole run is
  // recorded at its end, as when the start met a lock.
  try {
    thread_ = std::thread(&Recording::begin, this);
  } catch (const std::system_error&) {
  }
}

void compact_log(const std::filesystem::path& db) {
  std::error_code ec;
  const auto log = std::filesystem::file_size(db.string() + "-wal", ec);
  if (ec || log <= checkpoint_bytes) return;
  try {
    catalogue::Catalogue::open_for_writing(db, compact_busy_ms).checkpoint();
  } catch (const std::exception&) {
    // A reader in the way, or a catalogue in trouble: the next run tries again, and the start
    // of this one tells of any trouble that stays.
  }
}

void Recording::complete() {
  if (gathered_) return;
  gathered_ = true;
  if (gather_) gather_(start_);
}

Recording::~Recording() {
  if (thread_.joinable()) thread_.join();
}

void Recording::begin() {
  // Signals are for the launcher's loop, on the main thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  try {
    complete();
    catalogue_.emplace(catalogue::Catalogue::open_for_writing(db_, writer_busy_ms));
    catalogue_->mark_lost(start_.host);
    id_ = catalogue_->begin(start_);
  } catch (const catalogue::Error& e) {
    // A lock may be gone by the end of the run: then the whole run is recorded at once.
    if (!e.locked()) warnings_.push_back(db_.string() + ": " + e.what() + "; this run is not recorded");
  } catch (const std::exception& e) {
    warnings_.push_back(db_.string() + ": " + e.what() + "; this run is not recorded");
  }
}

std::vector<std::string> Recording::finish(const catalogue::End& end) {
  if (thread_.joinable()) thread_.join();
  if (!warnings_.empty()) return warnings_;
  try {
    complete();
    if (!catalogue_) catalogue_.emplace(catalogue::Catalogue::open_for_writing(db_, writer_busy_ms));
    if (id_)
      catalogue_->end(id_, end);
    else
      id_ = catalogue_->record(start_, end);
  } catch (const std::exception& e) {
    warnings_.push_back(db_.string() + ": " + e.what() +
                        (id_ ? "; run " + std::to_string(id_) + " stays recorded as running"
                             : std::string("; this run is not recorded")));
  }
  return warnings_;
}

}  // namespace run
