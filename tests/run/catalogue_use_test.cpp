// daq_run and its catalogue: the run goes on whole whatever the catalogue's trouble (a file size
// limit, a read-only file, a garbage file, a lock held by another process); launchers at once in
// one directory; a launcher killed with SIGKILL; --list, --json, --show and --config.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "run/record.hpp"
#include "run_support.hpp"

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
    {"file_size_limit", noise_maps, {.setup = [] { ::setrlimit(RLIMIT_FSIZE, &small_files); }}, "File too large",
     "noise_mask", {"30"}},
    {"file_size_limit_on_the_program_too", [](const support::Workdir&) {},
     {.setup = [] { ::setrlimit(RLIMIT_FSIZE, &small_files); }}, "File too large", "grab_plain_tagged_sparse", {"r", "3"}},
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
     {.setup = [] {
        if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(125);
      }},
     "readonly database", "grab_plain_tagged_sparse", {"r", "3"}, true},
    {"garbage_file",
     [](const support::Workdir& dir) {
       std::string garbage(8192, '\0');
       for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
       dir.write("runs.sqlite", garbage);
     },
     {}, "file is not a database", "grab_plain_tagged_sparse", {"r", "3"}},
    {"newer_catalogue",
     [](const support::Workdir& dir) {
       sqlite3* db = nullptr;
       sqlite3_open(dir.at("runs.sqlite").c_str(), &db);
       sqlite3_exec(db, "CREATE TABLE runs(id); PRAGMA user_version = 7", nullptr, nullptr, nullptr);
       sqlite3_close(db);
     },
     {}, "newer version", "grab_plain_tagged_sparse", {"r", "3"}},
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
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; UPDATE runs SET note = 'held'", nullptr, nullptr, nullptr), SQLITE_OK);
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
        dir.path(), std::vector<std::string>{support::program_path("daq_run"), "--note", std::to_string(i), "frame_info",
                                             "rms" + std::to_string(i % 3) + ".dro"}));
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
    return (r = catalogue::run_of_file(dir.at("runs.sqlite"), dir.path(), "r_raw_d_2147483647.bin")).has_value();
  }));
  launcher.signal(SIGKILL);
  EXPECT_FALSE(launcher.until([] { return false; }));       // it has ended (finish() would end its group)
  ASSERT_TRUE(catalogue::process_start(r->pid));            // the program goes on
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

// The write-ahead log is copied into the database before a run once it has grown past its
// bound, and its file emptied: its size alone tells when the next copy is due, so the copy, which
// syncs the disk, comes once in many runs and never while a program runs.
TEST(CatalogueLog, AGrownLogIsCopiedBeforeARunAndEmptied) {
  support::Workdir dir(support::Layout::bare);
  const std::vector<std::string> noisy = {"/bin/sh", "-c", "head -c 60000 /dev/zero; head -c 60000 /dev/zero >&2"};
  const auto log_size = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir.at("runs.sqlite-wal"), ec);
    return ec ? 0 : size;
  };
  int runs = 0;
  while (log_size() <= run::checkpoint_bytes && runs < 400) {
    ASSERT_EQ(dir.run("daq_run", noisy).status, 0);
    ++runs;
  }
  ASSERT_GT(log_size(), run::checkpoint_bytes) << "the log never grew past its bound in " << runs << " runs";
  ASSERT_EQ(dir.run("daq_run", noisy).status, 0);
  ++runs;
  EXPECT_LT(log_size(), run::checkpoint_bytes / 4);
  const std::vector<catalogue::Run> all = runtest::runs_of(dir);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(runs));
  for (const catalogue::Run& r : all) EXPECT_EQ(r.stderr_bytes, 60000) << "run " << r.id;
}

