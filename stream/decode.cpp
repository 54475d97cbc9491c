#include "stream/decode.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stream/cpu.hpp"

namespace stream {

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ull;

// High bit of each byte set where the byte lies strictly between lo and hi; bytes below 0x80.
constexpr std::uint64_t bytes_between(std::uint64_t x, std::uint64_t lo, std::uint64_t hi) {
  constexpr std::uint64_t low7 = ones * 127;
  return (ones * (127 + hi) - (x & low7)) & ~x & ((x & low7) + ones * (127 - lo)) & (ones * 128);
}

// Eight hexadecimal digits in either case, the first in memory the most significant, converted
// at once. False when any of the eight bytes is not a hexadecimal digit.
inline bool hex8(std::uint64_t x, std::uint32_t& value) {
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

// The short data line at p: "0x", one to eight hexadecimal digits in either case, a line feed.
// " 0x%x" reads exactly those digits from it, so its word is theirs. Returns the length of the
// line (4 to 11) with word set, or 0 when the line at p is any other line or does not end
// within its first n bytes. 16 bytes at p must be loadable.
inline std::size_t short_word(const char* p, std::size_t n, std::uint32_t& word) {
  std::uint16_t prefix;
  std::memcpy(&prefix, p, 2);
  if (prefix != ('0' | 'x' << 8)) return 0;
  std::uint64_t x;
  std::memcpy(&x, p + 2, 8);
  // The first line feed among the eight bytes behind "0x": the lowest byte that is zero once
  // the line feeds are cleared (the borrow can only mark bytes above the first zero byte).
  const std::uint64_t cleared = x ^ (ones * '\n');
  const std::uint64_t zero = (cleared - ones) & ~cleared & (ones * 0x80);
  std::size_t digits = 8;
  if (zero != 0) {
    digits = static_cast<std::size_t>(__builtin_ctzll(zero)) / 8;
    if (digits == 0) return 0;
    // Behind the digits in memory order, with '0' in front of them.
    x = (x << (8 * (8 - digits))) | ((ones * '0') >> (8 * digits));
  } else if (p[10] != '\n') {
    return 0;
  }
  if (digits + 3 > n || !hex8(x, word)) return 0;
  return digits + 3;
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
  // A short data line, taken from a copy with room for the loads of short_word.
  if (line.size <= 11) {
    char text[16] = {};
    std::memcpy(text, line.text, line.size);
    if (short_word(text, line.size, word) == line.size) return true;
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

#ifdef PIXDAQ_WIDE
using cpu::have_avx2;

// The small pieces of the wide paths, always inlined into them.
#define PIXDAQ_AVX2_INLINE PIXDAQ_AVX2 __attribute__((always_inline)) inline

// Where the bytes of a short data line of length n (4 to 11) lie in a 16-byte lane that holds
// it from its start: '0' and 'x' in bytes 0 and 1, digits in 2 to n - 2, the line feed in
// n - 1. chars holds the line's other characters (0 in the digit bytes and behind the line),
// digits -1 in the digit bytes, fold 0x20 in them.
struct StartShapes {
  std::array<std::array<std::int8_t, 16>, 12> chars{}, digits{}, fold{};
};

constexpr StartShapes start_shapes = [] {
  StartShapes s;
  for (int n = 4; n <= 11; ++n) {
    s.chars[n][0] = '0';
    s.chars[n][1] = 'x';
    s.chars[n][n - 1] = '\n';
    for (int b = 2; b <= n - 2; ++b) {
      s.digits[n][b] = -1;
      s.fold[n][b] = 0x20;
    }
  }
  return s;
}();

// The same for two lines of lengths a and b (4 to 11), one to a lane, each lane ending with
// its line's last digit (the line feed not in the lane): '0' and 'x' in bytes 17 - n and
// 18 - n, digits in 19 - n to 15, and in front the bytes of the lines before (front: -1).
struct alignas(32) EndShape {
  std::array<std::int8_t, 32> chars{}, digits{}, fold{}, front{};
};

constexpr auto end_shapes = [] {
  std::array<EndShape, 64> t{};
  for (int a = 4; a <= 11; ++a) {
    for (int b = 4; b <= 11; ++b) {
      EndShape& s = t[static_cast<std::size_t>(8 * (a - 4) + (b - 4))];
      for (int lane = 0; lane < 2; ++lane) {
        const int n = lane == 0 ? a : b;
        std::int8_t* const chars = s.chars.data() + 16 * lane;
        for (int i = 0; i < 17 - n; ++i) s.front[static_cast<std::size_t>(16 * lane + i)] = -1;
        chars[17 - n] = '0';
        chars[18 - n] = 'x';
        for (int i = 19 - n; i < 16; ++i) {
          s.digits[static_cast<std::size_t>(16 * lane + i)] = -1;
          s.fold[static_cast<std::size_t>(16 * lane + i)] = 0x20;
        }
      }
    }
  }
  return t;
}();

// Constants of the lane conversions, built from immediates where they are used.
PIXDAQ_AVX2_INLINE __m256i bytes_of(char c) { return _mm256_set1_epi8(c); }
PIXDAQ_AVX2_INLINE __m256i both_lanes(const std::array<std::int8_t, 16>& row) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data())));
}
PIXDAQ_AVX2_INLINE __m256i row(const std::array<std::int8_t, 32>& r) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(r.data()));
}
// 16 bytes at lane0 and 16 at lane1 in one register.
PIXDAQ_AVX2_INLINE __m256i two(const void* lane0, const void* lane1) {
  return _mm256_loadu2_m128i(static_cast<const __m128i*>(lane1), static_cast<const __m128i*>(lane0));
}

