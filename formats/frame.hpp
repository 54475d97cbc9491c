// Frames: the unit that the whole toolkit reads, differences and writes, how the slots of a
// frame relate to pixel addresses, and the tag field that samples may keep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace formats {

// Pixels of one sensor frame.
inline constexpr int frame_size = 84480;
inline constexpr std::size_t frame_samples = static_cast<std::size_t>(frame_size);
// Address of the pixel that a frame ends with; the frame begins right after it.
inline constexpr int first_pixel = 3;

// 84480 signed samples indexed by slot; slot (a + 84476) mod 84480 holds address a.
using Frame = std::array<std::int32_t, frame_size>;

// 84480 floats indexed by pixel position: one noise map.
using FloatFrame = std::array<float, frame_size>;

// Slot of the word with pixel address a (0 to 84479): address 4 goes to slot 0, address 3 to 84479.
constexpr int slot_of(int address) { return address >= 4 ? address - 4 : address + (frame_size - 4); }
// Pixel that slot s of a frame holds: (s + 4) mod 84480, the other way round.
constexpr int pixel_of_slot(int s) { return s < frame_size - 4 ? s + 4 : s - (frame_size - 4); }

// The tag field of a data word (bits 13..12), which the tolerant decoders keep in its sample at
// the same bits: the trigger tag (01) marks a frame of a burst's trigger.
constexpr std::uint32_t tag_of(std::uint32_t word) { return (word >> 12) & 3u; }
inline constexpr std::uint32_t trigger_tag = 1;

}  // namespace formats
