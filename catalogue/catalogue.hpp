// The run catalogue: an SQLite database (default "runs.sqlite" in the working directory) that
// records every run made through daq_run: program, arguments, where and when, how it ended,
// what it printed, the files it wrote and the front-end configuration it ran with.
//
// daq_run writes it; frame_export and daq_monitor read it. Readers open it read-only, never make
// one, and take any trouble (no file, a garbage file, a lock, a newer schema, a FIFO) as "no
// catalogue". Every value goes into SQL as a bound parameter.
#pragma once

#include <sys/stat.h>

#include <cstdint>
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

// The schema version this build writes and reads (PRAGMA user_version of the database). Version
// 2 adds the tables of keeping watch: summaries, references, alarms, calibrations, actions.
inline constexpr int schema_version = 2;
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
  // Whether the database was moved, replaced or lost its log or index file under the connection.
  bool moved() const;
  static constexpr int moved_code = -2;

 private:
  int code_;
};

// Which file a name held when a run ended: device and inode, and size, modification and change
// times in nanoseconds. The same five later say that it is still the file the run wrote without
// reading it (a rewrite changes the times, a move or a copy the inode or the change time).
struct Identity {
  long long device = 0, inode = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity_of(const struct stat& st);

// One output file of a run, by the program's naming rule. While the run goes on only the name
// is known; the rest is filled in at its end.
struct FileRecord {
  std::string name{};
  std::optional<long long> size{};
  std::string kind{};                  // formats::kind_name: "dense", "burst-text", "map", ...
  std::optional<long long> items{};    // frames, events, values or pixels, as unit says
  std::string unit{};                  // "frames", "events", "values", "pixels"
  std::optional<bool> whole{};         // whether the file is whole, as frame_info tells it
  std::string damage{};                // where and how it is not, empty when whole
  std::string hash{};                  // "xxh3-128:" and 32 lower-case hexadecimal digits
  std::optional<Identity> identity{};  // the file as it was when the run ended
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
  std::string started, ended;              // UTC, "2026-12-19T00:18:36.123456Z"; ended empty while running
  std::string state;                       // running, ended or lost
  std::optional<int> exit_status, signal;  // the exit status, or the signal that ended it
  long long dumps = 0;                     // the dumps the program read
  std::string stdout_head, stdout_tail, stderr_head, stderr_tail;  // first and last kept_bytes
  long long stdout_bytes = 0, stderr_bytes = 0;                    // all that was printed
  long long pid = 0, launcher = 0;                                 // of the program and of daq_run
  std::vector<FileRecord> files;
  std::vector<ConfigRecord> configs;
};

// What is known of a run when it starts.
struct Start {
  std::string program;
  std::vector<std::string> args;
  std::string cwd, host, user, version, note, started;
  long long pid = 0, launcher = 0;                         // the program's and daq_run's process ids
  std::optional<long long> pid_start{}, launcher_start{};  // their start times (see process_start)
  std::vector<std::string> files;                          // the names the program will write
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

// The summary of one file of a run: its figures as JSON text and its maps as one compact block
// (analysis/summary.hpp makes and reads both; the catalogue keeps them as they are).
struct SummaryRecord {
  long long run = 0;
  std::string file{};
  std::string kind{};     // formats::kind_name
  std::string key{};      // the kind of file its reference is kept for ("dense/raw", "map/0", ...)
  std::string made{};     // UTC, when it was made
  std::string version{};  // of the toolkit that made it
  std::optional<long long> first{}, last{}, count{};  // the frames (items) it covers
  std::string verdict{};                              // "ok", "warn", "bad"; empty when nothing was judged
  std::string figures{};                              // JSON
  std::string maps{};                                 // the maps' block
};

// A reference of a kind of file (a key): which run's file, since when, set by whom and from
// where. A cleared reference has no run.
struct ReferenceRecord {
  std::string key{};
  std::optional<long long> run{};
  std::string file{};
  std::string set{};      // UTC
  std::string by{};       // the login or user that set it
  std::string address{};  // where from: "local", or the client's address
};

// An alarm: raised once for a condition of a run's file while it holds, cleared when it no longer
// does, acknowledged by someone.
struct AlarmRecord {
  long long id = 0;
  std::optional<long long> run{};
  std::string file{};
  std::string condition{};  // "stalled", "ended early", "damaged", "rate", "noise", ...
  std::string severity{};   // "warn" or "bad"
  std::string text{};
  std::string raised{}, cleared{}, acknowledged{};  // UTC; empty while not
  std::string acknowledged_by{};
};

// The calibration of a run's file: the gain and its error, electrons per ADC count, the noise in
// electrons per ADC channel, and the spectrum and its fit.
struct CalibrationRecord {
  long long run = 0;
  std::string file{};
  std::string made{};
  std::optional<double> gain{}, gain_error{}, electrons_per_adc{};
  std::string noise_electrons{};  // JSON array, one value per ADC channel
  std::string spectrum{}, fit{};  // JSON
  std::string tool_version{};
};

// A control action taken (from the run-control page or the command line): what, when, from which
// address, by which login and session, with its detail and the run it concerns when there is one.
struct ActionRecord {
  long long id = 0;
  std::string at{};  // UTC; utc_now() when empty on recording
  std::string what{};
  std::string address{}, login{}, session{};
  std::string detail{};
  std::optional<long long> run{};
};

// Which actions and alarms actions() and alarms() give: the newest first, at most limit.
struct RecentQuery {
  std::string since{};  // at or after this UTC time; "" for all
  long long limit = 1000;
};

// Whether open_for_writing may make a new catalogue: only a run does; the readers that mark lost
// runs never do.
enum class Create { yes, no };

// An open catalogue. Not copyable; one per thread.
class Catalogue {
 public:
  // Opens the database at path for writing, creating it when there is none (with Create::yes)
  // and bringing its schema up to schema_version, in one transaction that many writers may try
  // at once; waits at most busy_ms for a lock. A path that is no regular file (a FIFO, a device,
  // a directory; its log and index files too) is refused at once, without opening it. A file
  // that is no SQLite database, one that holds tables of something else, or one of a newer
  // schema is refused, and left as it is. Throws Error.
  static Catalogue open_for_writing(const std::filesystem::path& path, int busy_ms,
                                    Create create = Create::yes);
  // Opens an existing catalogue read-only; an empty database that a writer is making into a
  // catalogue is waited for, at most busy_ms. Throws Error.
  static Catalogue open_read_only(const std::filesystem::path& path, int busy_ms = reader_busy_ms);