// The nibble value of every byte x that is a hexadecimal digit (any value for the others),
// where f is x with bit 5 set in the digit bytes: the smaller of the offset of x from '0' and
// of f from 'a' - 10, both wrapping. A digit byte is exactly one whose lower-case digit of
// that value, looked up with its low four bits (0 when bit 7 is set), is f: the control
// characters 0x10 to 0x19, which f turns into digits, have values above 0x7f.
PIXDAQ_AVX2_INLINE __m256i nibbles(__m256i x, __m256i f) {
  return _mm256_min_epu8(_mm256_sub_epi8(x, bytes_of('0')), _mm256_sub_epi8(f, bytes_of('a' - 10)));
}
PIXDAQ_AVX2_INLINE __m256i lower_digits(__m256i nibbles) {
  // clang-format off: lane by lane
  const __m256i digits =
      _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', '0',
                       '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  // clang-format on
  return _mm256_shuffle_epi8(digits, nibbles);
}
// Digit pairs as bytes (high nibble x16 + low nibble), of which the four in bytes `at`,
// at + 2, at + 4 and at + 6 of each lane are the word's bytes, the most significant first;
// they become dword k of the lane.
template <int at>
PIXDAQ_AVX2_INLINE __m256i dword_k(__m256i nibbles, int k) {
  alignas(32) static constexpr auto pick = [] {
    std::array<std::array<std::int8_t, 32>, 4> c{};
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 32; ++i) c[j][i] = -1;
      for (int lane = 0; lane < 2; ++lane)
        for (int b = 0; b < 4; ++b) c[j][16 * lane + 4 * j + b] = static_cast<std::int8_t>(at + 6 - 2 * b);
    }
    return c;
  }();
  const __m256i pairs = _mm256_maddubs_epi16(nibbles, _mm256_set1_epi16(0x0110));
  return _mm256_shuffle_epi8(pairs, _mm256_load_si256(reinterpret_cast<const __m256i*>(pick[k].data())));
}

