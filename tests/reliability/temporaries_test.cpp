// The temporaries of whole-file writes (".NAME.XXXXXX" beside NAME) that a killed program left
// are removed by the next write of the same file; those of a writer that still lives (it holds
// the temporary's lock) and every other file stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace reliability;

// The names in dir that hold "rms" but the maps themselves, sorted.
std::vector<std::string> dot_files(const support::Workdir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find("rms") != std::string::npos && !(name.size() == 8 && name.starts_with("rms")))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Scan files of frames dense frames each, of one scan.
void write_scan(const support::Workdir& dir, std::size_t frames) {
  std::string bytes(frames * dense_frame, '\0');
  Random random(frames);
  for (char& b : bytes) b = static_cast<char>(random.below(7));
  for (int c = 0; c < 3; ++c) dir.write("hotpixel" + std::to_string(c) + ".dro", bytes);
}

TEST(Temporaries, LeftOnesAreRemovedByTheNextWriteLiveOnesStay) {
  support::Workdir dir(support::Layout::bare);
  write_scan(dir, 2);
  const std::vector<std::string> left = {".rms0.dro.AbC123", ".rms1.dro.zzzzzz", ".rms2.dro.000000"};
  for (const std::string& name : left) dir.write(name, "half a map");
  // Not temporaries of these maps: other lengths, other characters, other names, a directory.
  const std::vector<std::string> others = {".rms0.dro.AbC12",   ".rms0.dro.AbC1234", ".rms0.dro.ab-123",
                                           "x.rms0.dro.AbC123", ".rms0.dro.",        ".rms3.dro.AbC123"};
  for (const std::string& name : others) dir.write(name, "someone's");
  fs::create_directory(dir.at(".rms1.dro.Direct"));
  // A writer that lives: it holds its temporary's lock.
  dir.write(".rms2.dro.Living", "being written");
  const int held = ::open(dir.at(".rms2.dro.Living").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const support::Result r = dir.run("noise_map");
  ::close(held);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected = others;
  expected.push_back(".rms1.dro.Direct");
  expected.push_back(".rms2.dro.Living");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dot_files(dir), expected);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(size_of(dir.at("rms" + std::to_string(c) + ".dro")), 337920);
}

// noise_map killed at random moments leaves the old maps or the new ones, and at times its
// temporaries; the next run removes every one of them and writes the maps anew.
TEST(Temporaries, SigkillOfNoiseMapLeavesNoneAfterTheNextRun) {
  support::Workdir dir(support::Layout::bare);
  write_scan(dir, 40);
  ASSERT_EQ(dir.run("noise_map").status, 0);
  std::string maps[3];
  for (int c = 0; c < 3; ++c) maps[c] = dir.read("rms" + std::to_string(c) + ".dro");
  // How long one run takes, to spread the kills over it.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(dir.run("noise_map").status, 0);
  const auto run_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  Random random(20);
  constexpr int kills = 60;
  int leaving = 0;
  for (int i = 0; i < kills; ++i) {
    support::Child child = dir.start("noise_map");
    std::this_thread::sleep_for(
        std::chrono::microseconds(random.below(static_cast<std::uint64_t>(run_us.count()) + 1)));
    child.signal(SIGKILL);
    child.finish();
    ASSERT_FALSE(child.hung());
    if (!dot_files(dir).empty()) ++leaving;
    for (int c = 0; c < 3; ++c) {
      const std::string now = dir.read("rms" + std::to_string(c) + ".dro");
      EXPECT_TRUE(now == maps[c]) << "rms" << c << ".dro is neither the old map nor the new one";
    }
    // The next whole run cleans up.
    ASSERT_EQ(dir.run("noise_map").status, 0);
    EXPECT_EQ(dot_files(dir), std::vector<std::string>{}) << "after kill " << i;
  }
  std::cout << "[ figures  ] " << kills << " kills of noise_map, " << leaving
            << " left temporaries, none left after the next run\n";
}

}  // namespace
