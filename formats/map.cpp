/*
 * Converts noise maps between float arrays and little-endian bytes. read_map fetches the file in
 * one read, has Source compare it through the descriptor, closes it and then checks the name; a
 * short or changed file still returns true and is described in map.damage. pop reads from a
 * caller's stream and makes none of these checks.
 */
#include "formats/map.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace formats {

namespace {

// Assembling the word by shifts keeps the result independent of the host's byte order: the bytes
// 00 00 80 3f become 0x3f800000, which is 1.0f.
float le_float(const unsigned char* b) {
  const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                             static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

int pop(formats::FloatFrame& target, std::FILE* stream) {
  for (float& value : target) {
    unsigned char bytes[4];
    // A short read leaves the values before it set and the rest of target as it was.
    if (std::fread(bytes, sizeof bytes, 1, stream) != 1) return 0;
    value = le_float(bytes);
  }
  return 1;
}

void encode_map(const formats::FloatFrame& map, unsigned char* out) {
  for (const float value : map) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int b = 0; b < 4; ++b) *out++ = static_cast<unsigned char>(bits >> (8 * b));
  }
}

bool read_map(const std::filesystem::path& path, MapFile& map, std::string& why) {
  struct stat st {};
  program::File f = open_stream(path, why, st);
  if (!f) return false;
  map.source.take(::fileno(f.get()), st, path);
  std::vector<unsigned char> bytes(map_bytes);
  // No further than the file reached when it was opened.
  const std::size_t wanted = static_cast<std::size_t>(std::min<long long>(map.source.size(), map_bytes));
  const std::size_t n = std::fread(bytes.data(), 1, wanted, f.get());
  const bool error = std::ferror(f.get()) != 0;
  const int saved = errno;
  if (error) {
    why = std::strerror(saved);
    return false;
  }
  // wanted is capped at the size at opening, so fewer bytes without an error mean that the file
  // lost some since. A file that was short from the start does not come here.
  if (n < wanted) map.source.shrank(::fileno(f.get()));
  map.source.check_bytes(::fileno(f.get()));
  f.close();
  map.source.check_name();
  map.values.fill(0.0f);
  // A rest of one to three bytes makes no value: 10 bytes give 2 values, while the damage below
  // names byte 10.
  map.values_read = static_cast<long long>(n / 4);
  for (long long p = 0; p < map.values_read; ++p) {
    map.values[static_cast<std::size_t>(p)] = le_float(&bytes[static_cast<std::size_t>(4 * p)]);
  }
  // What lies beyond the map is counted from the size: a sparse file of a terabyte is no slower.
  map.extra_bytes = n == map_bytes && map.source.size() > static_cast<long long>(map_bytes)
                        ? map.source.size() - static_cast<long long>(map_bytes)
                        : 0;
  map.damage.reset();
  if (map.source.changed()) {
    Damage d;
    d.byte = static_cast<long long>(n);
    d.what = "the file changed while it was read: " + map.source.change();
    map.damage = std::move(d);
  } else if (n < map_bytes) {
    Damage d;
    d.byte = static_cast<long long>(n);
    d.what = "the map is cut short: the file ends at byte " + std::to_string(n) + ", after " +
             std::to_string(map.values_read) + " of " + std::to_string(frame_samples) + " values (" +
             std::to_string(map_bytes) + " bytes)";
    map.damage = std::move(d);
  }
  return true;
}

}  // namespace formats
