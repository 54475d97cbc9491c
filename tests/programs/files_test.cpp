// The descriptors and streams that close themselves, the write of a whole buffer, and the opener that every
// program reads its input files through: it must never wait on a FIFO, and must refuse all that is not a
// regular file before a read could wait or run for ever.
#include "program/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "program/utf8.hpp"
#include "program/whole_file.hpp"
#include "support/workdir.hpp"

namespace {

using program::Input;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Files, OpenInputTakesRegularFilesOnly) {
  support::Workdir dir(support::Layout::bare);
  dir.write("plain", "abc");
  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);  // no writer: a plain open would wait
  ASSERT_EQ(::mkdir(dir.at("folder").c_str(), 0700), 0);
  struct Case {
    std::string path;
    Input::Fault fault;
    int error;
    bool directory;
  } cases[] = {
      {dir.at("plain"), Input::Fault::none, 0, false},
      {dir.at("missing"), Input::Fault::open, ENOENT, false},
      {dir.at("plain/below"), Input::Fault::open, ENOTDIR, false},
      {dir.at("fifo"), Input::Fault::kind, 0, false},
      {dir.at("folder"), Input::Fault::kind, 0, true},
      {"/dev/null", Input::Fault::kind, 0, false},
  };
  for (const Case& c : cases) {
    Input in = program::open_input(c.path.c_str());
    EXPECT_EQ(in.fault, c.fault) << c.path;
    EXPECT_EQ(in.error, c.error) << c.path;
    EXPECT_EQ(in.is_directory(), c.directory) << c.path;
    EXPECT_EQ(static_cast<bool>(in.fd), c.fault == Input::Fault::none) << c.path;
  }
  EXPECT_STREQ(program::file_type(S_IFIFO), "a FIFO");
  EXPECT_STREQ(program::file_type(S_IFCHR), "a character device");
}

// Opened by name in a directory: a symbolic link is followed or, asked so, refused; the rest
// as above, a link to a FIFO included.
TEST(Files, OpenInputAtRefusesLinksWhenAskedTo) {
  support::Workdir dir(support::Layout::bare);
  dir.write("plain", "abc");
  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("plain", dir.at("link").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", dir.at("fifo_link").c_str()), 0);
  const program::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  using program::Links;
  struct Case {
    const char* name;
    Links links;
    Input::Fault fault;
    int error;
  } cases[] = {
      {"plain", Links::refuse, Input::Fault::none, 0},
      {"link", Links::follow, Input::Fault::none, 0},
      {"link", Links::refuse, Input::Fault::open, ELOOP},
      {"fifo_link", Links::follow, Input::Fault::kind, 0},
      {"fifo", Links::refuse, Input::Fault::kind, 0},
      {"missing", Links::refuse, Input::Fault::open, ENOENT},
  };
  for (const Case& c : cases) {
    const Input in = program::open_input_at(folder.get(), c.name, c.links);
    EXPECT_EQ(in.fault, c.fault) << c.name;
    EXPECT_EQ(in.error, c.error) << c.name;
    EXPECT_EQ(static_cast<bool>(in.fd), c.fault == Input::Fault::none) << c.name;
  }
}

// The opened file reads as usual: blocking, from its start.
TEST(Files, AnOpenedInputReadsFromItsStartWithBlockingReads) {
  support::Workdir dir(support::Layout::bare);
  dir.write("plain", "abc");
  Input in = program::open_input(dir.at("plain").c_str());
  ASSERT_TRUE(in);
  EXPECT_EQ(::fcntl(in.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  program::File file(std::move(in.fd), "rb");
  ASSERT_TRUE(file);
  EXPECT_FALSE(in.fd);
  char text[8] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, file.get()), 3u);
  EXPECT_STREQ(text, "abc");
}

TEST(Files, DescriptorsCloseOnceAndMovesHandThemOn) {
  int number;
  {
    program::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a);
    number = a.get();
    program::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), number);
    a = std::move(b);
    EXPECT_TRUE(is_open(number));
    EXPECT_TRUE(a.close());
    EXPECT_FALSE(is_open(number));
    EXPECT_TRUE(a.close());  // nothing left to close
  }
  {
    program::UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    number = kept.get();
  }
  EXPECT_FALSE(is_open(number));
}

