// The command lines of the readout card's utilities, run from the working directory.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "formats/names.hpp"

namespace acquisition::commands {

inline constexpr const char* receive = "./rorc_receive -k kvz.dro";
inline constexpr const char* rorc_reset = "./rorc_reset";
inline constexpr const char* siu_reset = "./siu_reset";
inline constexpr const char* download_resetsram = "./download_data_block_to_FEE -a 0 -f  resetsram.dro";
inline constexpr const char* download_frame = "./download_data_block_to_FEE -a 0 -f  frame.dro";
inline constexpr const char* download_adc = "./download_data_block_to_FEE -a 0 -f  adc.dro";
inline constexpr const char* pause = "./sleep 100000";

// The dump that receive writes.
inline constexpr const char* dump_file = formats::names::dump;

// The command lines end with the card's files they name.
static_assert(std::string_view(receive).ends_with(formats::names::dump));
static_assert(std::string_view(download_resetsram).ends_with(formats::names::configurations[0]));
static_assert(std::string_view(download_frame).ends_with(formats::names::configurations[1]));
static_assert(std::string_view(download_adc).ends_with(formats::names::configurations[2]));

// Runs line, one simple command, through the shell ("/bin/sh -c 'exec LINE'") and waits for it;
// returns the utility's own wait status, or -1 when it could not be started. Standard output is flushed first
// so that our lines and the utility's keep their order. Only a stop signal that reaches this program is a
// stop: a utility that a signal ended, or that exits with 128 + N, says nothing of a stop of ours.
int run(const char* line);

// The signal that ended a command of wait status status, 0 for none. The shell execs a simple
// command line, so its wait status is the utility's own; an exit status of 128 + N is an exit
// status like any other.
int ending_signal(int status);

// Whether the wait status of run() says that the utility could not do its work: the shell could
// not be started, found no such command (exit status 127) or could not execute it (126), or a
// signal ended it. Then why says so ("exit status 127 (not found)", "killed by SIGSEGV"). Every
// other exit status counts as having run: the card's utilities report in their own ways, and
// their statuses are not looked at.
bool failed(int status, char* why, std::size_t size);

// Whether a file of mode st_mode can be read as a dump: a regular file or a FIFO.
inline bool dump_kind(mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode); }

// The line "./lanepick %d" with the channel, which selects the ADC channel of later dumps.
std::array<char, 32> lanepick(int channel);

}  // namespace acquisition::commands