// Eight short data lines of n bytes each at p ("0x", n - 3 digits, a line feed): line k at
// p + n * k, lines k and k + 4 in one register. True with their words in line order when
// they all are such lines.
template <int n>
PIXDAQ_AVX2_INLINE bool alike(const char* p, __m256i& words) {
  const __m256i chars = both_lanes(start_shapes.chars[n]);
  const __m256i digit_bytes = both_lanes(start_shapes.digits[n]);
  const __m256i fold = both_lanes(start_shapes.fold[n]);
  __m256i ok = _mm256_set1_epi8(-1);
  __m256i w = _mm256_setzero_si256();
  for (int k = 0; k < 4; ++k) {
    const __m256i x = two(p + n * k, p + n * (k + 4));
    const __m256i f = _mm256_or_si256(x, fold);
    const __m256i v = nibbles(x, f);
    const __m256i expected = _mm256_or_si256(_mm256_and_si256(lower_digits(v), digit_bytes), chars);
    ok = _mm256_and_si256(ok, _mm256_cmpeq_epi8(expected, f));
    w = _mm256_or_si256(w, dword_k<2>(n == 11 ? v : _mm256_and_si256(v, digit_bytes), k));
  }
  constexpr unsigned line_bytes = (1u << n) - 1;
  constexpr unsigned lanes = line_bytes | line_bytes << 16;
  if ((static_cast<unsigned>(_mm256_movemask_epi8(ok)) & lanes) != lanes) return false;
  // The digits filled bytes 2 to 9 from the front: shift out the missing ones.
  words = n == 11 ? w : _mm256_srli_epi32(w, 4 * (11 - n));
  return true;
}

// Bit i set where byte i of the 32 at p is a line feed.
PIXDAQ_AVX2_INLINE std::uint32_t feeds(const char* p) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), bytes_of('\n'))));
}

// Eight short data lines of any lengths at p: their ends from the line feeds of the 96 bytes
// at p, then each line in a lane that ends with its last digit (the 16 bytes in front of p may
// be loaded). True with their words in line order, their length together in bytes and, when
// the eight most likely have one length, that length in alike_length (else 0).
PIXDAQ_AVX2_INLINE bool unlike(const char* p, __m256i& words, int& bytes, int& alike_length) {
  const std::uint64_t low = feeds(p) | std::uint64_t{feeds(p + 32)} << 32;
  const std::uint64_t high = feeds(p + 64);
  // The first five line feeds lie in the first 64 bytes when the lines are short; the other
  // three in the 64 bytes behind the fifth. A missing one gives a length out of range.
  int end[8];
  std::uint64_t m = low;
  for (int i = 0; i < 5; ++i) {
    end[i] = static_cast<int>(_tzcnt_u64(m));
    m = _blsr_u64(m);
  }
  const int behind = end[4] + 1;  // 1 to 65
  m = behind >= 64 ? high >> (behind - 64) : low >> behind | high << (64 - behind);
  for (int i = 5; i < 8; ++i) {
    end[i] = behind + static_cast<int>(_tzcnt_u64(m));
    m = _blsr_u64(m);
  }
  int n[8];
  unsigned out_of_range = 0;
  for (int i = 0; i < 8; ++i) {
    n[i] = end[i] - (i == 0 ? -1 : end[i - 1]);
    out_of_range |= static_cast<unsigned>(n[i] - 4);
  }
  if (out_of_range > 7) return false;
  __m256i ok = _mm256_set1_epi8(-1);
  __m256i w = _mm256_setzero_si256();
  for (int k = 0; k < 4; ++k) {
    const __m256i x = two(p + end[k] - 16, p + end[k + 4] - 16);
    const EndShape& shape = end_shapes[static_cast<std::size_t>(8 * (n[k] - 4) + (n[k + 4] - 4))];
    const __m256i digit_bytes = row(shape.digits);
    const __m256i f = _mm256_or_si256(x, row(shape.fold));
    const __m256i v = nibbles(x, f);
    const __m256i expected =
        _mm256_or_si256(_mm256_and_si256(lower_digits(v), digit_bytes), row(shape.chars));
    ok = _mm256_and_si256(ok, _mm256_or_si256(_mm256_cmpeq_epi8(expected, f), row(shape.front)));
    w = _mm256_or_si256(w, dword_k<8>(_mm256_and_si256(v, digit_bytes), k));
  }
  if (_mm256_movemask_epi8(ok) != -1) return false;
  words = w;
  bytes = end[7] + 1;
  // Eight times the last one's length: most likely all of that length, and so the next ones,
  // which alike then checks in full.
  alike_length = bytes == 8 * n[7] ? n[7] : 0;
  return true;
}

