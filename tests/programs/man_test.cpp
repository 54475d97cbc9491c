// The man pages that the build makes from every program's --help, and where cmake --install
// puts them.
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "support/programs.hpp"
#include "support/workdir.hpp"

namespace {

namespace fs = std::filesystem;

class ManPages : public support::InWorkdir {};

#ifdef PIXDAQ_MAN_DIR

// help2man understood each --help: the page has a title, a NAME line with the program's own
// description (not help2man's "manual page for" stand-in), the synopsis from the usage line,
// the description and the exit statuses.
TEST_F(ManPages, EveryProgramHasOne) {
  for (const support::Program& p : support::programs()) {
    SCOPED_TRACE(p.name);
    const std::string page = support::read_file(fs::path(PIXDAQ_MAN_DIR) / (p.name + ".1"));
    std::string title = p.name;
    for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(page.find(".TH " + title + " \"1\""), std::string::npos) << page;
    EXPECT_NE(page.find(".SH NAME\n" + p.name + " \\- "), std::string::npos) << page;
    EXPECT_EQ(page.find("manual page for"), std::string::npos) << page;
    const std::size_t synopsis = page.find(".SH SYNOPSIS\n.B " + p.name + "\n");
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
  const support::Result r =
      command({PIXDAQ_CMAKE, "--install", PIXDAQ_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const support::Program& p : support::programs()) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / p.name));
    EXPECT_EQ(support::read_file(prefix / "share/man/man1" / (p.name + ".1")),
              support::read_file(fs::path(PIXDAQ_MAN_DIR) / (p.name + ".1")));
  }
}

#else

TEST_F(ManPages, EveryProgramHasOne) {
  GTEST_SKIP() << "help2man was not found when the build was configured";
}

#endif

}  // namespace
