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

// A noise mask read back.
struct MaskFile {
  // Channel flags of each pixel (formats::slot_of gives its slot): bit 2 channel 0, bit 1
  // channel 1, bit 0 channel 2 (as in the mask word); 0 for pixels without a line.
  std::array<std::uint8_t, formats::frame_size> flags{};
  long long pixels = 0;                // well-formed lines read
  std::array<long long, 3> channel{};  // pixels flagged in channel 0, 1, 2
  std::optional<Damage> damage;        // first line that is malformed or out of order
};

// Reads the noise mask at path into mask. False, with why set to the reason, when it cannot be
// read.
bool read_mask(const std::filesystem::path& path, MaskFile& mask, std::string& why);

}  // namespace formats
