/*
 * Keeps a record of program runs in an SQLite database: what was started, how it ended, and the
 * files and configuration texts that belong to it. A writer uses open_for_writing, which also
 * creates or upgrades the tables, then begin and later end with the id it got, or record for both
 * at once; each is one transaction. Readers use open_read_only and get Run objects, which run_from
 * builds from the runs row and fill completes from the other tables. Process start times tell
 * mark_lost which runs died without an end. SQLite failures surface as Error exceptions.
 */
#include "catalogue/catalogue.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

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
};
// A step added without raising schema_version, or the reverse, does not compile; open_for_writing
// indexes the array with versions below schema_version.
static_assert(std::size(migrations) == schema_version);

const char* const own_tables[] = {"runs", "files", "configs", "blobs", "runs_running",
                                  "files_by_name"};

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

  // SQLITE_TRANSIENT makes SQLite copy the text at once. insert_start depends on it: the string
  // from args_to_json is gone before the statement runs.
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
  // An empty optional becomes NULL, and other values widen to 64 bits, a bool to 0 or 1. maybe is
  // the way back.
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
  // The reset makes the statement ready for another round but keeps its bindings, so a loop has to
  // bind every parameter anew or the value of the round before is stored again.
  void run() {
    while (step()) {
    }
    sqlite3_reset(s_);
  }
  // Read as a blob with its length, so bytes of value 0 survive. NULL and an empty value both come
  // back as an empty string.
  std::string text(int c) const {
    const auto* p = sqlite3_column_blob(s_, c);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
  }
  long long integer(int c) const { return sqlite3_column_int64(s_, c); }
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

// An empty kind, unit, damage or hash is stored as NULL, bound explicitly because the previous
// file's binding would otherwise stay. A name that comes twice for one run replaces the earlier
// row, so the last record wins.
void insert_files(sqlite3* db, long long id, const std::vector<FileRecord>& files) {
  Statement s(db,
              "INSERT OR REPLACE INTO files(run, name, size, kind, items, unit, whole, damage, hash) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const FileRecord& f : files) {
    s.bind(1, id).bind(2, f.name).bind(3, f.size);
    if (f.kind.empty())
      s.bind(4, std::optional<long long>{});
    else
      s.bind(4, f.kind);
    s.bind(5, f.items);
    if (f.unit.empty())
      s.bind(6, std::optional<long long>{});
    else
      s.bind(6, f.unit);
    s.bind(7, f.whole);
    if (f.damage.empty())
      s.bind(8, std::optional<long long>{});
    else
      s.bind(8, f.damage);
    if (f.hash.empty())
      s.bind(9, std::optional<long long>{});
    else
      s.bind(9, f.hash);
    s.run();
  }
}

// Needs the caller's transaction, since one run touches four tables. The files are entered by name
// only; update_end replaces those rows with full records.
long long insert_start(sqlite3* db, const Start& st) {
  Statement s(db,
              "INSERT INTO runs(program, args, cwd, host, user, version, note, pid, pid_start, launcher, "
              "launcher_start, started, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'running')");
  s.bind(1, st.program).bind(2, args_to_json(st.args)).bind(3, st.cwd).bind(4, st.host).bind(5, st.user);
  s.bind(6, st.version).bind(7, st.note).bind(8, st.pid).bind(9, st.pid_start).bind(10, st.launcher);
  s.bind(11, st.launcher_start).bind(12, st.started);
  s.run();
  // Has to be read before the files are inserted, because those inserts change the last rowid.
  const long long id = sqlite3_last_insert_rowid(db);
  std::vector<FileRecord> names;
  for (const std::string& n : st.files) names.push_back(FileRecord{.name = n});
  insert_files(db, id, names);
  // Contents are stored once per hash: two runs with the same configuration share one blobs row
  // and have a configs row each.
  Statement blob(db, "INSERT OR IGNORE INTO blobs(hash, content) VALUES (?, ?)");
  Statement config(db, "INSERT OR REPLACE INTO configs(run, name, size, hash) VALUES (?, ?, ?, ?)");
  for (const Start::Config& c : st.configs) {
    blob.bind(1, c.hash).bind_blob(2, c.content).run();
    config.bind(1, id).bind(2, c.name).bind(3, static_cast<long long>(c.content.size())).bind(4, c.hash).run();
  }
  return id;
}

