// A disk that fills up in the middle of a frame, an event or a separator: a file size limit
// (RLIMIT_FSIZE, which the kernel enforces with short writes and EFBIG), and, when the tests run
// as root, a small tmpfs (short writes and ENOSPC). Every acquiring program must end with status 1
// and a message that names the number of whole items, and its file must hold exactly those items,
// byte for byte the first items of a run on an unlimited disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace reliability;

// Two bursts that are events for both burst recorders, and two that are not: every dump gives
// 22 raw frames, 18 difference frames and 2 events.
const std::string settings = "seed = 31\nbursts = 6:3 5 6:2 5\n";

struct Case {
  std::string program;
  std::string count;
  long long limit;    // bytes the disk takes
  std::string where;  // where that ends
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.program << " " << c.where; }

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Program& a : support::acquiring_programs()) {
    if (a.unit == "events" || a.name == "noise_scan") continue;
    all.push_back(
        {a.name, "9", static_cast<long long>(2 * a.item_bytes + a.item_bytes / 3), "inside frame 3"});
  }
  // The limit holds for every file the program writes, its standard output and error too: no
  // limit here is below what those take.
  all.push_back({"grab_plain_strict_sparse", "9", 10000, "inside frame 1"});
  all.push_back({"grab_delta_tagged_text", "9", static_cast<long long>(text_frame) + 7 + 11 * 5000 + 4,
                 "inside a line of frame 2"});
  const long long e = static_cast<long long>(text_event), t = static_cast<long long>(text_frame);
  all.push_back({"burst_window_text", "3", e + 11 + 2 * t + 1000, "inside frame 3 of event 2"});
  all.push_back({"burst_window_text", "3", e + 5, "inside the separator of event 2"});
  all.push_back({"burst_window_text", "3", 11 + 5000, "inside frame 1 of event 1"});
  all.push_back({"burst_window_text", "3", e + 11 + 4 * t + 10, "inside the last frame of event 2"});
  const long long s = static_cast<long long>(sparse_event), f = static_cast<long long>(sparse_frame);
  all.push_back({"burst_fixed_sparse", "3", s + 3 * f + 7, "inside frame 4 of event 2"});
  all.push_back({"burst_fixed_sparse", "3", 20007, "inside frame 1 of event 1"});
  all.push_back(
      {"noise_scan", "9", static_cast<long long>(dense_frame) + 99, "inside frame 2 of hotpixel0.dro"});
  return all;
}

std::string test_name(const Case& c) {
  std::string name = c.program + "_" + c.where;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// A working directory whose receive utility leaves one fixed dump of the settings above.
void lay_out(const support::Workdir& dir) { fixed_dump(dir, first_dump(settings)); }

// What the program writes on a disk without limit.
const std::string& unlimited(const Case& c) {
  static std::map<std::string, std::string> outputs;
  auto [it, fresh] = outputs.try_emplace(c.program + " " + c.count);
  if (fresh) {
    const Program& a = support::program(c.program);
    support::Workdir dir(settings);
    lay_out(dir);
    const support::Result r = dir.run(a.name, a.args("r", c.count));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    it->second = dir.read(a.file("r", c.count));
  }
  return it->second;
}

// Checks what a run that met the full disk after limit bytes left behind: status 1, the one
// message, as many whole items as fit, byte-identical to the unlimited run.
void check(const Case& c, long long limit, const support::Workdir& dir, const support::Result& r,
           const std::string& reason) {
  const Program& a = support::program(c.program);
  const std::string file = a.file("r", c.count);
  EXPECT_EQ(r.status, 1) << r.err;
  std::smatch m;
  const std::regex message(a.name + ": cannot write " + std::regex_replace(file, std::regex("\\."), "\\.") +
                           ": " + reason + " \\(it holds ([0-9]+) whole " + a.unit + "\\)\n");
  ASSERT_TRUE(std::regex_match(r.err, m, message)) << "stderr: " << r.err;
  const long long said = std::stoll(m[1]);
  const std::string bytes = dir.read(file);
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(said) * a.item_bytes)
      << "the file is not what the message says";
  EXPECT_EQ(said, limit / static_cast<long long>(a.item_bytes)) << "whole items that fitted were not kept";
  EXPECT_TRUE(bytes == unlimited(c).substr(0, bytes.size())) << "the file differs from the unlimited run";
  if (a.name == "noise_scan") {
    EXPECT_FALSE(dir.exists("hotpixel1.dro"));
  }
}