  Catalogue(Catalogue&&) noexcept;
  Catalogue& operator=(Catalogue&&) noexcept;
  ~Catalogue();

  // Each write below is one transaction, committed only while the path still names the file
  // this connection holds and its log and index files are those it began with (Error with
  // moved() otherwise: nothing is written, and a new connection may try again).
  //
  // Records a starting run (state running, its files with their names only, its configuration)
  // in one transaction; its run number.
  long long begin(const Start& start);
  // Completes run id, begun by start, in one transaction (state ended); false when the catalogue
  // holds no such run (it was emptied, replaced or lost its log meanwhile), nothing written then.
  bool end(long long id, const Start& start, const End& end);
  // Records a whole run at once, in one transaction (when begin could not be recorded, or its
  // record is gone): as run number id where that number is free, else the next one.
  long long record(const Start& start, const End& end, long long id = 0);
  // Copies the write-ahead log into the database (syncing both) and empties the log file where no
  // one is in it, asking again for at most busy_ms while readers of older records or other
  // copies stand in the way; never blocks another writer. True once the database file holds all
  // that this connection wrote (the log emptied or not); false when something kept it from
  // being copied in. Throws Error.
  bool checkpoint(int busy_ms);
  // The database file this connection holds.
  const Identity& file() const { return file_; }
  // Why the log beside the database is damaged (its header is no log's), or nothing: the
  // records written since the log was last copied in are then lost.
  std::optional<std::string> damaged_log() const;
  // Marks lost the runs of this host that are still running although neither their program
  // nor their daq_run is alive; how many.
  int mark_lost(const std::string& host);
  // The lost runs of this host that have no files recorded beyond their names: what the next
  // writer may complete from the files themselves (complete_lost).
  std::vector<Run> lost_without_files(const std::string& host);
  // Records what the files of lost run id hold now (state stays lost); false when there is no
  // such lost run.
  bool complete_lost(long long id, const std::vector<FileRecord>& files);

  // The tables of keeping watch. A catalogue of an older schema, read before a writer brings it
  // forward, has none of them: the readers below then give nothing, and the writers throw Error.
  bool has_watch_tables() const { return version_ >= 2; }

  // Stores (or replaces) the summary of a run's file.
  void store_summary(const SummaryRecord& summary);
  std::optional<SummaryRecord> summary(long long run, std::string_view file);
  // The summaries of the runs query selects (without their maps), by run and file.
  std::vector<SummaryRecord> summaries(const Query& query = {}, bool with_maps = false);

