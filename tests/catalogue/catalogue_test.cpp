// The run catalogue on databases of its own: the schema and its version, runs written and read
// back whatever their text holds, the reader's lookup by file (only for the file the run
// wrote), lost runs, files that are no catalogue, which are refused and left as they are, and
// paths that are no regular file, refused at once.
#include "catalogue/catalogue.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/workdir.hpp"

namespace {

using catalogue::Catalogue;

// Runs SQL on the database at path outside the catalogue, as another program would.
void sql(const std::filesystem::path& path, const char* text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* why = nullptr;
  // sqlite3_exec allocates the message only on an error, so why may still be null: the output
  // guards against that, and sqlite3_free accepts null.
  EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, &why), SQLITE_OK) << (why ? why : "");
  sqlite3_free(why);
  sqlite3_close(db);
}

long long one_number(const std::filesystem::path& path, const char* query) {
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  long long v = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, query, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

// A run of the test process itself: pid and pid_start belong together, since a pid alone may later
// be given to another process. The file is announced by name only; its size and hash come with the
// End.
catalogue::Start a_start(const std::string& cwd, std::vector<std::string> args = {"run", "5"}) {
  catalogue::Start s;
  s.program = "grab_plain_tagged_dense";
  s.args = std::move(args);
  s.cwd = cwd;
  s.host = "bench-pc";
  s.user = "physicist";
  s.version = "0.1.0";
  s.note = "first light";
  s.started = catalogue::utc_now();
  s.pid = getpid();
  s.pid_start = catalogue::process_start(getpid());
  s.files = {"run_raw_d_5.bin"};
  return s;
}

catalogue::End an_end() {
  catalogue::End e;
  e.ended = catalogue::utc_now();
  e.exit_status = 0;
  e.dumps = 2;
  e.stdout_head = e.stdout_tail = "There are 5 events\n";
  e.stdout_bytes = 19;
  e.files = {{"run_raw_d_5.bin", 844800, "dense", 5, "frames", true, "",
              "xxh3-128:0123456789abcdef0123456789abcdef"}};
  return e;
}

// The end of a run whose file holds content (its size and hash as the run recorded them).
catalogue::End an_end_of(const std::string& content) {
  catalogue::End e = an_end();
  e.files[0].size = static_cast<long long>(content.size());
  e.files[0].hash = catalogue::hash_of(content);
  return e;
}

// The database lies in the test's own directory, and cwd() is that same directory as text, so runs
// recorded with it can be looked up again through path().
class CatalogueTest : public support::InWorkdir {
 protected:
  std::filesystem::path db() const { return at("runs.sqlite"); }
  std::string cwd() const { return path().string(); }
};

TEST_F(CatalogueTest, IsMadeOnFirstUseWithItsVersionAndAWriteAheadLog) {
  { Catalogue::open_for_writing(db(), 100); }
  EXPECT_EQ(one_number(db(), "PRAGMA user_version"), catalogue::schema_version);
  EXPECT_EQ(one_number(db(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 9);
  EXPECT_EQ(read("runs.sqlite").substr(18, 2), std::string("\2\2"));  // the header's WAL mark
  // Opening again migrates nothing and loses nothing.
  {
    Catalogue c = Catalogue::open_for_writing(db(), 100);
    c.record(a_start(cwd()), an_end());
  }
  Catalogue again = Catalogue::open_for_writing(db(), 100);
  EXPECT_EQ(again.runs().size(), 1u);
}

TEST_F(CatalogueTest, ARunReadsBackAsItWasWrittenWhateverItsTextHolds) {
  const std::vector<std::string> args = {"it's", "\"quoted\"", "a\nb\tc", "'); DROP TABLE runs; --",
                                         "µs ✓", "",           "\\",      std::string("nul\0byte", 8)};
  Catalogue c = Catalogue::open_for_writing(db(), 100);
  catalogue::Start s = a_start(cwd(), args);
  s.note = "note with 'quotes'; DELETE FROM runs";
  s.configs = {{"frame.dro", "xxh3-128:aa", std::string("\0\1\2block", 8)},
               {"adc.dro", "xxh3-128:bb", "adc\n"}};
  const long long id = c.begin(s);
  EXPECT_EQ(id, 1);

  // While it runs: state running, the file by name only, nothing ended.
  std::optional<catalogue::Run> r = c.run(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, catalogue::running);
  EXPECT_EQ(r->args, args);
  EXPECT_EQ(r->note, s.note);
  EXPECT_TRUE(r->ended.empty());
  EXPECT_FALSE(r->exit_status);
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].name, "run_raw_d_5.bin");
  EXPECT_FALSE(r->files[0].size);

  catalogue::End e = an_end();
  e.exit_status.reset();
  e.signal = 15;
  e.stderr_head = e.stderr_tail = std::string("cut\0short\r\n", 11);
  e.stderr_bytes = 11;
  EXPECT_TRUE(c.end(id, s, e));
  r = c.run(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, catalogue::ended);
  EXPECT_EQ(r->ended, e.ended);
  EXPECT_FALSE(r->exit_status);
  EXPECT_EQ(r->signal, 15);
  EXPECT_EQ(r->dumps, 2);
  EXPECT_EQ(r->stderr_tail, e.stderr_tail);
  EXPECT_EQ(r->stdout_bytes, 19);
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].size, 844800);
  EXPECT_EQ(r->files[0].items, 5);
  EXPECT_EQ(r->files[0].whole, true);
  EXPECT_EQ(r->files[0].hash, e.files[0].hash);
  ASSERT_EQ(r->configs.size(), 2u);
  EXPECT_EQ(r->configs[0].name, "adc.dro");
  EXPECT_EQ(r->configs[1].size, 8);
  EXPECT_EQ(c.blob("xxh3-128:aa"), std::string("\0\1\2block", 8));
  EXPECT_FALSE(c.blob("xxh3-128:cc"));
}

