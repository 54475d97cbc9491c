// The command lines handed to the shell, byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "stream/commands.hpp"

namespace {

namespace commands = stream::commands;

TEST(commands, lines_are_exact) {
  // The leading "./" ties each program to the current directory, so run has to be called from the
  // directory that holds them.
  EXPECT_STREQ(commands::receive, "./rorc_receive -k kvz.dro");
  EXPECT_STREQ(commands::rorc_reset, "./rorc_reset");
  EXPECT_STREQ(commands::siu_reset, "./siu_reset");
  // Two blanks before the configuration block's name.
  EXPECT_STREQ(commands::download_resetsram, "./download_data_block_to_FEE -a 0 -f  resetsram.dro");
  EXPECT_STREQ(commands::download_frame, "./download_data_block_to_FEE -a 0 -f  frame.dro");
  EXPECT_STREQ(commands::download_adc, "./download_data_block_to_FEE -a 0 -f  adc.dro");
  EXPECT_STREQ(commands::pause, "./sleep 100000");
  // data() is read as a C string here, so what lanepick returns has to end in a null character.
  EXPECT_STREQ(commands::lanepick(0).data(), "./lanepick 0");
  EXPECT_STREQ(commands::lanepick(2).data(), "./lanepick 2");
}

TEST(commands, run_waits_and_returns_the_status) {
  // The value is a raw wait status, not the exit code, so the wait macros have to unpack the 3.
  const int status = commands::run("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
