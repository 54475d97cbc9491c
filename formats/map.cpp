/*
 * Moves noise maps between their little-endian file form and float frames in memory. One reader
 * takes values one by one from an open stream; the other opens a path, reads at most one map in a
 * single call and reports a short file as damage, not as failure. The encoder writes the bytes in
 * the order that both readers decode.
 */
#include "formats/map.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace formats {

namespace {

// Puts the value together by shifts, so the result does not depend on the byte order of the host;
// memcpy moves the bit pattern without breaking the aliasing rules.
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
  program::File f = open_input(path, why);
  if (!f) return false;
  struct stat st {};
  const bool sized = ::fstat(::fileno(f.get()), &st) == 0;
  std::vector<unsigned char> bytes(map_bytes);
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f.get());
  const bool error = std::ferror(f.get()) != 0 || !sized;
  // Taken before close(), which may itself change errno.
  const int saved = errno;
  f.close();
  if (error) {
    why = std::strerror(saved);
    return false;
  }
  map.values.fill(0.0f);
  // Only whole values count: a file of 10 bytes gives 2 values, zeros behind them and damage at
  // byte 10.
  map.values_read = static_cast<long long>(n / 4);
  for (long long p = 0; p < map.values_read; ++p) {
    map.values[static_cast<std::size_t>(p)] = le_float(&bytes[static_cast<std::size_t>(4 * p)]);
  }
  // What lies beyond the map is counted from the size: a sparse file of a terabyte is no slower.
  map.extra_bytes = n == map_bytes && st.st_size > static_cast<off_t>(map_bytes)
                        ? static_cast<long long>(st.st_size) - static_cast<long long>(map_bytes)
                        : 0;
  map.damage.reset();
  if (n < map_bytes) {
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
