// noise_mask run on hand-made noise maps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/frames.hpp"
#include "support/workdir.hpp"

namespace {

using support::map_bytes;

constexpr std::size_t pixels = formats::frame_samples;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// Each test gets a new fixture, hence its own work directory and zeroed maps. A test edits maps,
// calls write_maps to put them on disk as rms0.dro to rms2.dro, then runs noise_mask there and
// reads hot.dro back. Cases looped inside one test share the directory, so whatever one case
// leaves is still there for the next.
class NoiseMask : public ::testing::Test {
 protected:
  NoiseMask() : maps(3, std::vector<float>(pixels, 0.0f)) {}

  // The program sees only the files, so this must be called after each change to maps and before
  // run.
  void write_maps() const {
    for (std::size_t c = 0; c < 3; ++c) dir.write("rms" + std::to_string(c) + ".dro", map_bytes(maps[c]));
  }
  support::Result run(const std::string& threshold) const { return dir.run("noise_mask", {threshold}); }

  const support::Workdir dir{support::Layout::bare};
  std::vector<std::vector<float>> maps;
};

TEST_F(NoiseMask, MaskWordsCarryPixelAndChannelBits) {
  struct Case {
    std::size_t pixel;
    bool flag0, flag1, flag2;
    const char* line;
  };
  // A word is pixel * 256 plus the flags, where channel 0 adds 4, channel 1 adds 2 and channel 2
  // adds 1. Pixel 300 is 0x12c, so with channel 1 alone it gives 0x00012c02.
  const Case cases[] = {
      {0, false, false, true, "0x00000001\n"},   {0, true, false, false, "0x00000004\n"},
      {1, true, false, true, "0x00000105\n"},    {84479, true, true, true, "0x0149ff07\n"},
      {300, false, true, false, "0x00012c02\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    // Refilling whole maps clears the pixel the previous case raised. With threshold 1, 0.5 stays
    // below and 2.0 is above.
    for (auto& map : maps) map.assign(pixels, 0.5f);
    maps[0][k.pixel] = k.flag0 ? 2.0f : 0.5f;
    maps[1][k.pixel] = k.flag1 ? 2.0f : 0.5f;
    maps[2][k.pixel] = k.flag2 ? 2.0f : 0.5f;
    write_maps();
    const support::Result r = run("1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Equality with the whole file also proves that no other pixel is listed.
    EXPECT_EQ(dir.read("hot.dro"), k.line);
  }
}

// The comparison is strictly greater between single-precision values; NaN never flags; the
// threshold is read as atof reads it.
TEST_F(NoiseMask, ThresholdComparison) {
  struct Case {
    float value;
    const char* threshold;
    bool flagged;
  };
  // nextafter gives the neighbouring float, the smallest step that can exceed the threshold. Text
  // without a number, such as "abc", reads as 0, so 1e-30 is flagged and 0 is not. A NaN on either
  // side makes the comparison false.
  const Case cases[] = {
      {1.5f, "1.5", false},
      {std::nextafter(1.5f, 2.0f), "1.5", true},
      // 0.1 rounds to a float above the double 0.1: a comparison in double would flag it.
      {0.1f, "0.1", false},
      {std::nextafter(0.1f, 1.0f), "0.1", true},
      {4.0f, "4.5", false},
      {5.0f, "  4.5 volts", true},
      {-1.0f, "-2", true},
      {1e-30f, "abc", true},
      {0.0f, "abc", false},
      {-0.0f, "", false},
      {nan_value, "0", false},
      {nan_value, "-1e30", false},
      {1.0f, "nan", false},
      {std::numeric_limits<float>::infinity(), "1e39", false},  // 1e39 rounds to infinity
      {std::numeric_limits<float>::max(), "1e39", false},
      {std::numeric_limits<float>::infinity(), "3e38", true},
  };
  for (const Case& k : cases) {
    // std::to_string prints six decimals, so 1.5 and its neighbouring float look the same in this
    // trace.
    SCOPED_TRACE(std::string("value ") + std::to_string(k.value) + " threshold '" + k.threshold + "'");
    // Negative infinity is greater than no threshold, so the background stays out of the mask even
    // at "-2" or "-1e30", where a background of 0 would flag every pixel.
    for (auto& map : maps) map.assign(pixels, -std::numeric_limits<float>::infinity());
    // Pixel 7 in channel 1 alone gives 7 * 256 + 2 = 0x702.
    maps[1][7] = k.value;
    write_maps();
    const support::Result r = run(k.threshold);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("hot.dro"), k.flagged ? "0x00000702\n" : "");
  }
}

TEST_F(NoiseMask, EveryPixelListedInAscendingOrder) {
  for (auto& map : maps) map.assign(pixels, 3.0f);
  maps[1][5] = nan_value;  // pixel 5 keeps channels 0 and 2
  write_maps();
  const support::Result r = run("2.5");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string hot = dir.read("hot.dro");
  // Each line takes 11 bytes: "0x", eight hex digits and a newline. Pixel p therefore starts at
  // byte 11 * p when all are listed. The check is an ASSERT because substr throws if its start
  // lies beyond the end.
  ASSERT_EQ(hot.size(), 11 * pixels);
  EXPECT_EQ(hot.substr(0, 22), "0x00000007\n0x00000107\n");
  EXPECT_EQ(hot.substr(5 * 11, 11), "0x00000505\n");
  EXPECT_EQ(hot.substr(hot.size() - 11), "0x0149ff07\n");
}

TEST_F(NoiseMask, NothingAboveThresholdGivesEmptyMask) {
  // The old contents make the empty result meaningful: the run must have replaced them.
  dir.write("hot.dro", "old contents\n");
  write_maps();
  // The maps are still all zero, and 0 is not strictly greater than 0.
  const support::Result r = run("0");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(dir.exists("hot.dro"));
  EXPECT_EQ(dir.read("hot.dro"), "");
}

TEST_F(NoiseMask, BytesBeyondTheMapAreIgnored) {
  maps[2][84479] = 9.0f;
  write_maps();
  // This overwrites the rms2.dro from write_maps, so it has to come second. The tail is two floats
  // and a stray byte; if read as pixels, the floats would be 84480 and 84481 and add lines after
  // 0x0149ff01.
  dir.write("rms2.dro", map_bytes(maps[2]) + map_bytes(std::vector<float>{9.0f, 9.0f}) + "x");
  const support::Result r = run("1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("hot.dro"), "0x0149ff01\n");
}

// A map that is missing, short or unreadable stops the run before hot.dro is touched, whichever
// channel it belongs to.
TEST_F(NoiseMask, BadMapLeavesHotFileAlone) {
  enum class Fault { missing, short_by_one, empty, directory, fifo };
  struct Case {
    std::size_t channel;
    Fault fault;
    const char* what;
  };
  const Case cases[] = {
      {0, Fault::missing, "No such file"},
      {2, Fault::missing, "No such file"},
      {1, Fault::short_by_one, "shorter than 337920"},
      {2, Fault::empty, "shorter than 337920"},
      {2, Fault::directory, "Is a directory"},
      {1, Fault::fifo, "not a regular file"},  // which no one writes: it must not block
  };
  // Both starting states matter: an existing mask must survive the failure, and where there was
  // none, none may appear.
  for (const bool had_mask : {true, false}) {
    for (const Case& k : cases) {
      const std::string name = "rms" + std::to_string(k.channel) + ".dro";
      SCOPED_TRACE(name + ": " + k.what);
      // Every pixel is above the threshold of 1, so a run that went on despite the bad map would
      // write a mask unlike the old one.
      for (auto& map : maps) map.assign(pixels, 5.0f);
      write_maps();
      std::filesystem::remove(dir.path() / "hot.dro");
      if (had_mask) dir.write("hot.dro", "0x00000004\n");
      const std::string full = map_bytes(maps[k.channel]);
      std::filesystem::remove(dir.path() / name);
      switch (k.fault) {
        case Fault::missing:
          break;
        case Fault::short_by_one:
          dir.write(name, full.substr(0, full.size() - 1));
          break;
        case Fault::empty:
          dir.write(name, "");
          break;
        case Fault::directory:
          std::filesystem::create_directory(dir.path() / name);
          break;
        case Fault::fifo:
          // Opening a FIFO for reading normally waits for a writer, so a program that simply
          // opened it would hang the test.
          ASSERT_EQ(::mkfifo((dir.path() / name).c_str(), 0644), 0);
          break;
      }
      const support::Result r = run("1");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("noise_mask: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(k.what), std::string::npos) << r.err;
      if (had_mask)
        EXPECT_EQ(dir.read("hot.dro"), "0x00000004\n");
      else
        EXPECT_FALSE(dir.exists("hot.dro"));
      // A directory or FIFO left under this name would be in the way of write_maps in the next
      // case.
      std::filesystem::remove_all(dir.path() / name);
    }
  }
}

TEST_F(NoiseMask, HotFileThatCannotBeWritten) {
  // The mask must have content, since a run with nothing to write would not meet the full device's
  // error.
  for (auto& map : maps) map.assign(pixels, 5.0f);
  write_maps();
  {
    SCOPED_TRACE("hot.dro is a directory");
    std::filesystem::create_directory(dir.path() / "hot.dro");
    const support::Result r = run("1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create hot.dro"), std::string::npos) << r.err;
    std::filesystem::remove(dir.path() / "hot.dro");
  }
  // /dev/full can be opened but fails each write with ENOSPC, which separates the write error from
  // the create error above. The block is skipped on systems without it.
  if (std::filesystem::exists("/dev/full")) {
    SCOPED_TRACE("hot.dro on a full device");
    std::filesystem::create_symlink("/dev/full", dir.path() / "hot.dro");
    const support::Result r = run("1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write hot.dro: No space left on device"), std::string::npos) << r.err;
  }
}

// hot.dro is replaced whole or not at all: a write that fails part-way (a file size limit, as a
// quota or a full disk gives) leaves the old mask and no temporary beside it; links are followed
// and kept; a mask the user may not write stays as it is.
TEST_F(NoiseMask, HotFileIsReplacedWholeOrNotAtAll) {
  for (auto& map : maps) map.assign(pixels, 0.0f);
  for (std::size_t p = 0; p < 2000; ++p) maps[1][p] = 5.0f;  // 2000 lines, 22000 bytes
  write_maps();
  const std::string old_mask = "0x00000004\n";
  // Root bypasses file permission checks, so the read-only case succeeds for root and fails for
  // other users. Giving a file to another owner needs root.
  const bool root = ::geteuid() == 0;
  enum class Setup { size_limit, size_limit_signal_ignored, link, read_only, someone_elses };
  const struct {
    const char* what;
    Setup setup;
    int status;
    const char* message;  // in stderr when the status is 1
  } cases[] = {
      {"a file size limit of 1024 bytes", Setup::size_limit, 1, "cannot write hot.dro: File too large"},
      {"the same with SIGXFSZ ignored", Setup::size_limit_signal_ignored, 1,
       "cannot write hot.dro: File too large"},
      {"hot.dro a link to another file", Setup::link, 0, ""},
      {"a read-only hot.dro", Setup::read_only, root ? 0 : 1, "cannot write hot.dro: Permission denied"},
      {"someone else's hot.dro, replaced by root", Setup::someone_elses, 0, ""},
  };
  for (const auto& c : cases) {
    if (c.setup == Setup::someone_elses && !root) continue;
    SCOPED_TRACE(c.what);
    // remove deletes a link itself and not the file it points to, so kept.dro needs its own
    // removal. Starting afresh also drops the owner and mode set by an earlier case.
    std::filesystem::remove(dir.path() / "hot.dro");
    std::filesystem::remove(dir.path() / "kept.dro");
    std::string target = "hot.dro";
    std::vector<std::string> argv{support::program_path("noise_mask"), "1"};
    switch (c.setup) {
      case Setup::size_limit:
      case Setup::size_limit_signal_ignored:
        // The shell sets the limit and then execs the program, which inherits both the limit and
        // an ignored SIGXFSZ. The program path becomes $0 and "1" becomes "$@". ulimit -f counts
        // blocks of 512 bytes, so 2 allows 1024 of the 22000 bytes. By default SIGXFSZ kills the
        // process, yet both variants must end with status 1 and the message.
        argv.insert(argv.begin(), {"/bin/sh", "-c",
                                   std::string(c.setup == Setup::size_limit ? "" : "trap '' XFSZ; ") +
                                       "ulimit -f 2 && exec \"$0\" \"$@\""});
        break;
      case Setup::link:
        target = "kept.dro";
        // The link dangles until the old mask is written to kept.dro below.
        std::filesystem::create_symlink("kept.dro", dir.path() / "hot.dro");
        break;
      case Setup::read_only:
      case Setup::someone_elses:
        break;
    }
    dir.write(target, old_mask);
    if (c.setup == Setup::someone_elses) {
      ASSERT_EQ(::chown((dir.path() / target).c_str(), 65534, 65534), 0);
    }
    // The mode is changed only after the old mask is written, because an ordinary owner could not
    // write it afterwards.
    if (c.setup == Setup::read_only)
      std::filesystem::permissions(dir.path() / "hot.dro",
                                   std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    const support::Result r = support::run_in(dir.path(), argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(dir.read(target).size(), 22000u);
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(dir.read(target), old_mask);
    }
    if (c.setup == Setup::link) {
      // Renaming a new file onto hot.dro itself would replace the link and leave kept.dro with the
      // old mask.
      EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "hot.dro"));
    }
    if (c.setup == Setup::someone_elses) {
      struct stat st {};
      ASSERT_EQ(::stat((dir.path() / "hot.dro").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << "the replaced mask keeps its owner";
      EXPECT_EQ(st.st_gid, 65534u);
    }
    // This holds in both outcomes: root replaces the mask and must keep its mode, while for other
    // users the file is untouched.
    if (c.setup == Setup::read_only) {
      EXPECT_EQ(std::filesystem::status(dir.path() / "hot.dro").permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::group_read)
          << "the replaced mask keeps its mode";
    }
    // rfind with position 0 matches only at the start of the name, so this looks for names
    // beginning with ".hot.dro".
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().rfind(".hot.dro", 0), std::string::npos)
          << "a temporary was left: " << entry.path();
  }
}

// The maps are valid, so the missing argument is the sole cause; it gives status 2, where file
// errors give 1.
TEST_F(NoiseMask, MissingThresholdIsUsageError) {
  write_maps();
  const support::Result r = dir.run("noise_mask");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: noise_mask THRESHOLD"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("hot.dro"));
}

}  // namespace