TEST_F(CatalogueTest, FilesNotWrittenAreDroppedAndConfigurationsKeptOnce) {
  Catalogue c = Catalogue::open_for_writing(db(), 100);
  catalogue::Start s = a_start(cwd());
  s.files = {"hotpixel0.dro", "hotpixel1.dro", "hotpixel2.dro"};
  s.configs = {{"frame.dro", "xxh3-128:aa", "same"}};
  const long long first = c.begin(s);
  catalogue::End e = an_end();
  e.files = {{"hotpixel0.dro", 0, "noise-scan", 0, "frames", true, "", "xxh3-128:00"}};
  EXPECT_TRUE(c.end(first, s, e));
  const long long second = c.record(s, e);
  EXPECT_EQ(second, first + 1);
  ASSERT_EQ(c.run(first)->files.size(), 1u);
  EXPECT_EQ(c.run(first)->files[0].name, "hotpixel0.dro");
  EXPECT_EQ(one_number(db(), "SELECT count(*) FROM blobs"), 1);
  EXPECT_EQ(one_number(db(), "SELECT count(*) FROM configs"), 2);
  EXPECT_FALSE(c.end(99, s, e));
  // A number given to another run since is not that run's end: its row stays as it was.
  catalogue::Start later = s;
  later.started = "2030-01-01T00:00:00.000000Z";
  EXPECT_FALSE(c.end(second, later, e));
}

TEST_F(CatalogueTest, RunsAreSelectedBySinceAndProgram) {
  Catalogue c = Catalogue::open_for_writing(db(), 100);
  catalogue::Start s = a_start(cwd());
  s.started = "2026-01-02T03:04:05.000000Z";
  c.record(s, an_end());
  s.started = "2026-03-01T00:00:00.000000Z";
  s.program = "noise_scan";
  c.record(s, an_end());
  EXPECT_EQ(c.runs().size(), 2u);
  // A shortened time works as a lower bound, as in text order: "2026-02" lies behind the January
  // run and before the March one. The next bound is a prefix of the first run's time and so
  // includes it; the one after is a microsecond past the second run and excludes both.
  EXPECT_EQ(c.runs({.since = "2026-02"}).size(), 1u);
  EXPECT_EQ(c.runs({.since = "2026-01-02T03:04:05"}).size(), 2u);
  EXPECT_EQ(c.runs({.since = "2026-03-01T00:00:00.000001Z"}).size(), 0u);
  EXPECT_EQ(c.runs({.program = "noise_scan"}).at(0).id, 2);
  // Taken as plain text this names no program; as part of the SQL it would select every run.
  EXPECT_EQ(c.runs({.program = "' OR 1=1 --"}).size(), 0u);
}

