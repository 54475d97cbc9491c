// The data path's view of frames (their geometry lives in formats/frame.hpp) and the fields of
// the card's 32-bit data words.
#pragma once

#include <cstdint>

#include "formats/frame.hpp"

namespace stream {

using formats::first_pixel;
using formats::FloatFrame;
using formats::Frame;
using formats::frame_size;
using formats::slot_of;

// Lines of card status that open every dump.
inline constexpr int preamble_lines = 2048;

// Fields of a 32-bit data word; its tag field is the samples' too (formats/frame.hpp).
constexpr std::int32_t address_of(std::uint32_t word) { return static_cast<std::int32_t>(word) >> 14; }
constexpr std::int32_t sample_of(std::uint32_t word) { return static_cast<std::int32_t>(word << 18) >> 18; }
using formats::tag_of;
using formats::trigger_tag;

}  // namespace stream
