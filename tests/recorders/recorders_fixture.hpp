// Helpers for the recorders' end-to-end tests: the frames a dump holds, burst by burst, and the
// bytes that the encodings make of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "stream/cds.hpp"
#include "stream/decode.hpp"
#include "stream/encode.hpp"
#include "support/workdir.hpp"

namespace recorders_test {

enum class Encoding { text, sparse, dense };

using Burst = std::vector<stream::Frame>;
using Bursts = std::vector<Burst>;

// The bursts of a dump as the decoder sees them: the frames that eat assembles back to back
// after each findfirst. With triggers, the trigger flag of each frame.
inline Bursts decode_dump(const std::filesystem::path& path, bool strict,
                          std::vector<std::vector<int>>* triggers = nullptr) {
  stream::Dump dump;
  if (!dump.open(path.c_str())) throw std::runtime_error("cannot open " + path.string());
  static stream::Frame frame;
  Bursts bursts;
  stream::wait(dump);
  while (stream::findfirst(dump)) {
    bursts.emplace_back();
    if (triggers) triggers->emplace_back();
    for (;;) {
      int flag = 0;
      const int ok = triggers ? stream::trigger::eat(frame, flag, dump)
                              : strict ? stream::strict::eat(frame, dump) : stream::tolerant::eat(frame, dump);
      if (ok != 1) break;
      bursts.back().push_back(frame);
      if (triggers) triggers->back().push_back(flag);
    }
  }
  return bursts;
}

// Compares two files' bytes and reports the first difference, never the whole contents.
inline void expect_same_bytes(const std::string& actual, const std::string& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  const std::size_t n = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "first difference at byte " << i;
      return;
    }
  }
}

inline stream::Frame difference(const stream::Frame& previous, const stream::Frame& current, bool clamped) {
  stream::Frame d;
  if (clamped) {
    stream::clamped::cut(previous, current, d);
  } else {
    stream::plain::cut(previous, current, d);
  }
  return d;
}

inline std::size_t frame_bytes(Encoding e) {
  return e == Encoding::text ? stream::text_frame_bytes : e == Encoding::sparse ? 33792 : 168960;
}

// The bytes of frames in an encoding, made by a plain transcription of the formats.
inline std::string encode(const std::vector<stream::Frame>& frames, Encoding e) {
  std::string s;
  for (const auto& f : frames) {
    if (e == Encoding::text) {
      s += "marker\n";
      char line[16];
      for (const int v : f) {
        std::snprintf(line, sizeof line, "0x%08lx\n", static_cast<unsigned long>(static_cast<std::uint32_t>(v)));
        s += line;
      }
    } else {
      for (std::size_t slot = 0; slot < f.size(); ++slot) {
        if (e == Encoding::sparse && slot % 10 > 1) continue;
        s += static_cast<char>(f[slot] & 0xff);
        s += static_cast<char>((f[slot] >> 8) & 0xff);
      }
    }
  }
  return s;
}

}  // namespace recorders_test
