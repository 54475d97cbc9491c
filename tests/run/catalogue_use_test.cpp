// daq_run and its catalogue: the run goes on whole whatever the catalogue's trouble (a file size
// limit, a read-only file, a garbage file, a lock held by another process, a FIFO); launchers at
// once in one directory, and on a new file; a launcher killed with SIGKILL; the catalogue's files
// moved, copied, emptied or deleted; --list, --json, --show and --config; the dumps counted; a
// record given only to the file its run wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "run/record.hpp"
#include "run_support.hpp"
#include "support/frames.hpp"

namespace {

using runtest::files_of;
using runtest::without_warnings;

const std::string continuous = "seed = 11\nbursts = 10 4\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The runs of the catalogue at path (the database file alone when nothing is beside it), or
// none when it cannot be read.
std::vector<catalogue::Run> runs_in(const std::filesystem::path& path) {
  try {
    return catalogue::Catalogue::open_read_only(path).runs();
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<long long> ids_of(const std::vector<catalogue::Run>& runs) {
  std::vector<long long> out;
  for (const catalogue::Run& r : runs) out.push_back(r.id);
  return out;
}

// A fault of the catalogue, made before the run; the launch runs both the program alone and
// daq_run (as another user, or under a limit).
struct Fault {
  std::string name;
  std::function<void(const support::Workdir&)> make;
  support::Launch launch;
  std::string warning;  // what daq_run's warning says
  std::string program;
  std::vector<std::string> args;
  // Root writes any file: the runs are made as nobody, from copies of the programs and of the
  // card's utilities that nobody may run, in directories of nobody's.
  bool as_nobody_when_root = false;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

void noise_maps(const support::Workdir& dir) {
  ASSERT_EQ(dir.run("noise_scan", {"3"}).status, 0);
  ASSERT_EQ(dir.run("noise_map").status, 0);
}

// A catalogue of one run, made by daq_run.
void a_catalogue(const support::Workdir& dir) {
  ASSERT_EQ(dir.run("daq_run", {"noise_mask"}).status, 2);
  ASSERT_TRUE(dir.exists("runs.sqlite"));
}

const rlimit small_files{16 << 10, 16 << 10};
constexpr uid_t nobody = 65534;

const Fault faults[] = {
    {"file_size_limit",
     noise_maps,
     {.setup = [] { ::setrlimit(RLIMIT_FSIZE, &small_files); }},
     "File too large",
     "noise_mask",
     {"30"}},
    {"file_size_limit_on_the_program_too",
     [](const support::Workdir&) {},
     {.setup = [] { ::setrlimit(RLIMIT_FSIZE, &small_files); }},
     "File too large",
     "grab_plain_tagged_sparse",
     {"r", "3"}},
    {"read_only_file",
     [](const support::Workdir& dir) {
       a_catalogue(dir);
       std::filesystem::permissions(dir.at("runs.sqlite"), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::group_read |
                                                               std::filesystem::perms::others_read);
       if (::geteuid() == 0) {
         for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
           if (e.path().filename() != "runs.sqlite") ::lchown(e.path().c_str(), nobody, nobody);
         ::chown(dir.path().c_str(), nobody, nobody);
       }
     },
     {.setup =
          [] {
            if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(125);
          }},
     "readonly database",
     "grab_plain_tagged_sparse",
     {"r", "3"},
     true},
    {"garbage_file",
     [](const support::Workdir& dir) {
       std::string garbage(8192, '\0');
       for (std::size_t i = 0; i < garbage.size(); ++i)
         garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
       dir.write("runs.sqlite", garbage);
     },
     {},
     "file is not a database",
     "grab_plain_tagged_sparse",
     {"r", "3"}},
    {"newer_catalogue",
     [](const support::Workdir& dir) {
       sqlite3* db = nullptr;
       sqlite3_open(dir.at("runs.sqlite").c_str(), &db);
       sqlite3_exec(db, "CREATE TABLE runs(id); PRAGMA user_version = 7", nullptr, nullptr, nullptr);
       sqlite3_close(db);
     },
     {},
     "newer version",
     "grab_plain_tagged_sparse",
     {"r", "3"}},
};

class CatalogueFault : public ::testing::TestWithParam<Fault> {};

TEST_P(CatalogueFault, IsAWarningAndTheRunIsWhole) {
  const Fault& f = GetParam();
  support::Workdir alone(continuous), through(continuous);
  std::optional<support::SharedPrograms> shared;
  if (f.as_nobody_when_root && ::geteuid() == 0) {
    shared.emplace(std::vector<std::string>{"daq_run", f.program});
    alone.copy_utilities();
    through.copy_utilities();
  }
  const auto program = [&](const std::string& name) {
    return shared ? shared->path(name) : support::program_path(name);
  };
  f.make(alone);
  f.make(through);
  if (shared) {
    const support::Result r = alone.command({program("daq_run"), "--version"}, f.launch);
    if (r.status != 0)
      GTEST_SKIP() << "nobody cannot run " << program("daq_run") << " (status " << r.status
                   << "): the temporary folder is closed to other users";
  }
  const std::string before = through.exists("runs.sqlite") ? through.read("runs.sqlite") : "";
  std::vector<std::string> args = f.args;
  args.insert(args.begin(), program(f.program));
  const support::Result a = alone.command(args, f.launch);
  args[0] = f.program;
  args.insert(args.begin(), program("daq_run"));
  const support::Result t = through.command(args, f.launch);
  EXPECT_EQ(t.status, a.status);
  EXPECT_EQ(t.out, a.out);
  std::vector<std::string> warnings;
  EXPECT_EQ(without_warnings(t.err, &warnings), a.err);
  ASSERT_EQ(warnings.size(), 1u) << t.err;
  EXPECT_NE(warnings[0].find("runs.sqlite: "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(f.warning), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("this run is not recorded"), std::string::npos) << warnings[0];
  EXPECT_EQ(files_of(through), files_of(alone));
  if (!before.empty()) {
    EXPECT_EQ(through.read("runs.sqlite"), before);  // left as it was
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CatalogueFault, ::testing::ValuesIn(faults),
                         [](const auto& test) { return test.param.name; });

// A lock that another process holds through the whole run: daq_run waits for it a bounded time
// at the start and at the end, and the run is as without daq_run.
TEST(CatalogueLock, HeldByAnotherProcessIsAWarningAndTheRunIsWhole) {
  support::Workdir alone(continuous), through(continuous);
  a_catalogue(through);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(through.at("runs.sqlite").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; UPDATE runs SET note = 'held'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const support::Result a = alone.run("grab_plain_tagged_dense", {"r", "12"});
  const support::Result t = through.run("daq_run", {"grab_plain_tagged_dense", "r", "12"}, {.seconds = 30});
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(t.status, a.status);
  EXPECT_EQ(t.out, a.out);
  std::vector<std::string> warnings;
  EXPECT_EQ(without_warnings(t.err, &warnings), a.err);
  ASSERT_FALSE(warnings.empty());
  for (const std::string& w : warnings) EXPECT_NE(w.find("database is locked"), std::string::npos) << w;
  EXPECT_EQ(files_of(through), files_of(alone));
  EXPECT_EQ(runtest::runs_of(through).size(), 1u);  // the one from before
}

// Launchers at once in one directory: each run gets its own number and its whole record.
TEST(CatalogueLaunchers, AtOnceInOneDirectoryEachRunIsRecorded) {
  support::Workdir dir(continuous + "sleep_scale = 0.05\n");
  noise_maps(dir);
  support::Child long_run = dir.start("daq_run", {"grab_plain_tagged_dense", "long", "40"});
  ASSERT_TRUE(long_run.until([&] {
    return catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "long_raw_d_40.bin").has_value();
  }));
  std::vector<std::unique_ptr<support::Child>> short_runs;
  for (int i = 0; i < 6; ++i)
    short_runs.push_back(std::make_unique<support::Child>(
        dir.path(), std::vector<std::string>{support::program_path("daq_run"), "--note", std::to_string(i),
                                             "frame_info", "rms" + std::to_string(i % 3) + ".dro"}));
  for (auto& c : short_runs) {
    const support::Result r = c->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_warnings(r.err), r.err);  // no warning: each waited its turn
  }
  const std::optional<catalogue::Run> meanwhile =
      catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "long_raw_d_40.bin");
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(meanwhile->state, catalogue::running);
  const support::Result r = long_run.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::vector<catalogue::Run> runs = runtest::runs_of(dir);
  ASSERT_EQ(runs.size(), 7u);
  std::set<std::string> notes;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].id, static_cast<long long>(i + 1));
    EXPECT_EQ(runs[i].state, catalogue::ended);
    EXPECT_EQ(runs[i].exit_status, 0);
    if (i > 0) notes.insert(runs[i].note);
  }
  EXPECT_EQ(notes.size(), 6u);
  ASSERT_EQ(runs[0].files.size(), 1u);
  EXPECT_EQ(runs[0].files[0].items, 40);
  EXPECT_EQ(runs[0].files[0].hash, runtest::hash_of(dir.read("long_raw_d_40.bin")));
}

// The start of the record is completed while the program runs: a program that ends, or dies,
// at once still has the whole of it (host, user, directory, version, the card's configuration).
TEST(CatalogueStart, IsWholeForAProgramThatEndsOrDiesAtOnce) {
  struct StartCase {
    const char* name;
    const char* script;  // a stand-in of a recorder's name
    std::optional<int> exit_status, signal;
  };
  const StartCase start_cases[] = {
      {"ends_at_once", "#!/bin/sh\nexit 3\n", 3, std::nullopt},
      {"killed_at_once", "#!/bin/sh\nkill -KILL $$\n", std::nullopt, SIGKILL},
  };
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;
  for (const StartCase& c : start_cases) {
    SCOPED_TRACE(c.name);
    support::Workdir dir(continuous);
    dir.utility("grab_plain_tagged_dense", c.script);
    const support::Result res = dir.run("daq_run", {"./grab_plain_tagged_dense", "r", "2"});
    EXPECT_EQ(res.status, c.signal ? 128 + *c.signal : *c.exit_status) << res.err;
    EXPECT_EQ(without_warnings(res.err), res.err);
    const catalogue::Run r = runtest::runs_of(dir).at(0);
    EXPECT_EQ(r.state, catalogue::ended);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.host, host);
    EXPECT_EQ(r.user, user);
    EXPECT_EQ(r.cwd, std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(r.version, PIXDAQ_VERSION);
    EXPECT_GT(r.pid, 0);
    ASSERT_EQ(r.configs.size(), 3u);
    for (const catalogue::ConfigRecord& cf : r.configs) {
      EXPECT_EQ(cf.hash, runtest::hash_of(dir.read(cf.name))) << cf.name;
      EXPECT_EQ(cf.size, static_cast<long long>(dir.read(cf.name).size()));
    }
  }
}

// A launcher killed with SIGKILL leaves its run running while the program goes on; once the
// program is gone too, the next daq_run --list marks it lost.
TEST(CatalogueLaunchers, KilledLauncherLeavesARunThatIsMarkedLost) {
  support::Workdir dir(continuous);
  support::Child launcher = dir.start("daq_run", {"grab_plain_tagged_dense", "r", "2147483647"});
  std::optional<catalogue::Run> r;
  ASSERT_TRUE(launcher.until([&] {
    return (r = catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "r_raw_d_2147483647.bin"))
        .has_value();
  }));
  launcher.signal(SIGKILL);
  EXPECT_FALSE(launcher.until([] { return false; }));  // it has ended (finish() would end its group)
  ASSERT_TRUE(catalogue::process_start(r->pid));       // the program goes on
  support::Result list = dir.run("daq_run", {"--list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(" running "), std::string::npos) << list.out;

  launcher.signal_group(SIGKILL);  // now the program
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::duration<double>(support::patience);
  while (::kill(static_cast<pid_t>(r->pid), 0) == 0 && std::chrono::steady_clock::now() < gone_by)
    ::usleep(10000);
  list = dir.run("daq_run", {"--list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(" lost "), std::string::npos) << list.out;
  EXPECT_EQ(runtest::runs_of(dir).at(0).state, catalogue::lost);
}

// The write-ahead log is copied into the database at the end of each run and its file emptied.
// A reader that stays in the log (here one reading from before the first run, for ever) keeps it
// from being copied in: each run says so, and the records stay in the log until a run ends when
// the reader has gone; a log grown past its bound meanwhile is copied in before the next run.
TEST(CatalogueLog, AReaderInTheWayIsSaidAndALaterRunCopiesTheLogIn) {
  support::Workdir dir(support::Layout::bare);
  const std::vector<std::string> noisy = {
      "/bin/sh", "-c", "head -c 60000 /dev/zero; echo; head -c 60000 /dev/zero >&2; echo >&2"};
  const auto log_size = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir.at("runs.sqlite-wal"), ec);
    return ec ? 0 : size;
  };
  ASSERT_EQ(dir.run("daq_run", noisy).status, 0);
  EXPECT_EQ(log_size(), 0u);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.at("runs.sqlite").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM runs", nullptr, nullptr, nullptr), SQLITE_OK);
  int runs = 1;
  while (log_size() <= run::checkpoint_bytes && runs < 100) {
    const support::Result r = dir.run("daq_run", noisy);
    ASSERT_EQ(r.status, 0);
    ++runs;
    std::vector<std::string> warnings;
    without_warnings(r.err, &warnings);
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  "daq_run: runs.sqlite: its log could not be copied into it (a reader or "
                  "another writer stayed in the way); run " +
                  std::to_string(runs) + " is recorded in runs.sqlite-wal until a later run copies it in\n"});
  }
  ASSERT_GT(log_size(), run::checkpoint_bytes) << "the log never grew past its bound in " << runs << " runs";
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  const support::Result r = dir.run("daq_run", noisy);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(without_warnings(r.err), r.err);
  ++runs;
  EXPECT_EQ(log_size(), 0u);
  support::Workdir copy(support::Layout::bare);
  copy.write("copy.sqlite", dir.read("runs.sqlite"));
  const std::vector<catalogue::Run> all = runs_in(copy.at("copy.sqlite"));
  EXPECT_EQ(all.size(), static_cast<std::size_t>(runs));
  for (const catalogue::Run& run : all) EXPECT_EQ(run.stderr_bytes, 60001) << "run " << run.id;
}