// Readable bytes that a group of eight lines needs at its start (its lines lie within the
// first 88).
constexpr std::ptrdiff_t group_span = 96;

// Groups of eight lines of n bytes from p, each handed to take while it takes them. Returns
// where it stopped and whether take refused a group (else the lines there are not all short
// data lines of n bytes, or the block ends).
template <int n, class Take>
PIXDAQ_AVX2_INLINE const char* alike_run(const char* p, const char* end, Take& take, bool& refused) {
  __m256i words;
  while (end - p >= group_span && alike<n>(p, words)) {
    if (!take(words)) {
      refused = true;
      return p;
    }
    p += 8 * n;
  }
  return p;
}

// Hands take the words of eight short data lines at a time from p for as long as it takes
// them: runs of one length read at their known places, other groups found by their line
// feeds. Returns where it stopped; the lines there (a group that take refused, any other kind
// of line, the end of the block) are left to the line-by-line path.
template <class Take>
PIXDAQ_AVX2_INLINE const char* wide_lines(const char* p, const char* end, Take& take) {
  int length = 11;  // the length of the lines of the last group when they were alike, or 0
  for (;;) {
    bool refused = false;
    switch (length) {
      case 0:
        break;
      case 4:
        p = alike_run<4>(p, end, take, refused);
        break;
      case 5:
        p = alike_run<5>(p, end, take, refused);
        break;
      case 6:
        p = alike_run<6>(p, end, take, refused);
        break;
      case 7:
        p = alike_run<7>(p, end, take, refused);
        break;
      case 8:
        p = alike_run<8>(p, end, take, refused);
        break;
      case 9:
        p = alike_run<9>(p, end, take, refused);
        break;
      case 10:
        p = alike_run<10>(p, end, take, refused);
        break;
      default:
        p = alike_run<11>(p, end, take, refused);
        break;
    }
    if (refused || end - p < group_span) return p;
    __m256i words;
    int bytes = 0;
    if (!unlike(p, words, bytes, length) || !take(words)) return p;
    p += bytes;
  }
}

// findfirst's groups: taken while none of their words has the first-pixel address.
struct PassOver {
  int lines = 0;
  __m256i last{};
  PIXDAQ_AVX2 __attribute__((always_inline)) bool operator()(__m256i words) {
    if (_mm256_movemask_epi8(
            _mm256_cmpeq_epi32(_mm256_srai_epi32(words, 14), _mm256_set1_epi32(first_pixel))) != 0)
      return false;
    last = words;
    lines += 8;
    return true;
  }
  // Hands the lines passed over and the last word to findfirst.
  PIXDAQ_AVX2 __attribute__((always_inline)) void settle(int& line, std::uint32_t& word) const {
    if (lines != 0) {
      word = static_cast<std::uint32_t>(_mm256_extract_epi32(last, 7));
      line += lines;
    }
  }
};

// Passes over eight short data lines at a time from p for as long as none of them has the
// first-pixel address. Returns where it stopped; the lines there (a match among them, or any
// other kind of line) are left to the line-by-line path. word becomes the last word passed.
PIXDAQ_AVX2 const char* wide_find(const char* p, const char* end, int& line, std::uint32_t& word) {
  PassOver pass;
  p = wide_lines(p, end, pass);
  pass.settle(line, word);
  return p;
}

