// Frames: the unit that the whole toolkit reads, differences and writes.
#pragma once

#include <array>
#include <cstdint>

namespace stream {

// Pixels of one sensor frame.
inline constexpr int frame_size = 84480;
// Address of the pixel that a frame ends with; the frame begins right after it.
inline constexpr int first_pixel = 3;
// Lines of card status that open every dump.
inline constexpr int preamble_lines = 2048;

// 84480 signed samples indexed by slot; slot (a + 84476) mod 84480 holds address a.
using Frame = std::array<std::int32_t, frame_size>;

// 84480 floats indexed by pixel position: one noise map.
using FloatFrame = std::array<float, frame_size>;

// Slot of the word with pixel address a (0 to 84479): address 4 goes to slot 0, address 3 to 84479.
constexpr int slot_of(int address) { return address >= 4 ? address - 4 : address + (frame_size - 4); }

// Fields of a 32-bit data word.
constexpr std::int32_t address_of(std::uint32_t word) { return static_cast<std::int32_t>(word) >> 14; }
constexpr std::int32_t sample_of(std::uint32_t word) { return static_cast<std::int32_t>(word << 18) >> 18; }
constexpr std::uint32_t tag_of(std::uint32_t word) { return (word >> 12) & 3u; }
inline constexpr std::uint32_t trigger_tag = 1;

}  // namespace stream
