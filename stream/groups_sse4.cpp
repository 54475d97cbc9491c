// The SSE4 group reader (SSSE3 byte shuffles, SSE4.1 tests), for CPUs without AVX2: the AVX2
// reader's lane work at half the width, one line to a register.
#include <array>
#include <cstddef>
#include <cstdint>

#include "stream/groups.hpp"

#ifdef PIXDAQ_SSE4
#include <immintrin.h>

// Everything below is built for SSE4.2; chosen() takes this reader only on such CPUs.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.2")
#endif

#include "stream/groups_common.hpp"

namespace stream::groups {
namespace {

// The words of eight lines: lines 0 to 3 in lo, 4 to 7 in hi.
struct Words128 {
  __m128i lo, hi;
};

PIXDAQ_GROUPS_INLINE __m128i address_is(__m128i w, __m128i address) {
  return _mm_cmpeq_epi32(_mm_srai_epi32(w, 14), address);
}

PIXDAQ_GROUPS_INLINE bool any_address(const Words128& w, int address) {
  const __m128i a = _mm_set1_epi32(address);
  return _mm_movemask_epi8(_mm_or_si128(address_is(w.lo, a), address_is(w.hi, a))) != 0;
}

// The addresses are first, first + 1, ..., first + 7.
PIXDAQ_GROUPS_INLINE bool addresses_from(const Words128& w, int first) {
  const __m128i lo = _mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3));
  const __m128i hi = _mm_add_epi32(lo, _mm_set1_epi32(4));
  return _mm_movemask_epi8(_mm_and_si128(address_is(w.lo, lo), address_is(w.hi, hi))) == 0xffff;
}

PIXDAQ_GROUPS_INLINE bool tags_clear(const Words128& w) {
  return _mm_testz_si128(_mm_or_si128(w.lo, w.hi), _mm_set1_epi32(0x3000)) != 0;
}

PIXDAQ_GROUPS_INLINE bool any_trigger(const Words128& w) {
  const __m128i field = _mm_set1_epi32(0x3000), trigger = _mm_set1_epi32(0x1000);
  return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(w.lo, field), trigger),
                                        _mm_cmpeq_epi32(_mm_and_si128(w.hi, field), trigger))) != 0;
}

// The eight samples, sign-extended from their 14 bits, at to.
PIXDAQ_GROUPS_INLINE void store_samples(const Words128& w, std::int32_t* to) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_srai_epi32(_mm_slli_epi32(w.lo, 18), 18));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4), _mm_srai_epi32(_mm_slli_epi32(w.hi, 18), 18));
}

PIXDAQ_GROUPS_INLINE std::uint32_t last_word(const Words128& w) {
  return static_cast<std::uint32_t>(_mm_extract_epi32(w.hi, 3));
}

PIXDAQ_GROUPS_INLINE __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
PIXDAQ_GROUPS_INLINE __m128i row(const std::int8_t* r) { return load(r); }

// The nibble value of every byte x that is a hexadecimal digit, and the check that it is one,
// as in the AVX2 reader (see there).
PIXDAQ_GROUPS_INLINE __m128i nibbles(__m128i x, __m128i f) {
  return _mm_min_epu8(_mm_sub_epi8(x, _mm_set1_epi8('0')), _mm_sub_epi8(f, _mm_set1_epi8('a' - 10)));
}
PIXDAQ_GROUPS_INLINE __m128i lower_digits(__m128i nibbles) {
  const __m128i digits =
      _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  return _mm_shuffle_epi8(digits, nibbles);
}

// The eight digits of line 2j in bytes 0 to 7 of digits and those of line 2j + 1 in bytes 8 to
// 15, the most significant first: clears ok where a byte is not a hexadecimal digit, and adds
// their words to w as words 2j and 2j + 1 (w[0] holds words 0 to 3, w[1] 4 to 7).
PIXDAQ_GROUPS_INLINE void two_words(__m128i digits, int j, __m128i& ok, __m128i (&w)[2]) {
  const __m128i f = _mm_or_si128(digits, _mm_set1_epi8(0x20));
  const __m128i v = nibbles(digits, f);
  ok = _mm_and_si128(ok, _mm_cmpeq_epi8(lower_digits(v), f));
  // Digit pairs as bytes in the low byte of each 16-bit lane: lanes 0 to 3 the first line's
  // word, 4 to 7 the second's, the most significant first; they become dwords 2 (j % 2) and
  // 2 (j % 2) + 1.
  const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi16(0x0110));
  alignas(16) static constexpr std::int8_t picks[2][16] = {
      {6, 4, 2, 0, 14, 12, 10, 8, -1, -1, -1, -1, -1, -1, -1, -1},
      {-1, -1, -1, -1, -1, -1, -1, -1, 6, 4, 2, 0, 14, 12, 10, 8}};
  const __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i*>(picks[j % 2]));
  w[j / 2] = _mm_or_si128(w[j / 2], _mm_shuffle_epi8(pairs, pick));
}

// Eight short data lines of n bytes each at p ("0x", n - 3 digits, a line feed), line k at
// p + n * k, two lines to a register: the digits of lines 2j and 2j + 1 side by side (behind
// '0's where they are fewer than eight), checked and converted at once. True with their words
// in line order when they all are such lines.
template <int n>
PIXDAQ_GROUPS_INLINE bool alike(const char* p, Words128& words) {
  using L = PairedLines<n>;
  const PairShape& shape = pair_shape(n, n);
  __m128i ok = _mm_set1_epi8(-1);
  __m128i w[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  for (int j = 0; j < 4; ++j) {
    const char* const q = p + 2 * n * j;
    const __m128i x1 = load(q);
    const __m128i x2 = L::o == 0 ? x1 : load(q + L::o);
    const __m128i frame = _mm_or_si128(_mm_and_si128(x1, row(L::masks.frame1.data())),
                                       _mm_and_si128(x2, row(L::masks.frame2.data())));
    ok = _mm_and_si128(ok, _mm_cmpeq_epi8(frame, row(L::masks.chars.data())));
    const __m128i first = L::r > 0 ? _mm_srli_si128(x1, L::r) : _mm_slli_si128(x1, L::l);
    __m128i digits = _mm_blend_epi16(first, _mm_slli_si128(x2, L::s), 0xf0);
    if constexpr (n != 11)
      digits = _mm_or_si128(_mm_and_si128(digits, row(shape.keep.data())), row(shape.fill.data()));
    two_words(digits, j, ok, w);
  }
  if (_mm_movemask_epi8(ok) != 0xffff) return false;
  words.lo = w[0];
  words.hi = w[1];
  return true;
}

// Bit i set where byte i of the 16 at p is a line feed.
PIXDAQ_GROUPS_INLINE std::uint64_t feeds(const char* p) {
  return static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(p), _mm_set1_epi8('\n'))));
}

// Eight short data lines of any lengths at p: their ends from the line feeds of the 96 bytes at
// p, then each line in a register that ends with its last digit (the 16 bytes in front of p may
// be loaded). True with their words in line order, their length together in bytes and, when
// the eight most likely have one length, that length in alike_length (else 0).
PIXDAQ_GROUPS_INLINE bool any(const char* p, Words128& words, int& bytes, int& alike_length) {
  const std::uint64_t low = feeds(p) | feeds(p + 16) << 16 | feeds(p + 32) << 32 | feeds(p + 48) << 48;
  const std::uint64_t high = feeds(p + 64) | feeds(p + 80) << 16;
  int end[8], n[8];
  if (!line_ends(p, low, high, end, n)) return false;
  // The digits of two lines at a time: the last eight bytes in front of each line feed side by
  // side, those that are not digits of its line made '0'.
  __m128i ok = _mm_set1_epi8(-1);
  __m128i w[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  for (int j = 0; j < 4; ++j) {
    const __m128i first = load(p + end[2 * j] - 16);
    const __m128i second = load(p + end[2 * j + 1] - 16);
    const PairShape& shape = pair_shape(n[2 * j], n[2 * j + 1]);
    const __m128i both = _mm_blend_epi16(_mm_srli_si128(first, 8), second, 0xf0);
    two_words(_mm_or_si128(_mm_and_si128(both, row(shape.keep.data())), row(shape.fill.data())), j, ok, w);
  }
  if (_mm_movemask_epi8(ok) != 0xffff) return false;
  words.lo = w[0];
  words.hi = w[1];
  bytes = end[7] + 1;
  // Eight times the last one's length: most likely all of that length, and so the next ones,
  // which alike then checks in full.
  alike_length = bytes == 8 * n[7] ? n[7] : 0;
  return true;
}

struct Sse4 {
  using Words = Words128;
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

const Reader sse4 = reader_of<Sse4>("SSE4");

}  // namespace stream::groups

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