// eat's groups: taken while their words place the next eight samples, with the tag fields
// that the flavour accepts, and the frame does not wrap within them (slots up to 84475).
template <Tags tags>
struct Place {
  Frame& frame;
  int placed;
  bool triggered = false;
  __m256i last{};
  PIXDAQ_AVX2 __attribute__((always_inline)) bool operator()(__m256i words) {
    if (placed > frame_size - 12) return false;
    const __m256i expected =
        _mm256_add_epi32(_mm256_set1_epi32(placed), _mm256_setr_epi32(4, 5, 6, 7, 8, 9, 10, 11));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_srai_epi32(words, 14), expected)) != -1) return false;
    const __m256i tags_of = _mm256_and_si256(words, _mm256_set1_epi32(0x3000));
    if constexpr (tags == Tags::refuse) {
      if (!_mm256_testz_si256(tags_of, tags_of)) return false;
    }
    if constexpr (tags == Tags::report) {
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(tags_of, _mm256_set1_epi32(0x1000))) != 0) triggered = true;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(frame.data() + placed),
                        _mm256_srai_epi32(_mm256_slli_epi32(words, 18), 18));
    last = words;
    placed += 8;
    return true;
  }
  // Hands what was placed to the call's state.
  PIXDAQ_AVX2 __attribute__((always_inline)) void settle(Assembly& a) const {
    if (placed != a.placed) {
      a.word = static_cast<std::uint32_t>(_mm256_extract_epi32(last, 7));
      a.line += placed - a.placed;
      a.placed = placed;
    }
    if (triggered) a.triggered = true;
  }
};

// Takes eight short data lines at a time at p whose words place the next eight samples, for
// as long as they come. Returns where it stopped; the lines that stop it (any other kind, a
// repeat, a break, the frame's wrap or end) are left to the line-by-line path.
template <Tags tags>
PIXDAQ_AVX2 const char* wide_run(const char* p, const char* end, Frame& frame, Assembly& a) {
  Place<tags> place{frame, a.placed};
  p = wide_lines(p, end, place);
  place.settle(a);
  return p;
}

#ifdef PIXDAQ_WIDE512
// GCC 12's AVX-512 intrinsics pass an undefined value where the result has no masked-off bytes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// With AVX-512, eight short data lines of any lengths at a time, in one pass: the positions of
// their line feeds packed into bytes, the eight bytes in front of each line feed gathered into
// an 8-byte slot per line, and the "0x" in front of them into a pair per line.

// Per byte of a 64-byte register: constants of the slots (8 bytes per line) and pairs.
struct Slots {
  std::array<std::int8_t, 64> index{};    // the byte's index
  std::array<std::int8_t, 64> line{};     // the line of the slot: byte / 8
  std::array<std::int8_t, 64> ahead{};    // the offset from the line feed: byte % 8 - 8
  std::array<std::int8_t, 64> fewest{};   // the length of a line whose digits reach this byte: 11 - byte % 8
  std::array<std::int8_t, 64> pair{};     // the line of pair byte i (i < 16): i / 2
  std::array<std::int8_t, 64> pair_at{};  // 1 for the '0', 2 for the 'x' behind the line feed before
  std::array<std::int8_t, 64> prefix{};   // "0x" eight times
  std::array<std::int8_t, 64> digits{};   // the lower-case digits, then 0
  std::array<std::int8_t, 64> word{};     // byte b of word i: pair byte 2 * (4i + 3 - b)
};

alignas(64) constexpr Slots slots = [] {
  Slots s;
  for (int i = 0; i < 64; ++i) {
    s.index[i] = static_cast<std::int8_t>(i);
    s.line[i] = static_cast<std::int8_t>(i / 8);
    s.ahead[i] = static_cast<std::int8_t>(i % 8 - 8);
    s.fewest[i] = static_cast<std::int8_t>(11 - i % 8);
    s.pair[i] = static_cast<std::int8_t>(i < 16 ? i / 2 : 0);
    s.pair_at[i] = static_cast<std::int8_t>(1 + i % 2);
    s.prefix[i] = i % 2 == 0 ? '0' : 'x';
    s.digits[i] = i < 16 ? "0123456789abcdef"[i] : 0;
    s.word[i] = static_cast<std::int8_t>(i < 32 ? 2 * (4 * (i / 4) + 3 - i % 4) : 0);
  }
  return s;
}();

PIXDAQ_AVX512 __attribute__((always_inline)) inline __m512i slot_row(const std::array<std::int8_t, 64>& r) {
  return _mm512_load_si512(r.data());
}

