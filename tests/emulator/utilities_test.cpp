// The utilities around rorc_receive, settings errors, the command log and daq_workdir.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "decoded.hpp"
#include "emulator/card.hpp"
#include "emulator/settings.hpp"

namespace fs = std::filesystem;
using emutest::Card;
using emutest::decode;
using emutest::lines_of;

TEST(EmulatorUtilities, SettingsErrorGivesAnEmptyDump) {
  const struct {
    const char* settings;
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
    const Card card(c.settings);
    card.write("kvz.dro", "the dump of an earlier acquisition\n");
    const support::Result r = card.command({"./rorc_receive", "-k", "kvz.dro"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.key), std::string::npos) << r.err;
    EXPECT_EQ(card.dump_text(), "");

    const support::Result pause = card.command({"./sleep", "100000"});
    EXPECT_EQ(pause.status, 1);
    EXPECT_NE(pause.err.find(c.where), std::string::npos) << pause.err;
  }
}

TEST(EmulatorUtilities, WithoutSettingsTheCardKeepsDelivering) {
  const Card card("");
  fs::remove(card.path() / emulator::settings_file);
  for (int i = 0; i < 3; ++i) {
    card.acquire();
    EXPECT_EQ(decode(card.dump()).lengths(), (std::vector<int>{10}));
  }
  EXPECT_EQ(card.read(emulator::state_file), "channel = 0\nacquisitions = 3\n");
}

TEST(EmulatorUtilities, CommandLogAndState) {
  const Card card("sleep_scale = 0\nbursts = 1\n");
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
    for (std::size_t i = 0; i < argv.size(); ++i) expected += (i ? " " : "") + argv[i];
    expected += "\n";
  }
  EXPECT_EQ(card.read(emulator::log_file), expected);
  EXPECT_EQ(card.read(emulator::state_file), "channel = 1\nacquisitions = 2\n");
  EXPECT_NE(card.dump_text().find("ADC channel 1"), std::string::npos);
}

TEST(EmulatorUtilities, RefusedArguments) {
  const Card card("sleep_scale = 0\n");
  card.pick(2);
  const struct {
    std::vector<std::string> argv;
    int status;
    const char* out;  // expected on standard output, or nullptr for none
  } cases[] = {
      {{"./download_data_block_to_FEE", "-a", "0", "-f", "nosuch.dro"}, 1,
       "download_data_block_to_FEE: cannot open nosuch.dro\n"},
      {{"./download_data_block_to_FEE", "-a", "0"}, 2, "usage: download_data_block_to_FEE -a ADDRESS -f FILE\n"},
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
  EXPECT_EQ(card.read(emulator::state_file), "channel = 2\nacquisitions = 0\n");
  EXPECT_FALSE(card.exists("kvz.dro"));

  card.write(emulator::state_file, "channel = 7\n");
  const support::Result r = card.command({"./rorc_receive", "-k", "kvz.dro"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("emulator.state:1:"), std::string::npos) << r.err;
}

namespace {

bool executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

const char* const utilities[] = {"rorc_receive", "rorc_reset", "siu_reset", "download_data_block_to_FEE",
                                 "lanepick", "sleep"};

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("pixdaq-emulator-" + std::to_string(::getpid()));
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
};

support::Result daq_workdir(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(support::bin_dir() / "daq_workdir").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return support::run_in(fs::temp_directory_path(), argv);
}

}  // namespace

TEST(EmulatorWorkdir, LaysOutADirectory) {
  const TempDir tmp;
  const fs::path dir = tmp.path / "a" / "b";
  ASSERT_EQ(daq_workdir({dir.string()}).status, 0);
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
    EXPECT_GT(words, 0) << block;
  }
  EXPECT_EQ(support::read_file(dir / emulator::settings_file), emulator::default_settings_text());

  // Laid out again: the user's settings stay, the links are renewed; --copy copies.
  support::write_file(dir / emulator::settings_file, "seed = 5\n");
  fs::remove(dir / "lanepick");
  ASSERT_EQ(daq_workdir({"--copy", dir.string()}).status, 0);
  EXPECT_EQ(support::read_file(dir / emulator::settings_file), "seed = 5\n");
  for (const char* name : utilities) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
    EXPECT_TRUE(executable(dir / name)) << name;
  }
  EXPECT_EQ(support::run_in(dir, {"./rorc_receive", "-k", "kvz.dro"}).status, 0);
  EXPECT_EQ(decode(dir / "kvz.dro").lengths(), (std::vector<int>{10}));

  EXPECT_EQ(daq_workdir({}).status, 2);
  EXPECT_EQ(daq_workdir({"--link", dir.string()}).status, 2);
}
