// Helpers of the noise tests: a bare temporary directory for the offline programs, which need no
// emulated card, and the little-endian file formats of the noise maps and scan files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/workdir.hpp"

namespace noise_test {

inline constexpr std::size_t pixels = 84480;

// One noise map file: float32 values, low byte first.
inline std::string map_bytes(const std::vector<float>& values) {
  std::string bytes(4 * values.size(), '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>(bits >> (8 * b));
  }
  return bytes;
}

inline std::vector<float> map_values(const std::string& bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
      bits |= std::uint32_t{static_cast<unsigned char>(bytes[4 * i + b])} << (8 * b);
    std::memcpy(&values[i], &bits, sizeof bits);
  }
  return values;
}

// Dense frames: int16 values, low byte first.
inline std::string dense_bytes(const std::vector<std::int16_t>& values) {
  std::string bytes(2 * values.size(), '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto bits = static_cast<std::uint16_t>(values[i]);
    bytes[2 * i] = static_cast<char>(bits & 0xff);
    bytes[2 * i + 1] = static_cast<char>(bits >> 8);
  }
  return bytes;
}

inline std::vector<std::int16_t> dense_values(const std::string& bytes) {
  std::vector<std::int16_t> values(bytes.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return values;
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pixdaq-noise-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Runs the program of the build with args, in this directory, under a watchdog: a program
  // that hangs is killed after a minute (status 137).
  support::Result run(const std::string& program, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv{"/usr/bin/timeout", "-s", "KILL", "60", (support::bin_dir() / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run_in(path_, argv);
  }
  std::string read(const std::string& name) const { return support::read_file(path_ / name); }
  void write(const std::string& name, std::string_view content) const {
    support::write_file(path_ / name, content);
  }
  bool exists(const std::string& name) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path_ / name, ignored));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace noise_test
