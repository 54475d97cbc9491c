// Too little memory (an address-space limit, as `ulimit -v` sets it) at sizes from just enough to
// load a program to plenty: every program of ours, the card's emulated utilities included, ends
// with status 1 and "NAME: out of memory" (or the system's "Cannot allocate memory" where a
// system call refused), or does its work; none aborts or dies by a signal, and what it wrote is
// whole.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>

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

// Address-space limits in kB, closely spaced where the programs start to run: below 2.5 to 6.6 MB
// (by program; daq_run with SQLite's library the most) the dynamic loader itself cannot map the
// C library or the first thread's TLS, of the program or of a utility it runs.
const std::vector<long> sizes_kb = [] {
  std::vector<long> kb;
  for (long k = 2400; k < 7200; k += 80) kb.push_back(k);
  for (const long k : {8000, 10000, 12000, 16000, 64000}) kb.push_back(k);
  return kb;
}();

// The bytes of address space that the kernel maps for the executable at path (its loadable
// segments), or 0 when it is no 64-bit ELF file.
std::uint64_t image_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || eh.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  std::uint64_t low = UINT64_MAX, high = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<std::uint64_t>(i) * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return 0;
    if (ph.p_type != PT_LOAD) continue;
    low = std::min(low, ph.p_vaddr);
    high = std::max(high, ph.p_vaddr + ph.p_memsz);
  }
  return high > low ? high - low : 0;
}

// Room for the dynamic loader and the first stack, beside the executable's own image.
constexpr std::uint64_t exec_room = 512 << 10;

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
  const std::uint64_t image = image_bytes(support::program_path(c.program));
  ASSERT_GT(image, 0u) << c.program;
  const support::Workdir inputs(settings);
  inputs.run("noise_scan", {"3"});
  inputs.run("noise_map");
  inputs.run("grab_plain_tagged_dense", {"scan", "3"});
  for (const long kb : sizes_kb) {
    SCOPED_TRACE(std::to_string(kb) + " kB");
    support::Workdir dir(settings);
    if (c.output != "hotpixel0.dro") {
      for (const char* f : {"hotpixel0.dro", "hotpixel1.dro", "hotpixel2.dro", "rms0.dro", "rms1.dro", "rms2.dro",
                            "scan_raw_d_3.bin"})
        std::filesystem::copy_file(inputs.at(f), dir.at(f));
    }
    const rlim_t limit = static_cast<rlim_t>(kb) * 1024;
    const support::Launch launch{.seconds = 60, .setup = [limit] {
                                   const rlimit l{limit, limit};
                                   ::setrlimit(RLIMIT_AS, &l);
                                 }};
    std::vector<std::string> argv{"./" + name};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const support::Result r =
        c.program.starts_with("emulator/") ? dir.command(argv, launch) : dir.run(c.program, c.args, launch);
    // Before our code: the dynamic loader gave up (a library, the TLS). Nothing of ours ran.
    if (r.status == 127 && r.err.find(name + ": ") != 0 && r.err.find("\n" + name + ": ") == std::string::npos)
      continue;
    // Before the loader: the kernel could not map the executable itself, past the point where
    // exec can still fail, and ended it with SIGSEGV (daq_run, with SQLite linked in, is the
    // largest).
    if (r.signal == SIGSEGV && r.err.empty() && limit < image + exec_room) continue;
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
