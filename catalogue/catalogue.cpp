#include "catalogue/catalogue.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/time.h>
#include <unistd.h>
#include <xxh_x86dispatch.h>  // XXH3 with the widest vector unit of the processor it runs on
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>

#include "program/files.hpp"
#include "program/utf8.hpp"

namespace catalogue {

namespace {

// SQLite's message, and the system's reason when a system call failed ("disk I/O error (File
// too large)").
std::string why(sqlite3* db) {
  std::string out = sqlite3_errmsg(db);
  if (const int e = sqlite3_system_errno(db); e != 0) out += std::string(" (") + std::strerror(e) + ")";
  return out;
}

// The schema, one step per version: step i brings a database of version i to version i + 1.
// The tables are those of a database of the latest version; later steps add to them.
const char* const migrations[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  program TEXT NOT NULL,
  args TEXT NOT NULL,
  cwd TEXT NOT NULL,
  host TEXT NOT NULL,
  user TEXT NOT NULL,
  version TEXT NOT NULL,
  note TEXT NOT NULL,
  pid INTEGER,
  pid_start INTEGER,
  launcher INTEGER,
  launcher_start INTEGER,
  started TEXT NOT NULL,
  ended TEXT,
  state TEXT NOT NULL CHECK (state IN ('running', 'ended', 'lost')),
  exit_status INTEGER,
  signal INTEGER,
  dumps INTEGER NOT NULL DEFAULT 0,
  stdout_head BLOB, stdout_tail BLOB, stderr_head BLOB, stderr_tail BLOB,
  stdout_bytes INTEGER NOT NULL DEFAULT 0,
  stderr_bytes INTEGER NOT NULL DEFAULT 0);
CREATE INDEX runs_running ON runs(state) WHERE state = 'running';
CREATE TABLE files(
  run INTEGER NOT NULL REFERENCES runs(id),
  name TEXT NOT NULL,
  size INTEGER, kind TEXT, items INTEGER, unit TEXT, whole INTEGER, damage TEXT, hash TEXT,
  PRIMARY KEY (run, name));
CREATE INDEX files_by_name ON files(name, run);
CREATE TABLE configs(
  run INTEGER NOT NULL REFERENCES runs(id),
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (run, name));
CREATE TABLE blobs(hash TEXT PRIMARY KEY, content BLOB NOT NULL);
PRAGMA user_version = 1;
)sql",
    // 1 -> 2: the tables of keeping watch. "references" is a keyword of SQL: its name is quoted.
    R"sql(
CREATE TABLE summaries(
  run INTEGER NOT NULL REFERENCES runs(id),
  file TEXT NOT NULL,
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  made TEXT NOT NULL,
  version TEXT NOT NULL,
  first INTEGER, last INTEGER, count INTEGER,
  verdict TEXT,
  figures TEXT NOT NULL,
  maps BLOB,
  PRIMARY KEY (run, file));
CREATE INDEX summaries_by_key ON summaries(key, run);
CREATE TABLE "references"(
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL,
  run INTEGER REFERENCES runs(id),
  file TEXT,
  set_at TEXT NOT NULL,
  set_by TEXT NOT NULL,
  address TEXT NOT NULL);
CREATE INDEX references_by_key ON "references"(key, id);
CREATE TABLE alarms(
  id INTEGER PRIMARY KEY,
  run INTEGER REFERENCES runs(id),
  file TEXT NOT NULL,
  condition TEXT NOT NULL,
  severity TEXT NOT NULL CHECK (severity IN ('warn', 'bad')),
  text TEXT NOT NULL,
  raised TEXT NOT NULL,
  cleared TEXT,
  acknowledged TEXT,
  acknowledged_by TEXT);
CREATE INDEX alarms_open ON alarms(run, file, condition) WHERE cleared IS NULL;
CREATE TABLE calibrations(
  run INTEGER NOT NULL REFERENCES runs(id),
  file TEXT NOT NULL,
  made TEXT NOT NULL,
  gain REAL, gain_error REAL, electrons_per_adc REAL,
  noise_electrons TEXT,
  spectrum TEXT, fit TEXT,
  tool_version TEXT NOT NULL,
  PRIMARY KEY (run, file));
CREATE TABLE actions(
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  what TEXT NOT NULL,
  address TEXT NOT NULL,
  login TEXT NOT NULL,
  session TEXT NOT NULL,
  detail TEXT NOT NULL,
  run INTEGER REFERENCES runs(id));
CREATE INDEX actions_by_time ON actions(at);
PRAGMA user_version = 2;
)sql",
};
static_assert(std::size(migrations) == schema_version);

// Added to a catalogue of version 1 by the first writer of this build: which file each recorded
// file was when its run ended (catalogue::Identity). A build without them reads and writes the
// catalogue as before, its runs' files without identity; so the version stays 1.
const char* const identity_columns = R"sql(
ALTER TABLE files ADD COLUMN device INTEGER;
ALTER TABLE files ADD COLUMN inode INTEGER;
ALTER TABLE files ADD COLUMN mtime_ns INTEGER;
ALTER TABLE files ADD COLUMN ctime_ns INTEGER;
)sql";

const char* const own_tables[] = {
    "runs",          "files",       "configs",          "blobs",      "runs_running",
    "files_by_name", "summaries",   "summaries_by_key", "references", "references_by_key",
    "alarms",        "alarms_open", "calibrations",     "actions",    "actions_by_time"};