// The limit set in the child, with SIGXFSZ ignored there or left at its default (then the program
// itself must ignore it: a file size limit must never kill it).
class FileSizeLimit : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(FileSizeLimit, LeavesWholeItemsAndSaysHowMany) {
  const auto& [c, ignored] = GetParam();
  support::Workdir dir(settings);
  lay_out(dir);
  const Program& a = support::program(c.program);
  const rlim_t limit = static_cast<rlim_t>(c.limit);
  const bool ignore = ignored;
  const support::Result r = dir.run(a.name, a.args("r", c.count), {.setup = [limit, ignore] {
                                      const rlimit l{limit, limit};
                                      ::setrlimit(RLIMIT_FSIZE, &l);
                                      ::signal(SIGXFSZ, ignore ? SIG_IGN : SIG_DFL);
                                    }});
  check(c, c.limit, dir, r, std::strerror(EFBIG));
}

INSTANTIATE_TEST_SUITE_P(Acquirers, FileSizeLimit,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const auto& case_info) {
                           return test_name(std::get<0>(case_info.param)) +
                                  (std::get<1>(case_info.param) ? "_SIGXFSZ_ignored" : "_SIGXFSZ_default");
                         });

// Limits at random sizes for every acquiring program, with SIGXFSZ left at its default: beyond
// the table's chosen places, wherever the disk happens to end.
TEST(FileSizeLimitSweep, EveryProgramAtRandomSizes) {
  Random random(61);
  for (const Program& a : support::acquiring_programs()) {
    const bool events = a.unit == "events";
    const Case c{a.name, events ? "3" : "9", 0, "random"};
    for (int i = 0; i < 6; ++i) {
      // From past the messages' bytes to within the third item.
      const long long limit =
          10000 + static_cast<long long>(random.below(2 * a.item_bytes + a.item_bytes / 2));
      SCOPED_TRACE(a.name + " limit " + std::to_string(limit));
      support::Workdir dir(settings);
      lay_out(dir);
      const rlim_t l = static_cast<rlim_t>(limit);
      const support::Result r = dir.run(a.name, a.args("r", c.count), {.setup = [l] {
                                          const rlimit both{l, l};
                                          ::setrlimit(RLIMIT_FSIZE, &both);
                                        }});
      check(c, limit, dir, r, std::strerror(EFBIG));
    }
  }
}

// A tmpfs of a given size mounted in a working directory for the time of a test.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, long long bytes) : at_(at) {
    fs::create_directory(at_);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = errno;
  }
  ~SmallDisk() {
    if (error_ == 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // errno of the mount, 0 when it is mounted.
  int error() const { return error_; }

 private:
  fs::path at_;
  int error_ = 0;
};

// The output file on a tmpfs of the case's size (rounded up to whole pages, as tmpfs does):
// short writes, then ENOSPC.
class FullTmpfs : public ::testing::TestWithParam<Case> {};

TEST_P(FullTmpfs, LeavesWholeItemsAndSaysHowMany) {
  const Case& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  support::Workdir dir(settings);
  lay_out(dir);
  const Program& a = support::program(c.program);
  const long long capacity = (c.limit + 4095) / 4096 * 4096;
  SmallDisk disk(dir.at("small"), capacity);
  if (disk.error() != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.error());
  fs::create_symlink("small/" + a.file("r", c.count), dir.at(a.file("r", c.count)));
  const support::Result r = dir.run(a.name, a.args("r", c.count));
  check(c, capacity, dir, r, std::strerror(ENOSPC));
}

INSTANTIATE_TEST_SUITE_P(Acquirers, FullTmpfs, ::testing::ValuesIn(cases()),
                         [](const auto& case_info) { return test_name(case_info.param); });

// Small tmpfs disks of random sizes for every acquiring program.
TEST(FullTmpfsSweep, EveryProgramAtRandomSizes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Random random(62);
  for (const Program& a : support::acquiring_programs()) {
    const Case c{a.name, a.unit == "events" ? "3" : "9", 0, "random"};
    for (int i = 0; i < 3; ++i) {
      const long long capacity =
          (4096 + static_cast<long long>(random.below(2 * a.item_bytes + a.item_bytes / 2))) / 4096 * 4096;
      SCOPED_TRACE(a.name + " tmpfs of " + std::to_string(capacity) + " bytes");
      support::Workdir dir(settings);
      lay_out(dir);
      SmallDisk disk(dir.at("small"), capacity);
      if (disk.error() != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.error());
      fs::create_symlink("small/" + a.file("r", c.count), dir.at(a.file("r", c.count)));
      const support::Result r = dir.run(a.name, a.args("r", c.count));
      check(c, capacity, dir, r, std::strerror(ENOSPC));
    }
  }
}

}  // namespace
