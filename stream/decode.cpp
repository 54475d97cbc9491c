#include "stream/decode.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stream/cpu.hpp"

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

// The common data line "0x" + eight hexadecimal digits + line feed at p, of which at least 11
// bytes are readable. Such a line is one whole read, and " 0x%x" takes exactly its eight digits.
inline bool plain_word(const char* p, std::uint32_t& word) {
  std::uint16_t prefix;
  std::memcpy(&prefix, p, 2);
  return prefix == ('0' | 'x' << 8) && p[10] == '\n' && hex8(p + 2, word);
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

namespace {

enum class Tags { keep, refuse, report };

// The state of one eat call that the fast paths share. Words are placed only in address order
// from 4 on, so the placed count is also the slot of the next word to place, and it fixes the
// last address (placed + 3) and the next one (placed + 4), both modulo the frame size.
struct Assembly {
  int placed = 0;
  int line = 0;
  // The word parsed last; before any, what an unparsable line stands for: a repeat of the
  // first pixel.
  std::uint32_t word = static_cast<std::uint32_t>(first_pixel) << 14;
  bool triggered = false;
};

// The vector constants below are laid out lane by lane.
// clang-format off
#ifdef PIXDAQ_WIDE
using cpu::have_avx2;

// Eight common data lines at once. The constants live in registers across a whole run.
class EightLines {
 public:
  PIXDAQ_AVX2 EightLines()
      : zero_(_mm256_set1_epi8('0')),
        letter_base_(_mm256_set1_epi8('a' - 10)),
        digits_(_mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f',
                                 '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f')),
        frame_chars_(_mm256_setr_epi8('0', 'x', 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, 0, 0, 0,
                                      '0', 'x', 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, 0, 0, 0)),
        digit_bytes_(_mm256_setr_epi8(0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0,
                                      0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0)),
        weights_(_mm256_set1_epi16(0x0110)),
        line_order_(_mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)) {
    for (int k = 0; k < 4; ++k) {
      alignas(32) std::int8_t control[32];
      for (int i = 0; i < 32; ++i) control[i] = -1;
      for (int lane = 0; lane < 2; ++lane) {
        for (int b = 0; b < 4; ++b) control[16 * lane + 4 * k + b] = static_cast<std::int8_t>(8 - 2 * b);
      }
      to_dword_[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(control));
    }
  }

  // True when the eight lines at p (88 bytes, and 5 more readable) are all common lines; then
  // words holds their words in line order.
  PIXDAQ_AVX2 bool read(const char* p, __m256i& words) const {
    __m256i ok0, ok1, ok2, ok3;
    const __m256i w0 = two(p, 0, ok0);
    const __m256i w1 = two(p + 22, 1, ok1);
    const __m256i w2 = two(p + 44, 2, ok2);
    const __m256i w3 = two(p + 66, 3, ok3);
    const __m256i ok = _mm256_and_si256(_mm256_and_si256(ok0, ok1), _mm256_and_si256(ok2, ok3));
    constexpr unsigned all_lines = 0x07ff07ffu;  // bytes 0 to 10 of each lane
    if ((static_cast<unsigned>(_mm256_movemask_epi8(ok)) & all_lines) != all_lines) return false;
    // Lines 0, 2, 4, 6 lie in lane 0 and 1, 3, 5, 7 in lane 1.
    words = _mm256_permutevar8x32_epi32(_mm256_or_si256(_mm256_or_si256(w0, w1), _mm256_or_si256(w2, w3)),
                                        line_order_);
    return true;
  }

 private:
  // Two lines at q, one per 16-byte lane: the bytes that match the common line ("0x" in bytes 0
  // and 1, digits in 2 to 9, line feed in 10), and the word of each in dword k of its lane. A
  // digit's value is the smaller of its offset from '0' (0 below it) and its offset from
  // 'a' - 10 (wrapping), which is right for 0-9 and a-f. A byte passes only when the lower-case
  // digit of that value, looked up with its low four bits (0 when bit 7 is set), is the byte
  // itself; every other byte, upper-case digits and NUL included, fails and leaves its line to
  // the exact conversion.
  PIXDAQ_AVX2 __m256i two(const char* q, int k, __m256i& ok) const {
    const __m256i x = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(q + 11),
                                          reinterpret_cast<const __m128i*>(q));
    const __m256i nibbles = _mm256_min_epu8(_mm256_subs_epu8(x, zero_), _mm256_sub_epi8(x, letter_base_));
    const __m256i canonical =
        _mm256_blendv_epi8(frame_chars_, _mm256_shuffle_epi8(digits_, nibbles), digit_bytes_);
    ok = _mm256_cmpeq_epi8(canonical, x);
    // Digit pairs as bytes (high nibble x16 + low nibble), then the pairs 4, 3, 2, 1 as the
    // word's bytes from the least significant on.
    return _mm256_shuffle_epi8(_mm256_maddubs_epi16(nibbles, weights_), to_dword_[k]);
  }

  __m256i zero_, letter_base_, digits_, frame_chars_, digit_bytes_, weights_, line_order_;
  __m256i to_dword_[4];
};

