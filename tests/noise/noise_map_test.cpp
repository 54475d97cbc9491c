// noise_map run on hand-made scan files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/frames.hpp"
#include "support/workdir.hpp"

namespace {

using support::map_values;

constexpr std::size_t pixels = formats::frame_samples;
constexpr std::size_t frame_bytes = formats::dense::frame_bytes;

std::string name(const char* stem, std::size_t c) { return stem + std::to_string(c) + ".dro"; }

// Frames of one scan file, all pixels 0 but those the test sets.
struct ScanFile {
  explicit ScanFile(std::size_t count) : frames(count) {}
  std::string bytes() const { return support::encode(frames, support::Encoding::dense); }
  std::vector<stream::Frame> frames;
};

// A scan file holds frames in slot order (slot s holds pixel (s + 4) mod 84480); a map holds
// pixel p at position p, which is what noise_mask reports.
std::size_t slot_of(std::size_t pixel) { return (pixel + pixels - 4) % pixels; }

TEST(NoiseMap, NoiseOfEachPixelIsPopulationDeviationOverRootTwo) {
  struct Case {
    std::size_t channel;
    std::size_t pixel;
    std::vector<std::int16_t> values;  // one per frame of the channel's file
    double noise;
  };
  const double root2 = std::sqrt(2.0);
  const Case cases[] = {
      {0, 0, {3, -3, 3, -3}, 3 / root2},
      {0, 1, {10, 10, 10, 10}, 0},
      {0, 84479, {-16383, 16383, -16383, 16383}, 16383 / root2},
      {0, 42, {-7, -5, -7, -5}, 1 / root2},
      {0, 3, {5, -5, 5, -5}, 5 / root2},  // the first-pixel address: the last slot of a frame
      {0, 4, {8, 0, 8, 0}, 4 / root2},    // the first slot
      {1, 0, {1, 2, 3, 4}, std::sqrt(1.25 / 2)},
      {1, 84479, {-7, -7, -7, -7}, 0},
      {1, 500, {100, 0, 0, 0}, std::sqrt(1875.0 / 2)},
      {2, 0, {1234, 1234, 1234, 1234}, 0},
      {2, 84478, {-1, 1, -1, 1}, 1 / root2},
  };
  // Every channel of one scan has the same number of frames.
  const std::size_t frames[] = {4, 4, 4};
  std::vector<ScanFile> files;
  for (const std::size_t n : frames) files.emplace_back(n);
  for (const Case& k : cases)
    for (std::size_t f = 0; f < k.values.size(); ++f)
      files[k.channel].frames[f][slot_of(k.pixel)] = k.values[f];

  const support::Workdir dir(support::Layout::bare);
  for (std::size_t c = 0; c < 3; ++c) dir.write(name("hotpixel", c), files[c].bytes());
  const support::Result r = dir.run("noise_map");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  std::vector<std::vector<float>> maps;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::string bytes = dir.read(name("rms", c));
    ASSERT_EQ(bytes.size(), 4 * pixels) << name("rms", c);
    maps.push_back(map_values(bytes));
  }
  std::size_t nonzero = 0;
  for (const auto& map : maps)
    for (const float v : map) nonzero += v != 0.0f;
  std::size_t expected_nonzero = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE("channel " + std::to_string(k.channel) + " pixel " + std::to_string(k.pixel));
    EXPECT_FLOAT_EQ(maps[k.channel][k.pixel], static_cast<float>(k.noise));
    expected_nonzero += k.noise != 0;
  }
  EXPECT_EQ(nonzero, expected_nonzero) << "pixels that were 0 in every frame must map to 0";
}

