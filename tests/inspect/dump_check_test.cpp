// dump_check run on hand-made dumps: the report of the counter check, LINES, and the dumps it
// cannot read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/workdir.hpp"

namespace {

// A counter of the card that skips a word at line 3 and repeats one at line 4.
const std::string counter = "0x0\n0x1\n0x2\n0x4\n0x4\n0x5\n";

TEST(DumpCheck, ReportsTheCounterOfTheDumpUpToLines) {
  struct Case {
    std::string dump;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {counter, {}, "error at 3 data is 2 vs 4 \nthere are 1 errors in 6 lines\n"},
      {counter, {"3"}, "there are 0 errors in 3 lines\n"},
      {counter, {"0"}, "there are 0 errors in 0 lines\n"},
      {counter, {"2147483647"}, "error at 3 data is 2 vs 4 \nthere are 1 errors in 6 lines\n"},
      // After a header line the first data line only re-arms the check.
      {"#page\n0x7\n0x1\n0x2\n", {}, "there are 0 errors in 2 lines\n"},
      {"", {}, "there are 0 errors in 0 lines\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dump + (k.args.empty() ? "" : " " + k.args[0]));
    const support::Workdir dir(support::Layout::bare);
    dir.write("kvz.dro", k.dump);
    const support::Result r = dir.run("dump_check", k.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, "");
  }
}

// The card's receive utility may write the dump into a FIFO: its words are checked as they come.
TEST(DumpCheck, ReadsAFifoAsItsWriterWritesIt) {
  const support::Workdir dir(support::Layout::bare);
  const support::Result r =
      dir.shell("dump_check", "mkfifo kvz.dro && { printf '0x0\\n0x1\\n0x3\\n' > kvz.dro & } && exec \"$0\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "error at 2 data is 1 vs 3 \nthere are 1 errors in 3 lines\n");
}

TEST(DumpCheck, ADumpThatCannotBeReadIsToldAndNothingReported) {
  struct Case {
    const char* what;
    void (*make)(const support::Workdir&);
    std::string err;
  };
  const Case cases[] = {
      {"none", [](const support::Workdir&) {},
       "dump_check: cannot open kvz.dro: No such file or directory\n"},
      {"a directory", [](const support::Workdir& d) { std::filesystem::create_directory(d.dump()); },
       "dump_check: cannot open kvz.dro: Is a directory\n"},
      {"a device", [](const support::Workdir& d) { std::filesystem::create_symlink("/dev/zero", d.dump()); },
       "dump_check: cannot read kvz.dro: it is a character device, not a regular file or a FIFO\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const support::Workdir dir(support::Layout::bare);
    k.make(dir);
    const support::Result r = dir.run("dump_check");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k.err);
  }
}

TEST(DumpCheck, LinesThatAreNoWholeNumberAreUsageErrors) {
  const support::Workdir dir(support::Layout::bare);
  dir.write("kvz.dro", counter);
  for (const std::string bad : {"x", "1.5", "2147483648", "99999999999", "", " 3"}) {
    SCOPED_TRACE(bad);
    const support::Result r = dir.run("dump_check", {bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dump_check: LINES must be a whole number from 0 to 2147483647: " + bad +
                         "\nTry 'dump_check --help'.\n");
  }
  const support::Result extra = dir.run("dump_check", {"3", "4"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "dump_check: unexpected argument: 4\nTry 'dump_check --help'.\n");
}

}  // namespace
