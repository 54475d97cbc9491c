#include "run/record.hpp"

#include <signal.h>
#include <unistd.h>

#include <optional>

namespace run {

Recording::Recording(std::filesystem::path db, catalogue::Start start)
    : db_(std::move(db)), start_(std::move(start)) {
  thread_ = std::thread(&Recording::work, this, end_.get_future());
}

Recording::~Recording() {
  if (!finished_) finish({});
}

std::vector<std::string> Recording::finish(catalogue::End end) {
  if (finished_) return warnings_;
  finished_ = true;
  end_.set_value(std::move(end));
  thread_.join();
  return warnings_;
}

void Recording::work(std::future<catalogue::End> end) {
  // Signals are for the launcher's loop, on the main thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  const std::string where = db_.string() + ": ";
  std::optional<catalogue::Catalogue> c;
  long long id = 0;
  std::string locked;  // why the start could not be recorded, when a lock stood in the way
  try {
    c.emplace(catalogue::Catalogue::open_for_writing(db_, writer_busy_ms));
    // The log of earlier runs goes into the database once it has grown large, before this run
    // fills the disk's cache (a checkpoint syncs both files).
    std::error_code ec;
    const auto log = std::filesystem::file_size(db_.string() + "-wal", ec);
    if (!ec && log > checkpoint_bytes) c->checkpoint();
    c->mark_lost(start_.host);
    id = c->begin(start_);
  } catch (const catalogue::Error& e) {
    // A lock may be gone by the end of the run: then the whole run is recorded at once.
    if (e.locked())
      locked = e.what();
    else
      warnings_.push_back(where + e.what() + "; this run is not recorded");
  } catch (const std::exception& e) {
    warnings_.push_back(where + e.what() + "; this run is not recorded");
  }
  const catalogue::End e = end.get();
  if (!warnings_.empty()) return;
  try {
    if (!c) c.emplace(catalogue::Catalogue::open_for_writing(db_, writer_busy_ms));
    if (id)
      c->end(id, e);
    else
      c->record(start_, e);
  } catch (const std::exception& ex) {
    warnings_.push_back(where + ex.what() +
                        (id ? "; run " + std::to_string(id) + " stays recorded as running" : std::string("; this run is not recorded")));
  }
}

}  // namespace run