// Eight short data lines at p (lines of 4 to 11 bytes; the 128 bytes from p - 16 may be
// loaded, and the first 96 from p lie in the block). True with their words in line order and
// their length together in bytes when they all are such lines.
PIXDAQ_AVX512 __attribute__((always_inline)) inline bool eight512(const char* p, __m256i& words, int& bytes) {
  // The 128 bytes from base = p - 16; line 0 begins at byte 16.
  const char* const base = p - 16;
  const __m512i a = _mm512_loadu_si512(base);
  const __m512i b = _mm512_loadu_si512(base + 64);
  const __m512i line_feed = _mm512_set1_epi8('\n');
  const __mmask64 feeds_a = _mm512_cmpeq_epi8_mask(a, line_feed) & ~__mmask64{0xffff};
  const __mmask64 feeds_b = _mm512_cmpeq_epi8_mask(b, line_feed);
  // The offsets from base of the first eight line feeds behind p, in bytes 0 to 7 (0 where
  // there are fewer).
  const __m512i index = slot_row(slots.index);
  const __m512i in_a = _mm512_maskz_compress_epi8(feeds_a, index);
  const __m512i in_b = _mm512_maskz_compress_epi8(feeds_b, _mm512_add_epi8(index, _mm512_set1_epi8(64)));
  const int count_a = static_cast<int>(_mm_popcnt_u64(feeds_a));
  const __mmask64 from_b = _mm512_cmpge_epu8_mask(index, _mm512_set1_epi8(static_cast<char>(count_a)));
  const __m512i joined =
      _mm512_mask_add_epi8(index, from_b, index, _mm512_set1_epi8(static_cast<char>(64 - count_a)));
  const __m128i end = _mm512_castsi512_si128(_mm512_permutex2var_epi8(in_a, joined, in_b));
  // Line i lies behind the line feed before it (byte 15 for line 0); its length is 4 to 11.
  const __m128i before = _mm_alignr_epi8(end, _mm_set1_epi8(15), 15);
  const __m128i length = _mm_sub_epi8(end, before);
  if ((_mm_cmpge_epu8_mask(_mm_sub_epi8(length, _mm_set1_epi8(4)), _mm_set1_epi8(8)) & 0xff) != 0)
    return false;
  // "0x" in front of each line.
  const __m512i at = _mm512_add_epi8(
      _mm512_permutexvar_epi8(slot_row(slots.pair), _mm512_zextsi128_si512(before)), slot_row(slots.pair_at));
  if ((_mm512_cmpneq_epi8_mask(_mm512_permutex2var_epi8(a, at, b), slot_row(slots.prefix)) & 0xffff) != 0)
    return false;
  // The eight bytes in front of each line feed, the digits in the last 1 to 8 of them.
  const __m512i slot_of = slot_row(slots.line);
  const __m512i d = _mm512_permutex2var_epi8(
      a,
      _mm512_add_epi8(_mm512_permutexvar_epi8(slot_of, _mm512_zextsi128_si512(end)), slot_row(slots.ahead)),
      b);
  const __mmask64 digit_bytes = _mm512_cmpge_epu8_mask(
      _mm512_permutexvar_epi8(slot_of, _mm512_zextsi128_si512(length)), slot_row(slots.fewest));
  // Digits as in the AVX2 lanes: the nibble value v, and the lower-case digit of v (looked up
  // with its low six bits, 0 past 15) equal to the byte with bit 5 set.
  const __m512i f = _mm512_or_si512(d, _mm512_set1_epi8(0x20));
  const __m512i v = _mm512_min_epu8(_mm512_sub_epi8(d, _mm512_set1_epi8('0')),
                                    _mm512_sub_epi8(f, _mm512_set1_epi8('a' - 10)));
  const __mmask64 hex = _mm512_cmpeq_epi8_mask(_mm512_permutexvar_epi8(v, slot_row(slots.digits)), f);
  if ((digit_bytes & ~hex) != 0) return false;
  // Digit pairs as bytes, four per line, the most significant first; then into dwords.
  const __m512i pairs =
      _mm512_maddubs_epi16(_mm512_maskz_mov_epi8(digit_bytes, v), _mm512_set1_epi16(0x0110));
  words = _mm512_castsi512_si256(_mm512_permutexvar_epi8(slot_row(slots.word), pairs));
  // Where the next group begins, from the line feeds alone (so the next group need not wait
  // for the packing above): behind the eighth line feed.
  const int last =
      count_a >= 8 ? static_cast<int>(_tzcnt_u64(_pdep_u64(std::uint64_t{1} << 7, feeds_a)))
                   : 64 + static_cast<int>(_tzcnt_u64(_pdep_u64(std::uint64_t{1} << (7 - count_a), feeds_b)));
  bytes = last - 15;
  return true;
}

