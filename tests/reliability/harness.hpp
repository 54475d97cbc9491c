// Helpers of the reliability tests: the sizes of the items the acquiring programs write, working
// directories that feed a fixed dump, the size of a file, and a deterministic generator.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "acquisition/dump_rule.hpp"
#include "support/frames.hpp"
#include "support/launch.hpp"
#include "support/programs.hpp"
#include "support/workdir.hpp"

namespace reliability {

namespace fs = std::filesystem;

using support::bad_dump;
using support::first_dump;
using support::Program;

inline constexpr std::size_t text_frame = formats::text::frame_bytes;
inline constexpr std::size_t sparse_frame = formats::sparse::frame_bytes;
inline constexpr std::size_t dense_frame = formats::dense::frame_bytes;
inline constexpr std::size_t text_event = formats::burst_text::event_bytes;
inline constexpr std::size_t sparse_event = formats::burst_sparse::event_bytes;

// Replaces the receive utility of dir by one that hands out the same dump at every call: the
// bytes of "fixed.dro", put in place as "kvz.dro" unless something stands at that name (a FIFO,
// a directory, a device the test made), which it leaves as it is. Without "fixed.dro" it
// writes nothing.
inline void fixed_dump(const support::Workdir& dir) {
  dir.utility("rorc_receive",
              "#!/bin/sh\n[ -f fixed.dro ] && [ ! -e kvz.dro ] || exit 0\n"
              "ln fixed.dro kvz.dro 2>/dev/null || cat fixed.dro > kvz.dro\n");
}
// The same, with content as the dump of every call.
inline void fixed_dump(const support::Workdir& dir, std::string_view content) {
  fixed_dump(dir);
  dir.write("fixed.dro", content);
}

// Leaves content at "kvz.dro" as the dump that an earlier run of ours received there, and that
// the next run therefore removes before its first receive call.
inline void leave_dump(const support::Workdir& dir, std::string_view content) {
  dir.write("kvz.dro", content);
  struct stat st {};
  ASSERT_EQ(::stat(dir.dump().c_str(), &st), 0);
  const program::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  acquisition::dumps::Record record;
  ASSERT_TRUE(record.open(folder.get()));
  record.received(st);
}

// The file's size, or -1 when it is missing.
inline long long size_of(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(n);
}

// A small deterministic generator for the moments of stops and for garbage bytes.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Uniform in [0, n).
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

}  // namespace reliability
