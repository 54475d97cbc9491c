// The command lines of the readout card's utilities, run from the working directory.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <ctime>

namespace acquisition::commands {

inline constexpr const char* receive = "./rorc_receive -k kvz.dro";
inline constexpr const char* rorc_reset = "./rorc_reset";
inline constexpr const char* siu_reset = "./siu_reset";
inline constexpr const char* download_resetsram = "./download_data_block_to_FEE -a 0 -f  resetsram.dro";
inline constexpr const char* download_frame = "./download_data_block_to_FEE -a 0 -f  frame.dro";
inline constexpr const char* download_adc = "./download_data_block_to_FEE -a 0 -f  adc.dro";
inline constexpr const char* pause = "./sleep 100000";

// The dump that receive writes.
inline constexpr const char* dump_file = "kvz.dro";

// Runs line through the shell ("/bin/sh -c") and waits for it; returns its wait status as
// std::system gives it, or -1 when it could not be started. Standard output is flushed first so
// that our lines and the utility's keep their order. A stop signal that arrives meanwhile, or
// that ended the utility, is recorded, so that the caller sees it with stop_requested().
int run(const char* line);

// The signal that ended a command of wait status status: the shell's own end by it, or the
// shell's exit status 128 + N, by which it reports a command that signal N ended. 0 for none.
int ending_signal(int status);

// Whether the wait status of run() says that the utility could not do its work: the shell could
// not be started, found no such command (exit status 127) or could not execute it (126), or a
// signal other than a stop signal ended it. Then why says so ("exit status 127 (not found)",
// "killed by SIGSEGV"). Every other exit status counts as having run: the card's utilities
// report in their own ways, and their statuses are not looked at.
bool failed(int status, char* why, std::size_t size);

// Tells whether the receive utility rewrote the dump: the identity and modification time of the
// dump just before the call, and the time the call began.
class DumpStamp {
 public:
  // Takes the stamp of path, just before the call (none when it is no regular file).
  void take(const char* path);
  // True when the dump opened as fd after the call is the same file with the same modification
  // time, and that time is so much older than the call that a rewrite during the call would have
  // changed it: the utility left the old dump.
  bool unchanged(int fd) const;

 private:
  bool taken_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  timespec modified_{};
  timespec start_{};
};

// The line "./lanepick %d" with the channel, which selects the ADC channel of later dumps.
std::array<char, 32> lanepick(int channel);

}  // namespace acquisition::commands
