// Too little memory (an address-space limit, as `ulimit -v` sets it) at sizes from just enough to
// load a program to plenty: every program of ours, the card's emulated utilities included, ends
// with status 1 and "NAME: out of memory" (or the system's "Cannot allocate memory" where a
// system call refused), or does its work; none aborts or dies by a signal, and what it wrote is
// whole.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace reliability;

// Five raw frames per dump, a tagged frame in each burst of five, and one burst of five.
const std::string settings = "seed = 71\nbursts = 5:2 5\n";

struct Case {
  std::string program;  // as the build names it; emulator/... for the card's utilities
  std::vector<std::string> args;
  std::string output;  // the file it writes, whose items must be whole; empty: none to check
  std::size_t item;    // bytes of one item of output
};

const Case cases[] = {
    {"grab_plain_tagged_dense", {"m", "12"}, "m_raw_d_12.bin", dense_frame},
    {"grab_delta_strict_text", {"m", "6"}, "m_cds_6.txt", text_frame},
    {"burst_window_text", {"m", "2"}, "m_raw_2.txt", text_event},
    {"burst_fixed_sparse", {"m", "2"}, "m_raw_2.bin", sparse_event},
    {"grab_plain_strict_sparse", {"m", "12"}, "m_raw_12.bin", sparse_frame},
    {"grab_delta_tagged_dense", {"m", "6"}, "m_cds_d_6.bin", dense_frame},
    {"noise_scan", {"3"}, "hotpixel0.dro", dense_frame},
    {"noise_map", {}, "", 0},
    {"noise_mask", {"1.5"}, "", 0},
    {"frame_info", {"scan_raw_d_3.bin"}, "", 0},
    {"frame_png", {"scan_raw_d_3.bin", "--frame", "1"}, "", 0},
    {"daq_workdir", {"layout"}, "", 0},
    {"daq_run", {"frame_info", "scan_raw_d_3.bin"}, "", 0},
    {"emulator/rorc_receive", {"-k", "kvz.dro"}, "", 0},
    {"emulator/lanepick", {"2"}, "", 0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.program; }

// Address-space limits in kB, closely spaced where the programs start to run: below 2.5 to 7.2 MB
// (by program; daq_run with SQLite's and libdeflate's libraries the most) the kernel cannot map the
// executable, or the dynamic loader cannot map the C library or set up the first thread's storage, of the
// program or of a utility it runs.
const std::vector<long> sizes_kb = [] {
  std::vector<long> kb;
  for (long k = 2400; k < 8000; k += 80) kb.push_back(k);
  for (const long k : {8000, 10000, 12000, 16000, 64000}) kb.push_back(k);
  return kb;
}();

class OutOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(OutOfMemory, IsAMessageAndStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than these limits allow";
#else
  const Case& c = GetParam();
  const std::string name = c.program.substr(c.program.rfind('/') + 1);
  int told = 0;  // runs that ended with our out-of-memory message
  int done = 0;  // runs that had memory enough
  // Inputs of the offline programs: a scan, its maps, a frame file; made once, copied to each run.
  const support::Workdir inputs(settings);
  inputs.run("noise_scan", {"3"});
  inputs.run("noise_map");
  inputs.run("grab_plain_tagged_dense", {"scan", "3"});
  // The marker that the preloaded reached.cpp leaves once the program's own code is about to run;
  // outside the working directory, whose files daq_run follows.
  const support::Workdir marks(support::Layout::bare);
  const std::filesystem::path reached = marks.path() / "reached";
  for (const long kb : sizes_kb) {
    SCOPED_TRACE(std::to_string(kb) + " kB");
    support::Workdir dir(settings);
    if (c.output != "hotpixel0.dro") {
      for (const char* f : {"hotpixel0.dro", "hotpixel1.dro", "hotpixel2.dro", "rms0.dro", "rms1.dro",
                            "rms2.dro", "scan_raw_d_3.bin"})
        std::filesystem::copy_file(inputs.at(f), dir.at(f));
    }
    const rlim_t limit = static_cast<rlim_t>(kb) * 1024;
    const support::Launch launch{
        .seconds = 60,
        .setup =
            [limit] {
              const rlimit l{limit, limit};
              ::setrlimit(RLIMIT_AS, &l);
            },
        .env = {"LD_PRELOAD=" PIXDAQ_REACHED_LIBRARY, "PIXDAQ_REACHED=" + reached.string()}};
    std::filesystem::remove(reached);
    std::vector<std::string> argv{"./" + name};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const support::Result r =
        c.program.starts_with("emulator/") ? dir.command(argv, launch) : dir.run(c.program, c.args, launch);
    // Nothing of ours ran: the kernel could not map the executable past the point where exec can
    // still fail (SIGSEGV), or the dynamic loader gave up on a library (status 127) or died
    // setting up the thread storage, an allocation that glibc's loader does not check (SIGSEGV).
    if (!std::filesystem::exists(reached)) {
      EXPECT_TRUE(r.status == 127 || r.signal == SIGSEGV) << "status " << r.status << "; stderr: " << r.err;
      EXPECT_TRUE(r.err.find(name + ": ") != 0 && r.err.find("\n" + name + ": ") == std::string::npos)
          << r.err;
      continue;
    }
    ASSERT_EQ(r.signal, 0) << "ended by a signal; stderr: " << r.err;
    if (r.status == 0) {
      ++done;
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
      // Its own message, or a utility's that it ran, or the system's reason for a call it refused
      // (a utility's loader among them).
      const bool told_why = r.err.find(": out of memory\n") != std::string::npos ||
                            r.err.find("Cannot allocate memory") != std::string::npos ||
                            r.err.find("failed to map segment") != std::string::npos;
      EXPECT_TRUE(told_why) << r.err;
      if (r.err.ends_with(name + ": out of memory\n")) ++told;
    }
    if (!c.output.empty() && dir.exists(c.output)) {
      EXPECT_EQ(size_of(dir.at(c.output)) % static_cast<long long>(c.item), 0) << c.output << " is not whole";
    }
  }
  EXPECT_GT(told, 0) << "no limit made " << name << " say it is out of memory";
  EXPECT_GT(done, 0) << "no limit let " << name << " do its work";
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, OutOfMemory, ::testing::ValuesIn(cases), [](const auto& case_info) {
  std::string n = case_info.param.program;
  for (char& ch : n)
    if (ch == '/') ch = '_';
  return n;
});

}  // namespace