// A catalogue of a few runs, for the commands that read it.
class CatalogueCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::Workdir(continuous);
    const support::Workdir& d = *dir_;
    ASSERT_EQ(d.run("daq_run", {"--note", "first light \x1b[2J", "grab_plain_tagged_dense", "r", "12"}).status, 0);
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
  EXPECT_NE(lines[1].find("ended    0        grab_plain_tagged_dense r 12  [r_raw_d_12.bin: 12 frames, whole]"),
            std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"first light \\x1b[2J\""), std::string::npos) << lines[1];  // no escape reaches the terminal
  EXPECT_NE(lines[2].find("hotpixel2.dro: 3 frames, whole"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("ended    2        grab_plain_tagged_dense r"), std::string::npos) << lines[3];
  EXPECT_EQ(lines_of(dir().run("daq_run", {"--list", "--program", "noise_scan"}).out).size(), 2u);
  EXPECT_EQ(dir().run("daq_run", {"--list", "--program", "' OR 1=1 --"}).out, "");
  EXPECT_EQ(dir().run("daq_run", {"--list", "--since", "2999-01-01"}).out, "");
  const std::string today = catalogue::utc_now().substr(0, 10);
  EXPECT_EQ(lines_of(dir().run("daq_run", {"--list", "--since", today}).out).size(), 5u);
  EXPECT_EQ(lines_of(dir().run("daq_run", {"--list", "--since", today + " 00:00"}).out).size(), 5u);
  EXPECT_EQ(lines_of(dir().run("daq_run", {"--list", "--since", "2024-02-29T23:59:59"}).out).size(), 5u);
  for (const char* bad : {"yesterday", "2026-1-1", "2026-01-01T25", "'; DROP TABLE runs", "2026-13-01", "2026-00-10",
                          "2026-12-00", "2026-12-32", "2026-02-29", "2100-02-29", "2026-04-31", "2026-12-19T24:00",
                          "2026-12-19T12:60", "2026-12-19T12:00:60"})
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
  const std::vector<std::string> args = {"\xff\xfe", "caf\xc3\xa9 \xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf0\x9f\x98\x80"};
  std::vector<std::string> argv = {"--note", "HV \xb1 5 V", "/bin/true"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(dir.run("daq_run", argv).status, 0);
  const support::Result r = dir.run("daq_run", {"--list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json run;
  ASSERT_NO_THROW(run = nlohmann::json::parse(r.out)) << r.out;
  EXPECT_EQ(run["args"], nlohmann::json::array({"\ufffd\ufffd", "caf\u00e9 \ufffd\ufffd", "\ufffd\ufffd\ufffd",
                                                "\ufffd\ufffd", "\U0001F600"}));
  EXPECT_EQ(run["note"], "HV \ufffd 5 V");
  EXPECT_EQ(runtest::runs_of(dir).at(0).args, args);
}

// No byte of a note, an argument or a program's output reaches the terminal as a control: C1
// controls (CSI as U+009B, or as the raw byte of 8-bit terminals) are shown as \xNN like C0
// ones, while printable characters beyond ASCII pass.
TEST(ListText, NoC1ControlReachesTheTerminal) {
  const support::Workdir dir(continuous);
  ASSERT_EQ(dir.run("daq_run", {"--note", "caf\xc3\xa9 \xc2\x9b" "2J \x9b" "2J \xc2\xa0.", "/bin/echo", "\xc2\x85x\xe2\x82"}).status, 0);
  const support::Result list = dir.run("daq_run", {"--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("echo '\\xc2\\x85x\\xe2\\x82'  \"caf\xc3\xa9 \\xc2\\x9b2J \\x9b2J \xc2\xa0.\""), std::string::npos)
      << list.out;
  const support::Result show = dir.run("daq_run", {"--show", "1"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("note        caf\xc3\xa9 \\xc2\\x9b2J \\x9b2J \xc2\xa0.\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\n\\xc2\\x85x\\xe2\\x82\n"), std::string::npos) << show.out;  // what echo printed
}

TEST_F(CatalogueCommands, ShowGivesARunInFull) {
  const support::Result r = dir().run("daq_run", {"--show", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("run 1: grab_plain_tagged_dense r 12\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("state       ended, exit status 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("note        first light \\x1b[2J\n"), std::string::npos);
  EXPECT_NE(r.out.find("file        r_raw_d_12.bin: dense, 2027520 bytes, 12 frames, whole, xxh3-128:"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("config      frame.dro: "), std::string::npos);
  EXPECT_NE(r.out.find("stdout      89 bytes:\nI find first pixel in 6 line\nerror at 0 data is 3 vs 149ff \n"), std::string::npos) << r.out;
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
  EXPECT_NE(r.err.find("adc.dro: a file of other content is there; not overwritten"), std::string::npos) << r.err;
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
  ASSERT_EQ(sqlite3_exec(db, "UPDATE configs SET name = '../escaped.dro' WHERE name = 'adc.dro'", nullptr, nullptr,
                         nullptr), SQLITE_OK);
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
      {{"--list", "--show", "1"}, 2, "daq_run: --list, --show and --config go one at a time\nTry 'daq_run --help'.\n"},
      {{"--list", "noise_map"}, 2, "daq_run: --list, --show and --config take no PROGRAM\nTry 'daq_run --help'.\n"},
      {{"--json"}, 2, "daq_run: no PROGRAM given\nTry 'daq_run --help'.\n"},
      {{"--json", "noise_map"}, 2, "daq_run: --json, --since and --program go with --list\nTry 'daq_run --help'.\n"},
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

}  // namespace
