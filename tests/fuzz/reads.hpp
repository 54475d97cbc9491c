// The read boundaries of a dump, worked out from its bytes alone: what one fgets into a 100-byte
// buffer takes. The targets use them to check where a call left the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace fuzz {

// Where the read that starts at pos ends: behind its line feed, after 99 characters, or at the
// end of the dump. at_end is set when that read meets the end of the file (sets feof).
inline std::size_t read_end(std::string_view dump, std::size_t pos, bool& at_end) {
  const std::size_t limit = dump.size() - pos < 99 ? dump.size() : pos + 99;
  if (const void* lf = std::memchr(dump.data() + pos, '\n', limit - pos)) {
    at_end = false;
    return static_cast<std::size_t>(static_cast<const char*>(lf) - dump.data()) + 1;
  }
  at_end = limit - pos < 99;
  return limit;
}

// The reads from `from` to `to`: how many there were and where the last one began. False when
// `to` is no read boundary behind `from` or a read before it met the end of the file.
struct Reads {
  int count = 0;
  std::size_t last = 0;
};
inline bool reads_between(std::string_view dump, std::size_t from, std::size_t to, Reads& r) {
  r = {};
  std::size_t pos = from;
  while (pos < to) {
    bool at_end = false;
    r.last = pos;
    pos = read_end(dump, pos, at_end);
    ++r.count;
    if (at_end) return false;
  }
  return pos == to;
}

// The word of a data line as " 0x%x" reads it from a 100-byte buffer; false when it yields none.
inline bool scan_word(std::string_view line, std::uint32_t& word) {
  char text[100];
  std::memcpy(text, line.data(), line.size());
  text[line.size()] = '\0';
  unsigned value = 0;
  if (std::sscanf(text, " 0x%x", &value) != 1) return false;
  word = value;
  return true;
}

}  // namespace fuzz