// The update does not look at the state, so a run that mark_lost had given up becomes 'ended' when
// its end arrives after all.
void update_end(sqlite3* db, long long id, const End& e) {
  Statement s(db,
              "UPDATE runs SET ended = ?, state = 'ended', exit_status = ?, signal = ?, dumps = ?, "
              "stdout_head = ?, stdout_tail = ?, stderr_head = ?, stderr_tail = ?, stdout_bytes = ?, "
              "stderr_bytes = ? WHERE id = ?");
  s.bind(1, e.ended).bind(2, e.exit_status).bind(3, e.signal).bind(4, e.dumps);
  s.bind_blob(5, e.stdout_head).bind_blob(6, e.stdout_tail).bind_blob(7, e.stderr_head).bind_blob(8, e.stderr_tail);
  s.bind(9, e.stdout_bytes).bind(10, e.stderr_bytes).bind(11, id);
  s.run();
  // Read before the next statement changes the count. An unknown id gives 0, and the exception
  // makes the caller's Transaction roll back.
  if (sqlite3_changes(db) != 1) throw Error("run " + std::to_string(id) + " is not in the catalogue");
  Statement drop(db, "DELETE FROM files WHERE run = ?");
  drop.bind(1, id).run();
  insert_files(db, id, e.files);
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

// Picks the length from the size of the code and puts six bits in each following byte: 0xe9
// becomes 0xc3 0xa9, since 0xe9 >> 6 is 3 and 0xe9 & 0x3f is 0x29.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | code >> 12);
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | code >> 18);
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// Reads four hexadecimal digits at text[i..i+4).
std::optional<unsigned> hex4(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

}  // namespace

// The low byte of an extended code is the primary one, so variants such as SQLITE_BUSY_SNAPSHOT
// count too.
bool Error::locked() const { return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED; }

Catalogue::Catalogue(sqlite3* db) : db_(db) {}
Catalogue::Catalogue(Catalogue&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
Catalogue& Catalogue::operator=(Catalogue&& other) noexcept {
  // After the swap other holds the old connection and closes it when it is destroyed; moving an
  // object onto itself changes nothing.
  std::swap(db_, other.db_);
  return *this;
}
Catalogue::~Catalogue() { sqlite3_close(db_); }

Catalogue Catalogue::open_for_writing(const std::filesystem::path& path, int busy_ms) {
  // c owns the connection from here, so each throw below closes it. The statements are declared
  // later and are finalized first.
  Catalogue c(open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_ms));
  sqlite3* db = c.db_;
  int version = user_version(db);  // fails on a file that is no database
  if (version > schema_version)
    throw Error("made by a newer version of the toolkit (schema " + std::to_string(version) + ")");
  if (version == 0) {
    // Never take over a database of something else.
    Statement others(db, "SELECT name FROM sqlite_master");
    while (others.step()) {
      const std::string name = others.text(0);
      bool ours = false;
      for (const char* t : own_tables) ours = ours || name == t;
      if (!ours) throw Error("holds other tables than a run catalogue's");
    }
  }
  {
    Statement wal(db, "PRAGMA journal_mode = WAL");
    if (!wal.step() || wal.text(0) != "wal") throw Error("cannot use a write-ahead log");
  }
  // Commits do not wait for the disk (the log stays consistent; a power cut may lose the
  // last records), and the log is copied into the database only where the writer asks for it
  // (checkpoint()): never when a connection closes, just after a recorder has filled the disk's
  // cache, where flushing it would cost the run a large share of its time.
  exec(db, "PRAGMA synchronous = NORMAL");
  exec(db, "PRAGMA wal_autocheckpoint = 0");
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (version < schema_version) {
    Transaction t(db);
    // The version is read again under the write lock: another process may have upgraded the file
    // since the first look, and then no step runs. Each step sets user_version itself, so tables
    // and version are committed together.
    for (version = user_version(db); version < schema_version; ++version) exec(db, migrations[version]);
    t.commit();
  }
  return c;
}