// A catalogue of a few runs, for the commands that read it.
class CatalogueCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::Workdir(continuous);
    const support::Workdir& d = *dir_;
    ASSERT_EQ(
        d.run("daq_run", {"--note", "first light \x1b[2J", "grab_plain_tagged_dense", "r", "12"}).status, 0);
    ASSERT_EQ(d.run("daq_run", {"noise_scan", "3"}).status, 0);
    ASSERT_EQ(d.run("daq_run", {"--", "grab_plain_tagged_dense", "r"}).status, 2);
    ASSERT_EQ(d.run("daq_run", {"noise_map"}).status, 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static support::Workdir* dir_;
  const support::Workdir& dir() const { return *dir_; }
};
support::Workdir* CatalogueCommands::dir_ = nullptr;

TEST_F(CatalogueCommands, ListGivesOneLineARunAndSelects) {
  const support::Result r = dir().run("daq_run", {"--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0].find("RUN"), 2u);
  EXPECT_NE(lines[1].find("    1  "), std::string::npos);
  EXPECT_NE(
      lines[1].find("ended    0        grab_plain_tagged_dense r 12  [r_raw_d_12.bin: 12 frames, whole]"),
      std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("\"first light \\x1b[2J\""), std::string::npos)
      << lines[1];  // no escape reaches the terminal
  EXPECT_NE(lines[2].find("hotpixel2.dro: 3 frames, whole"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("ended    2        grab_plain_tagged_dense r"), std::string::npos) << lines[3];
  EXPECT_EQ(lines_of(dir().run("daq_run", {"--list", "--program", "noise_scan"}).out).size(), 2u);
  EXPECT_EQ(dir().run("daq_run", {"--list", "--program", "' OR 1=1 --"}).out, "");
  EXPECT_EQ(dir().run("daq_run", {"--list", "--since", "2999-01-01"}).out, "");
  const std::string today = catalogue::utc_now().substr(0, 10);
  EXPECT_EQ(lines_of(dir().run("daq_run", {"--list", "--since", today}).out).size(), 5u);
  EXPECT_EQ(lines_of(dir().run("daq_run", {"--list", "--since", today + " 00:00"}).out).size(), 5u);
  EXPECT_EQ(lines_of(dir().run("daq_run", {"--list", "--since", "2024-02-29T23:59:59"}).out).size(), 5u);
  for (const char* bad : {"yesterday", "2026-1-1", "2026-01-01T25", "'; DROP TABLE runs", "2026-13-01",
                          "2026-00-10", "2026-12-00", "2026-12-32", "2026-02-29", "2100-02-29", "2026-04-31",
                          "2026-12-19T24:00", "2026-12-19T12:60", "2026-12-19T12:00:60"})
    EXPECT_EQ(dir().run("daq_run", {"--list", "--since", bad}).status, 2) << bad;
}

TEST_F(CatalogueCommands, JsonGivesEveryFieldOneObjectALine) {
  const support::Result r = dir().run("daq_run", {"--list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u);
  const nlohmann::json first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["run"], 1);
  EXPECT_EQ(first["program"], "grab_plain_tagged_dense");
  EXPECT_EQ(first["args"], nlohmann::json::array({"r", "12"}));
  EXPECT_EQ(first["note"], "first light \x1b[2J");
  EXPECT_EQ(first["state"], "ended");
  EXPECT_EQ(first["exit_status"], 0);
  EXPECT_TRUE(first["signal"].is_null());
  EXPECT_EQ(first["files"][0]["name"], "r_raw_d_12.bin");
  EXPECT_EQ(first["files"][0]["items"], 12);
  EXPECT_EQ(first["files"][0]["whole"], true);
  EXPECT_EQ(first["files"][0]["hash"], runtest::hash_of(dir().read("r_raw_d_12.bin")));
  EXPECT_EQ(first["configs"].size(), 3u);
  EXPECT_TRUE(nlohmann::json::parse(lines[2])["files"].empty());
  EXPECT_EQ(nlohmann::json::parse(lines[3])["files"][0]["unit"], "values");
}

// Arguments and notes are any bytes; JSON is UTF-8, so a byte that is no UTF-8 is U+FFFD there,
// while well-formed characters pass as they are and the catalogue keeps every byte.
TEST(ListJson, BytesThatAreNoUtf8AreReplacementCharacters) {
  const support::Workdir dir(continuous);
  const std::vector<std::string> args = {"\xff\xfe", "caf\xc3\xa9 \xe2\x82", "\xed\xa0\x80", "\xc0\xaf",
                                         "\xf0\x9f\x98\x80"};
  std::vector<std::string> argv = {"--note", "HV \xb1 5 V", "/bin/true"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(dir.run("daq_run", argv).status, 0);
  const support::Result r = dir.run("daq_run", {"--list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json run;
  ASSERT_NO_THROW(run = nlohmann::json::parse(r.out)) << r.out;
  EXPECT_EQ(run["args"], nlohmann::json::array({"\ufffd\ufffd", "caf\u00e9 \ufffd\ufffd",
                                                "\ufffd\ufffd\ufffd", "\ufffd\ufffd", "\U0001F600"}));
  EXPECT_EQ(run["note"], "HV \ufffd 5 V");
  EXPECT_EQ(runtest::runs_of(dir).at(0).args, args);
}

// No byte of a note, an argument or a program's output reaches the terminal as a control: C1
// controls (CSI as U+009B, or as the raw byte of 8-bit terminals) are shown as \xNN like C0
// ones, while printable characters beyond ASCII pass.
TEST(ListText, NoC1ControlReachesTheTerminal) {
  const support::Workdir dir(continuous);
  ASSERT_EQ(dir.run("daq_run", {"--note",
                                "caf\xc3\xa9 \xc2\x9b"
                                "2J \x9b"
                                "2J \xc2\xa0.",
                                "/bin/echo", "\xc2\x85x\xe2\x82"})
                .status,
            0);
  const support::Result list = dir.run("daq_run", {"--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("echo '\\xc2\\x85x\\xe2\\x82'  \"caf\xc3\xa9 \\xc2\\x9b2J \\x9b2J \xc2\xa0.\""),
            std::string::npos)
      << list.out;
  const support::Result show = dir.run("daq_run", {"--show", "1"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("note        caf\xc3\xa9 \\xc2\\x9b2J \\x9b2J \xc2\xa0.\n"), std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("\n\\xc2\\x85x\\xe2\\x82\n"), std::string::npos) << show.out;  // what echo printed
}

TEST_F(CatalogueCommands, ShowGivesARunInFull) {
  const support::Result r = dir().run("daq_run", {"--show", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("run 1: grab_plain_tagged_dense r 12\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("state       ended, exit status 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("note        first light \\x1b[2J\n"), std::string::npos);
  EXPECT_NE(r.out.find("file        r_raw_d_12.bin: dense, 2027520 bytes, 12 frames, whole, xxh3-128:"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("config      frame.dro: "), std::string::npos);
  EXPECT_NE(
      r.out.find("stdout      89 bytes:\nI find first pixel in 6 line\nerror at 0 data is 3 vs 149ff \n"),
      std::string::npos)
      << r.out;
  const support::Result usage = dir().run("daq_run", {"--show", "3"});
  EXPECT_NE(usage.out.find("stderr      "), std::string::npos);
  EXPECT_NE(usage.out.find("usage: grab_plain_tagged_dense RUN_LABEL COUNT"), std::string::npos) << usage.out;
  const support::Result missing = dir().run("daq_run", {"--show", "99"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "daq_run: runs.sqlite: no run 99\n");
}

TEST_F(CatalogueCommands, ConfigGivesBackTheConfigurationAndOverwritesNothing) {
  support::Workdir out(support::Layout::bare);
  const std::filesystem::path into = out.at("restored");
  support::Result r = dir().run("daq_run", {"--config", "2", into.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"resetsram.dro", "frame.dro", "adc.dro"})
    EXPECT_EQ(support::read_file(into / name), dir().read(name)) << name;
  r = dir().run("daq_run", {"--config", "2", into.string()});
  EXPECT_EQ(r.status, 0) << r.err;  // the same files are there
  support::write_file(into / "adc.dro", "changed\n");
  r = dir().run("daq_run", {"--config", "2", into.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adc.dro: a file of other content is there; not overwritten"), std::string::npos)
      << r.err;
  EXPECT_EQ(support::read_file(into / "adc.dro"), "changed\n");
  r = dir().run("daq_run", {"--config", "4", out.at("none").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("run 4 recorded no configuration files"), std::string::npos);
}

// A catalogue is outside input: a configuration name that would lead out of DIR is not written.
TEST(CatalogueHostile, AConfigurationNameLeadingElsewhereIsNotWritten) {
  support::Workdir dir(continuous);
  ASSERT_EQ(dir.run("daq_run", {"grab_plain_tagged_dense", "r", "3"}).status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.at("runs.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE configs SET name = '../escaped.dro' WHERE name = 'adc.dro'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const support::Result r = dir.run("daq_run", {"--config", "1", dir.at("into").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("names a configuration file ../escaped.dro; not written"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("escaped.dro"));
  EXPECT_TRUE(dir.exists("into/frame.dro"));
}

TEST(CatalogueCommandLine, UsageErrorsAndAMissingCatalogue) {
  support::Workdir dir(support::Layout::bare);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, "daq_run: no PROGRAM given\nTry 'daq_run --help'.\n"},
      {{"--list", "--show", "1"},
       2,
       "daq_run: --list, --show, --config, --summarize, --reference and --report go one at a time\nTry "
       "'daq_run "
       "--help'.\n"},
      {{"--summarize", "1", "--reference", "1"},
       2,
       "daq_run: --list, --show, --config, --summarize, --reference and --report go one at a time\nTry "
       "'daq_run "
       "--help'.\n"},
      {{"--list", "noise_map"},
       2,
       "daq_run: --list, --show, --config, --summarize, --reference and --report take no PROGRAM\nTry "
       "'daq_run "
       "--help'.\n"},
      {{"--json"}, 2, "daq_run: no PROGRAM given\nTry 'daq_run --help'.\n"},
      {{"--json", "noise_map"},
       2,
       "daq_run: --json goes with --list, --trend or --summarize\nTry 'daq_run --help'.\n"},
      {{"--trend", "--list"}, 2, "daq_run: --trend and --list go one at a time\nTry 'daq_run --help'.\n"},
      {{"--label", "x", "--list"}, 2, "daq_run: --label goes with --trend\nTry 'daq_run --help'.\n"},
      {{"--since", "2027-01-01", "--summarize", "1"},
       2,
       "daq_run: --since and --program go with --list or --trend\nTry 'daq_run --help'.\n"},
      {{"--reference", "none"},
       2,
       "daq_run: --reference none takes the KIND to clear\nTry 'daq_run --help'.\n"},
      {{"--summarize", "1"}, 1, "daq_run: runs.sqlite: no run catalogue here\n"},
      {{"--bogus", "noise_map"}, 2, "daq_run: unknown option: --bogus\nTry 'daq_run --help'.\n"},
      {{"--config", "x", "d"}, 2, "daq_run: --config takes a run number: x\nTry 'daq_run --help'.\n"},
      {{"--list"}, 1, "daq_run: runs.sqlite: no run catalogue here\n"},
      {{"--show", "1"}, 1, "daq_run: runs.sqlite: no run catalogue here\n"},
      {{"no_such_program"}, 127, "daq_run: no_such_program: no such program beside daq_run or on PATH\n"},
      {{"./runs"}, 126, ""},
      {{"./none"}, 127, "daq_run: ./none: no such program\n"},
      // Not the directory beside daq_run (its own, or the card's utilities' emulator/).
      {{""}, 127, "daq_run: : no such program beside daq_run or on PATH\n"},
      {{"emulator"}, 127, "daq_run: emulator: no such program beside daq_run or on PATH\n"},
  };
  dir.write("runs", "not a program\n");
  for (const Case& c : cases) {
    const support::Result r = dir.run("daq_run", c.args);
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << line;
    }
    EXPECT_EQ(r.out, "") << line;
  }
  EXPECT_FALSE(dir.exists("runs.sqlite"));
  // The program's own options are its own: --help after PROGRAM goes to the program.
  const support::Result help = dir.run("daq_run", {"noise_mask", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("Usage: noise_mask"), 0u) << help.out;
}

// After every run the database file alone holds every ended run: a copy of it, or the file
// moved away without its log, is the whole catalogue; its log is empty.
TEST(CatalogueFile, AfterEveryRunTheDatabaseAloneHoldsEveryEndedRun) {
  support::Workdir dir(continuous);
  ASSERT_EQ(dir.run("daq_run", {"grab_plain_tagged_dense", "r", "3"}).status, 0);
  ASSERT_EQ(dir.run("daq_run", {"noise_scan", "2"}).status, 0);
  ASSERT_EQ(dir.run("daq_run", {"/bin/true"}).status, 0);
  EXPECT_EQ(std::filesystem::file_size(dir.at("runs.sqlite-wal")), 0u);
  support::Workdir copy(support::Layout::bare);
  copy.write("copy.sqlite", dir.read("runs.sqlite"));
  EXPECT_EQ(ids_of(runs_in(copy.at("copy.sqlite"))), (std::vector<long long>{1, 2, 3}));
  std::filesystem::rename(dir.at("runs.sqlite"), dir.at("archive.sqlite"));
  const support::Result list = dir.run("daq_run", {"--db", "archive.sqlite", "--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(lines_of(list.out).size(), 4u) << list.out;
  EXPECT_NE(list.out.find("grab_plain_tagged_dense r 3  [r_raw_d_3.bin: 3 frames, whole]"),
            std::string::npos);
}

// --list, --show and --config read a catalogue and never make one: a missing file, an empty
// file or database, or any other file is said to be none, and left as it was.
TEST(CatalogueFile, ReadersNeverMakeACatalogue) {
  struct Case {
    const char* what;
    std::function<void(const support::Workdir&)> make;
    const char* said;
  };
  const Case cases[] = {
      {"missing", [](const support::Workdir&) {}, "no run catalogue here"},
      {"an empty file", [](const support::Workdir& d) { d.write("archive.sqlite", ""); },
       "not a run catalogue"},
      {"an empty database",
       [](const support::Workdir& d) {
         sqlite3* db = nullptr;
         sqlite3_open(d.at("archive.sqlite").c_str(), &db);
         sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA user_version = 0", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "not a run catalogue"},
      {"a text file", [](const support::Workdir& d) { d.write("archive.sqlite", "runs: 1, 2\n"); },
       "not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::Workdir dir(support::Layout::bare);
    c.make(dir);
    const bool there = dir.exists("archive.sqlite");
    const std::string before = there ? dir.read("archive.sqlite") : "";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--list"}, {"--list", "--json"}, {"--show", "1"}, {"--config", "1", "into"}}) {
      std::vector<std::string> argv = {"--db", "archive.sqlite"};
      argv.insert(argv.end(), args.begin(), args.end());
      const support::Result r = dir.run("daq_run", argv);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_NE(r.err.find("daq_run: archive.sqlite: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(dir.exists("archive.sqlite"), there);
    if (there) {
      EXPECT_EQ(dir.read("archive.sqlite"), before);
    }
    EXPECT_FALSE(dir.exists("into"));
  }
}

// A run held by the test: "./hold" ends once test.go is there. Its launcher keeps no connection
// between the start and the end of its record, so what happens to the catalogue's files in
// between cannot make its record, or another's, vanish unsaid.
struct UnderARun {
  std::string name;
  std::function<void(const support::Workdir&)> fault;  // while the held run goes on
  bool meanwhile;                                      // three other runs end meanwhile
  std::string reader;               // what --list says meanwhile ("" when it lists without a word)
  std::string warning;              // the held launcher's word at its end, "" for none
  std::vector<long long> ids;       // the runs of runs.sqlite at the end
  std::vector<long long> archived;  // the runs of archive.sqlite, where it was moved to
};

void PrintTo(const UnderARun& c, std::ostream* os) { *os << c.name; }

const UnderARun under_a_run[] = {
    {"deleted_index",
     [](const support::Workdir& d) { std::filesystem::remove(d.at("runs.sqlite-shm")); },
     true,
     "",
     "",
     {1, 2, 3, 4, 5, 6},
     {}},
    {"zeroed_log",
     [](const support::Workdir& d) {
       const int fd = ::open(d.at("runs.sqlite-wal").c_str(), O_WRONLY);
       const std::string zeros(32 << 10, '\0');
       ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
       ::close(fd);
     },
     false,
     "runs.sqlite: its log runs.sqlite-wal is damaged",
     "runs.sqlite: the start of run 3 was lost from the catalogue while the run went on (the database or its "
     "log "
     "runs.sqlite-wal was emptied or damaged); the whole run is recorded as run 3",
     {1, 2, 3},
     {}},
    {"emptied_database",
     [](const support::Workdir& d) { std::filesystem::resize_file(d.at("runs.sqlite"), 0); },
     false,
     "runs.sqlite: not a run catalogue",
     "runs.sqlite: the start of run 3 was lost from the catalogue while the run went on (the database or its "
     "log "
     "runs.sqlite-wal was emptied or damaged); the whole run is recorded as run 3",
     {3},
     {}},
    {"moved_database",
     [](const support::Workdir& d) { std::filesystem::rename(d.at("runs.sqlite"), d.at("archive.sqlite")); },
     false,
     "runs.sqlite: no run catalogue here",
     "runs.sqlite was moved or replaced while run 3 went on; the whole run is recorded as run 1 of the "
     "runs.sqlite "
     "there now",
     {1},
     {1, 2}},
};

class CatalogueUnderARun : public ::testing::TestWithParam<UnderARun> {};

TEST_P(CatalogueUnderARun, NoRecordVanishesUnsaidAndNoNumberIsReused) {
  const UnderARun& c = GetParam();
  support::Workdir dir(support::Layout::bare);
  dir.utility("hold", "#!/bin/sh\nwhile [ ! -e test.go ]; do sleep 0.01; done\n");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(dir.run("daq_run", {"/bin/true"}).status, 0);
  support::Child held = dir.start("daq_run", {"./hold"});
  ASSERT_TRUE(held.until([&] { return runs_in(dir.at("runs.sqlite")).size() == 3; }));
  c.fault(dir);
  if (c.meanwhile)
    for (int i = 0; i < 3; ++i) {
      const support::Result r = dir.run("daq_run", {"/bin/true"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    }
  const support::Result list = dir.run("daq_run", {"--list"});
  if (c.reader.empty()) {
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
  } else {
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.err.find("daq_run: " + c.reader), 0u) << list.err;
  }
  dir.write("test.go", "");
  const support::Result r = held.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.warning.empty() ? "" : "daq_run: " + c.warning + "\n");
  const std::vector<catalogue::Run> runs = runs_in(dir.at("runs.sqlite"));
  EXPECT_EQ(ids_of(runs), c.ids);
  for (const catalogue::Run& run : runs) EXPECT_EQ(run.state, catalogue::ended) << run.id;
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                          [](const catalogue::Run& run) { return run.program == "hold"; }),
            1);
  if (!c.archived.empty()) {
    EXPECT_EQ(ids_of(runs_in(dir.at("archive.sqlite"))), c.archived);
  }
  EXPECT_EQ(std::filesystem::file_size(dir.at("runs.sqlite-wal")), 0u);  // all of it in runs.sqlite
}

INSTANTIATE_TEST_SUITE_P(Files, CatalogueUnderARun, ::testing::ValuesIn(under_a_run),
                         [](const auto& test) { return test.param.name; });

// Twenty launchers and a few readers on a catalogue that none has made yet: one makes it and each
// run gets its own number; no launcher takes the new file for another program's, no reader for
// no catalogue.
TEST(CatalogueLaunchers, TwentyAtOnceOnANewFileEachRunIsRecorded) {
  for (int batch = 0; batch < 10; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    support::Workdir dir(support::Layout::bare);
    std::vector<std::unique_ptr<support::Child>> launchers, readers;
    for (int i = 0; i < 20; ++i)
      launchers.push_back(std::make_unique<support::Child>(
          dir.path(), std::vector<std::string>{support::program_path("daq_run"), "--note", std::to_string(i),
                                               "/bin/true"}));
    for (int i = 0; i < 3; ++i)
      readers.push_back(std::make_unique<support::Child>(
          dir.path(), std::vector<std::string>{support::program_path("daq_run"), "--list"}));
    for (auto& l : launchers) {
      const support::Result r = l->finish();
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    }
    for (auto& reader : readers) {
      const support::Result r = reader->finish();
      if (r.status != 0) {
        EXPECT_EQ(r.err, "daq_run: runs.sqlite: no run catalogue here\n");  // before the first made it
      }
    }
    const std::vector<catalogue::Run> runs = runs_in(dir.at("runs.sqlite"));
    std::set<std::string> notes;
    for (const catalogue::Run& r : runs) notes.insert(r.note);
    EXPECT_EQ(runs.size(), 20u);
    EXPECT_EQ(notes.size(), 20u);
    EXPECT_EQ(runs.empty() ? 0 : runs.back().id, 20);
  }
}

// A catalogue path that is no regular file, or whose log is none: the launcher runs the program
// and says so, the readers refuse at once, frame_export goes on without a record; nothing waits
// on a FIFO.
TEST(CatalogueFile, APathThatIsNoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* what;
    const char* name;
    bool fifo;  // a FIFO, else a directory
    std::string said;
  };
  const Case cases[] = {
      {"a FIFO", "runs.sqlite", true, "runs.sqlite: it is a FIFO, not a regular file"},
      {"a directory", "runs.sqlite", false, "runs.sqlite: it is a directory, not a regular file"},
      {"a FIFO as its log", "runs.sqlite-wal", true,
       "runs.sqlite: its log runs.sqlite-wal is a FIFO, not a regular file"},
  };
  const support::Launch bounded{.seconds = 20};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::Workdir dir(continuous);
    ASSERT_EQ(dir.run("daq_run", {"grab_plain_tagged_dense", "r", "2"}).status, 0);
    if (std::string(c.name) == "runs.sqlite") std::filesystem::remove(dir.at("runs.sqlite"));
    std::filesystem::remove(dir.at(c.name));
    ASSERT_EQ(c.fifo ? ::mkfifo(dir.at(c.name).c_str(), 0644) : ::mkdir(dir.at(c.name).c_str(), 0755), 0);
    const support::Result run = dir.run("daq_run", {"/bin/echo", "run"}, bounded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "run\n");
    EXPECT_EQ(run.err, "daq_run: " + c.said + "; this run is not recorded\n");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--list"}, {"--show", "1"}, {"--config", "1", "into"}}) {
      const support::Result r = dir.run("daq_run", args, bounded);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.err, "daq_run: " + c.said + "\n") << args[0];
    }
    const support::Result exported = dir.run("frame_export", {"r_raw_d_2.bin", "-o", "r.h5"}, bounded);
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");
  }
}

// --config writes a file only where the name is free when it is put in place: a file that comes
// there between daq_run's look and its write (made here by a hook in the rename) is kept.
TEST(CatalogueConfig, AFileThatComesMeanwhileIsKept) {
  support::Workdir dir(continuous);
  ASSERT_EQ(dir.run("daq_run", {"grab_plain_tagged_dense", "r", "2"}).status, 0);
  const char* asan = std::getenv("ASAN_OPTIONS");
  const support::Launch hooked{
      .env = {"LD_PRELOAD=" PIXDAQ_APPEAR_HOOK, "TEST_APPEAR=adc.dro",
              std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"}};
  const support::Result r = dir.run("daq_run", {"--config", "1", "into"}, hooked);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "daq_run: into/adc.dro: a file came there meanwhile; not overwritten\n");
  EXPECT_EQ(dir.read("into/adc.dro"), "appeared\n");
  EXPECT_EQ(dir.read("into/frame.dro"), dir.read("frame.dro"));
  EXPECT_EQ(dir.read("into/resetsram.dro"), dir.read("resetsram.dro"));
  for (const auto& e : std::filesystem::directory_iterator(dir.at("into")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // no temporary left
}

// The dumps of a run: every dump the program read, the last one too, where a recorder reaches
// its count and prints no "There are" line; the card's command log tells how many it took.
TEST(CatalogueDumps, EveryDumpReadIsCounted) {
  struct Case {
    std::vector<std::string> command;
    long long dumps;
  };
  // Ten whole frames a dump.
  const Case cases[] = {
      {{"grab_plain_tagged_dense", "r", "10"}, 1},
      {{"grab_plain_tagged_dense", "r", "20"}, 2},
      {{"grab_plain_tagged_dense", "r", "500"}, 50},
      {{"noise_scan", "3"}, 3},  // one dump a channel, each with its "There are" line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command.back());
    support::Workdir dir("seed = 5\nbursts = 10:4\n");
    const support::Result r = dir.run("daq_run", c.command);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream log(dir.read("emulator.log"));
    long long received = 0;
    for (std::string line; std::getline(log, line);) received += line.starts_with("./rorc_receive") ? 1 : 0;
    EXPECT_EQ(received, c.dumps);
    EXPECT_EQ(runtest::runs_of(dir).at(0).dumps, c.dumps) << r.out;
  }
}

// A file of the name and size that a recorded run wrote, but written since by a run without
// daq_run: the run's record is not its, for frame_export and for the catalogue's lookup.
TEST(CatalogueRecord, AnotherFileOfTheSameNameAndSizeHasNone) {
  support::Workdir dir(continuous);
  ASSERT_EQ(dir.run("daq_run", {"grab_plain_tagged_dense", "r", "3"}).status, 0);
  const std::string recorded = dir.read("r_raw_d_3.bin");
  ASSERT_TRUE(catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "r_raw_d_3.bin"));
  dir.settings("seed = 12\nbursts = 10 4\n");
  ASSERT_EQ(dir.run("grab_plain_tagged_dense", {"r", "3"}).status, 0);
  ASSERT_EQ(dir.read("r_raw_d_3.bin").size(), recorded.size());
  ASSERT_NE(dir.read("r_raw_d_3.bin"), recorded);
  EXPECT_FALSE(catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "r_raw_d_3.bin"));
  const support::Result e = dir.run("frame_export", {"r_raw_d_3.bin", "-o", "r.h5"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(
      e.err,
      "frame_export: r_raw_d_3.bin: run 1 of ./runs.sqlite wrote another file of this name and size (its "
      "content hash differs): its record is left out\n");
  // The run's own bytes put back: its record again.
  dir.write("r_raw_d_3.bin", recorded);
  EXPECT_EQ(catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "r_raw_d_3.bin")->id, 1);
}

}  // namespace
