// The words of a group of eight lines in one AVX2 register, line order: what findfirst and eat
// ask of them. Included inside an AVX2 or AVX-512 target region (see groups_common.hpp).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "stream/frame.hpp"

namespace stream::groups {
namespace {

struct Words256 {
  __m256i v;
};

__attribute__((always_inline)) inline __m256i addresses(const Words256& w) {
  return _mm256_srai_epi32(w.v, 14);
}

__attribute__((always_inline)) inline bool any_address(const Words256& w, int address) {
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(addresses(w), _mm256_set1_epi32(address))) != 0;
}

// The addresses are first, first + 1, ..., first + 7.
__attribute__((always_inline)) inline bool addresses_from(const Words256& w, int first) {
  const __m256i expected =
      _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(addresses(w), expected)) == -1;
}

__attribute__((always_inline)) inline __m256i tag_fields(const Words256& w) {
  return _mm256_and_si256(w.v, _mm256_set1_epi32(0x3000));
}

__attribute__((always_inline)) inline bool tags_clear(const Words256& w) {
  const __m256i t = tag_fields(w);
  return _mm256_testz_si256(t, t) != 0;
}

__attribute__((always_inline)) inline bool any_trigger(const Words256& w) {
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(tag_fields(w), _mm256_set1_epi32(0x1000))) != 0;
}

// The eight samples, sign-extended from their 14 bits, at to.
__attribute__((always_inline)) inline void store_samples(const Words256& w, std::int32_t* to) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_srai_epi32(_mm256_slli_epi32(w.v, 18), 18));
}

__attribute__((always_inline)) inline std::uint32_t last_word(const Words256& w) {
  return static_cast<std::uint32_t>(_mm256_extract_epi32(w.v, 7));
}

}  // namespace
}  // namespace stream::groups