// A write that only the close can fail (the stream's buffer reaches a full device there) is a
// failed close, with the system's reason.
TEST(Files, ACloseTellsAWriteThatFailedOnIt) {
  program::File full(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(full);
  ASSERT_EQ(std::fputs("data", full.get()), 1);
  errno = 0;
  EXPECT_FALSE(full.close());
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(full);
  EXPECT_TRUE(full.close());

  program::UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  program::File adopted(std::move(fd), "wb");
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(adopted.close());  // nothing was written
}

// All of a buffer reaches a pipe that takes a part at a time and, being non-blocking, refuses
// more (EAGAIN) until its reader has drained it; a pipe whose reader is gone fails the write
// with EPIPE, and written tells what went through before.
TEST(Files, WriteAllWaitsForAFullPipeAndTellsWhatWentThrough) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  program::UniqueFd read_end(ends[0]), write_end(ends[1]);
  std::string data(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] {
    ::fcntl(read_end.get(), F_SETFL, 0);
    char block[4096];
    for (ssize_t n; (n = ::read(read_end.get(), block, sizeof block)) != 0;)
      if (n > 0) got.append(block, static_cast<std::size_t>(n));
  });
  std::size_t written = 0;
  const bool all = program::write_all(write_end.get(), data.data(), data.size(), &written);
  write_end.close();
  reader.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(got == data);

  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  read_end = program::UniqueFd(ends[0]);
  write_end = program::UniqueFd(ends[1]);
  const int capacity = ::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);  // a page
  ASSERT_GT(capacity, 0);
  std::thread closer([&] {
    char block[1000];
    ASSERT_EQ(::read(read_end.get(), block, sizeof block), 1000);
    read_end.close();
  });
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  errno = 0;
  EXPECT_FALSE(program::write_all(write_end.get(), data.data(), data.size(), &written));
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &before, nullptr);
  closer.join();
  EXPECT_GE(written, 1000u);
  EXPECT_LE(written, static_cast<std::size_t>(capacity) + 1000u);
}

// Well-formed UTF-8 passes in its whole sequences; every malformed start is told as such.
TEST(Utf8, SequencesAreWholeAndWellFormed) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"a", 1},
      {"\x7f", 1},
      {"\xc2\xa0", 2},          // U+00A0
      {"\xdf\xbf", 2},          // U+07FF
      {"\xe0\xa0\x80", 3},      // U+0800
      {"\xed\x9f\xbf", 3},      // U+D7FF, the last before the surrogates
      {"\xf0\x90\x80\x80", 4},  // U+10000
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\x80", 0},              // a continuation byte alone
      {"\xc0\xaf", 0},          // overlong
      {"\xc1\xbf", 0},          // overlong
      {"\xe0\x9f\xbf", 0},      // overlong
      {"\xed\xa0\x80", 0},      // a surrogate
      {"\xf0\x8f\xbf\xbf", 0},  // overlong
      {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xc2", 0},  // cut by the end
      {"\xe2\x82", 0},
      {"\xc2"
       "a",
       0},  // no continuation
  };
  for (const auto& [text, length] : cases)
    EXPECT_EQ(program::utf8_length(text, 0), length) << testing::PrintToString(text);
  // At an offset: the sequence there, and never past the end of the text.
  EXPECT_EQ(program::utf8_length("ab\xe2\x82\xac", 2), 3u);
  EXPECT_EQ(program::utf8_length(std::string_view("\xe2\x82\xac", 2), 0), 0u);
}

// A new file is written whole and only where its name is free: whatever is there (a file, a
// link, even a dangling one, a directory) is kept, with EEXIST; no temporary stays behind.
TEST(Files, WriteNewFileNeverReplaces) {
  support::Workdir dir(support::Layout::bare);
  dir.write("file", "mine\n");
  ASSERT_EQ(::symlink("nowhere", dir.at("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.at("folder").c_str(), 0700), 0);
  for (const char* name : {"file", "dangling", "folder"}) {
    errno = 0;
    EXPECT_FALSE(program::write_new_file(dir.at(name).c_str(), "new\n", 4)) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_EQ(dir.read("file"), "mine\n");
  EXPECT_FALSE(dir.exists("nowhere"));
  ASSERT_TRUE(program::write_new_file(dir.at("free").c_str(), "new\n", 4));
  EXPECT_EQ(dir.read("free"), "new\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4u);
}

}  // namespace
