// noise_scan on the emulated card, and the whole noise chain: scan, map, mask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "stream/frame.hpp"
#include "support/decode.hpp"
#include "support/frames.hpp"
#include "support/text.hpp"
#include "support/workdir.hpp"

namespace {

using support::lines_of;
using support::map_values;
using support::occurrences;

constexpr std::size_t pixels = formats::frame_samples;
constexpr std::size_t frame_bytes = formats::dense::frame_bytes;
const std::string wrong(support::bad_dump);

std::string hotpixel(int c) { return "hotpixel" + std::to_string(c) + ".dro"; }

// The command log of a run in which channel c runs acquisitions[c] acquisitions. The log has
// each utility's argv joined by single blanks, so the download lines show one blank.
std::vector<std::string> expected_log(const std::vector<int>& acquisitions) {
  std::vector<std::string> log{"./download_data_block_to_FEE -a 0 -f resetsram.dro", "./sleep 100000",
                               "./download_data_block_to_FEE -a 0 -f frame.dro"};
  for (std::size_t c = 0; c < acquisitions.size(); ++c) {
    const std::vector<std::string> setup{"./lanepick " + std::to_string(c),
                                         "./rorc_reset",
                                         "./siu_reset",
                                         "./download_data_block_to_FEE -a 0 -f adc.dro",
                                         "./sleep 100000",
                                         "./download_data_block_to_FEE -a 0 -f frame.dro",
                                         "./sleep 100000"};
    log.insert(log.end(), setup.begin(), setup.end());
    for (int a = 0; a < acquisitions[c]; ++a)
      log.insert(log.end(), {"./rorc_reset", "./siu_reset", "./rorc_receive -k kvz.dro"});
  }
  return log;
}

TEST(NoiseScan, CommandOrderAndCountsOfOneAcquisitionPerChannel) {
  const support::Workdir dir("bursts = 4\n");
  const support::Result r = dir.run("noise_scan", {"2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> log = lines_of(dir.read("emulator.log"));
  EXPECT_EQ(log.size(), 33u);
  EXPECT_EQ(log, expected_log({1, 1, 1}));
  EXPECT_EQ(occurrences(r.out, "There are "), 3u) << r.out;
  EXPECT_EQ(occurrences(r.out, "There are 2 events\n"), 3u) << r.out;
  for (int c = 0; c < 3; ++c) EXPECT_EQ(dir.read(hotpixel(c)).size(), 2 * frame_bytes) << hotpixel(c);
}

// The count is compared after each write: a count below 1 still gives one frame per channel
// from a dump that has a pair of frames. A count that one dump cannot fill takes further
// acquisitions, without a new channel set-up, and the count starts from 0 in every channel.
// After each dump the channel goes on only while its count is below N, so a count below 1 ends
// the channel after one dump of one-frame bursts, with nothing written.
TEST(NoiseScan, CountArgument) {
  struct Case {
    const char* bursts;
    const char* count;
    std::size_t frames;
    int acquisitions;
    const char* events;  // "There are %d events\n" lines of one channel
  };
  const Case cases[] = {
      {"4", "0", 1, 1, "There are 1 events\n"},
      {"4", "-1", 1, 1, "There are 1 events\n"},
      {"4", "abc", 1, 1, "There are 1 events\n"},
      {"4", "1", 1, 1, "There are 1 events\n"},
      {"4", " +3xyz", 3, 1, "There are 3 events\n"},
      {"4", "5", 5, 2, "There are 3 events\nThere are 5 events\n"},
      {"4", "7", 7, 3, "There are 3 events\nThere are 6 events\nThere are 7 events\n"},
      {"1 1", "0", 0, 1, "There are 0 events\n"},
      {"1 2 1", "3", 3, 3, "There are 1 events\nThere are 2 events\nThere are 3 events\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("bursts ") + k.bursts + ", count '" + k.count + "'");
    const support::Workdir dir(std::string("bursts = ") + k.bursts + "\n");
    const support::Result r = dir.run("noise_scan", {k.count});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(dir.read(hotpixel(c)).size(), k.frames * frame_bytes) << hotpixel(c);
    EXPECT_EQ(lines_of(dir.read("emulator.log")),
              expected_log({k.acquisitions, k.acquisitions, k.acquisitions}));
    std::string events;
    for (const std::string& line : lines_of(r.out))
      if (line.rfind("There are ", 0) == 0) events += line + "\n";
    EXPECT_EQ(events, std::string(k.events) + k.events + k.events);
  }
}

// Each difference is the previous frame minus the current one, on whole samples with their tag
// fields, and pairs only frames assembled back to back: never across a broken frame or a burst
// boundary. The dump of the last channel stays in kvz.dro and is decoded here for reference.
TEST(NoiseScan, DifferencesPairFramesWithinBursts) {
  // Frames 0 1 | 2 broken | 3 4 of the first burst, then a burst of 4; frame 1 carries the
  // trigger tag, so its trigger pixel's sample holds the tag field.
  const support::Workdir dir("bursts = 5:1 4\nbreak_frames = 2\nseed = 7\n");
  const support::Result r = dir.run("noise_scan", {"5"});
  ASSERT_EQ(r.status, 0) << r.err;

  const support::Decoded dump = support::decode_dump(dir.dump(), support::Flavour::tolerant);
  ASSERT_TRUE(dump.synchronised);
  const std::vector<stream::Frame>& frames = dump.frames;  // the frames eat assembled, in order
  std::vector<int> burst_of;                               // the burst (run between failed eats) of each
  for (std::size_t b = 0; b < dump.bursts.size(); ++b)
    burst_of.insert(burst_of.end(), static_cast<std::size_t>(dump.bursts[b].frames), static_cast<int>(b));
  ASSERT_EQ(burst_of, (std::vector<int>{0, 0, 1, 1, 2, 2, 2, 2}));
  const int trigger_slot = stream::slot_of(1000);
  EXPECT_GE(frames[1][trigger_slot], 4096) << "frame 1 carries the trigger tag";

  const std::vector<std::int16_t> written = support::samples_of(dir.read(hotpixel(2)));
  const std::pair<std::size_t, std::size_t> pairs[] = {{0, 1}, {2, 3}, {4, 5}, {5, 6}, {6, 7}};
  ASSERT_EQ(written.size(), std::size(pairs) * pixels);
  for (std::size_t k = 0; k < std::size(pairs); ++k) {
    const auto& [earlier, later] = pairs[k];
    std::size_t mismatches = 0;
    for (std::size_t s = 0; s < pixels; ++s)
      mismatches += written[k * pixels + s] != frames[earlier][s] - frames[later][s];
    EXPECT_EQ(mismatches, 0u) << "difference " << k << " is frame " << earlier << " minus " << later;
  }
  EXPECT_LE(written[trigger_slot], -4096 + 100) << "the tag takes part in the subtraction";
  EXPECT_EQ(occurrences(r.out, "There are 5 events\n"), 3u) << r.out;
}

// A dump without a first pixel ends the whole scan: the channels before keep their files, the
// current one what it has so far, and nothing of a later channel runs or is created.
TEST(NoiseScan, FatalDumpDuringChannelOne) {
  struct Case {
    const char* settings;
    const char* count;
    std::size_t channel1_frames;
    std::vector<int> acquisitions;  // per channel that ran, as logged
  };
  const Case cases[] = {
      {"bursts = 4\ndead_from = 2\n", "1", 0, {1, 1}},
      {"bursts = 4\ndead_from = 2\ndead_kind = preamble\n", "2", 0, {1, 1}},
      {"bursts = 4\ndead_from = 2\ndead_kind = nofirst\n", "-1", 0, {1, 1}},
      // Channel 0 takes acquisitions 1 and 2; channel 1 writes 3 frames from acquisition 3,
      // then acquisition 4 is dead.
      {"bursts = 4\ndead_from = 4\n", "5", 3, {2, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.settings);
    const support::Workdir dir(k.settings);
    dir.write(hotpixel(2), "an older scan");
    const support::Result r = dir.run("noise_scan", {k.count});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_GE(r.out.size(), wrong.size());
    EXPECT_EQ(r.out.substr(r.out.size() - wrong.size()), wrong);
    const auto channel0_frames = static_cast<std::size_t>(std::max(1, std::atoi(k.count)));
    EXPECT_EQ(dir.read(hotpixel(0)).size(), channel0_frames * frame_bytes);
    EXPECT_EQ(dir.read(hotpixel(1)).size(), k.channel1_frames * frame_bytes);
    EXPECT_EQ(dir.read(hotpixel(2)), "an older scan");
    EXPECT_EQ(lines_of(dir.read("emulator.log")), expected_log(k.acquisitions));
  }
}

// A stop asked for while a utility runs ends the scan before the next step; the file of the
// current channel keeps its whole frames.
TEST(NoiseScan, StopBySignalDuringChannelOne) {
  struct Case {
    const char* signal;
    int status;
  };
  const Case cases[] = {{"TERM", 128 + 15}, {"INT", 128 + 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.signal);
    const support::Workdir dir("bursts = 4\n");
    // The sixth ./siu_reset is the first of channel 1's second acquisition (channel 0 runs
    // set-up and two acquisitions, channel 1 set-up and one). SIGTERM goes to noise_scan itself;
    // SIGINT, as from a terminal, to the whole process group, the utility included.
    const std::string script =
        "#!/bin/sh\n"
        "n=$(cat siu_count 2>/dev/null || echo 0); n=$((n + 1)); echo $n > siu_count\n"
        "[ $n -eq 6 ] || exit 0\n"
        "if [ " +
        std::string(k.signal) +
        " = INT ]; then kill -INT 0; exit 130; fi\n"
        "p=$PPID\n"
        "while [ \"$p\" -gt 1 ]; do\n"
        "  if [ \"$(cat /proc/$p/comm)\" = noise_scan ]; then kill -TERM $p; exit 0; fi\n"
        "  p=$(cut -d' ' -f4 /proc/$p/stat)\n"
        "done\n";
    dir.utility("siu_reset", script);
    const support::Result r = dir.run("noise_scan", {"5"});
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.err,
              std::string("noise_scan: stopped by SIG") + k.signal + "; hotpixel1.dro holds 3 frames\n");
    EXPECT_EQ(dir.read(hotpixel(0)).size(), 5 * frame_bytes);
    EXPECT_EQ(dir.read(hotpixel(1)).size(), 3 * frame_bytes);
    EXPECT_FALSE(dir.exists(hotpixel(2)));
    const std::vector<std::string> log = lines_of(dir.read("emulator.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back(), "./rorc_receive -k kvz.dro") << "no receive after the stop";
    EXPECT_EQ(std::count(log.begin(), log.end(), "./rorc_receive -k kvz.dro"), 3);
  }
}

TEST(NoiseScan, MissingCountIsUsageError) {
  const support::Workdir dir("bursts = 4\n");
  const support::Result r = dir.run("noise_scan");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: noise_scan COUNT"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("emulator.log")) << "no utility runs";
  EXPECT_FALSE(dir.exists(hotpixel(0)));
}

TEST(NoiseScan, ScanFileThatCannotBeCreated) {
  const support::Workdir dir("bursts = 4\n");
  std::filesystem::create_directory(dir.path() / hotpixel(1));
  const support::Result r = dir.run("noise_scan", {"1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("noise_scan: cannot create hotpixel1.dro: Is a directory"), std::string::npos)
      << r.err;
  EXPECT_EQ(dir.read(hotpixel(0)).size(), frame_bytes);
  const std::vector<std::string> log = lines_of(dir.read("emulator.log"));
  EXPECT_EQ(log.back(), "./sleep 100000") << "channel 1's set-up ran, no acquisition";
}

// The planted hot pixels of the emulated sensor, scanned, mapped and masked, come out with the
// bits of their channels, and no other pixel does. The mask names pixels: pixel p is the word
// p * 256 + flags, whatever slot of the frame carries it.
TEST(NoiseChain, PlantedHotPixelsComeOutOfTheMask) {
  const struct {
    const char* what;
    const char* hot;  // the hot pixel lists of emulator.conf
    const char* mask;
  } cases[] = {
      {"the emulator's default hot pixels", "",
       "0x00030902\n"    // 777: channel 1
       "0x0004d204\n"    // 1234: channel 0
       "0x00109201\n"    // 4242: channel 2
       "0x004e2004\n"    // 20000: channel 0
       "0x00823502\n"    // 33333: channel 1
       "0x00c73804\n"    // 51000: channel 0
       "0x00ecbe01\n"    // 60606: channel 2
       "0x01117002\n"    // 70000: channel 1
       "0x01482001\n"},  // 84000: channel 2
      // Edge pixels: 4 is the first slot of a frame, 3 (the first-pixel address) the last one.
      {"edge pixels and one noisy in two channels",
       "hot.0 = 1234:60 20000:45 4:50\nhot.1 = 777:50 3:70\nhot.2 = 1234:40 0:65 84479:55\n",
       "0x00000001\n"    // 0: channel 2
       "0x00000302\n"    // 3: channel 1
       "0x00000404\n"    // 4: channel 0
       "0x00030902\n"    // 777: channel 1
       "0x0004d205\n"    // 1234: channels 0 and 2
       "0x004e2004\n"    // 20000: channel 0
       "0x0149ff01\n"},  // 84479: channel 2
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const support::Workdir dir(std::string("bursts = 21\nseed = 11\n"
                                           "noise.0 = 2.0\nnoise.1 = 2.5\nnoise.2 = 3.0\n") +
                               k.hot);
    const support::Result scan = dir.run("noise_scan", {"20"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    const support::Result map = dir.run("noise_map");
    ASSERT_EQ(map.status, 0) << map.err;

    // Ordinary pixels map to their channel's single-frame noise.
    const double noise[] = {2.0, 2.5, 3.0};
    for (int c = 0; c < 3; ++c) {
      std::vector<float> values = map_values(dir.read("rms" + std::to_string(c) + ".dro"));
      ASSERT_EQ(values.size(), pixels);
      std::nth_element(values.begin(), values.begin() + pixels / 2, values.end());
      EXPECT_NEAR(values[pixels / 2], noise[c], 0.1 * noise[c]) << "median of channel " << c;
    }

    const support::Result mask = dir.run("noise_mask", {"15"});
    ASSERT_EQ(mask.status, 0) << mask.err;
    EXPECT_EQ(dir.read("hot.dro"), k.mask);
  }
}

}  // namespace

namespace {

// A scan that ends between channels or in one leaves an older scan's files of the later channels,
// of the same frame count. noise_scan names them; noise_map refuses every such mix and takes every
// whole scan, the older one included.
TEST(ScanOverAnOlderScan, NoMixIsEverMapped) {
  struct Case {
    const char* name;
    const char* utility;  // the utility that does what body says at its nth call
    int nth;
    const char* body;
    int status;
    std::string err;  // how standard error ends
    bool whole;       // the files afterwards are one whole scan (the new or the old one)
  };
  const std::string lanepick1 = "noise_scan: \"./lanepick 1\" failed: exit status 127 (not found)\n";
  const std::string lanepick2 = "noise_scan: \"./lanepick 2\" failed: exit status 127 (not found)\n";
  // Each channel runs ./siu_reset twice: in its set-up and in its one acquisition.
  const Case cases[] = {
      {"lanepick_1_fails", "lanepick", 2, "exit 127", 1,
       lanepick1 + "noise_scan: hotpixel1.dro and hotpixel2.dro are left from an earlier scan\n", false},
      {"lanepick_2_fails", "lanepick", 3, "exit 127", 1,
       lanepick2 + "noise_scan: hotpixel2.dro is left from an earlier scan\n", false},
      {"ctrl_c_in_the_set_up_of_channel_0", "siu_reset", 1, "kill -INT 0", 130,
       "noise_scan: stopped by SIGINT\n"
       "noise_scan: hotpixel0.dro, hotpixel1.dro and hotpixel2.dro are left from an earlier scan\n",
       true},
      {"ctrl_c_in_channel_0", "siu_reset", 2, "kill -INT 0", 130,
       "noise_scan: stopped by SIGINT; hotpixel0.dro holds 0 frames\n"
       "noise_scan: hotpixel1.dro and hotpixel2.dro are left from an earlier scan\n",
       false},
      {"ctrl_c_in_the_set_up_of_channel_1", "siu_reset", 3, "kill -INT 0", 130,
       "noise_scan: stopped by SIGINT\n"
       "noise_scan: hotpixel1.dro and hotpixel2.dro are left from an earlier scan\n",
       false},
      {"ctrl_c_in_channel_1", "siu_reset", 4, "kill -INT 0", 130,
       "noise_scan: stopped by SIGINT; hotpixel1.dro holds 0 frames\n"
       "noise_scan: hotpixel2.dro is left from an earlier scan\n",
       false},
      {"ctrl_c_in_the_set_up_of_channel_2", "siu_reset", 5, "kill -INT 0", 130,
       "noise_scan: stopped by SIGINT\nnoise_scan: hotpixel2.dro is left from an earlier scan\n", false},
      {"ctrl_c_in_channel_2", "siu_reset", 6, "kill -INT 0", 130,
       "noise_scan: stopped by SIGINT; hotpixel2.dro holds 0 frames\n", false},
      {"whole_new_scan", "siu_reset", 99, "", 0, "", true},
  };
  int mixed = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const support::Workdir dir("bursts = 8\n");
    // The older scan: whole, of the same frame count, an hour ago.
    ASSERT_EQ(dir.run("noise_scan", {"5"}).status, 0);
    const std::string touch = "touch -d '-1 hour' " + hotpixel(0) + " " + hotpixel(1) + " " + hotpixel(2);
    ASSERT_EQ(dir.shell("noise_scan", touch).status, 0);
    std::string older[3];
    for (int c = 0; c < 3; ++c) older[c] = dir.read(hotpixel(c));
    // The card's acquisitions count on, so the new scan draws other noise than the older one.
    dir.utility(k.utility, "#!/bin/sh\nn=$(cat " + std::string(k.utility) +
                               ".calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > " + k.utility +
                               ".calls\n[ $n -eq " + std::to_string(k.nth) + " ] || exec " +
                               support::program_path("emulator/" + std::string(k.utility)) + " \"$@\"\n" +
                               k.body + "\n");
    const support::Result r = dir.run("noise_scan", {"5"});
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_TRUE(r.err.size() >= k.err.size() &&
                r.err.compare(r.err.size() - k.err.size(), k.err.size(), k.err) == 0)
        << "stderr: " << r.err << "\nexpected it to end with: " << k.err;
    int old_files = 0;
    for (int c = 0; c < 3; ++c) old_files += dir.read(hotpixel(c)) == older[c];
    if (k.whole) {
      EXPECT_TRUE(old_files == 0 || old_files == 3) << old_files << " files of the older scan";
    } else {
      EXPECT_LT(old_files, 3);
    }
    const support::Result map = dir.run("noise_map");
    if (map.status == 0 && !k.whole) ++mixed;
    EXPECT_EQ(map.status, k.whole ? 0 : 1) << map.err;
    if (!k.whole) {
      EXPECT_NE(map.err, "");
    }
  }
  EXPECT_EQ(mixed, 0) << "noise_map made maps of a mix of two scans";
  std::cout << "[ figures  ] " << std::size(cases) << " scans over an older scan, " << mixed << " mixed\n";
}

}  // namespace
