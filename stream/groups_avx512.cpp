// The AVX-512 group reader (BW, VL, VBMI, VBMI2 and BMI2): eight lines from two 64-byte
// registers with byte permutes.
#include <array>
#include <cstddef>
#include <cstdint>

#include "stream/groups.hpp"

#ifdef PIXDAQ_WIDE512
#include <immintrin.h>

// Everything below is built for AVX-512; chosen() takes this reader only on such CPUs.
#if defined(__clang__)
#pragma clang attribute push(                                                                  \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2"))), \
    apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2")
// GCC 12's AVX-512 intrinsics pass an undefined value where the result has no masked-off bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define PIXDAQ_GROUPS_BMI  // tzcnt
#include "stream/groups_common.hpp"
#include "stream/groups_words256.hpp"

namespace stream::groups {
namespace {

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
    const auto at = static_cast<std::size_t>(i);
    s.index[at] = static_cast<std::int8_t>(i);
    s.line[at] = static_cast<std::int8_t>(i / 8);
    s.ahead[at] = static_cast<std::int8_t>(i % 8 - 8);
    s.fewest[at] = static_cast<std::int8_t>(11 - i % 8);
    s.pair[at] = static_cast<std::int8_t>(i < 16 ? i / 2 : 0);
    s.pair_at[at] = static_cast<std::int8_t>(1 + i % 2);
    s.prefix[at] = i % 2 == 0 ? '0' : 'x';
    s.digits[at] = i < 16 ? "0123456789abcdef"[i] : 0;
    s.word[at] = static_cast<std::int8_t>(i < 32 ? 2 * (4 * (i / 4) + 3 - i % 4) : 0);
  }
  return s;
}();

PIXDAQ_GROUPS_INLINE __m512i slot_row(const std::array<std::int8_t, 64>& r) {
  return _mm512_load_si512(r.data());
}

// Eight short data lines at p (lines of 4 to 11 bytes; the 128 bytes from p - 16 may be
// loaded, and the first 96 from p lie in the block). True with their words in line order and
// their length together in bytes when they all are such lines.
PIXDAQ_GROUPS_INLINE bool eight512(const char* p, Words256& words, int& bytes) {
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
  words.v = _mm512_castsi512_si256(_mm512_permutexvar_epi8(slot_row(slots.word), pairs));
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
PIXDAQ_GROUPS_INLINE bool alike512(const char* p, Words256& words) {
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
  words.v = _mm512_castsi512_si256(_mm512_permutexvar_epi8(slot_row(slots.word), pairs));
  return true;
}

struct Avx512 {
  using Words = Words256;
  // Readable bytes that the groups need at their start.
  static constexpr std::ptrdiff_t span = 112;
  template <int n>
  PIXDAQ_GROUPS_INLINE static bool alike(const char* p, Words& words) {
    return alike512<n>(p, words);
  }
  PIXDAQ_GROUPS_INLINE static bool any(const char* p, Words& words, int& bytes, int& length) {
    if (!eight512(p, words, bytes)) return false;
    length = bytes % 8 == 0 ? bytes / 8 : 0;  // most likely eight lines of one length
    return true;
  }
};

}  // namespace

const Reader avx512 = reader_of<Avx512>("AVX-512");

}  // namespace stream::groups

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#endif