// Where findfirst's line-by-line path would stop among common lines: the first of the lines
// at p whose word has the first-pixel address, taken eight lines at a time. Returns the number
// of lines passed over; found tells whether the line after them holds the match, in which case
// word is its word.
PIXDAQ_AVX2 int wide_find(const char* p, const char* end, bool& found, std::uint32_t& word) {
  const EightLines lines;
  const __m256i first = _mm256_set1_epi32(first_pixel);
  const char* const start = p;
  found = false;
  __m256i words;
  while (end - p >= 88 && lines.read(p, words)) {
    const unsigned match =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_srai_epi32(words, 14), first)));
    if (match != 0) {
      const int i = __builtin_ctz(match) / 4;
      alignas(32) std::uint32_t w[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(w), words);
      word = w[i];
      found = true;
      return static_cast<int>((p - start) / 11) + i;
    }
    alignas(32) std::uint32_t w[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), words);
    word = w[7];
    p += 88;
  }
  return static_cast<int>((p - start) / 11);
}

// Takes eight common data lines at a time at p whose words place the next eight samples, with
// the tag fields that the flavour accepts, for as long as they come. Returns where it stopped;
// the lines that stop it (any other kind, a repeat, a break, the frame's wrap or end) are left
// to the line-by-line path.
template <Tags tags>
PIXDAQ_AVX2 const char* wide_run(const char* p, const char* end, Frame& frame, Assembly& a) {
  const EightLines lines;
  const __m256i steps = _mm256_setr_epi32(4, 5, 6, 7, 8, 9, 10, 11);  // next address = slot + 4
  const __m256i tag_bits = _mm256_set1_epi32(0x3000);
  const __m256i trigger_bits = _mm256_set1_epi32(0x1000);

  // Eight lines at a time while the frame does not wrap within them (slots up to 84475).
  int placed = a.placed;
  const char* const start = p;
  __m256i words = _mm256_setzero_si256();
  while (end - p >= 88 && placed <= frame_size - 12) {
    __m256i eight;
    if (!lines.read(p, eight)) break;
    const __m256i expected = _mm256_add_epi32(_mm256_set1_epi32(placed), steps);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_srai_epi32(eight, 14), expected)) != -1) break;
    const __m256i tags_of = _mm256_and_si256(eight, tag_bits);
    if constexpr (tags == Tags::refuse) {
      if (!_mm256_testz_si256(tags_of, tags_of)) break;
    }
    if constexpr (tags == Tags::report) {
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(tags_of, trigger_bits)) != 0) a.triggered = true;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(frame.data() + placed),
                        _mm256_srai_epi32(_mm256_slli_epi32(eight, 18), 18));
    words = eight;
    placed += 8;
    p += 88;
  }
  if (p != start) {
    a.word = static_cast<std::uint32_t>(_mm256_extract_epi32(words, 7));
    a.line += static_cast<int>((p - start) / 11);
    a.placed = placed;
  }
  return p;
}

