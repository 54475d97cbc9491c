// The utilities around rorc_receive, settings errors, the command log and daq_workdir.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "emulator/card.hpp"
#include "emulator/settings.hpp"
#include "support/decode.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

namespace fs = std::filesystem;
using support::Burst;
using support::decode_dump;
using support::Flavour;
using support::lines_of;

// Checks the emulated card's command-line utilities and the daq_workdir tool from the outside: a
// test prepares a scratch directory, runs a command in it and compares exit status, output streams
// and the files left behind. The first group works through the files the utilities share, namely
// settings, state, command log and dump, both when they are in order and when they are faulty,
// absent or blocked. The second group runs daq_workdir and looks at the links, copies and register
// blocks it lays out, at what it refuses to replace, and at its options. Status 1 stands for a
// failure at run time and status 2 for wrong arguments. Tables of cases mostly get a new directory
// per case, so one case cannot disturb the next.
TEST(EmulatorUtilities, SettingsErrorGivesAnEmptyDump) {
  const struct {
    const char* settings;
    // Lines count from 1, with comments and blank lines included: in "# comment\n\nnoise.1 = -3\n"
    // the bad value is on the third line, hence "emulator.conf:3:".
    const char* where;  // file and line
    const char* key;
  } cases[] = {
      {"bursts = 2\nnosie.1 = 3\n", "emulator.conf:2:", "'nosie.1'"},
      {"# comment\n\nnoise.1 = -3\n", "emulator.conf:3:", "'noise.1'"},
      {"dead_kind = sometimes\n", "emulator.conf:1:", "'dead_kind'"},
      {"bursts = 2:5\n", "emulator.conf:1:", "'bursts'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const support::Workdir card(c.settings);
    // The old dump has to be there first: an empty kvz.dro afterwards then shows that the failed
    // run cleared it, and that stale data cannot pass for a new acquisition.
    card.write("kvz.dro", "the dump of an earlier acquisition\n");
    const support::Result r = card.command({"./rorc_receive", "-k", "kvz.dro"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.key), std::string::npos) << r.err;
    EXPECT_EQ(card.dump_text(), "");

    // The argument is valid here, so the failure comes from the settings: sleep reads them too and
    // reports the same file and line.
    const support::Result pause = card.command({"./sleep", "100000"});
    EXPECT_EQ(pause.status, 1);
    EXPECT_NE(pause.err.find(c.where), std::string::npos) << pause.err;
  }
}

TEST(EmulatorUtilities, WithoutSettingsTheCardKeepsDelivering) {
  const support::Workdir card;
  // The file is removed after the directory is set up, so the runs below have to fall back on
  // built-in defaults.
  fs::remove(card.path() / emulator::settings_file);
  for (int i = 0; i < 3; ++i) {
    card.acquire();
    // The default bursts: ten frames, then five with the trigger tag on frame 2.
    EXPECT_EQ(decode_dump(card.dump(), Flavour::trigger).bursts, (std::vector<Burst>{{10, {}}, {5, {2}}}));
  }
  // The counter goes up by one per acquisition and carries over from run to run through this file.
  // No lanepick ran, so the channel is 0.
  EXPECT_EQ(card.read(emulator::state_file), "channel = 0\nacquisitions = 3\n");
}

TEST(EmulatorUtilities, CommandLogAndState) {
  const support::Workdir card("bursts = 1\n");
  // The order matters for the checks at the end. Channel 2 is picked first and channel 1 later, so
  // the final state shows that the later pick wins, and the last rorc_receive runs after it, so
  // the dump must name channel 1. The two receives make acquisitions = 2.
  const std::vector<std::vector<std::string>> commands = {
      {"./download_data_block_to_FEE", "-a", "0", "-f", "resetsram.dro"},
      {"./sleep", "100000"},
      {"./lanepick", "2"},
      {"./rorc_reset"},
      {"./siu_reset"},
      {"./rorc_receive", "-k", "kvz.dro"},
      {"./lanepick", "1"},
      {"./rorc_receive", "-k", "kvz.dro"},
  };
  std::string expected;
  for (const auto& argv : commands) {
    const support::Result r = card.command(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << argv[0];
    EXPECT_EQ(r.err, "") << argv[0];
    // A log line is the command as it was typed, the leading "./" included, with single spaces
    // between the words: {"./lanepick", "2"} becomes "./lanepick 2".
    for (std::size_t i = 0; i < argv.size(); ++i) expected += (i ? " " : "") + argv[i];
    expected += "\n";
  }
  // Comparing the whole file also catches lines that are missing, doubled or out of order, which a
  // search for single commands would miss.
  EXPECT_EQ(card.read(emulator::log_file), expected);
  EXPECT_EQ(card.read(emulator::state_file), "channel = 1\nacquisitions = 2\n");
  EXPECT_NE(card.dump_text().find("ADC channel 1"), std::string::npos);
}

TEST(EmulatorUtilities, RefusedArguments) {
  const support::Workdir card;
  // Channel 2 differs from the default 0, so the state check after the loop can tell a refused
  // lanepick that left the state alone from one that reset it.
  card.pick(2);
  const struct {
    std::vector<std::string> argv;
    int status;
    // With a text given, standard output must match it exactly and standard error is not looked
    // at. With nullptr, standard output must be empty and standard error must say something.
    const char* out;  // expected on standard output, or nullptr for none
  } cases[] = {
      {{"./download_data_block_to_FEE", "-a", "0", "-f", "nosuch.dro"},
       1,
       "download_data_block_to_FEE: cannot open nosuch.dro: No such file or directory\n"},
      {{"./download_data_block_to_FEE", "-a", "0"},
       2,
       "usage: download_data_block_to_FEE -a ADDRESS -f FILE\n"},
      {{"./lanepick", "3"}, 2, nullptr},
      {{"./lanepick", "x"}, 2, nullptr},
      {{"./lanepick"}, 2, nullptr},
      {{"./sleep", "ten"}, 2, nullptr},
      {{"./sleep", "-5"}, 2, nullptr},
      {{"./rorc_receive"}, 2, nullptr},
      {{"./rorc_receive", "-x", "kvz.dro"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : ""));
    const support::Result r = card.command(c.argv);
    EXPECT_EQ(r.status, c.status);
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err, "");
    }
  }
  // None of the refused commands may leave a trace: the channel is still the one picked, no
  // acquisition was counted and no dump was created.
  EXPECT_EQ(card.read(emulator::state_file), "channel = 2\nacquisitions = 0\n");
  EXPECT_FALSE(card.exists("kvz.dro"));

  // This overwrites the state, so it has to come after the check above. The arguments are valid
  // now; the stored channel 7 is what makes rorc_receive fail, with the file and line in the
  // message.
  card.write(emulator::state_file, "channel = 7\n");
  const support::Result r = card.command({"./rorc_receive", "-k", "kvz.dro"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("emulator.state:1:"), std::string::npos) << r.err;
}

// Every file a utility cannot read or write is a message and status 1, never an abort; where
// the settings or the state cannot be read, the dump is left empty so that a recorder fails
// visibly. Each utility runs under the launcher's watchdog, as a FIFO could make it wait.
TEST(EmulatorUtilities, FilesThatCannotBeReadOrWritten) {
  const bool root = ::geteuid() == 0;  // root reads and writes whatever the permissions say
  // How the file is spoiled before the command runs: a directory or a FIFO in its place, a file
  // without permissions, or a parent directory that cannot be written. Blocking emulator.state.new
  // leaves emulator.state readable, so those cases reach the failure on writing the state.
  enum class Make { directory, fifo, unreadable, unwritable_dir };
  const struct {
    const char* file;
    Make make;
    std::vector<std::string> argv;
    const char* message;  // on stderr, or on stdout for download_data_block_to_FEE
    bool empty_dump;      // kvz.dro is left empty
  } cases[] = {
      {"emulator.conf",
       Make::directory,
       {"./rorc_receive", "-k", "kvz.dro"},
       "rorc_receive: emulator.conf: cannot read: Is a directory",
       true},
      {"emulator.conf",
       Make::directory,
       {"./sleep", "10"},
       "sleep: emulator.conf: cannot read: Is a directory",
       false},
      {"emulator.conf",
       Make::fifo,
       {"./rorc_receive", "-k", "kvz.dro"},
       "rorc_receive: emulator.conf: cannot read: not a regular file",
       true},
      {"emulator.conf",
       Make::unreadable,
       {"./rorc_receive", "-k", "kvz.dro"},
       "rorc_receive: emulator.conf: cannot read: Permission denied",
       true},
      {"emulator.state",
       Make::directory,
       {"./rorc_receive", "-k", "kvz.dro"},
       "rorc_receive: emulator.state: cannot read: Is a directory",
       true},
      {"emulator.state",
       Make::directory,
       {"./lanepick", "1"},
       "lanepick: emulator.state: cannot read: Is a directory",
       false},
      {"emulator.state",
       Make::fifo,
       {"./lanepick", "1"},
       "lanepick: emulator.state: cannot read: not a regular file",
       false},
      {"emulator.state.new",
       Make::directory,
       {"./rorc_receive", "-k", "kvz.dro"},
       "rorc_receive: emulator.state.new: cannot write: Is a directory",
       true},
      {"emulator.state.new",
       Make::directory,
       {"./lanepick", "2"},
       "lanepick: emulator.state.new: cannot write: Is a directory",
       false},
      {"emulator.log",
       Make::directory,
       {"./rorc_reset"},
       "./rorc_reset: cannot append to emulator.log: Is a directory",
       false},
      {"emulator.log",
       Make::directory,
       {"./siu_reset"},
       "./siu_reset: cannot append to emulator.log: Is a directory",
       false},
      {"emulator.log", Make::fifo, {"./rorc_reset"}, "./rorc_reset: cannot append to emulator.log", false},
      {"adc.dro",
       Make::directory,
       {"./download_data_block_to_FEE", "-a", "0", "-f", "adc.dro"},
       "download_data_block_to_FEE: cannot open adc.dro: Is a directory",
       false},
      {"adc.dro",
       Make::fifo,
       {"./download_data_block_to_FEE", "-a", "0", "-f", "adc.dro"},
       "download_data_block_to_FEE: cannot open adc.dro: not a regular file",
       false},
      {"frame.dro",
       Make::unreadable,
       {"./download_data_block_to_FEE", "-a", "0", "-f", "frame.dro"},
       "download_data_block_to_FEE: cannot open frame.dro: Permission denied",
       false},
      {"kvz.dro",
       Make::directory,
       {"./rorc_receive", "-k", "kvz.dro"},
       "rorc_receive: cannot open kvz.dro: Is a directory",
       false},
      {"ro/kvz.dro",
       Make::unwritable_dir,
       {"./rorc_receive", "-k", "ro/kvz.dro"},
       "rorc_receive: cannot open ro/kvz.dro: Permission denied",
       false},
  };
  for (const auto& c : cases) {
    if (root && (c.make == Make::unreadable || c.make == Make::unwritable_dir)) continue;
    SCOPED_TRACE(std::string(c.file) + " for " + c.argv[0]);
    const support::Workdir card("bursts = 1\n");
    // Written before the obstacle is made, because in one case kvz.dro itself is then replaced by
    // a directory.
    card.write("kvz.dro", "the dump of an earlier acquisition\n");
    const fs::path file = card.path() / c.file;
    switch (c.make) {
      case Make::directory:
        // Removing a path that does not exist is no error for fs::remove, so this also serves
        // files that are not there yet.
        fs::remove(file);
        fs::create_directory(file);
        break;
      case Make::fifo:
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        break;
      case Make::unreadable:
        if (!fs::exists(file)) card.write(c.file, "# settings\n");
        fs::permissions(file, fs::perms::none);
        break;
      case Make::unwritable_dir:
        fs::create_directory(file.parent_path());
        // Read and search permission remain, so the path can still be looked up and the refusal
        // comes from creating the file in it.
        fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        break;
    }
    const support::Result r = card.command(c.argv);
    // Given back right after the run and before the checks: without write permission, nothing the
    // utility might have put there could be removed.
    if (c.make == Make::unwritable_dir) fs::permissions(file.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string& said = c.argv[0] == "./download_data_block_to_FEE" ? r.out : r.err;
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    // False means that nothing is claimed about the dump, not that it must have kept its old text.
    if (c.empty_dump) {
      EXPECT_EQ(card.dump_text(), "");
    }
  }
}

// A log that cannot be written does not keep rorc_receive from its work: the dump is whole, and
// the status tells of the log.
TEST(EmulatorUtilities, DumpIsWrittenWhenTheLogIsNot) {
  const support::Workdir card("bursts = 3\n");
  fs::remove(card.path() / emulator::log_file);
  fs::create_directory(card.path() / emulator::log_file);
  const support::Result r = card.command({"./rorc_receive", "-k", "kvz.dro"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot append to emulator.log: Is a directory"), std::string::npos) << r.err;
  // With bursts = 3 a whole dump decodes to one burst of three frames; a cut or empty one would
  // give other lengths.
  EXPECT_EQ(decode_dump(card.dump()).lengths(), (std::vector<int>{3}));
}

namespace {

// access follows links, so a link whose target is gone counts as not executable. A directory with
// search permission would pass, which is why the callers also check the kind of file.
bool executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

// The loops below cover just these names; a utility added to the layout has to be added here to be
// checked.
const char* const utilities[] = {"rorc_receive", "rorc_reset", "siu_reset", "download_data_block_to_FEE",
                                 "lanepick",     "sleep"};

}  // namespace

TEST(EmulatorWorkdir, LaysOutADirectory) {
  const support::Workdir tmp(support::Layout::bare);
  // The test creates neither a nor b, so daq_workdir has to make the parent directory as well.
  const fs::path dir = tmp.path() / "a" / "b";
  ASSERT_EQ(tmp.run("daq_workdir", {dir.string()}).status, 0);
  for (const char* name : utilities) {
    EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    EXPECT_TRUE(executable(dir / name)) << name;
    EXPECT_EQ(fs::read_symlink(dir / name).filename(), name);
  }
  static const std::regex register_word("0x[0-9a-f]{8}");
  for (const char* block : {"resetsram.dro", "frame.dro", "adc.dro"}) {
    const std::string text = support::read_file(dir / block);
    int words = 0;
    for (const std::string_view line : lines_of(text)) {
      if (line[0] == '#') continue;
      EXPECT_TRUE(std::regex_match(line.begin(), line.end(), register_word)) << block << ": " << line;
      ++words;
    }
    // Without this, a block that is empty or holds nothing but comments would pass the loop above
    // unchecked.
    EXPECT_GT(words, 0) << block;
  }
  EXPECT_EQ(support::read_file(dir / emulator::settings_file), emulator::default_settings_text());

  // Laid out again: the user's settings stay, the links are renewed; --copy copies.
  support::write_file(dir / emulator::settings_file, "seed = 5\n");
  // With one link missing and the others in place, the second run has to both create and replace.
  fs::remove(dir / "lanepick");
  ASSERT_EQ(tmp.run("daq_workdir", {"--copy", dir.string()}).status, 0);
  EXPECT_EQ(support::read_file(dir / emulator::settings_file), "seed = 5\n");
  for (const char* name : utilities) {
    // symlink_status looks at the entry itself. Asking about the path directly would follow a link
    // and accept it as a regular file, so leftover links would go unnoticed.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
    EXPECT_TRUE(executable(dir / name)) << name;
  }
  // The copies must also work from where they are. The settings hold just the seed now, so the
  // burst lengths are the default 10 and 5.
  EXPECT_EQ(support::run_in(dir, {"./rorc_receive", "-k", "kvz.dro"}).status, 0);
  EXPECT_EQ(decode_dump(dir / "kvz.dro").lengths(), (std::vector<int>{10, 5}));

  EXPECT_EQ(tmp.run("daq_workdir", {}).status, 2);
  EXPECT_EQ(tmp.run("daq_workdir", {"--link", dir.string()}).status, 2);
}

// Usage errors are one line and a pointer to --help, status 2, and lay out nothing; --help and
// --version answer on standard output; "--" ends the options.
TEST(EmulatorWorkdir, UsageHelpAndVersion) {
  const support::Workdir tmp(support::Layout::bare);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no DIR given"},
      {{"--link", "d"}, "unknown option: --link"},
      {{"d", "e"}, "give exactly one DIR"},
      {{"--copy=no", "d"}, "unknown option: --copy=no"},
  };
  for (const auto& c : cases) {
    const support::Result r = tmp.run("daq_workdir", c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, std::string("daq_workdir: ") + c.message + "\nTry 'daq_workdir --help'.\n");
    EXPECT_EQ(r.out, "");
  }
  for (const char* option : {"--help", "-h"}) {
    // A DIR is given along with the option, so that the check for "d" further down shows that
    // asking for help lays out nothing.
    const support::Result r = tmp.run("daq_workdir", {option, "d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: daq_workdir [--copy] [--force] DIR\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const support::Result v = tmp.run("daq_workdir", {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("daq_workdir ") + PIXDAQ_VERSION + "\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "d"));
  EXPECT_FALSE(fs::exists(tmp.path() / "e"));

  // After "--" the word --force is the name of the directory to lay out, not the option.
  ASSERT_EQ(tmp.run("daq_workdir", {"--", "--force"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "--force" / "rorc_receive"));
}

// The lab's own utilities and blocks, which an earlier layout did not make, are never replaced
// unasked: daq_workdir names them and changes nothing. --force replaces them.
TEST(EmulatorWorkdir, TheLabsOwnFilesStayUnlessForced) {
  enum class Kind { file, link, directory };
  const struct {
    const char* name;
    Kind kind;
    const char* content;  // of the file, or where the link points
  } cases[] = {
      {"rorc_receive", Kind::file, "#!/bin/sh\n# the lab's receive utility\n"},
      {"lanepick", Kind::link, "/opt/lab/bin/lanepick"},
      {"siu_reset", Kind::link, "/opt/lab/emulator/rorc_reset"},  // an emulator directory, another name
      {"frame.dro", Kind::file, "0x00100003\n0x001f0001\n"},
      {"adc.dro", Kind::link, "/opt/lab/blocks/adc.dro"},
      {"sleep", Kind::directory, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const support::Workdir tmp(support::Layout::bare);
    const fs::path dir = tmp.path() / "lab";
    fs::create_directories(dir);
    const fs::path lab = dir / c.name;
    switch (c.kind) {
      case Kind::file:
        support::write_file(lab, c.content);
        break;
      case Kind::link:
        // The targets need not exist: a symbolic link can be made to any path, and the checks
        // below read the link's text without following it.
        fs::create_symlink(c.content, lab);
        break;
      case Kind::directory:
        fs::create_directory(lab);
        break;
    }
    const support::Result refused = tmp.run("daq_workdir", {dir.string()});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(lab.string() + " is "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("give --force"), std::string::npos) << refused.err;
    switch (c.kind) {
      case Kind::file:
        EXPECT_EQ(support::read_file(lab), c.content);
        break;
      case Kind::link:
        EXPECT_EQ(fs::read_symlink(lab), c.content);
        break;
      case Kind::directory:
        EXPECT_TRUE(fs::is_directory(lab));
        break;
    }
    // The one entry is the lab's own file, so daq_workdir must find the conflict before it lays
    // out anything, not halfway through.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u) << "nothing else is laid out";

    const support::Result forced = tmp.run("daq_workdir", {"--force", dir.string()});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // Forcing replaces the file but still names it on standard error, so the user learns what was
    // replaced.
    EXPECT_NE(forced.err.find(lab.string() + " is "), std::string::npos) << forced.err;
    // Blocks are written as regular files that start with their own name, such as "# adc.dro:",
    // while utilities become links. For adc.dro, which was a link, the first check shows that the
    // link itself was replaced and not written through.
    if (std::string(c.name).ends_with(".dro")) {
      EXPECT_FALSE(fs::is_symlink(lab));
      EXPECT_EQ(support::read_file(lab).rfind(std::string("# ") + c.name + ":", 0), 0u);
    } else {
      EXPECT_TRUE(fs::is_symlink(lab));
      EXPECT_EQ(fs::read_symlink(lab).filename(), c.name);
      EXPECT_TRUE(executable(lab));
    }
  }
}

// What an earlier layout left is replaced without asking: a link into the emulator directory of
// a build that has gone, a copy of a utility, the blocks as written then or by an older version.
TEST(EmulatorWorkdir, ReplacesWhatAnEarlierLayoutLeft) {
  const support::Workdir tmp(support::Layout::bare);
  const fs::path dir = tmp.path() / "again";
  ASSERT_EQ(tmp.run("daq_workdir", {"--copy", dir.string()}).status, 0);  // copies of every utility
  fs::remove(dir / "rorc_receive");
  // The target does not exist, but it lies in a directory named emulator and ends in the link's
  // own name. The siu_reset link in the test above ends in rorc_reset instead and is kept as the
  // lab's.
  fs::create_symlink("/gone/build/bin/emulator/rorc_receive", dir / "rorc_receive");
  support::write_file(dir / "adc.dro",
                      "# adc.dro: ADC set-up for the channel that lanepick selected.\n0x0020000b\n");
  const support::Result r = tmp.run("daq_workdir", {dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Silence is part of the rule: replacing the lab's files under --force names them, replacing an
  // earlier layout's files does not.
  EXPECT_EQ(r.err, "");
  for (const char* name : utilities) {
    EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    EXPECT_TRUE(executable(dir / name)) << name;
  }
  // The old block written above lacks this word, so finding it shows that the block was written
  // anew.
  EXPECT_NE(support::read_file(dir / "adc.dro").find("0x0020000c"), std::string::npos);
}