// Where the characters of eight lines of n bytes (4 to 11) lie in the 128 bytes from the first:
// "0x" and the line feed of each (chars, 0 elsewhere, and frame, their bits), and, for slot
// byte j of line i, the byte j of the eight in front of its line feed (gather, 0 when that lies
// in front of p) and whether it is a digit (digits).
struct alignas(64) Alike512 {
  std::array<std::int8_t, 128> chars{};
  std::array<std::int8_t, 64> gather{};
  std::uint64_t frame[2] = {0, 0};
  std::uint64_t digits = 0;
};

alignas(64) constexpr auto alike512_shapes = [] {
  std::array<Alike512, 12> t{};
  for (int n = 4; n <= 11; ++n) {
    Alike512& s = t[static_cast<std::size_t>(n)];
    for (int i = 0; i < 8; ++i) {
      for (const int at : {n * i, n * i + 1, n * i + n - 1}) {
        s.chars[static_cast<std::size_t>(at)] = at == n * i ? '0' : at == n * i + 1 ? 'x' : '\n';
        s.frame[at / 64] |= std::uint64_t{1} << (at % 64);
      }
      for (int j = 0; j < 8; ++j) {
        const int at = n * i + n - 9 + j;
        s.gather[static_cast<std::size_t>(8 * i + j)] = static_cast<std::int8_t>(at < 0 ? 0 : at);
        if (j >= 11 - n) s.digits |= std::uint64_t{1} << (8 * i + j);
      }
    }
  }
  return t;
}();

// Eight short data lines of n bytes each at p (the 128 bytes from p may be loaded): true with
// their words in line order when they all are such lines.
template <int n>
PIXDAQ_AVX512 __attribute__((always_inline)) inline bool alike512(const char* p, __m256i& words) {
  const Alike512& shape = alike512_shapes[n];
  const __m512i a = _mm512_loadu_si512(p);
  const __m512i b = _mm512_loadu_si512(p + 64);
  const __mmask64 wrong =
      _mm512_mask_cmpneq_epi8_mask(shape.frame[0], a, _mm512_load_si512(shape.chars.data())) |
      _mm512_mask_cmpneq_epi8_mask(shape.frame[1], b, _mm512_load_si512(shape.chars.data() + 64));
  const __m512i d = _mm512_permutex2var_epi8(a, _mm512_load_si512(shape.gather.data()), b);
  const __m512i f = _mm512_or_si512(d, _mm512_set1_epi8(0x20));
  const __m512i v = _mm512_min_epu8(_mm512_sub_epi8(d, _mm512_set1_epi8('0')),
                                    _mm512_sub_epi8(f, _mm512_set1_epi8('a' - 10)));
  const __mmask64 hex = _mm512_cmpeq_epi8_mask(_mm512_permutexvar_epi8(v, slot_row(slots.digits)), f);
  if ((wrong | (shape.digits & ~hex)) != 0) return false;
  const __m512i pairs =
      _mm512_maddubs_epi16(_mm512_maskz_mov_epi8(shape.digits, v), _mm512_set1_epi16(0x0110));
  words = _mm512_castsi512_si256(_mm512_permutexvar_epi8(slot_row(slots.word), pairs));
  return true;
}

// Readable bytes that the AVX-512 groups need at their start.
constexpr std::ptrdiff_t group512_span = 112;

