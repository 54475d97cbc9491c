// What daq_run keeps of a stream: the first and last bytes whatever the chunks, and the dump
// lines counted across chunks cut anywhere.
#include <gtest/gtest.h>

#include <string>

#include "run/capture.hpp"

namespace {

// A stream of n bytes that shows where each byte was.
std::string stream_of(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(Kept, HeadAndTailWhateverTheChunks) {
  constexpr std::size_t keep = 100;
  for (const std::size_t total : {0u, 1u, 99u, 100u, 101u, 199u, 200u, 201u, 1000u, 12345u}) {
    for (const std::size_t chunk : {1u, 7u, 99u, 100u, 101u, 250u, 100000u}) {
      SCOPED_TRACE(std::to_string(total) + " bytes in chunks of " + std::to_string(chunk));
      const std::string s = stream_of(total);
      run::Kept kept(keep);
      for (std::size_t at = 0; at < total; at += chunk) kept.add(std::string_view(s).substr(at, chunk));
      EXPECT_EQ(kept.bytes(), static_cast<long long>(total));
      EXPECT_EQ(kept.head(), s.substr(0, keep));
      EXPECT_EQ(kept.tail(), s.substr(total > keep ? total - keep : 0));
    }
  }
}

TEST(DumpCounter, CountsLinesThatBeginWithThereAreAcrossChunks) {
  const std::string out =
      "I find first pixel in 6 line\nThere are 10 events\nerror at 3 data is 1 vs 2 \nThere are 20 events\n"
      "  There are 5 events\nxThere are 1\nThere are\nThere are 30 events\nData received in kvz.dro is wrong!!!!!!!!!! ";
  for (const std::size_t chunk : {1u, 2u, 3u, 5u, 10u, 1000u}) {
    run::DumpCounter c;
    for (std::size_t at = 0; at < out.size(); at += chunk) c.add(std::string_view(out).substr(at, chunk));
    EXPECT_EQ(c.count(), 3) << "chunks of " << chunk;
  }
  run::DumpCounter first;
  first.add("There are 1 events");
  EXPECT_EQ(first.count(), 1);  // the stream's first line counts too
}

// On a terminal standard output and error arrive as one stream: a dump line follows the erase of
// the progress line, "\r\033[K", or in plain mode "\r", blanks and "\r".
TEST(DumpCounter, CountsLinesAfterAnErasedProgressLine) {
  const std::string out =
      "r: 0 of 30 frames, 0.0 MB written\r\033[KThere are 10 events\n"
      "r: 10 of 30 frames\r\033[K\033[1mThere are 10 events\n"
      "r: 20 of 30 frames\r                  \rThere are 10 events\n"
      "\033[KThere are 5 events\nr: 30\033[KThere are 1\n\033[\rThere are 6\n";
  for (const std::size_t chunk : {1u, 2u, 3u, 1000u}) {
    run::DumpCounter c;
    for (std::size_t at = 0; at < out.size(); at += chunk) c.add(std::string_view(out).substr(at, chunk));
    EXPECT_EQ(c.count(), 5) << "chunks of " << chunk;
  }
}

}  // namespace
