// The man pages that the build makes from every program's --help, and where cmake --install
// puts them.
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

namespace fs = std::filesystem;

// Every program of the toolkit, with the operands its synopsis names.
const struct {
  std::string program;
  std::string operands;
} programs[] = {
    {"grab_plain_tagged_text", "RUN_LABEL COUNT"},   {"grab_plain_tagged_sparse", "RUN_LABEL COUNT"},
    {"grab_plain_tagged_dense", "RUN_LABEL COUNT"},  {"grab_plain_strict_text", "RUN_LABEL COUNT"},
    {"grab_plain_strict_sparse", "RUN_LABEL COUNT"}, {"grab_plain_strict_dense", "RUN_LABEL COUNT"},
    {"grab_delta_tagged_text", "RUN_LABEL COUNT"},   {"grab_delta_tagged_sparse", "RUN_LABEL COUNT"},
    {"grab_delta_tagged_dense", "RUN_LABEL COUNT"},  {"grab_delta_strict_text", "RUN_LABEL COUNT"},
    {"grab_delta_strict_sparse", "RUN_LABEL COUNT"}, {"grab_delta_strict_dense", "RUN_LABEL COUNT"},
    {"burst_window_text", "RUN_LABEL COUNT"},        {"burst_fixed_sparse", "RUN_LABEL COUNT"},
    {"noise_scan", "COUNT"},                         {"noise_map", ""},
    {"noise_mask", "THRESHOLD"},                     {"frame_info", "FILE"},
    {"frame_png", "FILE"},                           {"daq_workdir", "DIR"},
    {"daq_monitor", "DIR"},
};

class ManPages : public toolstest::Scratch {};

#ifdef PIXDAQ_MAN_DIR

// help2man understood each --help: the page has a title, a NAME line with the program's own
// description (not help2man's "manual page for" stand-in), the synopsis from the usage line,
// the description and the exit statuses.
TEST_F(ManPages, EveryProgramHasOne) {
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program);
    const std::string page = support::read_file(fs::path(PIXDAQ_MAN_DIR) / (p.program + ".1"));
    std::string title = p.program;
    for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(page.find(".TH " + title + " \"1\""), std::string::npos) << page;
    EXPECT_NE(page.find(".SH NAME\n" + p.program + " \\- "), std::string::npos) << page;
    EXPECT_EQ(page.find("manual page for"), std::string::npos) << page;
    const std::size_t synopsis = page.find(".SH SYNOPSIS\n.B " + p.program + "\n");
    ASSERT_NE(synopsis, std::string::npos) << page;
    const std::size_t description = page.find(".SH DESCRIPTION\n", synopsis);
    ASSERT_NE(description, std::string::npos) << page;
    std::size_t at = synopsis;
    for (std::size_t word = 0; word < p.operands.size();) {
      const std::size_t end = std::min(p.operands.find(' ', word), p.operands.size());
      at = page.find(p.operands.substr(word, end - word), at);
      EXPECT_LT(at, description) << p.operands.substr(word, end - word) << " in the synopsis";
      word = end + 1;
    }
    EXPECT_NE(page.find("Exit status: ", description), std::string::npos) << page;
  }
}

// cmake --install puts each page into share/man/man1, beside the programs in bin/.
TEST_F(ManPages, AreInstalled) {
  const fs::path prefix = at("prefix");
  const support::Result r = support::run_in(
      dir_, {"/usr/bin/timeout", "-s", "KILL", "60", PIXDAQ_CMAKE, "--install", PIXDAQ_BUILD_DIR, "--prefix",
             prefix.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program);
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / p.program));
    EXPECT_EQ(support::read_file(prefix / "share/man/man1" / (p.program + ".1")),
              support::read_file(fs::path(PIXDAQ_MAN_DIR) / (p.program + ".1")));
  }
}

#else

TEST_F(ManPages, EveryProgramHasOne) { GTEST_SKIP() << "help2man was not found when the build was configured"; }

#endif

}  // namespace
