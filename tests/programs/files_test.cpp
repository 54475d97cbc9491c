// The descriptors and streams that close themselves, and the opener that every program reads
// its input files through: it must never wait on a FIFO, and must refuse all that is not a
// regular file before a read could wait or run for ever.
#include "program/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace
