// The AVX2 group reader (with BMI1): two lines to a register, one per 16-byte lane.
#include <array>
#include <cstddef>
#include <cstdint>

#include "stream/groups.hpp"

#ifdef PIXDAQ_WIDE
#include <immintrin.h>

// Everything below is built for AVX2 and BMI1; chosen() takes this reader only on such CPUs.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi")
#endif

#define PIXDAQ_GROUPS_BMI  // tzcnt
#include "stream/groups_common.hpp"
#include "stream/groups_words256.hpp"

namespace stream::groups {
namespace {

// Constants of the lane conversions, built from immediates where they are used.
PIXDAQ_GROUPS_INLINE __m256i bytes_of(char c) { return _mm256_set1_epi8(c); }
PIXDAQ_GROUPS_INLINE __m256i both_lanes(const std::array<std::int8_t, 16>& row) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data())));
}
// 16 bytes at lane0 and 16 at lane1 in one register.
PIXDAQ_GROUPS_INLINE __m256i two(const void* lane0, const void* lane1) {
  return _mm256_loadu2_m128i(static_cast<const __m128i*>(lane1), static_cast<const __m128i*>(lane0));
}

// The nibble value of every byte x that is a hexadecimal digit (any value for the others),
// where f is x with bit 5 set in the digit bytes: the smaller of the offset of x from '0' and
// of f from 'a' - 10, both wrapping. A digit byte is exactly one whose lower-case digit of
// that value, looked up with its low four bits (0 when bit 7 is set), is f: the control
// characters 0x10 to 0x19, which f turns into digits, have values above 0x7f.
PIXDAQ_GROUPS_INLINE __m256i nibbles(__m256i x, __m256i f) {
  return _mm256_min_epu8(_mm256_sub_epi8(x, bytes_of('0')), _mm256_sub_epi8(f, bytes_of('a' - 10)));
}
PIXDAQ_GROUPS_INLINE __m256i lower_digits(__m256i nibbles) {
  // clang-format off: lane by lane
  const __m256i digits =
      _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', '0',
                       '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  // clang-format on
  return _mm256_shuffle_epi8(digits, nibbles);
}
// The eight digits of two lines side by side in each lane, the most significant first (lane 0:
// lines 2j and 2j + 1, lane 1: lines 2j + 4 and 2j + 5): clears ok where a byte is not a
// hexadecimal digit, and adds their words to w as each lane's dwords 2j and 2j + 1.
PIXDAQ_GROUPS_INLINE void four_words(__m256i digits, int j, __m256i& ok, __m256i& w) {
  const __m256i f = _mm256_or_si256(digits, bytes_of(0x20));
  const __m256i v = nibbles(digits, f);
  ok = _mm256_and_si256(ok, _mm256_cmpeq_epi8(lower_digits(v), f));
  // Digit pairs as bytes in the low byte of each 16-bit lane: in each 128-bit lane, 0 to 3 the
  // first line's word, 4 to 7 the second's, the most significant first.
  const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi16(0x0110));
  alignas(32) static constexpr std::int8_t picks[2][32] = {
      {6, 4, 2, 0, 14, 12, 10, 8, -1, -1, -1, -1, -1, -1, -1, -1,
       6, 4, 2, 0, 14, 12, 10, 8, -1, -1, -1, -1, -1, -1, -1, -1},
      {-1, -1, -1, -1, -1, -1, -1, -1, 6, 4, 2, 0, 14, 12, 10, 8,
       -1, -1, -1, -1, -1, -1, -1, -1, 6, 4, 2, 0, 14, 12, 10, 8}};
  const __m256i pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(picks[j]));
  w = _mm256_or_si256(w, _mm256_shuffle_epi8(pairs, pick));
}