Catalogue Catalogue::open_read_only(const std::filesystem::path& path, int busy_ms) {
  Catalogue c(open_db(path, SQLITE_OPEN_READONLY, busy_ms));
  const int version = user_version(c.db_);
  if (version == 0) throw Error("not a run catalogue");
  if (version > schema_version)
    throw Error("made by a newer version of the toolkit (schema " + std::to_string(version) + ")");
  return c;
}

long long Catalogue::begin(const Start& start) {
  Transaction t(db_);
  const long long id = insert_start(db_, start);
  t.commit();
  return id;
}

void Catalogue::end(long long id, const End& e) {
  Transaction t(db_);
  update_end(db_, id, e);
  t.commit();
}

// With one transaction for both halves, other connections first see the run as 'ended' and never
// as 'running'.
long long Catalogue::record(const Start& start, const End& e) {
  Transaction t(db_);
  const long long id = insert_start(db_, start);
  update_end(db_, id, e);
  t.commit();
  return id;
}

void Catalogue::checkpoint() {
  // The log file is cut to nothing once copied: SQLite reuses a log from its start but never
  // shrinks the file, so its size alone tells a writer when the next copy is due.
  int log = 0, copied = 0;
  // Waits up to the busy timeout for other users of the database; if they stay, the Error thrown
  // answers true to locked().
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied) != SQLITE_OK)
    throw Error(why(db_), sqlite3_extended_errcode(db_));
}

int Catalogue::mark_lost(const std::string& host) {
  std::vector<long long> gone;
  {
    // Only runs of this host are looked at, because a pid means nothing on another machine. A run
    // stays 'running' while its process or its launcher lives.
    Statement s(db_, "SELECT id, pid, pid_start, launcher, launcher_start FROM runs WHERE state = 'running' AND host = ?");
    s.bind(1, host);
    while (s.step())
      if (!alive(s.integer(1), s.maybe<long long>(2)) && !alive(s.integer(3), s.maybe<long long>(4)))
        gone.push_back(s.integer(0));
  }
  // Returns before BEGIN IMMEDIATE, so a call that finds nothing takes no write lock.
  if (gone.empty()) return 0;
  Transaction t(db_);
  // The state is tested again, since a run may have ended between the query and this update; it
  // then changes no row and is not counted.
  Statement mark(db_, "UPDATE runs SET state = 'lost' WHERE id = ? AND state = 'running'");
  int n = 0;
  for (long long id : gone) {
    mark.bind(1, id).run();
    n += sqlite3_changes(db_);
  }
  t.commit();
  return n;
}

void Catalogue::fill(Run& run) {
  // Ordering by rowid gives the files in the order they were inserted. Records are appended, so
  // run must come in with empty lists.
  Statement f(db_, "SELECT name, size, kind, items, unit, whole, damage, hash FROM files WHERE run = ? ORDER BY rowid");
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
    run.files.push_back(std::move(r));
  }
  Statement c(db_, "SELECT name, size, hash FROM configs WHERE run = ? ORDER BY name");
  c.bind(1, run.id);
  while (c.step()) run.configs.push_back(ConfigRecord{c.text(0), c.integer(1), c.text(2)});
}

