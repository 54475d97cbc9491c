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
    catalogue::Catalogue::open_for_writing(db, compact_busy_ms).checkpoint(compact_busy_ms);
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

namespace {

// Does write on a new connection to db, again on another when the database was moved or lost a
// file under the first (nothing was written then).
void on_new_connection(const std::filesystem::path& db,
                       const std::function<void(catalogue::Catalogue&)>& write) {
  for (int attempt = 0;; ++attempt) {
    try {
      catalogue::Catalogue c = catalogue::Catalogue::open_for_writing(db, writer_busy_ms);
      write(c);
      return;
    } catch (const catalogue::Error& e) {
      if (!e.moved() || attempt == 2) throw;
    }
  }
}

}  // namespace

void Recording::begin() {
  // Signals are for the launcher's loop, on the main thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  try {
    complete();
    on_new_connection(db_, [this](catalogue::Catalogue& c) {
      c.mark_lost(start_.host);
      id_ = c.begin(start_);
      start_file_ = c.file();
    });
  } catch (const catalogue::Error& e) {
    // A lock may be gone by the end of the run: then the whole run is recorded at once.
    if (!e.locked()) warnings_.push_back(db_.string() + ": " + e.what() + "; this run is not recorded");
  } catch (const std::exception& e) {
    warnings_.push_back(db_.string() + ": " + e.what() + "; this run is not recorded");
  }
}

std::vector<std::string> Recording::finish(
    const catalogue::End& end, const std::function<void(catalogue::Catalogue&, long long)>& after) {
  if (thread_.joinable()) thread_.join();
  if (!warnings_.empty()) return warnings_;
  const std::string db = db_.string();
  try {
    complete();
    std::string said, copy_failed, after_failed;
    bool whole = true;
    on_new_connection(db_, [&](catalogue::Catalogue& c) {
      said.clear();
      if (id_ == 0) {
        id_ = c.record(start_, end);
      } else if (!c.end(id_, start_, end)) {
        // The start is not where it was written: said, and the whole run recorded here now,
        // under its own number when that is free (it is the same file).
        const bool same = c.file().device == start_file_.device && c.file().inode == start_file_.inode;
        const long long now = c.record(start_, end, same ? id_ : 0);
        said = same ? db + ": the start of run " + std::to_string(id_) +
                          " was lost from the catalogue while the run went on (the database or its log " +
                          db + "-wal was emptied or damaged); the whole run is recorded as run " +
                          std::to_string(now)
                    : db + " was moved or replaced while run " + std::to_string(id_) +
                          " went on; the whole run is recorded as run " + std::to_string(now) + " of the " +
                          db + " there now";
        id_ = now;
      }
      after_failed.clear();
      if (after) {
        try {
          after(c, id_);
        } catch (const std::exception& e) {
          after_failed = e.what();
        }
      }
      // The database file alone then holds every ended run: it may be copied or moved away.
      try {
        whole = c.checkpoint(copy_busy_ms);
      } catch (const catalogue::Error& e) {
        whole = false;
        copy_failed = e.what();
      }
    });
    if (!said.empty()) warnings_.push_back(said);
    if (!after_failed.empty())
      warnings_.push_back(db + ": " + after_failed + "; the summaries of run " + std::to_string(id_) +
                          " are not kept");
    if (!whole)
      warnings_.push_back(
          db + ": its log could not be copied into it (" +
          (copy_failed.empty() ? "a reader or another writer stayed in the way" : copy_failed) + "); run " +
          std::to_string(id_) + " is recorded in " + db + "-wal until a later run copies it in");
  } catch (const std::exception& e) {
    warnings_.push_back(db + ": " + e.what() +
                        (id_ ? "; run " + std::to_string(id_) + " stays recorded as running"
                             : std::string("; this run is not recorded")));
  }
  return warnings_;
}

}  // namespace run
