// Synthetic frame files for the tools' tests, and a scratch directory to run the tools in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/frame.hpp"
#include "support/workdir.hpp"

namespace toolstest {

using stream::frame_size;

// A frame whose slot s holds f(s).
inline std::unique_ptr<stream::Frame> frame_of(const std::function<std::int32_t(int)>& f) {
  auto frame = std::make_unique<stream::Frame>();
  for (int s = 0; s < frame_size; ++s) (*frame)[static_cast<std::size_t>(s)] = f(s);
  return frame;
}

// Even slots 1, odd slots 3 (mean 2, rms 1); negated when negative is set.
inline std::unique_ptr<stream::Frame> odd_even(bool negative = false) {
  return frame_of([negative](int s) { return (s % 2 ? 3 : 1) * (negative ? -1 : 1); });
}

inline std::string text_frame(const stream::Frame& frame) {
  std::string out = "marker\n";
  char line[16];
  for (std::int32_t v : frame) {
    std::snprintf(line, sizeof line, "0x%08lx\n", static_cast<unsigned long>(static_cast<std::uint32_t>(v)));
    out += line;
  }
  return out;
}

inline void put16(std::string& out, std::int32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

inline std::string dense_frame(const stream::Frame& frame) {
  std::string out;
  for (std::int32_t v : frame) put16(out, v);
  return out;
}

inline std::string sparse_frame(const stream::Frame& frame) {
  std::string out;
  for (int s = 0; s < frame_size; ++s)
    if (s % 10 < 2) put16(out, frame[static_cast<std::size_t>(s)]);
  return out;
}

inline std::string repeat(const std::string& block, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += block;
  return out;
}

// A noise map whose pixel p holds f(p).
inline std::string map_file(const std::function<float(int)>& f) {
  std::string out;
  for (int p = 0; p < frame_size; ++p) {
    const float v = f(p);
    char bytes[4];
    std::memcpy(bytes, &v, 4);  // the test machines are little-endian, as the files are
    out.append(bytes, 4);
  }
  return out;
}

// A fresh scratch directory, removed at the end; runs the tools with it as working directory.
class Scratch : public ::testing::Test {
 protected:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pixdaq-tools-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~Scratch() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void write(const std::string& name, const std::string& content) const { support::write_file(dir_ / name, content); }
  std::string read(const std::string& name) const { return support::read_file(dir_ / name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
  std::filesystem::path at(const std::string& name) const { return dir_ / name; }

  // Runs a tool in the scratch directory under a watchdog: one that hangs is killed after a
  // minute (status 137).
  support::Result run(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/timeout", "-s", "KILL", "60", (support::bin_dir() / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run_in(dir_, argv);
  }
  // Runs a shell command line in the scratch directory under the same watchdog; "$0" is the
  // tool's path.
  support::Result shell(const std::string& program, const std::string& line) const {
    return support::run_in(dir_, {"/usr/bin/timeout", "-s", "KILL", "60", "/bin/sh", "-c", line,
                                  (support::bin_dir() / program).string()});
  }

  std::filesystem::path dir_;
};

}  // namespace toolstest