TEST_F(CatalogueTest, TheReaderFindsTheNewestRunThatWroteAFile) {
  {
    Catalogue c = Catalogue::open_for_writing(db(), 100);
    c.record(a_start(cwd()), an_end());
    catalogue::Start elsewhere = a_start("/somewhere/else");
    c.record(elsewhere, an_end());
    catalogue::Start again = a_start(cwd());
    again.note = "second";
    // Run 3 has only begun, yet it must win over the finished run 1, while run 2 has the same file
    // name in another directory.
    c.begin(again);  // still running
  }
  std::optional<catalogue::Run> r = catalogue::run_of_file(db(), path(), "run_raw_d_5.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 3);
  EXPECT_EQ(r->state, catalogue::running);
  EXPECT_EQ(r->note, "second");
  // The directory as spelt differently finds the same runs.
  EXPECT_TRUE(catalogue::run_of_file(db(), path() / "." / "", "run_raw_d_5.bin"));
  EXPECT_FALSE(catalogue::run_of_file(db(), path(), "other_raw_d_5.bin"));
  EXPECT_FALSE(catalogue::run_of_file(db(), "/nowhere", "run_raw_d_5.bin"));
  EXPECT_FALSE(catalogue::run_of_file(at("none.sqlite"), path(), "run_raw_d_5.bin"));
  EXPECT_FALSE(exists("none.sqlite"));  // a reader creates nothing
}

TEST_F(CatalogueTest, TheReaderReadsWhileAWriterHoldsTheLock) {
  write("run_raw_d_5.bin", "five frames");
  { Catalogue::open_for_writing(db(), 100).record(a_start(cwd()), an_end_of("five frames")); }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; UPDATE runs SET note = 'x'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_TRUE(catalogue::run_of_file(db(), path(), "run_raw_d_5.bin"));
  // A writer waits its busy time, then gives up.
  EXPECT_THROW(Catalogue::open_for_writing(db(), 50).begin(a_start(cwd())), catalogue::Error);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

// A catalogue as the first schema left it (with the identity columns of its files), holding two
// runs: one ended with its file, one lost.
void make_first_schema(const std::filesystem::path& path) {
  sql(path, R"sql(
CREATE TABLE runs(id INTEGER PRIMARY KEY, program TEXT NOT NULL, args TEXT NOT NULL, cwd TEXT NOT NULL,
  host TEXT NOT NULL, user TEXT NOT NULL, version TEXT NOT NULL, note TEXT NOT NULL, pid INTEGER, pid_start INTEGER,
  launcher INTEGER, launcher_start INTEGER, started TEXT NOT NULL, ended TEXT,
  state TEXT NOT NULL CHECK (state IN ('running', 'ended', 'lost')), exit_status INTEGER, signal INTEGER,
  dumps INTEGER NOT NULL DEFAULT 0, stdout_head BLOB, stdout_tail BLOB, stderr_head BLOB, stderr_tail BLOB,
  stdout_bytes INTEGER NOT NULL DEFAULT 0, stderr_bytes INTEGER NOT NULL DEFAULT 0);
CREATE INDEX runs_running ON runs(state) WHERE state = 'running';
CREATE TABLE files(run INTEGER NOT NULL REFERENCES runs(id), name TEXT NOT NULL, size INTEGER, kind TEXT,
  items INTEGER, unit TEXT, whole INTEGER, damage TEXT, hash TEXT, PRIMARY KEY (run, name));
CREATE INDEX files_by_name ON files(name, run);
CREATE TABLE configs(run INTEGER NOT NULL REFERENCES runs(id), name TEXT NOT NULL, size INTEGER NOT NULL,
  hash TEXT NOT NULL, PRIMARY KEY (run, name));
CREATE TABLE blobs(hash TEXT PRIMARY KEY, content BLOB NOT NULL);
ALTER TABLE files ADD COLUMN device INTEGER;
ALTER TABLE files ADD COLUMN inode INTEGER;
ALTER TABLE files ADD COLUMN mtime_ns INTEGER;
ALTER TABLE files ADD COLUMN ctime_ns INTEGER;
INSERT INTO runs(id, program, args, cwd, host, user, version, note, started, ended, state, exit_status, dumps)
  VALUES (1, 'grab_plain_tagged_dense', '["run","5"]', '/lab', 'bench-pc', 'physicist', '0.1.0', 'first light',
          '2026-12-01T10:00:00.000000Z', '2026-12-01T10:01:00.000000Z', 'ended', 0, 2);
INSERT INTO files(run, name, size, kind, items, unit, whole, hash, device, inode, mtime_ns, ctime_ns)
  VALUES (1, 'run_raw_d_5.bin', 844800, 'dense', 5, 'frames', 1, 'xxh3-128:0123', 1, 2, 3, 4);
INSERT INTO configs VALUES (1, 'frame.dro', 4, 'xxh3-128:aa');
INSERT INTO blobs VALUES ('xxh3-128:aa', 'same');
INSERT INTO runs(id, program, args, cwd, host, user, version, note, started, state)
  VALUES (7, 'noise_scan', '[]', '/lab', 'bench-pc', 'physicist', '0.1.0', '', '2026-12-02T10:00:00.000000Z', 'lost');
INSERT INTO files(run, name) VALUES (7, 'rms0.dro');
PRAGMA user_version = 1;
)sql");
}

// A catalogue of the first schema is brought forward by the first writer, keeping every run;
// read before that, it reads as it did, with no watch tables (their readers give nothing, their
// writers refuse).
TEST_F(CatalogueTest, TheFirstSchemaIsBroughtForwardKeepingEveryRun) {
  make_first_schema(db());
  {
    Catalogue reader = Catalogue::open_read_only(db());
    EXPECT_FALSE(reader.has_watch_tables());
    EXPECT_EQ(reader.runs().size(), 2u);
    EXPECT_TRUE(reader.summaries().empty());
    EXPECT_TRUE(reader.actions().empty());
    EXPECT_FALSE(reader.reference("dense/raw"));
  }
  EXPECT_EQ(one_number(db(), "PRAGMA user_version"), 1);
  Catalogue c = Catalogue::open_for_writing(db(), 100, catalogue::Create::no);
  EXPECT_TRUE(c.has_watch_tables());
  EXPECT_EQ(one_number(db(), "PRAGMA user_version"), 2);
  const std::vector<catalogue::Run> runs = c.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].note, "first light");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"run", "5"}));
  ASSERT_EQ(runs[0].files.size(), 1u);
  EXPECT_EQ(runs[0].files[0].items, 5);
  EXPECT_EQ(runs[0].files[0].identity, (catalogue::Identity{1, 2, 844800, 3, 4}));
  EXPECT_EQ(c.blob("xxh3-128:aa"), "same");
  EXPECT_EQ(runs[1].id, 7);
  EXPECT_EQ(runs[1].state, catalogue::lost);
  // The new tables take records, and the next number follows the kept runs.
  c.record_action({.what = "start", .address = "local", .login = "physicist", .session = "", .detail = ""});
  EXPECT_EQ(c.actions().size(), 1u);
  EXPECT_EQ(c.record(a_start(cwd()), an_end()), 8);
  // A reader of this build sees it all; a later writer migrates nothing.
  EXPECT_EQ(Catalogue::open_read_only(db()).actions().size(), 1u);
  EXPECT_EQ(Catalogue::open_for_writing(db(), 100).runs().size(), 3u);
}