template <int n, class Take>
PIXDAQ_AVX512 __attribute__((always_inline)) inline const char* alike512_run(const char* p, const char* end,
                                                                             Take& take, bool& refused) {
  __m256i words;
  while (end - p >= group512_span && alike512<n>(p, words)) {
    if (!take(words)) {
      refused = true;
      return p;
    }
    p += 8 * n;
  }
  return p;
}

// As wide_lines, with the AVX-512 groups.
template <class Take>
PIXDAQ_AVX512 __attribute__((always_inline)) inline const char* wide512_lines(const char* p, const char* end,
                                                                              Take& take) {
  int length = 11;  // the length of the lines of the last group when they were alike, or 0
  for (;;) {
    bool refused = false;
    switch (length) {
      case 0:
        break;
      case 4:
        p = alike512_run<4>(p, end, take, refused);
        break;
      case 5:
        p = alike512_run<5>(p, end, take, refused);
        break;
      case 6:
        p = alike512_run<6>(p, end, take, refused);
        break;
      case 7:
        p = alike512_run<7>(p, end, take, refused);
        break;
      case 8:
        p = alike512_run<8>(p, end, take, refused);
        break;
      case 9:
        p = alike512_run<9>(p, end, take, refused);
        break;
      case 10:
        p = alike512_run<10>(p, end, take, refused);
        break;
      default:
        p = alike512_run<11>(p, end, take, refused);
        break;
    }
    if (refused || end - p < group512_span) return p;
    __m256i words;
    int bytes = 0;
    if (!eight512(p, words, bytes) || !take(words)) return p;
    p += bytes;
    length = bytes % 8 == 0 ? bytes / 8 : 0;  // most likely eight lines of one length (see unlike)
  }
}

PIXDAQ_AVX512 const char* wide512_find(const char* p, const char* end, int& line, std::uint32_t& word) {
  PassOver pass;
  p = wide512_lines(p, end, pass);
  pass.settle(line, word);
  return p;
}

template <Tags tags>
PIXDAQ_AVX512 const char* wide512_run(const char* p, const char* end, Frame& frame, Assembly& a) {
  Place<tags> place{frame, a.placed};
  p = wide512_lines(p, end, place);
  place.settle(a);
  return p;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#endif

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
#ifdef PIXDAQ_WIDE512
  const bool wide512 = cpu::have_avx512();
#endif
#endif
  for (;; ++a.line) {
    if (armed) {
      // Whole short data lines straight from the block, as long as they come.
      const char* const begin = in.data();
      const char* p = begin;
      const char* const end = begin + in.available();
      for (;;) {
#ifdef PIXDAQ_WIDE
        if (wide) {
#ifdef PIXDAQ_WIDE512
          p = wide512 ? wide512_run<tags>(p, end, frame, a) : wide_run<tags>(p, end, frame, a);
#else
          p = wide_run<tags>(p, end, frame, a);
#endif
          if (a.placed == frame_size) {
            in.consume(static_cast<std::size_t>(p - begin));
            return finish(1);
          }
        }
#endif
        const std::size_t n = short_word(p, static_cast<std::size_t>(end - p), a.word);
        if (n == 0) break;
        p += n;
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
      // Whole short data lines straight from the block, as long as they come.
      const char* const begin = in.data();
      const char* p = begin;
      const char* const end = begin + in.available();
#ifdef PIXDAQ_WIDE
#ifdef PIXDAQ_WIDE512
      if (cpu::have_avx512())
        p = wide512_find(p, end, line, word);
      else
#endif
          if (have_avx2())
        p = wide_find(p, end, line, word);
#endif
      for (;;) {
        const std::size_t n = short_word(p, static_cast<std::size_t>(end - p), word);
        if (n == 0) break;
        p += n;
        if (address_of(word) == first_pixel) {
          in.consume(static_cast<std::size_t>(p - begin));
          std::printf("I find first pixel in %d line\n", line);
          return 1;
        }
        ++line;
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
  if (!in.open("kvz.dro")) return 0;  // errno tells why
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
