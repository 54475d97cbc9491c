// The reference decoding of a dump: its bursts of frames, read with the stream library's wait,
// findfirst and eat the way the recorders call them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "stream/frame.hpp"

namespace support {

// Which eat reads the frames: tolerant::eat, strict::eat, or trigger::eat with its flag.
enum class Flavour { tolerant, strict, trigger };

// One burst: the frames that eat gave after a findfirst before it failed, and which of them
// reported the trigger tag (trigger flavour only).
struct Burst {
  int frames = 0;
  std::vector<int> triggered;
  bool operator==(const Burst&) const = default;
};

// A dump as the reference decoding saw it.
struct Decoded {
  bool synchronised = false;          // the first findfirst found a first pixel
  std::vector<stream::Frame> frames;  // every frame eat gave, in order
  std::vector<Burst> bursts;
  // The number of frames of each burst.
  std::vector<int> lengths() const;
  // The frames of burst b.
  std::span<const stream::Frame> burst(std::size_t b) const;
};

// Reads the dump at path as the recorders do: wait, findfirst, then eat until it fails and
// findfirst again, until findfirst finds nothing more. A dump that cannot be opened fails the
// test and decodes to nothing.
Decoded decode_dump(const std::filesystem::path& path, Flavour flavour = Flavour::tolerant);

}  // namespace support