// The lost runs whose files were never recorded, and what their files are found to hold.
TEST_F(CatalogueTest, ALostRunsFilesAreRecordedLater) {
  make_first_schema(db());
  Catalogue c = Catalogue::open_for_writing(db(), 100);
  std::vector<catalogue::Run> lost = c.lost_without_files("bench-pc");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].id, 7);
  EXPECT_TRUE(c.lost_without_files("other-pc").empty());
  EXPECT_TRUE(c.complete_lost(7, {{"rms0.dro", 100, "map", 25, "values", true, "", "xxh3-128:01"}}));
  EXPECT_FALSE(c.complete_lost(1, {}));  // an ended run is not touched
  EXPECT_EQ(c.run(7)->state, catalogue::lost);
  EXPECT_EQ(c.run(7)->files.at(0).items, 25);
  EXPECT_TRUE(c.lost_without_files("bench-pc").empty());
  EXPECT_EQ(c.run(1)->files.size(), 1u);
}

// Summaries, references, alarms, calibrations and actions written and read back.
TEST_F(CatalogueTest, TheWatchTablesKeepWhatIsWrittenInThem) {
  Catalogue c = Catalogue::open_for_writing(db(), 100);
  const long long run = c.record(a_start(cwd()), an_end());

  // A summary, replaced by a later one of the same file; its maps kept byte for byte.
  const std::string maps("\0\1\2\xff maps", 9);
  catalogue::SummaryRecord s{.run = run,
                             .file = "run_raw_d_5.bin",
                             .kind = "dense",
                             .key = "dense/raw",
                             .made = "",
                             .version = "0.1.0",
                             .first = 0,
                             .last = 4,
                             .count = 5,
                             .verdict = "ok",
                             .figures = R"({"frames":5})",
                             .maps = maps};
  c.store_summary(s);
  s.verdict = "warn";
  c.store_summary(s);
  std::optional<catalogue::SummaryRecord> back = c.summary(run, "run_raw_d_5.bin");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->verdict, "warn");
  EXPECT_EQ(back->maps, maps);
  EXPECT_EQ(back->count, 5);
  EXPECT_FALSE(back->made.empty());
  EXPECT_FALSE(c.summary(run, "other.bin"));
  ASSERT_EQ(c.summaries().size(), 1u);
  EXPECT_TRUE(c.summaries()[0].maps.empty());
  EXPECT_EQ(c.summaries({}, true)[0].maps, maps);
  EXPECT_TRUE(c.summaries({.program = "noise_scan"}).empty());

  // References: set, set again, cleared; every setting kept.
  EXPECT_FALSE(c.reference("dense/raw"));
  c.set_reference({.key = "dense/raw",
                   .run = run,
                   .file = "run_raw_d_5.bin",
                   .set = "",
                   .by = "physicist",
                   .address = "local"});
  c.set_reference(
      {.key = "map/0", .run = run, .file = "rms0.dro", .set = "", .by = "shifter", .address = "10.0.0.7"});
  ASSERT_TRUE(c.reference("dense/raw"));
  EXPECT_EQ(c.reference("dense/raw")->file, "run_raw_d_5.bin");
  EXPECT_EQ(c.reference("map/0")->address, "10.0.0.7");
  c.set_reference({.key = "dense/raw",
                   .run = std::nullopt,
                   .file = "",
                   .set = "",
                   .by = "physicist",
                   .address = "local"});
  EXPECT_FALSE(c.reference("dense/raw"));
  EXPECT_TRUE(c.reference("map/0"));
  EXPECT_EQ(c.reference_history().size(), 3u);

  // An alarm is raised once for its condition while it holds; cleared, it may be raised anew.
  catalogue::AlarmRecord a{.run = run,
                           .file = "run_raw_d_5.bin",
                           .condition = "stalled",
                           .severity = "bad",
                           .text = "no frame for 12 s"};
  const long long first = c.raise_alarm(a);
  EXPECT_EQ(c.raise_alarm(a), first);
  catalogue::AlarmRecord other = a;
  other.condition = "rate";
  other.severity = "warn";
  const long long second = c.raise_alarm(other);
  EXPECT_NE(second, first);
  EXPECT_EQ(c.alarms(true).size(), 2u);
  EXPECT_TRUE(c.acknowledge_alarm(first, "shifter"));
  EXPECT_FALSE(c.acknowledge_alarm(first, "someone else"));
  EXPECT_FALSE(c.acknowledge_alarm(999, "shifter"));
  EXPECT_TRUE(c.clear_alarm(run, "run_raw_d_5.bin", "stalled"));
  EXPECT_FALSE(c.clear_alarm(run, "run_raw_d_5.bin", "stalled"));
  std::vector<catalogue::AlarmRecord> open = c.alarms(true);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, second);
  std::vector<catalogue::AlarmRecord> all = c.alarms(false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].acknowledged_by, "shifter");
  EXPECT_FALSE(all[1].cleared.empty());
  EXPECT_NE(c.raise_alarm(a), first);
  // An alarm of no run (the card's) is one condition too.
  catalogue::AlarmRecord card{
      .run = std::nullopt, .file = "", .condition = "card", .severity = "bad", .text = "dead"};
  EXPECT_EQ(c.raise_alarm(card), c.raise_alarm(card));
  EXPECT_TRUE(c.clear_alarm(std::nullopt, "", "card"));
  EXPECT_THROW(c.raise_alarm({.run = run, .file = "", .condition = "x", .severity = "fatal", .text = ""}),
               catalogue::Error);

  // Calibrations, and their absent figures.
  c.store_calibration({.run = run,
                       .file = "xray_raw_d_5.bin",
                       .made = "",
                       .gain = 2.5,
                       .gain_error = 0.1,
                       .electrons_per_adc = std::nullopt,
                       .noise_electrons = "[30.1,29.8,31.0]",
                       .spectrum = "{}",
                       .fit = "{}",
                       .tool_version = "0.1.0"});
  std::vector<catalogue::CalibrationRecord> cal = c.calibrations(run);
  ASSERT_EQ(cal.size(), 1u);
  EXPECT_EQ(cal[0].gain, 2.5);
  EXPECT_FALSE(cal[0].electrons_per_adc);
  EXPECT_EQ(cal[0].noise_electrons, "[30.1,29.8,31.0]");

  // Actions, the newest first, as many as asked; their text as given.
  for (int i = 0; i < 3; ++i)
    c.record_action({.at = "2027-01-0" + std::to_string(i + 1) + "T00:00:00.000000Z",
                     .what = "start",
                     .address = "192.0.2.1",
                     .login = "shifter",
                     .session = "s" + std::to_string(i),
                     .detail = "'); DROP TABLE actions; --",
                     .run = i == 0 ? std::optional<long long>(run) : std::nullopt});
  std::vector<catalogue::ActionRecord> acts = c.actions({.since = "", .limit = 2});
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].session, "s2");
  EXPECT_FALSE(acts[0].run);
  EXPECT_EQ(c.actions({.since = "2027-01-02"}).size(), 2u);
  EXPECT_EQ(c.actions().back().run, run);
  EXPECT_EQ(c.actions().back().detail, "'); DROP TABLE actions; --");
  // A reader reads them too.
  EXPECT_EQ(Catalogue::open_read_only(db()).actions().size(), 3u);
}

