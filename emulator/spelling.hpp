// How a card spells its data words: "0x", hexadecimal digits in one case, a line end. The
// emulated card, the tests, the fuzz targets and the benchmarks all spell them here. Header-only,
// so that builds of other compilers (the fuzz targets) take it as it is.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace emulator {

// The spellings of a dump's data lines: minimal "0x%x", padded "0x%08x", upper "0x%X", or mixed,
// each line one of these or lower or upper case padded to a width between the minimal one and
// eight.
enum class Spelling { minimal, padded, upper, mixed };
inline constexpr Spelling spellings[] = {Spelling::minimal, Spelling::padded, Spelling::upper,
                                         Spelling::mixed};

// The spelling's name in the emulator's settings: "minimal", "padded", "upper", "mixed".
constexpr const char* name_of(Spelling s) {
  switch (s) {
    case Spelling::minimal:
      return "minimal";
    case Spelling::padded:
      return "padded";
    case Spelling::upper:
      return "upper";
    case Spelling::mixed:
      return "mixed";
  }
  return "?";
}

// The spelling of that name, or nothing.
constexpr std::optional<Spelling> spelling_named(std::string_view name) {
  for (const Spelling s : spellings)
    if (name == name_of(s)) return s;
  return std::nullopt;
}

// How one line spells its word.
struct Look {
  int width = 8;       // digits, 1 to 10: at least minimal_width, more are leading zeros
  bool upper = false;  // upper-case digits
  bool crlf = false;   // a carriage return ahead of the line feed
};

// Digits that "0x%x" writes for w: 1 to 8.
constexpr int minimal_width(std::uint32_t w) { return w == 0 ? 1 : (35 - std::countl_zero(w)) / 4; }

// The look of a spelling other than mixed for w.
constexpr Look look_of(Spelling s, std::uint32_t w) {
  return s == Spelling::padded ? Look{8, false} : Look{minimal_width(w), s == Spelling::upper};
}

// The look of the mixed spelling for w, chosen by eight random bits: the low two pick padded,
// minimal, upper or a width from the minimal one to eight; of the other six, one picks the
// case of that width and five the width.
constexpr Look mixed_look(std::uint32_t w, unsigned bits) {
  const int least = minimal_width(w);
  const unsigned style = bits & 3;
  const int width =
      style == 0   ? 8
      : style == 3 ? least + static_cast<int>((((bits >> 3) & 31) * static_cast<unsigned>(9 - least)) >> 5)
                   : least;
  return {width, style == 2 || (style == 3 && (bits & 4) != 0)};
}

namespace detail {
// Two hexadecimal digits for every byte value, as they lie in memory; lower and upper case.
using PairTable = std::array<std::uint16_t, 256>;
constexpr PairTable pair_table(const char* digits) {
  PairTable t{};
  for (int i = 0; i < 256; ++i)
    t[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(
        static_cast<unsigned char>(digits[i >> 4]) | static_cast<unsigned char>(digits[i & 15]) << 8);
  return t;
}
inline constexpr PairTable lower_pairs = pair_table("0123456789abcdef");
inline constexpr PairTable upper_pairs = pair_table("0123456789ABCDEF");
}  // namespace detail

// Room that spell needs at its output.
inline constexpr std::size_t spelled_room = 16;

// Writes the data line of w as look says at o, which has room for spelled_room bytes; returns the
// length of the line.
inline std::size_t spell(char* o, std::uint32_t w, Look look) {
  const detail::PairTable& pairs = look.upper ? detail::upper_pairs : detail::lower_pairs;
  const std::uint64_t digits = std::uint64_t{pairs[w >> 24]} | std::uint64_t{pairs[(w >> 16) & 255]} << 16 |
                               std::uint64_t{pairs[(w >> 8) & 255]} << 32 |
                               std::uint64_t{pairs[w & 255]} << 48;
  o[0] = '0';
  o[1] = 'x';
  std::size_t n = 2;
  for (int z = look.width; z > 8; --z) o[n++] = '0';
  const int width = look.width < 8 ? look.width : 8;
  // The first digit in memory is the most significant: drop the 8 - width first ones.
  const std::uint64_t kept = digits >> (8 * (8 - width));
  std::memcpy(o + n, &kept, 8);
  n += static_cast<std::size_t>(width);
  if (look.crlf) o[n++] = '\r';
  o[n++] = '\n';
  return n;
}

// The same, as a string.
inline std::string spelled(std::uint32_t w, Look look) {
  char line[spelled_room];
  return std::string(line, spell(line, w, look));
}

}  // namespace emulator