  // Sets the reference of key to run's file (reference.run nothing: clears it); each setting is
  // kept, the latest stands.
  void set_reference(const ReferenceRecord& reference);
  // The reference of key that stands, nothing when none or cleared.
  std::optional<ReferenceRecord> reference(std::string_view key);
  // Every setting of every key, oldest first.
  std::vector<ReferenceRecord> reference_history();

  // Raises an alarm for its run, file and condition unless one is raised and not cleared: the
  // id of the alarm (the new one, or the one that stands).
  long long raise_alarm(const AlarmRecord& alarm);
  // Clears the alarm of run, file and condition that stands; false when none does.
  bool clear_alarm(std::optional<long long> run, std::string_view file, std::string_view condition);
  // Acknowledges alarm id by whom; false when there is no such alarm or it is acknowledged.
  bool acknowledge_alarm(long long id, std::string_view by);
  // The alarms raised (only those not cleared, when open_only), the newest first.
  std::vector<AlarmRecord> alarms(bool open_only, const RecentQuery& query = {});

  // Stores (or replaces) the calibration of a run's file.
  void store_calibration(const CalibrationRecord& calibration);
  std::vector<CalibrationRecord> calibrations(long long run);
  // Marks the calibration of run the current one (nothing: clears the mark), recorded as the
  // action "calibration" by whom and from where; the latest such action stands.
  void mark_calibration(std::optional<long long> run, std::string_view by, std::string_view address);
  // The run whose calibration is marked current, nothing when none is or the mark is cleared.
  std::optional<long long> marked_calibration();
  // The calibration the tools take when none is named: the newest of the marked run's, else the
  // newest made, of those that hold a gain; nothing when there is none.
  std::optional<CalibrationRecord> current_calibration();

  // Records an action; its id.
  long long record_action(const ActionRecord& action);
  // The actions recorded, the newest first.
  std::vector<ActionRecord> actions(const RecentQuery& query = {});

  std::vector<Run> runs(const Query& query = {});
  std::optional<Run> run(long long id);
  // The stored content of a configuration file by its hash.
  std::optional<std::string> blob(std::string_view hash);
  // The run that wrote the file named name in cwd, which is open as fd, as run_of_file tells
  // it (db_name names this catalogue in why).
  std::optional<Run> run_of_open_file(const std::string& cwd, std::string_view name, int fd,
                                      const std::string& db_name, std::string* why);

 private:
  Catalogue(sqlite3* db, std::filesystem::path path);
  // A connection to the database at path, once it is known to be a regular file.
  static Catalogue connect(const std::filesystem::path& path, int flags, int busy_ms);
  // Runs body in a write transaction, committed only while the files are as it began.
  void write(const std::function<void()>& body);
  void need_watch_tables() const;
  void fill(Run& run);
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  Identity file_{};          // the database file when the connection was made
  bool identities_ = false;  // whether the files table has the identity columns
  int version_ = 0;          // the schema version of the database
  int busy_ms_ = 0;
  int committed_frames_ = 0;  // the log's frames after this connection's last commit
};

// The run recorded in the catalogue at db_path that wrote the file named name in directory dir,
// when that file is still the one it wrote: the newest run writing it now, or the newest ended
// run whose record of the file is what the file is (the same identity, or else the same content
// hash; never the size alone). Nothing when there is none or no usable catalogue; why, when
// given, then tells which recorded file of that name it is not (empty when none was recorded).
// A file is hashed only when its identity is not the recorded one, and once for each identity
// in a process.
std::optional<Run> run_of_file(const std::filesystem::path& db_path, const std::filesystem::path& dir,
                               std::string_view name, std::string* why = nullptr);

// The content hash of the catalogue: "xxh3-128:" and 32 lower-case hexadecimal digits, of bytes,
// of the regular file open as fd (read from its start, through size bytes), or from the two
// halves of XXH3-128.
std::string hash_of(std::string_view bytes);
std::optional<std::string> hash_of_descriptor(int fd, long long size);
std::string hash_text(std::uint64_t high, std::uint64_t low);

// The time now, UTC with microseconds: "2026-12-19T00:18:36.123456Z".
std::string utc_now();
// The start time of process pid in clock ticks after boot, as /proc tells it; nothing when it is
// gone. With the pid it tells one process apart from a later one that got the same pid.
std::optional<long long> process_start(long long pid);
// The arguments as the JSON array of strings that the catalogue keeps, and back (nothing from
// text that is no such array). Every byte of an argument is kept: one that is no UTF-8 stands in
// the text as it is.
std::string args_to_json(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> args_from_json(std::string_view json);

}  // namespace catalogue