// Eight short data lines of n bytes each at p ("0x", n - 3 digits, a line feed), line k at
// p + n * k, four lines to a register: lines 2j and 2j + 1 in lane 0, 2j + 4 and 2j + 5 in lane
// 1, their digits side by side (as in any, behind '0's where they are fewer than eight), checked
// and converted at once. True with their words in line order when they all are such lines.
template <int n>
PIXDAQ_GROUPS_INLINE bool alike(const char* p, Words256& words) {
  using L = PairedLines<n>;
  const PairShape& shape = pair_shape(n, n);
  __m256i ok = _mm256_set1_epi8(-1);
  __m256i w = _mm256_setzero_si256();
  for (int j = 0; j < 2; ++j) {
    const char* const q = p + 2 * n * j;
    const __m256i x1 = two(q, q + 4 * n);
    const __m256i x2 = L::o == 0 ? x1 : two(q + L::o, q + 4 * n + L::o);
    const __m256i frame = _mm256_or_si256(_mm256_and_si256(x1, both_lanes(L::masks.frame1)),
                                          _mm256_and_si256(x2, both_lanes(L::masks.frame2)));
    ok = _mm256_and_si256(ok, _mm256_cmpeq_epi8(frame, both_lanes(L::masks.chars)));
    const __m256i first = L::r > 0 ? _mm256_bsrli_epi128(x1, L::r) : _mm256_bslli_epi128(x1, L::l);
    const __m256i second = _mm256_bslli_epi128(x2, L::s);
    __m256i digits = _mm256_blend_epi16(first, second, 0xf0);
    if constexpr (n != 11)
      digits = _mm256_or_si256(_mm256_and_si256(digits, both_lanes(shape.keep)), both_lanes(shape.fill));
    four_words(digits, j, ok, w);
  }
  if (_mm256_movemask_epi8(ok) != -1) return false;
  words.v = w;
  return true;
}

// Bit i set where byte i of the 32 at p is a line feed.
PIXDAQ_GROUPS_INLINE std::uint32_t feeds(const char* p) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), bytes_of('\n'))));
}

// Eight short data lines of any lengths at p: their ends from the line feeds of the 96 bytes
// at p, then each line in a lane that ends with its last digit (the 16 bytes in front of p may
// be loaded). True with their words in line order, their length together in bytes and, when
// the eight most likely have one length, that length in alike_length (else 0).
PIXDAQ_GROUPS_INLINE bool any(const char* p, Words256& words, int& bytes, int& alike_length) {
  const std::uint64_t low = feeds(p) | std::uint64_t{feeds(p + 32)} << 32;
  const std::uint64_t high = feeds(p + 64);
  int end[8], n[8];
  if (!line_ends(p, low, high, end, n)) return false;
  // The digits of four lines at a time, two to a lane: the last eight bytes in front of each
  // line feed side by side, those that are not digits of its line made '0'. Lane 0 holds lines
  // 2j and 2j + 1, lane 1 lines 2j + 4 and 2j + 5.
  __m256i ok = _mm256_set1_epi8(-1);
  __m256i w = _mm256_setzero_si256();
  for (int j = 0; j < 2; ++j) {
    const int a = 2 * j, b = 2 * j + 4;
    const __m256i first = two(p + end[a] - 16, p + end[b] - 16);
    const __m256i second = two(p + end[a + 1] - 16, p + end[b + 1] - 16);
    const PairShape& s0 = pair_shape(n[a], n[a + 1]);
    const PairShape& s1 = pair_shape(n[b], n[b + 1]);
    const __m256i both = _mm256_blend_epi16(_mm256_srli_si256(first, 8), second, 0xf0);
    const __m256i digits = _mm256_or_si256(_mm256_and_si256(both, two(s0.keep.data(), s1.keep.data())),
                                           two(s0.fill.data(), s1.fill.data()));
    four_words(digits, j, ok, w);
  }
  if (_mm256_movemask_epi8(ok) != -1) return false;
  words.v = w;
  bytes = end[7] + 1;
  // Eight times the last one's length: most likely all of that length, and so the next ones,
  // which alike then checks in full.
  alike_length = bytes == 8 * n[7] ? n[7] : 0;
  return true;
}

struct Avx2 {
  using Words = Words256;
  // Readable bytes that a group of eight lines needs at its start (its lines lie within the
  // first 88).
  static constexpr std::ptrdiff_t span = 96;
  template <int n>
  PIXDAQ_GROUPS_INLINE static bool alike(const char* p, Words& words) {
    return groups::alike<n>(p, words);
  }
  PIXDAQ_GROUPS_INLINE static bool any(const char* p, Words& words, int& bytes, int& length) {
    return groups::any(p, words, bytes, length);
  }
};

}  // namespace

const Reader avx2 = reader_of<Avx2>("AVX2");

}  // namespace stream::groups

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
