// The twelve continuous recorders end to end on the emulated card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "stream/cds.hpp"
#include "support/decode.hpp"
#include "support/frames.hpp"
#include "support/programs.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

namespace {

using support::Encoding;
using support::Flavour;
using support::Program;

// The twelve continuous recorders.
std::vector<Program> continuous_recorders() {
  std::vector<Program> out;
  for (const Program& p : support::acquiring_programs())
    if (p.name.starts_with("grab_")) out.push_back(p);
  return out;
}

stream::Frame difference(const stream::Frame& previous, const stream::Frame& current, bool clamped) {
  stream::Frame d;
  if (clamped) {
    stream::clamped::cut(previous, current, d);
  } else {
    stream::plain::cut(previous, current, d);
  }
  return d;
}

// What the program writes from the bursts of one dump: every frame, or the difference of each
// pair of consecutive frames within a burst; at most limit items.
std::vector<stream::Frame> expected_items(const Program& p, const support::Decoded& dump, std::size_t limit) {
  std::vector<stream::Frame> items;
  for (std::size_t b = 0; b < dump.bursts.size(); ++b) {
    const auto burst = dump.burst(b);
    for (std::size_t i = 0; i < burst.size() && items.size() < limit; ++i) {
      if (!p.cds) {
        items.push_back(burst[i]);
      } else if (i > 0) {
        items.push_back(difference(burst[i - 1], burst[i], /*clamped=*/p.flavour != Flavour::strict));
      }
    }
  }
  return items;
}

class ContinuousTest : public testing::TestWithParam<Program> {};

TEST_P(ContinuousTest, WritesTheCountAndEndsAtOnce) {
  const Program& p = GetParam();
  // One dump of a five-frame burst with a header every 1000 lines, repeats, a break and a burst
  // of three frames behind it.
  support::Workdir dir("bursts = 5 3\npage_words = 1000\nrepeat_rate = 0.001\n");
  const auto r = dir.run(p.name, {"run7", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("There are"), std::string::npos) << r.out;
  const support::Decoded dump = support::decode_dump(dir.dump(), p.flavour);
  const auto expected = expected_items(p, dump, 4);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_TRUE(support::same_bytes(dir.read(p.file("run7", "4")), support::encode(expected, p.encoding)));
}

TEST_P(ContinuousTest, CountsAcrossDumpsAndEndsOnADeadCard) {
  const Program& p = GetParam();
  // Two dumps of a three-frame and a two-frame burst, then no first pixel: 5 + 5 frames or
  // 3 + 3 differences, the run asked for more.
  support::Workdir dir("bursts = 3 2\ndead_from = 3\n");
  const auto r = dir.run(p.name, {"run", "100"});
  EXPECT_EQ(r.status, 1);
  const int per_dump = p.cds ? 3 : 5;
  EXPECT_EQ(support::event_lines(r.out), (std::vector<int>{per_dump, 2 * per_dump}));
  EXPECT_TRUE(support::ends_on_bad_dump(r.out)) << r.out;
  EXPECT_EQ(dir.read(p.file("run", "100")).size(),
            2u * static_cast<std::size_t>(per_dump) * support::frame_bytes(p.encoding));
}

INSTANTIATE_TEST_SUITE_P(programs, ContinuousTest, testing::ValuesIn(continuous_recorders()),
                         [](const auto& case_info) { return case_info.param.name; });

TEST(Continuous, CountArgumentReadsAsAtoiAndNamesTheFileAsTyped) {
  struct Case {
    std::string count;
    std::size_t frames;
  };
  const std::vector<Case> cases = {{"0", 1}, {"-5", 1}, {"abc", 1}, {"007", 7}, {"2x", 2}, {" 3", 3}};
  support::Workdir dir("bursts = 8\n");
  for (const auto& c : cases) {
    dir.reset_card();
    const auto r = dir.run("grab_plain_tagged_dense", {"run", c.count});
    EXPECT_EQ(r.status, 0) << c.count << r.err;
    EXPECT_EQ(dir.read("run_raw_d_" + c.count + ".bin").size(), c.frames * formats::dense::frame_bytes)
        << c.count;
  }
}

TEST(Continuous, FatalFirstAcquisitionLeavesAnEmptyFile) {
  support::Workdir dir("dead_from = 1\n");
  for (const std::string program : {"grab_plain_strict_text", "grab_delta_tagged_sparse"}) {
    const auto r = dir.run(program, {"run", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Data received in kvz.dro is wrong!!!!!!!!!! ");
  }
  EXPECT_EQ(dir.read("run_raw_3.txt"), "");
  EXPECT_EQ(dir.read("run_cds_3.bin"), "");
}

TEST(Continuous, CdsPairsOnlyWithinABurst) {
  // Bursts of 3 and 2 frames and a break inside the second frame of the third burst (frame 6 of
  // the dump): 2 + 1 + 0 + 1 differences per dump; never a pair across a break or two dumps.
  // Seven differences end the run in the second dump, which kvz.dro then still holds.
  support::Workdir dir("bursts = 3 2 4\nbreak_frames = 6\n");
  const auto r = dir.run("grab_delta_strict_dense", {"pairs", "7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(support::event_lines(r.out), std::vector<int>{4});
  const support::Decoded dump = support::decode_dump(dir.dump(), Flavour::strict);
  EXPECT_EQ(dump.lengths(), (std::vector<int>{3, 2, 1, 2}));
  const Program& p = support::program("grab_delta_strict_dense");
  constexpr std::size_t frame = formats::dense::frame_bytes;
  const std::string file = dir.read("pairs_cds_d_7.bin");
  ASSERT_EQ(file.size(), 7 * frame);
  EXPECT_TRUE(support::same_bytes(file.substr(4 * frame),
                                  support::encode(expected_items(p, dump, 3), Encoding::dense)));
}

TEST(Continuous, OneFrameBurstsGiveNoDifference) {
  support::Workdir dir("bursts = 1 1 1\ndead_from = 3\n");
  const auto r = dir.run("grab_delta_tagged_text", {"one", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(support::event_lines(r.out), (std::vector<int>{0, 0}));
  EXPECT_TRUE(support::ends_on_bad_dump(r.out));
  EXPECT_EQ(dir.read("one_cds_2.txt"), "");
}

TEST(Continuous, StrictDecodingBreaksFramesOnTags) {
  // The trigger tag on frame 2 of a five-frame burst: the tolerant programs keep all five frames,
  // the strict ones lose frame 2 and so split the burst into 2 + 2.
  struct Case {
    std::string program;
    int items;
  };
  const std::vector<Case> cases = {{"grab_plain_tagged_sparse", 5},
                                   {"grab_plain_strict_sparse", 4},
                                   {"grab_delta_tagged_sparse", 4},
                                   {"grab_delta_strict_sparse", 2}};
  support::Workdir dir("bursts = 5:2\ndead_from = 2\n");
  for (const auto& c : cases) {
    dir.reset_card();
    const auto r = dir.run(c.program, {"tags", "50"});
    EXPECT_EQ(r.status, 1) << c.program;
    EXPECT_EQ(support::event_lines(r.out), std::vector<int>{c.items}) << c.program;
  }
  // Tolerant and strict programs of one encoding share the output name: the later run wins.
  EXPECT_EQ(dir.read("tags_cds_50.bin").size(), 2 * formats::sparse::frame_bytes);
  EXPECT_EQ(dir.read("tags_raw_50.bin").size(), 4 * formats::sparse::frame_bytes);
}

TEST(Continuous, UsageAndFilesThatCannotBeOpened) {
  support::Workdir dir;
  {
    const auto r = dir.run("grab_plain_tagged_text", {"only-label"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: grab_plain_tagged_text RUN_LABEL COUNT"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(dir.exists("emulator.log") &&
                 dir.read("emulator.log").find("rorc_receive") != std::string::npos);
  }
  {
    const auto r = dir.run("grab_plain_tagged_text", {"missing/run", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "grab_plain_tagged_text: cannot create missing/run_raw_1.txt: No such file or directory\n");
  }
  {
    std::filesystem::create_symlink("/dev/full", dir.path() / "full_raw_d_1.bin");
    const auto r = dir.run("grab_plain_tagged_dense", {"full", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write full_raw_d_1.bin: No space left on device"), std::string::npos)
        << r.err;
  }
  {
    // A receive utility that runs but writes no dump.
    std::filesystem::remove(dir.dump());
    dir.utility("rorc_receive", "#!/bin/sh\nexit 0\n");
    const auto r = dir.run("grab_plain_tagged_dense", {"nodump", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "grab_plain_tagged_dense: \"./rorc_receive -k kvz.dro\" wrote no kvz.dro\n");
  }
  {
    // No receive utility at all.
    std::filesystem::remove(dir.path() / "rorc_receive");
    const auto r = dir.run("grab_plain_tagged_dense", {"noreceive", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find(
            "grab_plain_tagged_dense: \"./rorc_receive -k kvz.dro\" failed: exit status 127 (not found)\n"),
        std::string::npos)
        << r.err;
  }
}

}  // namespace
