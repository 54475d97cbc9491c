// Well-formed UTF-8, for the places that show or store names and texts of any bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace program {

// The length of the well-formed UTF-8 sequence that begins at text[at] (1 for ASCII), or 0 where
// none does: a stray or missing continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF, or a sequence cut by the end of text.
inline std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return 1;
  const std::size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                        : c >= 0xe0 && c <= 0xef ? 3
                        : c >= 0xf0 && c <= 0xf4 ? 4
                                                 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((byte(k) & 0xc0) != 0x80) return 0;
  const unsigned char d = byte(1);
  if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0)) return 0;  // overlong, surrogate
  if ((c == 0xf0 && d < 0x90) || (c == 0xf4 && d >= 0x90)) return 0;  // overlong, past U+10FFFF
  return n;
}

// text with each byte that begins no well-formed sequence replaced by U+FFFD, for text that
// must be UTF-8 (JSON for other programs).
inline std::string well_formed(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    out.append(n == 0 ? std::string_view("\xef\xbf\xbd") : text.substr(i, n));
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace program
