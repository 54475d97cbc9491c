// What daq_run keeps of a stream: the first and last bytes whatever the chunks, and the dump
// lines counted across chunks cut anywhere.
#include "run/capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* support_bad_dump = "Data received in kvz.dro is wrong!!!!!!!!!! ";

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
      "  There are 5 events\nxThere are 1\nThere are\nThere are 30 events\nData received in kvz.dro is "
      "wrong!!!!!!!!!! ";
  for (const std::size_t chunk : {1u, 2u, 3u, 5u, 10u, 1000u}) {
    run::DumpCounter c;
    for (std::size_t at = 0; at < out.size(); at += chunk) c.add(std::string_view(out).substr(at, chunk));
    EXPECT_EQ(c.count(), 4) << "chunks of " << chunk;  // three used up, and the last without a first pixel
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

// Every dump read counts, the last one too: the one in which the count was reached (no "There
// are" line then), one stopped in, one without a first pixel; a line begins after a carriage
// return too, and after the escape that erases a progress line, where standard error comes the
// same way.
TEST(DumpCounter, CountsTheLastDumpToo) {
  struct Case {
    const char* what;
    std::string out;
    long long dumps;
  };
  const Case cases[] = {
      {"nothing read", "", 0},
      {"the count reached in the first dump",
       "I find first pixel in 6 line\nerror at 0 data is 3 vs 149ff \n", 1},
      {"in the second",
       "I find first pixel in 6 line\nI find first pixel in 3 line\nThere are 14 events\nI find first pixel "
       "in 6 line\n",
       2},
      {"each dump used up",
       "I find first pixel in 6 line\nThere are 3 events\nI find first pixel in 2 line\nThere are 5 events\n",
       2},
      {"no first pixel in the second",
       "I find first pixel in 6 line\nThere are 9 events\n" + std::string(support_bad_dump), 2},
      {"a progress line erased before",
       "r: 10 of 500 frames, 1.7 MB written\r\x1b[KThere are 10 events\n"
       "r: 10 of 500 frames\r\x1b[KI find first pixel in 6 line\n",
       2},
      {"erased with blanks (TERM=dumb)", "r: 10 of 500 frames\r                   \rThere are 10 events\n",
       1},
      {"the receive utility's line before",
       "rorc: 4096 words"
       "I find first pixel in 2 line\n",
       1},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : {1u, 3u, 1000u}) {
      run::DumpCounter counter;
      for (std::size_t at = 0; at < c.out.size(); at += chunk)
        counter.add(std::string_view(c.out).substr(at, chunk));
      EXPECT_EQ(counter.count(), c.dumps) << c.what << ", chunks of " << chunk;
    }
  }
}

}  // namespace