// The current calibration: the newest made that holds a gain, unless a run's is marked; a mark
// on a run without one gives none; clearing the mark gives the newest again. A reader sees it.
TEST_F(CatalogueTest, TheCurrentCalibrationIsTheNewestOrTheMarkedOne) {
  Catalogue c = Catalogue::open_for_writing(db(), 100);
  EXPECT_FALSE(c.current_calibration());
  const long long first = c.record(a_start(cwd()), an_end());
  const long long second = c.record(a_start(cwd()), an_end());
  const long long bare = c.record(a_start(cwd()), an_end());
  const auto calibration = [](long long run, const char* made, std::optional<double> electrons) {
    return catalogue::CalibrationRecord{
        .run = run,
        .file = "run_raw_d_5.bin",
        .made = made,
        .gain = electrons ? std::optional<double>(1 / *electrons) : std::nullopt,
        .gain_error = 0.001,
        .electrons_per_adc = electrons,
        .noise_electrons = "[]",
        .spectrum = "{}",
        .fit = "{}",
        .tool_version = "0.1.0"};
  };
  c.store_calibration(calibration(second, "2027-01-02T00:00:00.000000Z", 8));
  c.store_calibration(calibration(first, "2027-01-01T00:00:00.000000Z", 4));
  c.store_calibration(calibration(bare, "2027-01-03T00:00:00.000000Z", std::nullopt));  // no gain
  EXPECT_EQ(c.current_calibration()->run, second);
  EXPECT_FALSE(c.marked_calibration());
  c.mark_calibration(first, "shifter", "local");
  EXPECT_EQ(c.marked_calibration(), first);
  EXPECT_EQ(c.current_calibration()->run, first);
  EXPECT_EQ(Catalogue::open_read_only(db()).current_calibration()->electrons_per_adc, 4);
  c.mark_calibration(bare, "shifter", "local");
  EXPECT_FALSE(c.current_calibration());
  c.mark_calibration(std::nullopt, "shifter", "local");
  EXPECT_EQ(c.current_calibration()->run, second);
  EXPECT_EQ(c.actions().front().what, "calibration");
}

