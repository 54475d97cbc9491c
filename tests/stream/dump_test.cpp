// The dump reader must read exactly as fgets(buf, 100, f) followed by feof(f) does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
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
    expect_same_reads(line, 5);  // last piece without a line feed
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

// Lines of random lengths, NUL bytes and carriage returns, ending without a line feed.
std::string random_lines(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string content;
  while (content.size() < size) {
    const int len = std::uniform_int_distribution<int>(0, 230)(rng);
    for (int i = 0; i < len; ++i) {
      const int k = std::uniform_int_distribution<int>(0, 40)(rng);
      content += k == 0 ? '\0' : k == 1 ? '\r' : static_cast<char>('0' + k % 20);
    }
    content += '\n';
  }
  return content + "tail";
}

// Reads path with dump and with fgets side by side: the same reads, the same end.
void expect_reads_like_fgets(stream::Dump& dump, const std::filesystem::path& path, int min_reads) {
  int reads = 0;
  long consumed = 0;
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[100];
  for (;;) {
    const stream::Line l = dump.read();
    const char* r = std::fgets(buf, sizeof buf, f);
    ASSERT_EQ(dump.eof(), std::feof(f) != 0) << "read " << reads;
    if (dump.eof()) break;
    ASSERT_NE(r, nullptr);
    // With NUL bytes inside a read, the file position tells how much fgets took.
    consumed += static_cast<long>(l.size);
    ASSERT_EQ(consumed, std::ftell(f)) << "read " << reads;
    ASSERT_EQ(0, std::memcmp(l.text, buf, l.size)) << "read " << reads;
    ++reads;
  }
  std::fclose(f);
  EXPECT_EQ(dump.error(), 0);
  EXPECT_GT(reads, min_reads);
}

TEST(DumpReader, ReadsLikeFgetsAcrossWindowsAndBlocks) {
  // A regular file is read through mapped windows, a FIFO through read(2)'s blocks: both over
  // several of them, and an odd tail.
  const std::string content = random_lines(2 * stream::Dump::window_size + 12345, 7);
  {
    DumpFile file(content);
    expect_reads_like_fgets(file.dump, file.path(), 50000);
  }
  {
    DumpFile file(content);
    const std::filesystem::path fifo = file.path().parent_path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
    stream::Dump dump;
    ASSERT_TRUE(dump.open(fifo.c_str()));
    expect_reads_like_fgets(dump, file.path(), 50000);
    writer.join();
  }
}

TEST(DumpReader, AFileCutShortUnderTheReaderIsAReadError) {
  // Another program truncates the dump while it is read: the reader ends the input with an
  // error instead of dying by SIGBUS on the pages that are gone, and it never takes zeros for
  // data.
  const std::string content = random_lines(stream::Dump::window_size / 2, 3);
  DumpFile file(content);
  const std::size_t first = file.dump.read().size;
  std::filesystem::resize_file(file.path(), 8192);
  std::size_t consumed = first;
  while (!file.dump.eof()) {
    const stream::Line l = file.dump.read();
    if (file.dump.eof()) break;
    for (std::size_t i = 0; i < l.size; ++i) {
      const char expected = consumed + i < 8192 ? content[consumed + i] : '\0';
      ASSERT_EQ(l.text[i], expected) << "byte " << consumed + i;
    }
    consumed += l.size;
  }
  EXPECT_NE(file.dump.error(), 0);
  EXPECT_STREQ(file.dump.why(), "the file was cut short while it was read");
  // The next dump is read as usual.
  const std::filesystem::path next = file.path().parent_path() / "next";
  support::write_file(next, "0x1\n");
  ASSERT_TRUE(file.dump.open(next.c_str()));
  EXPECT_EQ(std::string(file.dump.read().text, 4), "0x1\n");
  EXPECT_EQ(file.dump.error(), 0);
}

TEST(DumpReader, AFileThatGrowsWhileReadIsReadOn) {
  // A writer still appending: what it adds behind the end of the last window (which ends inside
  // a page) is read as read(2) would read it.
  DumpFile file("0x1\n0x2\n");
  EXPECT_EQ(std::string(file.dump.read().text, 4), "0x1\n");
  {
    std::ofstream out(file.path(), std::ios::app | std::ios::binary);
    out << "0x3\n" << random_lines(300000, 5);
  }
  EXPECT_EQ(std::string(file.dump.read().text, 4), "0x2\n");
  EXPECT_EQ(std::string(file.dump.read().text, 4), "0x3\n");
  std::size_t bytes = 12;
  while (!file.dump.eof()) bytes += file.dump.read().size;
  EXPECT_EQ(bytes, std::filesystem::file_size(file.path()));
  EXPECT_EQ(file.dump.error(), 0);
}

TEST(DumpReader, RefusesADirectory) {
  stream::Dump dump;
  EXPECT_FALSE(dump.open("/"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(dump.open("/nonexistent/kvz.dro"));
}

}  // namespace
