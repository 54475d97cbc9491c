// Noise maps ("rms0.dro" to "rms2.dro"): the noise of pixel p as a little-endian float32 at
// byte 4p, 84480 values, no header. Position p is pixel p, which frames hold in slot
// (p + 84476) mod 84480 (formats::slot_of).
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "formats/frame.hpp"
#include "formats/layout.hpp"
#include "formats/reader.hpp"

namespace formats {

// The noise mask builder's map reader: 84480 values from stream into target, one four-byte read
// each. 1 when all were read, 0 after a short read or a read error (ferror() tells which).
int pop(formats::FloatFrame& target, std::FILE* stream);

// A noise map read back.
struct MapFile {
  formats::FloatFrame values{};  // the values read, by pixel (zero past the end of a short file)
  long long values_read = 0;     // whole values in the file, at most 84480
  long long extra_bytes = 0;     // bytes beyond the map, which readers ignore
  std::optional<Damage> damage;  // set when the file is shorter than a map, or changed while read
  Source source;                 // the file as it was opened, and how it changed while read
};

// Reads the noise map at path into map. False, with why set to the reason, when it cannot be
// read. Bytes beyond the map are counted from the file's size, not read. A map that changed
// while it was read (map.source tells) is damaged there.
bool read_map(const std::filesystem::path& path, MapFile& map, std::string& why);

// The file form of map, map_bytes bytes at out.
void encode_map(const formats::FloatFrame& map, unsigned char* out);

}  // namespace formats
