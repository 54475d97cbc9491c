// Write errors against a real full device: every program that writes a file, given an output
// name that leads to /dev/full, names the file and the reason and ends with status 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace reliability;

// How the working directory is prepared beyond its settings.
enum class Inputs { card, noise_maps, scan_files };

struct Case {
  std::string program;
  std::vector<std::string> args;
  std::string full;  // the output name that is made a link to /dev/full
  Inputs inputs = Inputs::card;
  std::string settings = "seed = 4\nbursts = 6:3 5\n";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.program << " -> " << c.full; }

const std::vector<Case> cases = {
    {"grab_plain_tagged_text", {"r", "3"}, "r_raw_3.txt"},
    {"grab_plain_tagged_sparse", {"r", "3"}, "r_raw_3.bin"},
    {"grab_plain_tagged_dense", {"r", "3"}, "r_raw_d_3.bin"},
    {"grab_plain_strict_text", {"r", "3"}, "r_raw_3.txt"},
    {"grab_plain_strict_sparse", {"r", "3"}, "r_raw_3.bin"},
    {"grab_plain_strict_dense", {"r", "3"}, "r_raw_d_3.bin"},
    {"grab_delta_tagged_text", {"r", "3"}, "r_cds_3.txt"},
    {"grab_delta_tagged_sparse", {"r", "3"}, "r_cds_3.bin"},
    {"grab_delta_tagged_dense", {"r", "3"}, "r_cds_d_3.bin"},
    {"grab_delta_strict_text", {"r", "3"}, "r_cds_3.txt"},
    {"grab_delta_strict_sparse", {"r", "3"}, "r_cds_3.bin"},
    {"grab_delta_strict_dense", {"r", "3"}, "r_cds_d_3.bin"},
    {"burst_window_text", {"r", "2"}, "r_raw_2.txt"},
    {"burst_fixed_sparse", {"r", "2"}, "r_raw_2.bin"},
    {"noise_scan", {"2"}, "hotpixel0.dro"},
    {"noise_scan", {"2"}, "hotpixel2.dro"},
    {"noise_mask", {"0.5"}, "hot.dro", Inputs::noise_maps},
    {"noise_map", {}, "rms0.dro", Inputs::scan_files},
    {"noise_map", {}, "rms2.dro", Inputs::scan_files},
    {"frame_png", {"hotpixel0.dro", "-o", "picture.png"}, "picture.png", Inputs::scan_files},
};

// Two dense frames that differ in every slot.
std::string scan_of(int c) {
  std::string bytes;
  for (const int first : {0, stream::frame_size})
    bytes += support::dense_frame(*support::frame_of([c, first](int s) { return (first + s + c) % 7; }));
  return bytes;
}

class FullDevice : public ::testing::TestWithParam<Case> {};

TEST_P(FullDevice, NamesTheFileAndTheReasonAndFails) {
  const Case& c = GetParam();
  support::Workdir dir(c.settings);
  for (int ch = 0; ch < 3; ++ch) {
    if (c.inputs == Inputs::noise_maps)
      dir.write("rms" + std::to_string(ch) + ".dro", support::map_of([](int) { return 1.0f; }));
    if (c.inputs == Inputs::scan_files) dir.write("hotpixel" + std::to_string(ch) + ".dro", scan_of(ch));
  }
  fs::create_symlink("/dev/full", dir.at(c.full));

  const support::Result r = dir.run(c.program, c.args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(c.full + ": No space left on device"), std::string::npos) << "stderr: " << r.err;
  EXPECT_TRUE(fs::is_symlink(dir.path() / c.full)) << "the link was replaced";
}

INSTANTIATE_TEST_SUITE_P(Writers, FullDevice, ::testing::ValuesIn(cases), [](const auto& case_info) {
  std::string name = case_info.param.program + "_" + case_info.param.full;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// A full device during a later channel of the scan: the finished channels keep their complete
// files, and no later channel is scanned.
TEST(FullDeviceMidScan, KeepsTheFinishedChannels) {
  support::Workdir dir("seed = 4\nbursts = 4\n");
  fs::create_symlink("/dev/full", dir.at("hotpixel1.dro"));
  const support::Result r = dir.run("noise_scan", {"2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write hotpixel1.dro: No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(size_of(dir.path() / "hotpixel0.dro"), static_cast<long long>(2 * dense_frame));
  EXPECT_FALSE(dir.exists("hotpixel2.dro"));
}

}  // namespace
