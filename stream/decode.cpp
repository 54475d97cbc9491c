#include "stream/decode.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stream {

namespace {

// High bit of each byte set where the byte lies strictly between lo and hi; bytes below 0x80.
constexpr std::uint64_t bytes_between(std::uint64_t x, std::uint64_t lo, std::uint64_t hi) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t low7 = ones * 127;
  return (ones * (127 + hi) - (x & low7)) & ~x & ((x & low7) + ones * (127 - lo)) & (ones * 128);
}

// Eight hexadecimal digits at p, most significant first, converted at once. False when any of
// the eight characters is not a hexadecimal digit.
inline bool hex8(const char* p, std::uint32_t& value) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  if (x & (ones * 0x80)) return false;
  const std::uint64_t digit = bytes_between(x, '0' - 1, '9' + 1);
  const std::uint64_t letter = bytes_between(x | (ones * 0x20), 'a' - 1, 'f' + 1);
  if ((digit | letter) != ones * 0x80) return false;
  // Nibble values: the low four bits, plus 9 for letters (bit 6 set).
  x = (x & (ones * 0x0f)) + ((x >> 6) & ones) * 9;
  // Byte 0 holds the most significant digit: fold pairs, then quads, then the two halves.
  x = ((x << 4) | (x >> 8)) & 0x00ff00ff00ff00ffull;
  x = ((x << 8) | (x >> 16)) & 0x0000ffff0000ffffull;
  x = ((x << 16) | (x >> 32)) & 0xffffffffull;
  value = static_cast<std::uint32_t>(x);
  return true;
}

inline bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Everything the fast path does not take: the standard conversion itself, on the read as
// fgets would have left it in its buffer.
bool parse_word_exact(Line line, std::uint32_t& word) {
  char text[Dump::max_read + 1];
  std::memcpy(text, line.text, line.size);
  text[line.size] = '\0';
  unsigned int value = 0;
  if (std::sscanf(text, " 0x%x", &value) != 1) return false;
  word = value;
  return true;
}

}  // namespace

bool parse_word(Line line, std::uint32_t& word) {
  // The common line "0x" + eight digits + something that ends the number (a line feed).
  if (line.size >= 11 && line.text[1] == 'x' && !is_hex(line.text[10]) && hex8(line.text + 2, word)) {
    return true;
  }
  return parse_word_exact(line, word);
}

int wait(Dump& in) {
  for (int i = 0; i < preamble_lines; ++i) {
    in.read();
    if (in.eof()) return 0;
  }
  return 1;
}

int findfirst(Dump& in) {
  bool armed = false;
  std::uint32_t word = 0;  // an unparsable line before any parsed word is no match
  for (int line = 0;; ++line) {
    const Line l = in.read();
    if (in.eof()) return 0;
    const char c = l.first();
    if (c == '0') {
      if (!armed) {
        armed = true;
      } else {
        parse_word(l, word);
        if (address_of(word) == first_pixel) {
          std::printf("I find first pixel in %d line\n", line);
          return 1;
        }
      }
    } else if (c == '#') {
      armed = false;
    }
  }
}

namespace {

enum class Tags { keep, refuse, report };

template <Tags tags>
int assemble(Frame& frame, int* trigger, Dump& in) {
  bool armed = true;
  int last = first_pixel;
  int placed = 0;
  // What an unparsable line stands for before any word was parsed: a repeat of the first pixel.
  std::uint32_t word = static_cast<std::uint32_t>(first_pixel) << 14;
  if constexpr (tags == Tags::report) *trigger = 0;
  for (int line = 0;; ++line) {
    const Line l = in.read();
    if (in.eof()) return 0;
    const char c = l.first();
    if (c == '0') {
      if (!armed) {
        armed = true;
      } else {
        parse_word(l, word);
        const std::int32_t address = address_of(word);
        if constexpr (tags == Tags::report) {
          if (tag_of(word) == trigger_tag) *trigger = 1;
        }
        const int next = last == frame_size - 1 ? 0 : last + 1;
        if ((address != next && address != last) || (tags == Tags::refuse && tag_of(word) != 0)) {
          std::printf("error at %d data is %x vs %x \n", line, static_cast<unsigned>(last),
                      static_cast<unsigned>(address));
          return 0;
        }
        if (address == next) {
          frame[static_cast<std::size_t>(slot_of(address))] = sample_of(word);
          if (++placed == frame_size) return 1;
        }
        last = address;
      }
    } else if (c == '#') {
      armed = false;
    }
  }
}

}  // namespace

int tolerant::eat(Frame& frame, Dump& in) { return assemble<Tags::keep>(frame, nullptr, in); }
int strict::eat(Frame& frame, Dump& in) { return assemble<Tags::refuse>(frame, nullptr, in); }
int trigger::eat(Frame& frame, int& trigger, Dump& in) {
  return assemble<Tags::report>(frame, &trigger, in);
}

int check(int n) {
  Dump in;
  if (!in.open("kvz.dro")) {
    std::fprintf(stderr, "check: cannot open kvz.dro: %s\n", std::strerror(errno));
    return 0;
  }
  // check starts armed: every data word before the first header line is checked too.
  bool armed = true;
  std::uint32_t previous = 0;
  int errors = 0;
  int parsed = 0;
  for (int line = 0; line < n; ++line) {
    const Line l = in.read();
    if (in.eof()) break;
    const char c = l.first();
    if (c == '0') {
      if (!armed) {
        armed = true;
      } else {
        std::uint32_t word = previous;
        parse_word(l, word);
        ++parsed;
        if (word != previous + 1 && word != previous) {
          std::printf("error at %d data is %x vs %x \n", line, previous, word);
          ++errors;
        }
        previous = word;
      }
    } else if (c == '#') {
      armed = false;
    }
  }
  in.close();
  std::printf("there are %d errors in %d lines\n", errors, parsed);
  return 1;
}

}  // namespace stream