std::vector<Run> Catalogue::runs(const Query& query) {
  // Each numbered parameter is bound once and used twice; an empty text switches its condition
  // off. Times compare as text, which follows time order for the fixed-width form that utc_now
  // makes.
  Statement s(db_, std::string("SELECT ") + run_columns +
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

std::optional<Run> Catalogue::newest_with_file(const std::string& cwd, std::string_view name) {
  long long id = 0;
  {
    // The highest id is the run entered last. cwd is compared as plain text, so another spelling
    // of the same directory finds nothing.
    Statement s(db_, "SELECT runs.id FROM runs JOIN files ON files.run = runs.id "
                     "WHERE runs.cwd = ? AND files.name = ? ORDER BY runs.id DESC LIMIT 1");
    s.bind(1, cwd).bind(2, name);
    if (!s.step()) return std::nullopt;
    id = s.integer(0);
  }
  return run(id);
}

std::optional<Run> run_of_file(const std::filesystem::path& db_path, const std::filesystem::path& dir,
                               std::string_view name) {
  // A missing, foreign or locked database gives the same answer as a file without a run.
  try {
    // Runs record the working directory as the system gives it: absolute, without links.
    std::error_code ec;
    // weakly_canonical also takes a path whose last parts do not exist; absolute comes first so
    // that even then the result starts from the root.
    std::filesystem::path where = std::filesystem::weakly_canonical(std::filesystem::absolute(dir), ec);
    if (ec) where = dir;
    Catalogue c = Catalogue::open_read_only(db_path);
    return c.newest_with_file(where.string(), name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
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

std::string json_string(std::string_view text, Bytes bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 && bytes == Bytes::replaced) {
      if (const std::size_t n = program::utf8_length(text, i)) {
        out.append(text.substr(i, n));
        // The loop's own ++i accounts for the last byte of the sequence.
        i += n - 1;
      } else {
        out += "\\ufffd";
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", u);
          out += esc;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string args_to_json(const std::vector<std::string>& args, Bytes bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    out += json_string(args[i], bytes);
  }
  return out + "]";
}

// Takes an array of strings and nothing else: a number, a nested array or text behind the closing
// bracket gives nullopt. i is the index of the next unread character throughout, and reads are
// preceded by a test against the size.
std::optional<std::vector<std::string>> args_from_json(std::string_view json) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto blanks = [&] {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\n' || json[i] == '\t' || json[i] == '\r')) ++i;
  };
  blanks();
  if (i >= json.size() || json[i++] != '[') return std::nullopt;
  blanks();
  // The empty array is dealt with here because the loop demands a string first, which is also why
  // a comma right before the bracket fails.
  if (i < json.size() && json[i] == ']') {
    ++i;
    blanks();
    return i == json.size() ? std::optional(out) : std::nullopt;
  }
  for (;;) {
    blanks();
    if (i >= json.size() || json[i++] != '"') return std::nullopt;
    std::string s;
    for (;;) {
      if (i >= json.size()) return std::nullopt;
      const char c = json[i++];
      if (c == '"') break;
      if (c != '\\') {
        s += c;
        continue;
      }
      if (i >= json.size()) return std::nullopt;
      const char e = json[i++];
      switch (e) {
        case '"': case '\\': case '/': s += e; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          std::optional<unsigned> code = hex4(json, i);
          if (!code) return std::nullopt;
          i += 4;
          if (*code >= 0xd800 && *code < 0xdc00 && i + 6 <= json.size() && json[i] == '\\' && json[i + 1] == 'u') {
            const std::optional<unsigned> low = hex4(json, i + 2);
            if (low && *low >= 0xdc00 && *low < 0xe000) {
              code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
              i += 6;
            }
          }
          append_utf8(s, *code);
          break;
        }
        default: return std::nullopt;
      }
    }
    out.push_back(std::move(s));
    blanks();
    if (i >= json.size()) return std::nullopt;
    const char c = json[i++];
    if (c == ']') break;
    if (c != ',') return std::nullopt;
  }
  blanks();
  if (i != json.size()) return std::nullopt;
  return out;
}

}  // namespace catalogue
