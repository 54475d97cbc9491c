// The run catalogue: an SQLite database (default "runs.sqlite" in the working directory) that
// records every run made through daq_run: program, arguments, where and when, how it ended,
// what it printed, the files it wrote and the front-end configuration it ran with.
//
// daq_run writes it; frame_export and daq_monitor read it. Readers open it read-only and take
// any trouble (no file, a garbage file, a lock, a newer schema) as "no catalogue". Every value
// goes into SQL as a bound parameter.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace catalogue {

// The schema version this build writes and reads (PRAGMA user_version of the database).
inline constexpr int schema_version = 1;
// The database's file name in the working directory when none is given.
inline constexpr const char* default_file = "runs.sqlite";
// Bytes kept of each output stream of a run: the first and the last this many.
inline constexpr std::size_t kept_bytes = 64 * 1024;
// How long a reader waits for a lock held by a writer, in milliseconds.
inline constexpr int reader_busy_ms = 300;

// States of a run.
inline constexpr std::string_view running = "running", ended = "ended", lost = "lost";

// A catalogue that cannot be opened, read or written; what() says why, in one line.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
  // Whether another connection's lock stood in the way (it may be gone later).
  bool locked() const;

 private:
  int code_;
};

// One output file of a run, by the program's naming rule. While the run goes on only the name
// is known; the rest is filled in at its end.
struct FileRecord {
  std::string name{};
  std::optional<long long> size{};
  std::string kind{};               // formats::kind_name: "dense", "burst-text", "map", ...
  std::optional<long long> items{}; // frames, events, values or pixels, as unit says
  std::string unit{};               // "frames", "events", "values", "pixels"
  std::optional<bool> whole{};      // whether the file is whole, as frame_info tells it
  std::string damage{};             // where and how it is not, empty when whole
  std::string hash{};               // "xxh3-128:" and 32 lower-case hexadecimal digits
};

// One front-end configuration file of a run; its content is kept once per distinct hash.
struct ConfigRecord {
  std::string name;
  long long size = 0;
  std::string hash;
};

// One run as recorded.
struct Run {
  long long id = 0;  // the run number, counting up per database
  std::string program;
  std::vector<std::string> args;  // the arguments after the program
  std::string cwd, host, user, version, note;
  std::string started, ended;  // UTC, "2026-12-19T00:18:36.123456Z"; ended empty while running
  std::string state;           // running, ended or lost
  std::optional<int> exit_status, signal;  // the exit status, or the signal that ended it
  long long dumps = 0;                      // "There are" lines on standard output
  std::string stdout_head, stdout_tail, stderr_head, stderr_tail;  // first and last kept_bytes
  long long stdout_bytes = 0, stderr_bytes = 0;                   // all that was printed
  long long pid = 0, launcher = 0;  // of the program and of daq_run
  std::vector<FileRecord> files;
  std::vector<ConfigRecord> configs;
};

// What is known of a run when it starts.
struct Start {
  std::string program;
  std::vector<std::string> args;
  std::string cwd, host, user, version, note, started;
  long long pid = 0, launcher = 0;  // the program's and daq_run's process ids
  std::optional<long long> pid_start{}, launcher_start{};  // their start times (see process_start)
  std::vector<std::string> files;              // the names the program will write
  struct Config {
    std::string name, hash, content;
  };
  std::vector<Config> configs;
};

// What is known of a run when it has ended.
struct End {
  std::string ended;
  std::optional<int> exit_status, signal;
  long long dumps = 0;
  std::string stdout_head, stdout_tail, stderr_head, stderr_tail;
  long long stdout_bytes = 0, stderr_bytes = 0;
  std::vector<FileRecord> files;  // the files it wrote; the names it did not write are dropped
};

// Which runs runs() gives.
struct Query {
  std::string since{};    // started at or after this UTC time (a prefix of the stored form); "" for all
  std::string program{};  // "" for all
};

// An open catalogue. Not copyable; one per thread.
class Catalogue {
 public:
  // Opens the database at path for writing, creating it when there is none and bringing its
  // schema up to schema_version; waits at most busy_ms for a lock. A file that is no SQLite
  // database, one that holds tables of something else, or one of a newer schema is refused, and
  // left as it is. Throws Error.
  static Catalogue open_for_writing(const std::filesystem::path& path, int busy_ms);
  // Opens an existing catalogue read-only. Throws Error.
  static Catalogue open_read_only(const std::filesystem::path& path, int busy_ms = reader_busy_ms);

  Catalogue(Catalogue&&) noexcept;
  Catalogue& operator=(Catalogue&&) noexcept;
  ~Catalogue();

  // Records a starting run (state running, its files with their names only, its configuration)
  // in one transaction; its run number.
  long long begin(const Start& start);
  // Completes run id (state ended) in one transaction.
  void end(long long id, const End& end);
  // Records a whole run at once, in one transaction (when begin could not be recorded).
  long long record(const Start& start, const End& end);
  // Copies the write-ahead log into the database (syncing both) and empties the log file, when
  // no reader stands in the way (then nothing happens: Error with busy()). A writer calls it
  // where a flush of the disk costs nothing that matters: before a program starts.
  void checkpoint();
  // Marks lost the runs of this host that are still running although neither their program
  // nor their daq_run is alive; how many.
  int mark_lost(const std::string& host);

  std::vector<Run> runs(const Query& query = {});
  std::optional<Run> run(long long id);
  // The stored content of a configuration file by its hash.
  std::optional<std::string> blob(std::string_view hash);
  // The newest run whose working directory is cwd and that wrote (or is writing) name there.
  std::optional<Run> newest_with_file(const std::string& cwd, std::string_view name);

 private:
  explicit Catalogue(sqlite3* db);
  void fill(Run& run);
  sqlite3* db_ = nullptr;
};

// The newest run recorded in the catalogue at db_path whose working directory is dir and that
// wrote (or is writing) the file named name there; nothing when there is none or no usable
// catalogue.
std::optional<Run> run_of_file(const std::filesystem::path& db_path, const std::filesystem::path& dir,
                               std::string_view name);

// The time now, UTC with microseconds: "2026-12-19T00:18:36.123456Z".
std::string utc_now();
// The start time of process pid in clock ticks after boot, as /proc tells it; nothing when it is
// gone. With the pid it tells one process apart from a later one that got the same pid.
std::optional<long long> process_start(long long pid);
// How JSON text carries bytes that are no UTF-8: as they are (the catalogue's own columns, read
// back by args_from_json byte for byte), or each such byte as U+FFFD, for JSON that other
// programs read (which must be UTF-8).
enum class Bytes { kept, replaced };
// The arguments as a JSON array of strings, and back (nothing from text that is no such array).
std::string args_to_json(const std::vector<std::string>& args, Bytes bytes = Bytes::kept);
std::optional<std::vector<std::string>> args_from_json(std::string_view json);
// text as a JSON string, quotes included.
std::string json_string(std::string_view text, Bytes bytes = Bytes::kept);

}  // namespace catalogue
