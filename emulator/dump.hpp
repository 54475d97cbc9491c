// The dump that the emulated card writes for one acquisition: preamble, pages, bursts of
// frames from the sensor model, and the faults that the settings ask for.
#pragma once

#include <cstdint>
#include <string>

#include "emulator/settings.hpp"

namespace emulator {

// Lines of card status that open every dump.
inline constexpr int preamble_lines = 2048;
// Where a broken frame's address sequence jumps, and by how many addresses.
inline constexpr int break_address = 42240;
inline constexpr int break_gap = 16;
// Length of an over-long line, line feed included.
inline constexpr int long_line_size = 120;

// Writes the whole dump of acquisition number acquisition (1 = the first) on ADC channel
// channel (0 to 2) to fd. False with a message when a write fails.
bool write_dump(int fd, const Settings& settings, int channel, std::uint64_t acquisition, std::string& error);

}  // namespace emulator