// Files that are no catalogue of this build: refused by writer and reader, and left as they are.
TEST_F(CatalogueTest, OtherFilesAreRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"garbage", [](const auto& p) { support::write_file(p, std::string(5000, '\x5a')); }},
      {"a text file", [](const auto& p) { support::write_file(p, "runs: 1, 2, 3\n"); }},
      {"a database of something else",
       [](const auto& p) { sql(p, "CREATE TABLE samples(x); INSERT INTO samples VALUES (1)"); }},
      {"a newer catalogue", [](const auto& p) { sql(p, "CREATE TABLE runs(id); PRAGMA user_version = 99"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(db());
    c.make(db());
    const std::string before = read("runs.sqlite");
    EXPECT_THROW(Catalogue::open_for_writing(db(), 50), catalogue::Error);
    EXPECT_THROW(Catalogue::open_read_only(db()), catalogue::Error);
    EXPECT_FALSE(catalogue::run_of_file(db(), path(), "run_raw_d_5.bin"));
    EXPECT_EQ(read("runs.sqlite"), before);
  }
  // An empty database (as an aborted first use leaves) is taken as a new catalogue; so is one
  // that holds only SQLite's own tables, which any database may come to hold.
  std::filesystem::remove(db());
  sql(db(), "PRAGMA user_version = 0");
  EXPECT_NO_THROW(Catalogue::open_for_writing(db(), 50));
  std::filesystem::remove(db());
  sql(db(),
      "CREATE TABLE t(x INTEGER PRIMARY KEY AUTOINCREMENT, y UNIQUE); INSERT INTO t(y) VALUES (1); ANALYZE; "
      "DROP TABLE t");
  ASSERT_GT(one_number(db(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'sqlite_%'"), 0);
  EXPECT_NO_THROW(Catalogue::open_for_writing(db(), 50));
  // Only a writer that may make a catalogue takes an empty database for a new one.
  std::filesystem::remove(db());
  sql(db(), "PRAGMA user_version = 0");
  const std::string empty = read("runs.sqlite");
  EXPECT_THROW(Catalogue::open_for_writing(db(), 50, catalogue::Create::no), catalogue::Error);
  EXPECT_THROW(Catalogue::open_read_only(db(), 50), catalogue::Error);
  EXPECT_EQ(read("runs.sqlite"), empty);
}

// A run's record belongs to the file it wrote: the same file (its identity at the run's end), or
// one of the same content (a copy put back). Never to another file of that name and size.
TEST_F(CatalogueTest, TheReaderGivesARunOnlyForTheFileItWrote) {
  const std::string name = "run_raw_d_5.bin";
  const std::string bytes(5000, 'a');
  write(name, bytes);
  struct stat st {};
  ASSERT_EQ(::stat(at(name).c_str(), &st), 0);
  {
    Catalogue c = Catalogue::open_for_writing(db(), 100);
    catalogue::End e = an_end_of(bytes);
    e.files[0].identity = catalogue::identity_of(st);
    c.record(a_start(cwd()), e);
  }
  std::string why;
  EXPECT_EQ(catalogue::run_of_file(db(), path(), name, &why)->id, 1);
  EXPECT_EQ(why, "");

  // The same bytes written again (new times): the content tells.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write(name, bytes);
  EXPECT_EQ(catalogue::run_of_file(db(), path(), name, &why)->id, 1);

  // Another run's file of that name and size, made without the catalogue.
  write(name, std::string(5000, 'b'));
  EXPECT_FALSE(catalogue::run_of_file(db(), path(), name, &why));
  EXPECT_EQ(why, "run 1 of " + db().string() +
                     " wrote another file of this name and size (its content hash differs)");
  write(name, std::string(4000, 'a'));
  EXPECT_FALSE(catalogue::run_of_file(db(), path(), name, &why));
  EXPECT_EQ(why,
            "run 1 of " + db().string() + " wrote a file of 5000 bytes by this name, not this one of 4000");

  // Later runs: one that wrote a file of that name gone since, and one lost before it recorded
  // its file. The first run's file put back is still the first run's.
  {
    Catalogue c = Catalogue::open_for_writing(db(), 100);
    c.record(a_start(cwd()), an_end_of("gone since"));
    catalogue::Start lost = a_start(cwd());
    lost.pid = lost.launcher = 0;
    c.begin(lost);
    EXPECT_EQ(c.mark_lost("bench-pc"), 1);
  }
  EXPECT_FALSE(catalogue::run_of_file(db(), path(), name, &why));
  EXPECT_EQ(why, "run 3 of " + db().string() + " was lost before it recorded its file of this name");
  write(name, bytes);
  EXPECT_EQ(catalogue::run_of_file(db(), path(), name, &why)->id, 1);

  // The identity alone, when it is the recorded one, tells without reading the file (here the
  // recorded hash is of other bytes).
  sql(db(), "UPDATE files SET hash = 'xxh3-128:00000000000000000000000000000000'");
  ASSERT_EQ(::stat(at(name).c_str(), &st), 0);
  const catalogue::Identity now = catalogue::identity_of(st);
  const std::string update = "UPDATE files SET device = " + std::to_string(now.device) +
                             ", inode = " + std::to_string(now.inode) +
                             ", mtime_ns = " + std::to_string(now.mtime_ns) +
                             ", ctime_ns = " + std::to_string(now.ctime_ns) + " WHERE run = 1";
  sql(db(), update.c_str());
  EXPECT_EQ(catalogue::run_of_file(db(), path(), name)->id, 1);
  ::chmod(at(name).c_str(), 0600);  // a change of the inode: the content would tell, and does not match
  EXPECT_FALSE(catalogue::run_of_file(db(), path(), name));
}

// Runs fn in a child process: whether it ended within seconds (a child still blocked then is
// killed), and its exit status.
std::pair<bool, int> ends_within(double seconds, const std::function<int()>& fn) {
  const pid_t child = fork();
  if (child == 0) _exit(fn());
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return {false, -1};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {true, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A catalogue path, or a file beside it, that is no regular file: refused at once by writer and
// reader alike, never opened (a FIFO would block the open for ever).
TEST_F(CatalogueTest, APathThatIsNoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* what;
    const char* name;  // what is made in place of a regular file
    bool fifo;         // a FIFO, else a directory
    const char* said;
  };
  const Case cases[] = {
      {"a FIFO", "runs.sqlite", true, "it is a FIFO, not a regular file"},
      {"a directory", "runs.sqlite", false, "it is a directory, not a regular file"},
      {"a FIFO as its log", "runs.sqlite-wal", true, "its log "},
      {"a FIFO as its index", "runs.sqlite-shm", true, "its index "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.name) != "runs.sqlite") {
      Catalogue::open_for_writing(db(), 100).record(a_start(cwd()), an_end());
      for (const char* side : {"runs.sqlite-wal", "runs.sqlite-shm"}) std::filesystem::remove(at(side));
    }
    ASSERT_EQ(c.fifo ? ::mkfifo(at(c.name).c_str(), 0644) : ::mkdir(at(c.name).c_str(), 0755), 0);
    const auto refused = [&](const std::function<void()>& open) {
      return ends_within(10, [&] {
               try {
                 open();
               } catch (const catalogue::Error& e) {
                 return std::string(e.what()).find(c.said) != std::string::npos ? 0 : 2;
               }
               return 1;
             }) == std::pair<bool, int>{true, 0};
    };
    EXPECT_TRUE(refused([&] { Catalogue::open_for_writing(db(), 100); }));
    EXPECT_TRUE(refused([&] { Catalogue::open_read_only(db(), 100); }));
    EXPECT_EQ(
        ends_within(10, [&] { return catalogue::run_of_file(db(), path(), "run_raw_d_5.bin") ? 1 : 0; }),
        (std::pair<bool, int>{true, 0}));
    std::filesystem::remove_all(at(c.name));
    std::filesystem::remove(db());
  }
}

TEST_F(CatalogueTest, RunsWhoseProcessesAreGoneAreMarkedLost) {
  const pid_t child = fork();
  // _exit keeps the child from running the parent's exit handlers and flushing its copied output
  // buffers.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is waited for, an ended child remains as a zombie and keeps its pid.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // its pid now belongs to no process

  Catalogue c = Catalogue::open_for_writing(db(), 100);
  catalogue::Start dead = a_start(cwd());
  dead.pid = child;
  dead.launcher = child;
  catalogue::Start living = a_start(cwd());  // this process
  catalogue::Start reused = dead;            // a live pid whose start time is another's
  reused.pid = reused.launcher = getpid();
  // One more than the real start time: the pid is alive, but not as the process that was recorded.
  reused.pid_start = reused.launcher_start = *catalogue::process_start(getpid()) + 1;
  catalogue::Start launcher_alive = dead;  // the program is gone, daq_run not yet done
  launcher_alive.launcher = getpid();
  launcher_alive.launcher_start = catalogue::process_start(getpid());
  catalogue::Start other_host = dead;
  other_host.host = "other-pc";
  const long long ids[] = {c.begin(dead), c.begin(living), c.begin(reused), c.begin(launcher_alive),
                           c.begin(other_host)};
  // Only dead and reused count. A living launcher may still end its run, and pids recorded on
  // other-pc say nothing about processes on this host.
  EXPECT_EQ(c.mark_lost("bench-pc"), 2);
  EXPECT_EQ(c.run(ids[0])->state, catalogue::lost);
  EXPECT_EQ(c.run(ids[1])->state, catalogue::running);
  EXPECT_EQ(c.run(ids[2])->state, catalogue::lost);
  EXPECT_EQ(c.run(ids[3])->state, catalogue::running);
  EXPECT_EQ(c.run(ids[4])->state, catalogue::running);
  // Runs already marked are not counted again.
  EXPECT_EQ(c.mark_lost("bench-pc"), 0);
}

TEST(CatalogueJson, ArgumentsRoundTripAndMalformedTextIsRefused) {
  const std::vector<std::vector<std::string>> tables = {
      {}, {""}, {"run", "5"}, {"\"", "\\", "/", "\x01\x1f\x7f"}, {"µ", "日本", "\xf0\x9f\x99\x82"}};
  for (const auto& args : tables) EXPECT_EQ(catalogue::args_from_json(catalogue::args_to_json(args)), args);
  EXPECT_EQ(catalogue::args_to_json({"a\"b", "\n"}), R"(["a\"b","\n"])");
  // The surrogate pair d83d de42 is the one character U+1F642, four bytes in UTF-8; blanks between
  // the tokens are accepted.
  EXPECT_EQ(catalogue::args_from_json(R"( [ "\u00b5\ud83d\ude42" , "x" ] )"),
            (std::vector<std::string>{"µ\xf0\x9f\x99\x82", "x"}));
  for (const char* bad : {"", "[", "[\"a\"", "[\"a\",]", "[1]", "{}", "[\"\\x\"]", "[\"\\u12\"]", "[] x"})
    EXPECT_FALSE(catalogue::args_from_json(bad)) << bad;
}

}  // namespace