// Bad inputs are named on standard error and nothing is written, not even the maps of the
// channels whose input was good.
TEST(NoiseMap, BadInputWritesNoMap) {
  enum class Fault { missing, empty, short_frame, long_frame, directory, fifo };
  struct Case {
    std::size_t channel;
    Fault fault;
    const char* what;
  };
  const Case cases[] = {
      {0, Fault::missing, "No such file"},
      {2, Fault::missing, "No such file"},
      {1, Fault::empty, "no frame"},
      {2, Fault::short_frame, "not a whole number"},
      {0, Fault::long_frame, "not a whole number"},
      {2, Fault::directory, "hotpixel2.dro"},
      {1, Fault::fifo, "not a regular file"},  // which no one writes: it must not block
  };
  for (const Case& k : cases) {
    const std::string bad = name("hotpixel", k.channel);
    SCOPED_TRACE(bad + ": " + k.what);
    const support::Workdir dir(support::Layout::bare);
    const std::string good = ScanFile(2).bytes();
    for (std::size_t c = 0; c < 3; ++c) {
      dir.write(name("hotpixel", c), good);
      dir.write(name("rms", c), "old map");
    }
    std::filesystem::remove(dir.path() / bad);
    switch (k.fault) {
      case Fault::missing:
        break;
      case Fault::empty:
        dir.write(bad, "");
        break;
      case Fault::short_frame:
        dir.write(bad, good.substr(0, 3 * frame_bytes / 2));
        break;
      case Fault::long_frame:
        dir.write(bad, good + "x");
        break;
      case Fault::directory:
        std::filesystem::create_directory(dir.path() / bad);
        break;
      case Fault::fifo:
        ASSERT_EQ(::mkfifo((dir.path() / bad).c_str(), 0644), 0);
        break;
    }
    const support::Result r = dir.run("noise_map");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("noise_map: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(k.what), std::string::npos) << r.err;
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(dir.read(name("rms", c)), "old map") << name("rms", c);
  }
}

// The three files of one scan hold the same number of frames. Files of different lengths come
// from different scans (a scan stopped in channel 1 leaves an older scan's hotpixel2.dro), so
// no map is made of them.
TEST(NoiseMap, FilesOfDifferentScansWriteNoMap) {
  const struct {
    std::size_t frames[3];
    const char* message;
  } cases[] = {
      {{20, 7, 20}, "hotpixel0.dro 20, hotpixel1.dro 7, hotpixel2.dro 20"},
      {{3, 3, 2}, "hotpixel0.dro 3, hotpixel1.dro 3, hotpixel2.dro 2"},
      {{1, 2, 3}, "hotpixel0.dro 1, hotpixel1.dro 2, hotpixel2.dro 3"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    const support::Workdir dir(support::Layout::bare);
    for (std::size_t c = 0; c < 3; ++c) {
      dir.write(name("hotpixel", c), ScanFile(k.frames[c]).bytes());
      dir.write(name("rms", c), "old map");
    }
    const support::Result r = dir.run("noise_map");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("noise_map: the scan files hold different numbers of frames: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(dir.read(name("rms", c)), "old map") << name("rms", c);
  }
  // One frame in each file is a scan (of noise 0 everywhere).
  const support::Workdir dir(support::Layout::bare);
  for (std::size_t c = 0; c < 3; ++c) dir.write(name("hotpixel", c), ScanFile(1).bytes());
  const support::Result r = dir.run("noise_map");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(map_values(dir.read(name("rms", 2))), std::vector<float>(pixels, 0.0f));
}

TEST(NoiseMap, ArgumentsAreUsageError) {
  const support::Workdir dir(support::Layout::bare);
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"hotpixel0.dro"}, "noise_map: unexpected argument: hotpixel0.dro\nTry 'noise_map --help'.\n"},
      {{"--any-order", "x"}, "noise_map: unexpected argument: x\nTry 'noise_map --help'.\n"},
      {{"--any-order=1"}, "noise_map: unknown option: --any-order=1\nTry 'noise_map --help'.\n"},
      {{"--bogus"}, "noise_map: unknown option: --bogus\nTry 'noise_map --help'.\n"},
  };
  for (const auto& k : cases) {
    const support::Result r = dir.run("noise_map", k.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, k.err);
  }
  EXPECT_FALSE(dir.exists("rms0.dro"));
}

// A scan writes its channels in turn, so in one scan hotpixel0.dro was last written no later
// than hotpixel1.dro, and that no later than hotpixel2.dro (equal stamps are in order: a file
// system stamps in units of its own). Files out of that order are of two scans and make no map,
// unless --any-order takes them as they are.
TEST(NoiseMap, FilesOutOfScanOrderWriteNoMap) {
  constexpr time_t base = 1767323045;  // 2026-01-02 03:04:05 UTC
  const struct {
    const char* name;
    timespec times[3];
    bool in_order;
  } cases[] = {
      {"equal", {{base, 0}, {base, 0}, {base, 0}}, true},
      {"a nanosecond apart", {{base, 1}, {base, 2}, {base, 3}}, true},
      {"a scan of an hour", {{base, 0}, {base + 1800, 0}, {base + 3600, 0}}, true},
      {"channel 0 a nanosecond after 1", {{base, 2}, {base, 1}, {base, 3}}, false},
      {"channel 1 a second after 2", {{base, 0}, {base + 2, 0}, {base + 1, 0}}, false},
      {"channel 0 of a new scan over an old one", {{base + 86400, 5}, {base, 0}, {base, 7}}, false},
      {"channel 0 and 1 new, 2 old", {{base + 86400, 0}, {base + 86401, 0}, {base, 0}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const bool any_order : {false, true}) {
      const support::Workdir dir(support::Layout::bare);
      for (std::size_t c = 0; c < 3; ++c) {
        dir.write(name("hotpixel", c), ScanFile(2).bytes());
        dir.write(name("rms", c), "old map");
        const timespec times[2] = {k.times[c], k.times[c]};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / name("hotpixel", c)).c_str(), times, 0), 0);
      }
      const support::Result r = dir.run(
          "noise_map", any_order ? std::vector<std::string>{"--any-order"} : std::vector<std::string>{},
          {.env = {"TZ=UTC"}});
      if (k.in_order || any_order) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(dir.read(name("rms", c)).size(), 4 * pixels);
        continue;
      }
      EXPECT_EQ(r.status, 1);
      char expected[400];
      std::string when[3];
      for (std::size_t c = 0; c < 3; ++c) {
        char text[64];
        std::tm utc{};
        ::gmtime_r(&k.times[c].tv_sec, &utc);
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
        when[c] = text + std::string(".") + std::to_string(1000000000 + k.times[c].tv_nsec).substr(1);
      }
      std::snprintf(expected, sizeof expected,
                    "noise_map: the scan files were not written in the order of one scan (channel 0, 1, 2): "
                    "hotpixel0.dro at %s, hotpixel1.dro at %s, hotpixel2.dro at %s; they are not of one scan "
                    "(give --any-order to take them as they are)\n",
                    when[0].c_str(), when[1].c_str(), when[2].c_str());
      EXPECT_EQ(r.err, expected);
      for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(dir.read(name("rms", c)), "old map") << name("rms", c);
    }
  }
}

}  // namespace
