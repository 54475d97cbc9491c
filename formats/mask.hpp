// The noise mask ("hot.dro"): one hexadecimal line per noisy pixel in ascending pixel order, the
// mask word p * 256 + 4 * flag0 + 2 * flag1 + flag2 of pixel p and its channel flags.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "formats/frame.hpp"
#include "formats/reader.hpp"

namespace formats {

// The mask word: pixel index times 256, plus the channel flags of the pixel (channel_flag).
constexpr std::uint8_t channel_flag(int channel) { return static_cast<std::uint8_t>(4 >> channel); }
constexpr std::uint32_t mask_word(int pixel, std::uint8_t flags) {
  return static_cast<std::uint32_t>(pixel) << 8 | flags;
}
constexpr long long mask_pixel(std::uint32_t word) { return word >> 8; }
constexpr std::uint8_t mask_flags(std::uint32_t word) { return static_cast<std::uint8_t>(word & 7u); }
// True when nothing but the pixel index of a frame's pixel and the channel flags is set.
constexpr bool mask_word_in_range(std::uint32_t word) {
  return (word & 0xf8u) == 0 && mask_pixel(word) < frame_size;
}

// A noise mask read back.
struct MaskFile {
  // Channel flags of each pixel (slot_of gives its slot), as in the mask word; 0 for pixels
  // without a line.
  std::array<std::uint8_t, frame_size> flags{};
  long long pixels = 0;                // well-formed lines read
  std::array<long long, 3> channel{};  // pixels flagged in channel 0, 1, 2
  std::optional<Damage> damage;        // first line that is malformed or out of order, or a change
  Source source;                       // the file as it was opened, and how it changed while read
};

// Reads the noise mask at path into mask. False, with why set to the reason, when it cannot be
// read. A mask that changed while it was read (mask.source tells) is damaged there.
bool read_mask(const std::filesystem::path& path, MaskFile& mask, std::string& why);

}  // namespace formats
