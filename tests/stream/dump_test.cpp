// The dump reader must read exactly as fgets(buf, 100, f) followed by feof(f) does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dump_fixture.hpp"

namespace {

struct Read {
  std::string text;
  bool eof;
  bool operator==(const Read&) const = default;
};

std::vector<Read> reads_by_fgets(const std::filesystem::path& path, int n) {
  std::vector<Read> out;
  std::FILE* f = std::fopen(path.c_str(), "r");
  char buf[100];
  for (int i = 0; i < n; ++i) {
    const char* r = std::fgets(buf, sizeof buf, f);
    const bool eof = std::feof(f) != 0;
    // What a reader may look at: the text only when the end indicator is clear.
    out.push_back({eof || r == nullptr ? std::string() : std::string(buf), eof});
  }
  std::fclose(f);
  return out;
}

std::vector<Read> reads_by_dump(DumpFile& file, int n) {
  std::vector<Read> out;
  for (int i = 0; i < n; ++i) {
    const stream::Line l = file.dump.read();
    const bool eof = file.dump.eof();
    out.push_back({eof ? std::string() : std::string(l.text, l.size), eof});
  }
  return out;
}

void expect_same_reads(const std::string& content, int n) {
  DumpFile file(content);
  EXPECT_EQ(reads_by_dump(file, n), reads_by_fgets(file.path(), n)) << "content size " << content.size();
}

TEST(DumpReader, ReadsLikeFgetsOnLineLengthBoundaries) {
  for (const int len : {0, 1, 97, 98, 99, 100, 197, 198, 199, 250}) {
    const std::string line(static_cast<std::size_t>(len), 'a');
    expect_same_reads(line + "\n" + "0x1\n", 8);
    expect_same_reads(line, 5);        // last piece without a line feed
    expect_same_reads(line + "\n", 5);
  }
}

TEST(DumpReader, FinalPieceOf99CharactersWithoutLineFeedIsDelivered) {
  DumpFile file(std::string(99, 'x'));
  const stream::Line l = file.dump.read();
  EXPECT_FALSE(file.dump.eof());
  EXPECT_EQ(l.size, 99u);
  file.dump.read();
  EXPECT_TRUE(file.dump.eof());
}

TEST(DumpReader, EndIndicatorStaysSet) {
  DumpFile file("a\n");
  file.dump.read();
  EXPECT_FALSE(file.dump.eof());
  for (int i = 0; i < 3; ++i) {
    file.dump.read();
    EXPECT_TRUE(file.dump.eof());
  }
}

TEST(DumpReader, ReadsLikeFgetsAcrossBlockBoundaries) {
  // Lines of random lengths, NUL bytes and carriage returns, over several 1 MiB blocks.
  std::mt19937 rng(7);
  std::string content;
  while (content.size() < 3u * 1024 * 1024 + 12345) {
    const int len = std::uniform_int_distribution<int>(0, 230)(rng);
    for (int i = 0; i < len; ++i) {
      const int k = std::uniform_int_distribution<int>(0, 40)(rng);
      content += k == 0 ? '\0' : k == 1 ? '\r' : static_cast<char>('0' + k % 20);
    }
    content += '\n';
  }
  content += "tail";
  DumpFile file(content);
  int reads = 0;
  long consumed = 0;
  std::FILE* f = std::fopen(file.path().c_str(), "r");
  char buf[100];
  for (;;) {
    const stream::Line l = file.dump.read();
    const char* r = std::fgets(buf, sizeof buf, f);
    ASSERT_EQ(file.dump.eof(), std::feof(f) != 0) << "read " << reads;
    if (file.dump.eof()) break;
    ASSERT_NE(r, nullptr);
    // With NUL bytes inside a read, the file position tells how much fgets took.
    consumed += static_cast<long>(l.size);
    ASSERT_EQ(consumed, std::ftell(f)) << "read " << reads;
    ASSERT_EQ(0, std::memcmp(l.text, buf, l.size)) << "read " << reads;
    ++reads;
  }
  std::fclose(f);
  EXPECT_GT(reads, 30000);
}

TEST(DumpReader, RefusesADirectory) {
  stream::Dump dump;
  EXPECT_FALSE(dump.open("/"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(dump.open("/nonexistent/kvz.dro"));
}

}  // namespace