// One prepared statement; values are bound by position, from 1.
class Statement {
 public:
  // If preparing fails, the destructor does not run, but SQLite leaves s_ null and there is
  // nothing to finalize. The length is passed along, so sql need not end in a null byte.
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr) != SQLITE_OK)
      throw Error(why(db), sqlite3_extended_errcode(db));
  }
  // Must run before the connection is closed: sqlite3_close refuses while a statement is open.
  // Each Statement therefore has to end before its Catalogue does.
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::string_view text) {
    check(sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Statement& bind_blob(int i, std::string_view bytes) {
    check(sqlite3_bind_blob64(s_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, long long value) {
    check(sqlite3_bind_int64(s_, i, value));
    return *this;
  }
  Statement& bind_real(int i, std::optional<double> value) {
    check(value ? sqlite3_bind_double(s_, i, *value) : sqlite3_bind_null(s_, i));
    return *this;
  }
  // Text, or NULL for none.
  Statement& bind_text_or_null(int i, std::string_view text) {
    check(text.empty() ? sqlite3_bind_null(s_, i)
                       : sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  template <class T>
  Statement& bind(int i, const std::optional<T>& value) {
    if (value) return bind(i, static_cast<long long>(*value));
    check(sqlite3_bind_null(s_, i));
    return *this;
  }
  // Steps once: true when a row is there.
  bool step() {
    const int r = sqlite3_step(s_);
    if (r == SQLITE_ROW) return true;
    if (r == SQLITE_DONE) return false;
    throw Error(why(db_), sqlite3_extended_errcode(db_));
  }
  void run() {
    while (step()) {
    }
    sqlite3_reset(s_);
  }
  std::string text(int c) const {
    const auto* p = sqlite3_column_blob(s_, c);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
  }
  long long integer(int c) const { return sqlite3_column_int64(s_, c); }
  std::optional<double> real(int c) const {
    if (null(c)) return std::nullopt;
    return sqlite3_column_double(s_, c);
  }
  bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  template <class T>
  std::optional<T> maybe(int c) const {
    if (null(c)) return std::nullopt;
    return static_cast<T>(integer(c));
  }

 private:
  void check(int r) {
    if (r != SQLITE_OK) throw Error(why(db_), sqlite3_extended_errcode(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Runs all the statements in sql, which the migrations need. The message comes from SQLite's
// allocator and is copied before sqlite3_free.
void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    if (const int e = sqlite3_system_errno(db); e != 0) text += std::string(" (") + std::strerror(e) + ")";
    throw Error(text, sqlite3_extended_errcode(db));
  }
}

// A write transaction, taken at once (BEGIN IMMEDIATE) so that a lock shows at the start;
// rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec(db, "BEGIN IMMEDIATE"); }
  // The result of ROLLBACK is ignored: a destructor must not throw, and after some errors SQLite
  // has already rolled back by itself.
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    // done_ changes only after COMMIT has succeeded, so a commit that fails still ends in the
    // rollback.
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

int user_version(sqlite3* db) {
  Statement s(db, "PRAGMA user_version");
  return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

// SQLite can hand out a connection even when opening fails; its message is copied before it is
// closed. A null db means there was no memory for one. The busy timeout is set before any query,
// so the first access to the file waits for locks as well.
sqlite3* open_db(const std::filesystem::path& path, int flags, int busy_ms) {
  sqlite3* db = nullptr;
  const int r = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (r != SQLITE_OK) {
    const std::string text = db ? why(db) : sqlite3_errstr(r);
    sqlite3_close(db);
    throw Error(text);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_ms);
  return db;
}

void insert_files(sqlite3* db, long long id, const std::vector<FileRecord>& files, bool identities) {
  Statement s(db,
              identities
                  ? "INSERT OR REPLACE INTO files(run, name, size, kind, items, unit, whole, damage, hash, "
                    "device, inode, mtime_ns, ctime_ns) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                  : "INSERT OR REPLACE INTO files(run, name, size, kind, items, unit, whole, damage, hash) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const auto text_or_null = [&s](int i, const std::string& text) {
    if (text.empty())
      s.bind(i, std::optional<long long>{});
    else
      s.bind(i, text);
  };
  for (const FileRecord& f : files) {
    s.bind(1, id).bind(2, f.name).bind(3, f.size);
    text_or_null(4, f.kind);
    s.bind(5, f.items);
    text_or_null(6, f.unit);
    s.bind(7, f.whole);
    text_or_null(8, f.damage);
    text_or_null(9, f.hash);
    if (identities) {
      const auto part = [&f](long long Identity::*field) {
        return f.identity ? std::optional<long long>((*f.identity).*field) : std::nullopt;
      };
      s.bind(10, part(&Identity::device))
          .bind(11, part(&Identity::inode))
          .bind(12, part(&Identity::mtime_ns));
      s.bind(13, part(&Identity::ctime_ns));
    }
    s.run();
  }
}

// Inserts the start of a run, as run number id where that is free (0: the next number).
long long insert_start(sqlite3* db, const Start& st, long long id, bool identities) {
  std::optional<long long> number;
  if (id > 0) {
    Statement taken(db, "SELECT 1 FROM runs WHERE id = ?");
    taken.bind(1, id);
    if (!taken.step()) number = id;
  }
  Statement s(db,
              "INSERT INTO runs(id, program, args, cwd, host, user, version, note, pid, pid_start, launcher, "
              "launcher_start, started, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'running')");
  s.bind(1, number).bind(2, st.program).bind(3, args_to_json(st.args)).bind(4, st.cwd).bind(5, st.host);
  s.bind(6, st.user).bind(7, st.version).bind(8, st.note).bind(9, st.pid).bind(10, st.pid_start);
  s.bind(11, st.launcher).bind(12, st.launcher_start).bind(13, st.started);
  s.run();
  const long long made = sqlite3_last_insert_rowid(db);
  std::vector<FileRecord> names;
  for (const std::string& n : st.files) names.push_back(FileRecord{.name = n});
  insert_files(db, made, names, identities);
  Statement blob(db, "INSERT OR IGNORE INTO blobs(hash, content) VALUES (?, ?)");
  Statement config(db, "INSERT OR REPLACE INTO configs(run, name, size, hash) VALUES (?, ?, ?, ?)");
  for (const Start::Config& c : st.configs) {
    blob.bind(1, c.hash).bind_blob(2, c.content).run();
    config.bind(1, made)
        .bind(2, c.name)
        .bind(3, static_cast<long long>(c.content.size()))
        .bind(4, c.hash)
        .run();
  }
  return made;
}

// Completes run id when it is the run that st began (its number alone may have been given to
// another run since, when the record of this one was lost); false when there is no such run.
bool update_end(sqlite3* db, long long id, const Start& st, const End& e, bool identities) {
  Statement s(db,
              "UPDATE runs SET ended = ?, state = 'ended', exit_status = ?, signal = ?, dumps = ?, "
              "stdout_head = ?, stdout_tail = ?, stderr_head = ?, stderr_tail = ?, stdout_bytes = ?, "
              "stderr_bytes = ? WHERE id = ? AND started = ? AND launcher IS ? AND pid IS ?");
  s.bind(1, e.ended).bind(2, e.exit_status).bind(3, e.signal).bind(4, e.dumps);
  s.bind_blob(5, e.stdout_head)
      .bind_blob(6, e.stdout_tail)
      .bind_blob(7, e.stderr_head)
      .bind_blob(8, e.stderr_tail);
  s.bind(9, e.stdout_bytes).bind(10, e.stderr_bytes).bind(11, id).bind(12, st.started).bind(13, st.launcher);
  s.bind(14, st.pid);
  s.run();
  if (sqlite3_changes(db) != 1) return false;
  Statement drop(db, "DELETE FROM files WHERE run = ?");
  drop.bind(1, id).run();
  insert_files(db, id, e.files, identities);
  return true;
}

// The files that SQLite keeps beside a database: the write-ahead log, its index, and the
// rollback journal of a database not yet in the log's mode.
struct SideFile {
  const char* suffix;
  const char* what;
};
constexpr SideFile side_files[] = {{"-wal", "log"}, {"-shm", "index"}, {"-journal", "journal"}};

// Refuses at once a database path, or a file beside it, that is no regular file, without opening
// any: SQLite would open a FIFO and wait on it for ever (a stop signal does not end that wait:
// it opens again), and a device or a directory is no place for a catalogue. Only stat is used:
// a descriptor of the database opened and closed here would drop the locks that SQLite holds on
// it for another connection of this process.
void check_regular(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw Error(std::string("it is ") + program::file_type(st.st_mode) + ", not a regular file");
  for (const SideFile& side : side_files) {
    const std::string name = path.string() + side.suffix;
    if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw Error(std::string("its ") + side.what + " " + name + " is " + program::file_type(st.st_mode) +
                  ", not a regular file");
  }
}

// A side file as it is now: there or not, and which.
struct Side {
  bool there = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Side&) const = default;
};
Side side_of(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino};
}

// Whether the database has objects that are no run catalogue's. SQLite's own (indexes of primary
// keys, sqlite_sequence, sqlite_stat*) are part of any catalogue.
bool foreign_objects(sqlite3* db) {
  Statement others(db, "SELECT name FROM sqlite_master");
  while (others.step()) {
    const std::string name = others.text(0);
    if (name.starts_with("sqlite_")) continue;
    bool ours = false;
    for (const char* t : own_tables) ours = ours || name == t;
    if (!ours) return true;
  }
  return false;
}

bool empty_schema(sqlite3* db) {
  Statement any(db, "SELECT count(*) FROM sqlite_master");
  return any.step() && any.integer(0) == 0;
}

bool has_identity_columns(sqlite3* db) {
  Statement columns(db, "PRAGMA table_info(files)");
  while (columns.step())
    if (columns.text(1) == "ctime_ns") return true;
  return false;
}

void newer_check(int version) {
  if (version > schema_version)
    throw Error("made by a newer version of the toolkit (schema " + std::to_string(version) + ")");
}

// Whether the process pid that started at start (when known) still runs.
bool alive(long long pid, std::optional<long long> start) {
  if (pid <= 0) return false;
  const std::optional<long long> now = process_start(pid);
  // Comparing start times catches a reused pid: with 500 recorded and 900 found now, it is another
  // process. Without a recorded start the pid alone decides.
  return now && (!start || *now == *start);
}

// run_from reads these by position, so a new column goes at the end, and the numbers there have to
// follow any change of order.
const char* const run_columns =
    "id, program, args, cwd, host, user, version, note, started, ended, state, exit_status, signal, "
    "dumps, stdout_head, stdout_tail, stderr_head, stderr_tail, stdout_bytes, stderr_bytes, pid, launcher";

Run run_from(const Statement& s) {
  Run r;
  r.id = s.integer(0);
  r.program = s.text(1);
  // A malformed args text gives an empty list, so one bad row does not make a whole listing fail.
  r.args = args_from_json(s.text(2)).value_or(std::vector<std::string>{});
  r.cwd = s.text(3);
  r.host = s.text(4);
  r.user = s.text(5);
  r.version = s.text(6);
  r.note = s.text(7);
  r.started = s.text(8);
  r.ended = s.text(9);
  r.state = s.text(10);
  r.exit_status = s.maybe<int>(11);
  r.signal = s.maybe<int>(12);
  r.dumps = s.integer(13);
  r.stdout_head = s.text(14);
  r.stdout_tail = s.text(15);
  r.stderr_head = s.text(16);
  r.stderr_tail = s.text(17);
  r.stdout_bytes = s.integer(18);
  r.stderr_bytes = s.integer(19);
  r.pid = s.integer(20);
  r.launcher = s.integer(21);
  return r;
}

// The content hashes of the files that this process has hashed, by their identity (which a change
// of the content changes): a reader that asks again about a file holding the same bytes, as a
// monitor does every few seconds, reads it once.
std::mutex hashes_mutex;
std::vector<std::pair<Identity, std::string>> hashes;
constexpr std::size_t hashes_kept = 64;

std::optional<std::string> hash_of_file_once(int fd, const Identity& file) {
  {
    std::lock_guard lock(hashes_mutex);
    for (const auto& [identity, hash] : hashes)
      if (identity == file) return hash;
  }
  std::optional<std::string> hash = hash_of_descriptor(fd, file.size);
  struct stat after {};
  // Only a hash of a file that did not change while it was read stands for its identity.
  if (!hash || ::fstat(fd, &after) != 0 || identity_of(after) != file) return hash;
  std::lock_guard lock(hashes_mutex);
  if (hashes.size() >= hashes_kept) hashes.erase(hashes.begin());
  hashes.emplace_back(file, *hash);
  return hash;
}

}  // namespace

bool Error::locked() const { return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED; }
bool Error::moved() const { return code_ == moved_code; }

Identity identity_of(const struct stat& st) {
  const auto ns = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
  };
  return {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
          static_cast<long long>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

Catalogue::Catalogue(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
Catalogue::Catalogue(Catalogue&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      file_(other.file_),
      identities_(other.identities_),
      version_(other.version_),
      busy_ms_(other.busy_ms_),
      committed_frames_(other.committed_frames_) {}
Catalogue& Catalogue::operator=(Catalogue&& other) noexcept {
  std::swap(db_, other.db_);
  std::swap(path_, other.path_);
  std::swap(file_, other.file_);
  std::swap(identities_, other.identities_);
  std::swap(version_, other.version_);
  std::swap(busy_ms_, other.busy_ms_);
  std::swap(committed_frames_, other.committed_frames_);
  return *this;
}
Catalogue::~Catalogue() { sqlite3_close(db_); }

Catalogue Catalogue::connect(const std::filesystem::path& path, int flags, int busy_ms) {
  check_regular(path);
  Catalogue c(open_db(path, flags, busy_ms), path);
  c.busy_ms_ = busy_ms;
  struct stat st {};
  int moved = 0;
  // The name's file now is the one SQLite opened, unless it was swapped in between.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (sqlite3_file_control(c.db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved))
    throw Error("it was moved or replaced while it was opened", Error::moved_code);
  c.file_ = identity_of(st);
  return c;
}

Catalogue Catalogue::open_for_writing(const std::filesystem::path& path, int busy_ms, Create create) {
  Catalogue c =
      connect(path, SQLITE_OPEN_READWRITE | (create == Create::yes ? SQLITE_OPEN_CREATE : 0), busy_ms);
  sqlite3* db = c.db_;
  // Nothing is written before the file is known to be a catalogue, or an empty database.
  int version = user_version(db);  // fails on a file that is no database
  newer_check(version);
  if (version == 0) {
    if (foreign_objects(db))
      throw Error(create == Create::no ? "not a run catalogue" : "holds other tables than a run catalogue's");
    if (create == Create::no) throw Error("not a run catalogue (an empty database)");
  }
  {
    // A new file takes the log's mode once. Another connection reading it or doing the same at
    // that moment makes the change fail at once, without the busy handler's wait (the mode is
    // then reported unchanged, or the database locked): asked again for the busy time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
    for (;;) {
      try {
        Statement wal(db, "PRAGMA journal_mode = WAL");
        if (wal.step() && wal.text(0) == "wal") break;
        if (std::chrono::steady_clock::now() >= deadline) throw Error("cannot use a write-ahead log");
      } catch (const Error& e) {
        if (!e.locked() || std::chrono::steady_clock::now() >= deadline) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Commits do not wait for the disk, not even the first into a log begun again (a power cut
  // may lose the last records), and the log is copied into the database only where the writer
  // asks for it (checkpoint(), which syncs: the log may only begin again over records that are
  // on the disk in the database): never when a connection closes.
  exec(db, "PRAGMA synchronous = OFF");
  exec(db, "PRAGMA wal_autocheckpoint = 0");
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  c.identities_ = version > 0 && has_identity_columns(db);
  if (version < schema_version || !c.identities_) {
    // The schema is made or brought forward in one transaction, taken at once: of many writers
    // at the first use of a file, one makes it and the others, once they have the lock, find it
    // made.
    Transaction t(db);
    version = user_version(db);
    newer_check(version);
    if (version == 0 && foreign_objects(db)) throw Error("holds other tables than a run catalogue's");
    for (; version < schema_version; ++version) exec(db, migrations[version]);
    if (!has_identity_columns(db)) exec(db, identity_columns);
    t.commit();
    c.identities_ = true;
  }
  c.version_ = schema_version;
  return c;
}

Catalogue Catalogue::open_read_only(const std::filesystem::path& path, int busy_ms) {
  Catalogue c = connect(path, SQLITE_OPEN_READONLY, busy_ms);
  // An empty database may be a catalogue that a writer is making at this moment: its schema
  // comes in one commit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
  int version = 0;
  bool empty = false;
  for (;;) {
    // The version and the schema from one snapshot.
    exec(c.db_, "BEGIN");
    try {
      version = user_version(c.db_);
      empty = empty_schema(c.db_);
    } catch (const Error&) {
      sqlite3_exec(c.db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    exec(c.db_, "COMMIT");
    if (version != 0 || !empty || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (version == 0) throw Error(empty ? "not a run catalogue (an empty database)" : "not a run catalogue");
  newer_check(version);
  c.identities_ = has_identity_columns(c.db_);
  c.version_ = version;
  return c;
}

void Catalogue::write(const std::function<void()>& body) {
  Transaction t(db_);
  // The log and its index as this transaction found them: a file deleted or replaced under a
  // connection leaves it writing where no other connection looks.
  const Side wal = side_of(path_.string() + "-wal"), shm = side_of(path_.string() + "-shm");
  body();
  struct stat now {};
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) moved = 0;
  if (moved || ::stat(path_.c_str(), &now) != 0 || identity_of(now).device != file_.device ||
      identity_of(now).inode != file_.inode || side_of(path_.string() + "-wal") != wal ||
      side_of(path_.string() + "-shm") != shm)
    throw Error("it was moved, replaced or lost its log or index file meanwhile", Error::moved_code);
  // The commit's last frame in the log, for checkpoint() to know when it is copied in.
  int frames = -1;
  sqlite3_wal_hook(
      db_,
      [](void* out, sqlite3*, const char*, int n) {
        *static_cast<int*>(out) = n;
        return SQLITE_OK;
      },
      &frames);
  try {
    t.commit();
  } catch (const Error&) {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    throw;
  }
  sqlite3_wal_hook(db_, nullptr, nullptr);
  if (frames >= 0) committed_frames_ = frames;
}

long long Catalogue::begin(const Start& start) {
  long long id = 0;
  write([&] { id = insert_start(db_, start, 0, identities_); });
  return id;
}

bool Catalogue::end(long long id, const Start& start, const End& e) {
  bool found = false;
  write([&] { found = update_end(db_, id, start, e, identities_); });
  return found;
}

long long Catalogue::record(const Start& start, const End& e, long long id) {
  long long made = 0;
  write([&] {
    made = insert_start(db_, start, id, identities_);
    update_end(db_, made, start, e, identities_);
  });
  return made;
}

bool Catalogue::checkpoint(int busy_ms) {
  // What this connection wrote is in the database once the copy has passed its last commit's
  // frame, or once the log has begun again (SQLite does that only after a copy of all of it).
  // The copy is the kind that waits for no one and blocks no writer: another connection's copy,
  // a reader of older records or a writer in the way, it is asked again until the time is out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
  bool whole = false, all = false;
  exec(db_, "PRAGMA synchronous = NORMAL");  // the copy syncs the log, then the database
  for (;;) {
    int log = 0, copied = 0;
    const int r = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (r != SQLITE_OK && (r & 0xff) != SQLITE_BUSY) {
      const Error e(why(db_), sqlite3_extended_errcode(db_));
      sqlite3_exec(db_, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
      throw e;
    }
    if (r == SQLITE_OK && (log < committed_frames_ || copied >= committed_frames_)) {
      whole = true;
      all = log == copied;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Once all of the log is in, its file is cut to nothing where no one is in it (which then costs
  // no copy and no sync under the writers' lock): SQLite reuses a log from its start but never
  // shrinks the file, so its size tells a writer when a copy is due (compact_log), and a log left
  // beside a database file would be read with any other file put in its place.
  if (all) {
    sqlite3_busy_timeout(db_, 0);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db_, busy_ms_);
  }
  exec(db_, "PRAGMA synchronous = OFF");
  return whole;
}

std::optional<std::string> Catalogue::damaged_log() const {
  const std::string name = path_.string() + "-wal";
  // No lock of SQLite's is on the log file (they are on its index), so a descriptor of it
  // may come and go here.
  program::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  unsigned char header[32];
  struct stat st {};
  ssize_t n = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    n = ::pread(fd.get(), header, sizeof header, 0);
  fd.close();
  if (st.st_size == 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A log begins with its magic number, 0x377f0682 or 0x377f0683 (big-endian), which SQLite
  // never changes once written; a log cut short of its header or overwritten there is damaged.
  const bool magic = n == static_cast<ssize_t>(sizeof header) && header[0] == 0x37 && header[1] == 0x7f &&
                     header[2] == 0x06 && (header[3] == 0x82 || header[3] == 0x83);
  if (magic) return std::nullopt;
  return "its log " + name +
         " is damaged (no log header): the records written since it was last copied into " + path_.string() +
         " are lost";
}

int Catalogue::mark_lost(const std::string& host) {
  std::vector<long long> gone;
  {
    Statement s(
        db_,
        "SELECT id, pid, pid_start, launcher, launcher_start FROM runs WHERE state = 'running' AND host = ?");
    s.bind(1, host);
    while (s.step())
      if (!alive(s.integer(1), s.maybe<long long>(2)) && !alive(s.integer(3), s.maybe<long long>(4)))
        gone.push_back(s.integer(0));
  }
  if (gone.empty()) return 0;
  int n = 0;
  write([&] {
    Statement mark(db_, "UPDATE runs SET state = 'lost' WHERE id = ? AND state = 'running'");
    for (long long id : gone) {
      mark.bind(1, id).run();
      n += sqlite3_changes(db_);
    }
  });
  return n;
}

void Catalogue::fill(Run& run) {
  Statement f(db_,
              identities_
                  ? "SELECT name, size, kind, items, unit, whole, damage, hash, device, inode, mtime_ns, "
                    "ctime_ns FROM files WHERE run = ? ORDER BY rowid"
                  : "SELECT name, size, kind, items, unit, whole, damage, hash, NULL, NULL, NULL, NULL "
                    "FROM files WHERE run = ? ORDER BY rowid");
  f.bind(1, run.id);
  while (f.step()) {
    FileRecord r;
    r.name = f.text(0);
    r.size = f.maybe<long long>(1);
    r.kind = f.text(2);
    r.items = f.maybe<long long>(3);
    r.unit = f.text(4);
    r.whole = f.maybe<bool>(5);
    r.damage = f.text(6);
    r.hash = f.text(7);
    if (r.size && !f.null(8) && !f.null(9) && !f.null(10) && !f.null(11))
      r.identity = Identity{f.integer(8), f.integer(9), *r.size, f.integer(10), f.integer(11)};
    run.files.push_back(std::move(r));
  }
  Statement c(db_, "SELECT name, size, hash FROM configs WHERE run = ? ORDER BY name");
  c.bind(1, run.id);
  while (c.step()) run.configs.push_back(ConfigRecord{c.text(0), c.integer(1), c.text(2)});
}

std::vector<Run> Catalogue::runs(const Query& query) {
  Statement s(db_,
              std::string("SELECT ") + run_columns +
                  " FROM runs WHERE (?1 = '' OR started >= ?1) AND (?2 = '' OR program = ?2) ORDER BY id");
  s.bind(1, query.since).bind(2, query.program);
  std::vector<Run> out;
  while (s.step()) out.push_back(run_from(s));
  for (Run& r : out) fill(r);
  return out;
}

std::optional<Run> Catalogue::run(long long id) {
  Statement s(db_, std::string("SELECT ") + run_columns + " FROM runs WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  Run r = run_from(s);
  fill(r);
  return r;
}

std::optional<std::string> Catalogue::blob(std::string_view hash) {
  Statement s(db_, "SELECT content FROM blobs WHERE hash = ?");
  s.bind(1, hash);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

std::vector<Run> Catalogue::lost_without_files(const std::string& host) {
  std::vector<Run> out;
  {
    Statement s(db_, std::string("SELECT ") + run_columns +
                         " FROM runs WHERE state = 'lost' AND host = ? AND NOT EXISTS (SELECT 1 FROM files "
                         "WHERE files.run = runs.id AND files.size IS NOT NULL) ORDER BY id");
    s.bind(1, host);
    while (s.step()) out.push_back(run_from(s));
  }
  for (Run& r : out) fill(r);
  return out;
}

bool Catalogue::complete_lost(long long id, const std::vector<FileRecord>& files) {
  bool found = false;
  write([&] {
    Statement s(db_, "SELECT 1 FROM runs WHERE id = ? AND state = 'lost'");
    s.bind(1, id);
    found = s.step();
    if (!found) return;
    Statement drop(db_, "DELETE FROM files WHERE run = ?");
    drop.bind(1, id).run();
    insert_files(db_, id, files, identities_);
  });
  return found;
}

void Catalogue::need_watch_tables() const {
  if (!has_watch_tables())
    throw Error("the catalogue is of schema " + std::to_string(version_) +
                ", without the tables of keeping watch");
}

namespace {

const char* const summary_columns =
    "run, file, kind, key, made, version, first, last, count, verdict, figures";

SummaryRecord summary_from(const Statement& s) {
  SummaryRecord r;
  r.run = s.integer(0);
  r.file = s.text(1);
  r.kind = s.text(2);
  r.key = s.text(3);
  r.made = s.text(4);
  r.version = s.text(5);
  r.first = s.maybe<long long>(6);
  r.last = s.maybe<long long>(7);
  r.count = s.maybe<long long>(8);
  r.verdict = s.text(9);
  r.figures = s.text(10);
  return r;
}

const char* const alarm_columns =
    "id, run, file, condition, severity, text, raised, cleared, acknowledged, acknowledged_by";

AlarmRecord alarm_from(const Statement& s) {
  AlarmRecord a;
  a.id = s.integer(0);
  a.run = s.maybe<long long>(1);
  a.file = s.text(2);
  a.condition = s.text(3);
  a.severity = s.text(4);
  a.text = s.text(5);
  a.raised = s.text(6);
  a.cleared = s.text(7);
  a.acknowledged = s.text(8);
  a.acknowledged_by = s.text(9);
  return a;
}

}  // namespace

void Catalogue::store_summary(const SummaryRecord& r) {
  need_watch_tables();
  write([&] {
    Statement s(
        db_,
        "INSERT OR REPLACE INTO summaries(run, file, kind, key, made, version, first, last, count, verdict, "
        "figures, maps) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, r.run).bind(2, r.file).bind(3, r.kind).bind(4, r.key);
    s.bind(5, r.made.empty() ? utc_now() : r.made).bind(6, r.version);
    s.bind(7, r.first).bind(8, r.last).bind(9, r.count).bind_text_or_null(10, r.verdict).bind(11, r.figures);
    s.bind_blob(12, r.maps);
    s.run();
  });
}

std::optional<SummaryRecord> Catalogue::summary(long long run, std::string_view file) {
  if (!has_watch_tables()) return std::nullopt;
  Statement s(db_,
              std::string("SELECT ") + summary_columns + ", maps FROM summaries WHERE run = ? AND file = ?");
  s.bind(1, run).bind(2, file);
  if (!s.step()) return std::nullopt;
  SummaryRecord r = summary_from(s);
  r.maps = s.text(11);
  return r;
}

std::vector<SummaryRecord> Catalogue::summaries(const Query& query, bool with_maps) {
  std::vector<SummaryRecord> out;
  if (!has_watch_tables()) return out;
  Statement s(db_,
              std::string("SELECT ") + summary_columns + (with_maps ? ", maps" : ", NULL") +
                  " FROM summaries WHERE run IN (SELECT id FROM runs WHERE (?1 = '' OR started >= ?1) AND "
                  "(?2 = '' OR program = ?2)) ORDER BY run, file");
  s.bind(1, query.since).bind(2, query.program);
  while (s.step()) {
    out.push_back(summary_from(s));
    if (with_maps) out.back().maps = s.text(11);
  }
  return out;
}

void Catalogue::set_reference(const ReferenceRecord& r) {
  need_watch_tables();
  write([&] {
    Statement s(
        db_,
        R"(INSERT INTO "references"(key, run, file, set_at, set_by, address) VALUES (?, ?, ?, ?, ?, ?))");
    s.bind(1, r.key).bind(2, r.run);
    s.bind_text_or_null(3, r.run ? std::string_view(r.file) : std::string_view());
    s.bind(4, r.set.empty() ? utc_now() : r.set).bind(5, r.by).bind(6, r.address);
    s.run();
  });
}

namespace {

ReferenceRecord reference_from(const Statement& s) {
  return ReferenceRecord{s.text(0), s.maybe<long long>(1), s.text(2), s.text(3), s.text(4), s.text(5)};
}

}  // namespace

std::optional<ReferenceRecord> Catalogue::reference(std::string_view key) {
  if (!has_watch_tables()) return std::nullopt;
  Statement s(db_, R"(SELECT key, run, file, set_at, set_by, address FROM "references" WHERE key = ?
                     ORDER BY id DESC LIMIT 1)");
  s.bind(1, key);
  if (!s.step() || s.null(1)) return std::nullopt;
  return reference_from(s);
}

std::vector<ReferenceRecord> Catalogue::reference_history() {
  std::vector<ReferenceRecord> out;
  if (!has_watch_tables()) return out;
  Statement s(db_, R"(SELECT key, run, file, set_at, set_by, address FROM "references" ORDER BY id)");
  while (s.step()) out.push_back(reference_from(s));
  return out;
}

long long Catalogue::raise_alarm(const AlarmRecord& a) {
  need_watch_tables();
  long long id = 0;
  write([&] {
    Statement open(db_,
                   "SELECT id FROM alarms WHERE run IS ? AND file = ? AND condition = ? AND cleared IS NULL");
    open.bind(1, a.run).bind(2, a.file).bind(3, a.condition);
    if (open.step()) {
      id = open.integer(0);
      return;
    }
    Statement s(db_,
                "INSERT INTO alarms(run, file, condition, severity, text, raised) VALUES (?, ?, ?, ?, ?, ?)");
    s.bind(1, a.run).bind(2, a.file).bind(3, a.condition).bind(4, a.severity).bind(5, a.text);
    s.bind(6, a.raised.empty() ? utc_now() : a.raised);
    s.run();
    id = sqlite3_last_insert_rowid(db_);
  });
  return id;
}

bool Catalogue::clear_alarm(std::optional<long long> run, std::string_view file, std::string_view condition) {
  need_watch_tables();
  bool found = false;
  write([&] {
    Statement s(
        db_,
        "UPDATE alarms SET cleared = ? WHERE run IS ? AND file = ? AND condition = ? AND cleared IS NULL");
    s.bind(1, utc_now()).bind(2, run).bind(3, file).bind(4, condition);
    s.run();
    found = sqlite3_changes(db_) > 0;
  });
  return found;
}

bool Catalogue::acknowledge_alarm(long long id, std::string_view by) {
  need_watch_tables();
  bool found = false;
  write([&] {
    Statement s(
        db_, "UPDATE alarms SET acknowledged = ?, acknowledged_by = ? WHERE id = ? AND acknowledged IS NULL");
    s.bind(1, utc_now()).bind(2, by).bind(3, id);
    s.run();
    found = sqlite3_changes(db_) > 0;
  });
  return found;
}

std::vector<AlarmRecord> Catalogue::alarms(bool open_only, const RecentQuery& query) {
  std::vector<AlarmRecord> out;
  if (!has_watch_tables()) return out;
  Statement s(db_,
              std::string("SELECT ") + alarm_columns +
                  " FROM alarms WHERE (?1 = 0 OR cleared IS NULL) AND (?2 = '' OR raised >= ?2) ORDER BY id "
                  "DESC LIMIT ?3");
  s.bind(1, open_only ? 1LL : 0LL).bind(2, query.since).bind(3, query.limit);
  while (s.step()) out.push_back(alarm_from(s));
  return out;
}

void Catalogue::store_calibration(const CalibrationRecord& c) {
  need_watch_tables();
  write([&] {
    Statement s(db_,
                "INSERT OR REPLACE INTO calibrations(run, file, made, gain, gain_error, electrons_per_adc, "
                "noise_electrons, spectrum, fit, tool_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, c.run).bind(2, c.file).bind(3, c.made.empty() ? utc_now() : c.made);
    s.bind_real(4, c.gain).bind_real(5, c.gain_error).bind_real(6, c.electrons_per_adc);
    s.bind_text_or_null(7, c.noise_electrons).bind_text_or_null(8, c.spectrum).bind_text_or_null(9, c.fit);
    s.bind(10, c.tool_version);
    s.run();
  });
}

std::vector<CalibrationRecord> Catalogue::calibrations(long long run) {
  std::vector<CalibrationRecord> out;
  if (!has_watch_tables()) return out;
  Statement s(db_,
              "SELECT run, file, made, gain, gain_error, electrons_per_adc, noise_electrons, spectrum, fit, "
              "tool_version FROM calibrations WHERE run = ? ORDER BY file");
  s.bind(1, run);
  while (s.step())
    out.push_back(CalibrationRecord{s.integer(0), s.text(1), s.text(2), s.real(3), s.real(4), s.real(5),
                                    s.text(6), s.text(7), s.text(8), s.text(9)});
  return out;
}

void Catalogue::mark_calibration(std::optional<long long> run, std::string_view by,
                                 std::string_view address) {
  record_action({.at = "",
                 .what = "calibration",
                 .address = std::string(address),
                 .login = std::string(by),
                 .session = "",
                 .detail = run ? "current: run " + std::to_string(*run) : "current: none (the newest)",
                 .run = run});
}

std::optional<long long> Catalogue::marked_calibration() {
  if (!has_watch_tables()) return std::nullopt;
  Statement s(db_, "SELECT run FROM actions WHERE what = 'calibration' ORDER BY id DESC LIMIT 1");
  if (!s.step() || s.null(0)) return std::nullopt;
  return s.integer(0);
}

std::optional<CalibrationRecord> Catalogue::current_calibration() {
  if (!has_watch_tables()) return std::nullopt;
  const std::optional<long long> marked = marked_calibration();
  Statement s(db_,
              "SELECT run, file, made, gain, gain_error, electrons_per_adc, noise_electrons, spectrum, fit, "
              "tool_version FROM calibrations WHERE electrons_per_adc > 0 AND (?1 IS NULL OR run = ?1) "
              "ORDER BY made DESC, run DESC, file LIMIT 1");
  s.bind(1, marked);
  if (!s.step()) return std::nullopt;
  return CalibrationRecord{s.integer(0), s.text(1), s.text(2), s.real(3), s.real(4),
                           s.real(5),    s.text(6), s.text(7), s.text(8), s.text(9)};
}

long long Catalogue::record_action(const ActionRecord& a) {
  need_watch_tables();
  long long id = 0;
  write([&] {
    Statement s(
        db_,
        "INSERT INTO actions(at, what, address, login, session, detail, run) VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, a.at.empty() ? utc_now() : a.at).bind(2, a.what).bind(3, a.address).bind(4, a.login);
    s.bind(5, a.session).bind(6, a.detail).bind(7, a.run);
    s.run();
    id = sqlite3_last_insert_rowid(db_);
  });
  return id;
}

std::vector<ActionRecord> Catalogue::actions(const RecentQuery& query) {
  std::vector<ActionRecord> out;
  if (!has_watch_tables()) return out;
  Statement s(
      db_,
      "SELECT id, at, what, address, login, session, detail, run FROM actions WHERE (?1 = '' OR at >= ?1) "
      "ORDER BY id DESC LIMIT ?2");
  s.bind(1, query.since).bind(2, query.limit);
  while (s.step())
    out.push_back(ActionRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6),
                               s.maybe<long long>(7)});
  return out;
}

std::optional<Run> Catalogue::run_of_open_file(const std::string& cwd, std::string_view name, int fd,
                                               const std::string& db_name, std::string* why) {
  struct Candidate {
    long long id;
    std::string state;
    FileRecord file;
  };
  std::vector<Candidate> candidates;
  {
    Statement s(db_, std::string("SELECT runs.id, runs.state, files.size, files.hash, ") +
                         (identities_ ? "files.device, files.inode, files.mtime_ns, files.ctime_ns"
                                      : "NULL, NULL, NULL, NULL") +
                         " FROM runs JOIN files ON files.run = runs.id WHERE runs.cwd = ? AND files.name = ? "
                         "ORDER BY runs.id DESC");
    s.bind(1, cwd).bind(2, name);
    while (s.step()) {
      Candidate c{s.integer(0), s.text(1), {}};
      c.file.size = s.maybe<long long>(2);
      c.file.hash = s.text(3);
      if (c.file.size && !s.null(4) && !s.null(5) && !s.null(6) && !s.null(7))
        c.file.identity = Identity{s.integer(4), s.integer(5), *c.file.size, s.integer(6), s.integer(7)};
      candidates.push_back(std::move(c));
    }
  }
  if (candidates.empty()) return std::nullopt;
  // The newest run that is writing it now holds the file; its size and hash come at its end.
  if (candidates.front().state == running) return run(candidates.front().id);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const Identity now = identity_of(st);
  std::optional<std::optional<std::string>> content;  // hashed once, when needed
  for (const Candidate& c : candidates) {
    if (c.state == running) continue;  // an older run still marked running: a later one wrote the file since
    const FileRecord& f = c.file;
    bool same = f.identity && *f.identity == now;
    if (!same && f.size && *f.size == now.size && !f.hash.empty()) {
      if (!content) content = hash_of_file_once(fd, now);
      same = *content && **content == f.hash;
    }
    if (same) return run(c.id);
  }
  if (why) {
    const Candidate& c = candidates.front();
    const std::string run_name = "run " + std::to_string(c.id) + " of " + db_name;
    if (!c.file.size)
      *why = run_name + (c.state == lost ? " was lost before it recorded its file of this name"
                                         : " recorded no size of its file of this name");
    else if (*c.file.size != now.size)
      *why = run_name + " wrote a file of " + std::to_string(*c.file.size) +
             " bytes by this name, not this one of " + std::to_string(now.size);
    else
      *why = run_name + " wrote another file of this name and size (its content hash differs)";
  }
  return std::nullopt;
}

std::optional<Run> run_of_file(const std::filesystem::path& db_path, const std::filesystem::path& dir,
                               std::string_view name, std::string* why) {
  if (why) why->clear();
  try {
    // Runs record the working directory as the system gives it: absolute, without links.
    std::error_code ec;
    std::filesystem::path where = std::filesystem::weakly_canonical(std::filesystem::absolute(dir), ec);
    if (ec) where = dir;
    // The file as it is now, opened once: its identity and, when needed, its content are of the
    // one file. A FIFO or device of that name is not waited on.
    const std::filesystem::path file = (dir.empty() ? std::filesystem::path(".") : dir) / std::string(name);
    const program::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    Catalogue c = Catalogue::open_read_only(db_path);
    return c.run_of_open_file(where.string(), name, fd.get(), db_path.string(), why);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string hash_text(std::uint64_t high, std::uint64_t low) {
  char text[64];
  std::snprintf(text, sizeof text, "xxh3-128:%016llx%016llx", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return text;
}

std::string hash_of(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return hash_text(h.high64, h.low64);
}

std::optional<std::string> hash_of_descriptor(int fd, long long size) {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) return std::nullopt;
  XXH3_128bits_reset(state);
  constexpr std::size_t block = 1 << 20;
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[block]);
  bool ok = buffer != nullptr;
  for (long long at = 0; ok && at < size;) {
    const ssize_t n =
        ::pread(fd, buffer.get(), static_cast<std::size_t>(std::min<long long>(size - at, block)), at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;  // a file cut short meanwhile is not the file it was
    if (ok) {
      XXH3_128bits_update(state, buffer.get(), static_cast<std::size_t>(n));
      at += n;
    }
  }
  const XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  if (!ok) return std::nullopt;
  return hash_text(h.high64, h.low64);
}

std::string utc_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm t{};
  gmtime_r(&now.tv_sec, &t);
  char text[64];
  // Microseconds are cut, not rounded, and padded to six digits: 1234567 ns gives .001234.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, now.tv_nsec / 1000);
  return text;
}

std::optional<long long> process_start(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name, field 2, is in parentheses and may hold anything; the fields after it are plain.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Fields 3 (state) to 22 (starttime).
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  if (stat.substr(close + 2, 1) == "Z") return std::nullopt;  // a zombie has ended
  try {
    // field now holds the last one read, number 22: the start in clock ticks since boot, which
    // alive compares only for equality.
    return std::stoll(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A run's arguments are any bytes, and the catalogue keeps each as given: its args column is a
// JSON array of strings in which a byte that is no UTF-8 stands as it is. JSON itself, and so
// nlohmann-json, holds only UTF-8: such bytes (and NUL, which no argument holds) pass through it
// marked, as NUL and the byte's two hexadecimal digits. The writer turns the marks as
// nlohmann-json wrote them ("\u0000" and the digits) into the bytes (a NUL's stays a mark); the
// reader puts "\u0000" and the digits in place of the bytes, and turns the marks it read back
// into the bytes.
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char byte) {
  out += hex_digits[byte >> 4];
  out += hex_digits[byte & 0xf];
}

std::optional<unsigned char> hex_byte(char high, char low) {
  if (high == '\0' || low == '\0') return std::nullopt;
  const char* h = std::strchr(hex_digits, high);
  const char* l = std::strchr(hex_digits, low);
  if (h == nullptr || l == nullptr) return std::nullopt;
  return static_cast<unsigned char>((h - hex_digits) << 4 | (l - hex_digits));
}

// The mark of byte in a string that nlohmann-json writes, and in JSON text that it reads.
void mark_in_string(std::string& out, unsigned char byte) {
  out += '\0';
  append_hex(out, byte);
}
void mark_in_text(std::string& out, unsigned char byte) {
  out += "\\u0000";
  append_hex(out, byte);
}

// bytes with each byte that is no UTF-8, and each NUL, in its mark.
std::string marked(std::string_view bytes, void (*mark)(std::string&, unsigned char)) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = program::utf8_length(bytes, i);
    if (n == 0 || bytes[i] == '\0') {
      mark(out, static_cast<unsigned char>(bytes[i++]));
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

// A string as nlohmann-json read it, its marks back as their bytes; nothing for a mark without
// two digits.
std::optional<std::string> unmarked(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') {
      out += text[i];
      continue;
    }
    const std::optional<unsigned char> byte =
        i + 2 < text.size() ? hex_byte(text[i + 1], text[i + 2]) : std::nullopt;
    if (!byte) return std::nullopt;
    out += static_cast<char>(*byte);
    i += 2;
  }
  return out;
}

}  // namespace

std::string args_to_json(const std::vector<std::string>& args) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& a : args) array.push_back(marked(a, mark_in_string));
  // A NUL's mark stays a mark, never a NUL in the text; every other escape, a backslash ("\\")
  // among them, stays whole.
  const std::string text = array.dump();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (text.compare(i, 6, "\\u0000") == 0) {
      const unsigned char byte = *hex_byte(text[i + 6], text[i + 7]);
      if (byte == 0)
        out.append(text, i, 8);
      else
        out += static_cast<char>(byte);
      i += 7;
    } else {
      out.append(text, i, 2);
      ++i;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> args_from_json(std::string_view json) {
  const nlohmann::json array = nlohmann::json::parse(marked(json, mark_in_text), nullptr, false);
  if (!array.is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const nlohmann::json& a : array) {
    if (!a.is_string()) return std::nullopt;
    std::optional<std::string> bytes = unmarked(a.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    args.push_back(std::move(*bytes));
  }
  return args;
}

}  // namespace catalogue