#endif
// clang-format on

template <Tags tags>
int assemble(Frame& frame, int* trigger, Dump& in) {
  bool armed = true;
  Assembly a;
  // Applies one parsed word; 1 when the frame is complete, 0 when the call fails, -1 to go on.
  const auto take = [&](std::uint32_t w) {
    const std::int32_t address = address_of(w);
    if constexpr (tags == Tags::report) {
      if (tag_of(w) == trigger_tag) a.triggered = true;
    }
    const int last = a.placed + 3 < frame_size ? a.placed + 3 : a.placed + 3 - frame_size;
    const int next = last == frame_size - 1 ? 0 : last + 1;
    if ((address != next && address != last) || (tags == Tags::refuse && tag_of(w) != 0)) [[unlikely]] {
      std::printf("error at %d data is %x vs %x \n", a.line, static_cast<unsigned>(last),
                  static_cast<unsigned>(address));
      return 0;
    }
    if (address == next) {
      frame[static_cast<std::size_t>(a.placed)] = sample_of(w);
      if (++a.placed == frame_size) return 1;
    }
    return -1;
  };
  const auto finish = [&](int result) {
    if constexpr (tags == Tags::report) *trigger = a.triggered ? 1 : 0;
    return result;
  };
#ifdef PIXDAQ_WIDE
  const bool wide = have_avx2();
#endif
  for (;; ++a.line) {
    if (armed) {
      // Whole common lines straight from the block, as long as they come.
      const char* const begin = in.data();
      const char* p = begin;
      const char* const end = begin + in.available();
      for (;;) {
#ifdef PIXDAQ_WIDE
        if (wide) {
          p = wide_run<tags>(p, end, frame, a);
          if (a.placed == frame_size) {
            in.consume(static_cast<std::size_t>(p - begin));
            return finish(1);
          }
        }
#endif
        if (end - p < 11 || !plain_word(p, a.word)) break;
        p += 11;
        if (const int r = take(a.word); r >= 0) {
          in.consume(static_cast<std::size_t>(p - begin));
          return finish(r);
        }
        ++a.line;
      }
      in.consume(static_cast<std::size_t>(p - begin));
    }
    const Line l = in.read();
    if (in.eof()) return finish(0);
    const char c = l.first();
    if (c == '0') {
      if (!armed) {
        armed = true;
      } else {
        parse_word(l, a.word);
        if (const int r = take(a.word); r >= 0) return finish(r);
      }
    } else if (c == '#') {
      armed = false;
    }
  }
}

}  // namespace

int findfirst(Dump& in) {
  bool armed = false;
  std::uint32_t word = 0;  // an unparsable line before any parsed word is no match
  for (int line = 0;; ++line) {
    if (armed) {
      // Whole common lines straight from the block, as long as they come.
      const char* const begin = in.data();
      const char* p = begin;
      const char* const end = begin + in.available();
#ifdef PIXDAQ_WIDE
      if (have_avx2()) {
        bool found = false;
        const int passed = wide_find(p, end, found, word);
        p += 11 * passed;
        line += passed;
        if (found) {
          in.consume(static_cast<std::size_t>(p + 11 - begin));
          std::printf("I find first pixel in %d line\n", line);
          return 1;
        }
      }
#endif
      for (; end - p >= 11 && plain_word(p, word); p += 11, ++line) {
        if (address_of(word) == first_pixel) {
          in.consume(static_cast<std::size_t>(p + 11 - begin));
          std::printf("I find first pixel in %d line\n", line);
          return 1;
        }
      }
      in.consume(static_cast<std::size_t>(p - begin));
    }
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

int tolerant::eat(Frame& frame, Dump& in) { return assemble<Tags::keep>(frame, nullptr, in); }
int strict::eat(Frame& frame, Dump& in) { return assemble<Tags::refuse>(frame, nullptr, in); }
int trigger::eat(Frame& frame, int& trigger, Dump& in) { return assemble<Tags::report>(frame, &trigger, in); }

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
