// What the emulated card keeps between utility runs in the working directory: the selected
// ADC channel and the count of acquisitions ("emulator.state"), the command log ("emulator.log")
// and, with keep_dump, the dump that every acquisition hands out ("emulator.kept").
#pragma once

#include <cstdint>
#include <string>

namespace emulator {

inline constexpr const char* state_file = "emulator.state";
inline constexpr const char* log_file = "emulator.log";
// The dump that rorc_receive hands out at every call when keep_dump is set.
inline constexpr const char* kept_dump_file = "emulator.kept";

// The card's state; a directory without a state file holds channel 0 and no acquisition.
struct CardState {
  int channel = 0;                 // the ADC channel that lanepick selected last
  std::uint64_t acquisitions = 0;  // rorc_receive calls so far
};

// Reads path (missing: the initial state). False with a "FILE:LINE: ..." message when it
// cannot be read or holds something else than "channel = N" and "acquisitions = N" lines.
bool load_state(const std::string& path, CardState& state, std::string& error);

// Replaces path by the state (written aside and renamed, so a reader never sees half a file).
bool save_state(const std::string& path, const CardState& state, std::string& error);

// Appends argv joined by single blanks as one line to "emulator.log" in the current directory.
// False after a message on standard error when the log cannot be written.
bool log_command(int argc, char** argv);

// The main routine of every utility: the toolkit's start-up, the command logged, then work.
// Returns work's exit status, or 1 when that is 0 but the log could not be written (the utility
// still does its work).
int utility_main(int argc, char** argv, int (*work)(int argc, char** argv));

// Text that every utility's program holds, by which daq_workdir knows a copy of one.
extern const char utility_mark[];

}  // namespace emulator
