#include "stream/encode.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "stream/cpu.hpp"

namespace stream {

static_assert(std::endian::native == std::endian::little,
              "the 16-bit encodings are written straight from memory, low byte first");
static_assert(text_frame_bytes <= Output::scratch_size && sparse::frame_bytes <= Output::scratch_size &&
                  dense::frame_bytes <= Output::scratch_size,
              "every writer stages its frame in the output's scratch area");

namespace {

// Frame-sized staging for the 16-bit encodings; the writers share the output's scratch area.
std::int16_t* samples16(Output& out) { return reinterpret_cast<std::int16_t*>(out.scratch()); }

// One text line per slot.
void format_lines(const std::int32_t* samples, std::size_t n, char* q) {
  for (std::size_t i = 0; i < n; ++i, q += formats::hex_line_bytes)
    formats::hex_line(q, static_cast<std::uint32_t>(samples[i]));
}

// The vector constants below are laid out lane by lane.
// clang-format off
#ifdef PIXDAQ_SSE4
// Text lines four slots at a time (n a multiple of four): the 32 nibbles of four samples, most
// significant first, as digits in two registers, then each line picked from them into a
// register of its own with "0x" and the line feed, stored 11 bytes after the one before. Writes
// up to 5 bytes past the n lines.
PIXDAQ_SSE4_TARGET void format_lines_sse4(const std::int32_t* samples, std::size_t n, char* q) {
  const __m128i big_endian = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c',
                                       'd', 'e', 'f');
  const __m128i frame_chars = _mm_setr_epi8('0', 'x', 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, 0, 0, 0);
  const __m128i first = _mm_setr_epi8(-1, -1, 0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1);
  const __m128i second = _mm_setr_epi8(-1, -1, 8, 9, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1);
  const __m128i low4 = _mm_set1_epi8(0x0f);
  for (std::size_t i = 0; i + 4 <= n; i += 4, q += 44) {
    const __m128i b =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i)), big_endian);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), low4);
    const __m128i low = _mm_and_si128(b, low4);
    const __m128i d01 = _mm_shuffle_epi8(digits, _mm_unpacklo_epi8(high, low));
    const __m128i d23 = _mm_shuffle_epi8(digits, _mm_unpackhi_epi8(high, low));
    const __m128i lines[4] = {_mm_shuffle_epi8(d01, first), _mm_shuffle_epi8(d01, second),
                              _mm_shuffle_epi8(d23, first), _mm_shuffle_epi8(d23, second)};
    for (int k = 0; k < 4; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 11 * k), _mm_or_si128(lines[k], frame_chars));
  }
}
#endif

#ifdef PIXDAQ_WIDE


// Text lines eight slots at a time, as the SSE4 lines below lane by lane: the digits of
// samples 0, 1 and 4, 5 in one register, of 2, 3 and 6, 7 in another, each line picked from
// them into a lane with "0x" and the line feed and stored 11 bytes after the one before, in
// line order, so that its five spare bytes are overwritten by the next line. Writes up to
// 5 bytes past the n lines (n a multiple of eight).
PIXDAQ_AVX2 void format_lines_wide(const std::int32_t* samples, std::size_t n, char* q) {
  const __m256i big_endian = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                              3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c',
                                          'd', 'e', 'f', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                          'a', 'b', 'c', 'd', 'e', 'f');
  const __m256i frame_chars = _mm256_setr_epi8('0', 'x', 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, 0, 0, 0,
                                               '0', 'x', 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, 0, 0, 0);
  const __m256i first = _mm256_setr_epi8(-1, -1, 0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1,
                                         -1, -1, 0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1);
  const __m256i second = _mm256_setr_epi8(-1, -1, 8, 9, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1,
                                          -1, -1, 8, 9, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1);
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  for (std::size_t i = 0; i + 8 <= n; i += 8, q += 88) {
    const __m256i b =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i)), big_endian);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(b, 4), low4);
    const __m256i low = _mm256_and_si256(b, low4);
    const __m256i d01 = _mm256_shuffle_epi8(digits, _mm256_unpacklo_epi8(high, low));
    const __m256i d23 = _mm256_shuffle_epi8(digits, _mm256_unpackhi_epi8(high, low));
    // Lane 0 holds line k, lane 1 line k + 4.
    const __m256i lines[4] = {
        _mm256_or_si256(_mm256_shuffle_epi8(d01, first), frame_chars),
        _mm256_or_si256(_mm256_shuffle_epi8(d01, second), frame_chars),
        _mm256_or_si256(_mm256_shuffle_epi8(d23, first), frame_chars),
        _mm256_or_si256(_mm256_shuffle_epi8(d23, second), frame_chars)};
    for (int k = 0; k < 4; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 11 * k), _mm256_castsi256_si128(lines[k]));
    for (int k = 0; k < 4; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 44 + 11 * k), _mm256_extracti128_si256(lines[k], 1));
  }
}


#ifdef PIXDAQ_WIDE512
// GCC 12's AVX-512 intrinsics pass an undefined value where the result has no masked-off bytes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// With AVX-512: the 64 nibbles of eight samples as digits, then the 88 bytes of their lines
// picked from them and from "0x\n" with two byte permutes. Writes up to 8 bytes past the n lines.
struct TextLines512 {
  std::array<std::int8_t, 128> pick{};  // line byte k: the digit (0 to 63) or 64 + "0x\n" index
  std::array<std::int8_t, 64> digits{};
  std::array<std::int8_t, 64> frame{};
};

alignas(64) constexpr TextLines512 text_lines512 = [] {
  TextLines512 t;
  for (int k = 0; k < 128; ++k) {
    const int line = k / 11 < 8 ? k / 11 : 7, at = k < 88 ? k % 11 : 10;
    // Digit at of a line: nibble high (even) or low (odd) of byte 3 - (at - 2) / 2 of the sample;
    // the low nibbles lie in bytes 0 to 31, the high ones in 32 to 63.
    const int byte = 4 * line + 3 - (at - 2) / 2;
    t.pick[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(
        at == 0 ? 64 : at == 1 ? 65 : at == 10 ? 66 : ((at - 2) % 2 == 0 ? 32 + byte : byte));
  }
  for (int i = 0; i < 16; ++i) t.digits[static_cast<std::size_t>(i)] = "0123456789abcdef"[i];
  t.frame[0] = '0';
  t.frame[1] = 'x';
  t.frame[2] = '\n';
  return t;
}();

PIXDAQ_AVX512 void format_lines_512(const std::int32_t* samples, std::size_t n, char* q) {
  const __m512i digits = _mm512_load_si512(text_lines512.digits.data());
  const __m512i frame = _mm512_load_si512(text_lines512.frame.data());
  const __m512i pick_low = _mm512_load_si512(text_lines512.pick.data());
  const __m512i pick_high = _mm512_load_si512(text_lines512.pick.data() + 64);
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  for (std::size_t i = 0; i + 8 <= n; i += 8, q += 88) {
    const __m256i eight = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
    const __m512i nibbles = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_and_si256(eight, low4)),
                                               _mm256_and_si256(_mm256_srli_epi16(eight, 4), low4), 1);
    const __m512i chars = _mm512_permutexvar_epi8(nibbles, digits);
    _mm512_storeu_si512(q, _mm512_permutex2var_epi8(chars, pick_low, frame));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 64),
                        _mm512_castsi512_si256(_mm512_permutex2var_epi8(chars, pick_high, frame)));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#endif
// clang-format on

// The widest text formatter of this CPU (nullptr: the plain one only), chosen once at start.
using Lines = void (*)(const std::int32_t* samples, std::size_t n, char* q);

Lines choose_lines() {
#ifdef PIXDAQ_WIDE512
  if (cpu::have_avx512()) return format_lines_512;
#endif
#ifdef PIXDAQ_WIDE
  if (cpu::have_avx2()) return format_lines_wide;
#endif
#ifdef PIXDAQ_SSE4
  if (cpu::have_sse4()) return format_lines_sse4;
#endif
  return nullptr;
}

const Lines wide_lines = choose_lines();

// Formats the text encoding of frame into buffer, which holds text_frame_bytes.
void format_text(const Frame& frame, char* buffer) {
  std::memcpy(buffer, "marker\n", 7);
  std::size_t done = 0;
  // The last eight lines the plain way, so that nothing is stored past the frame's text.
  if (wide_lines != nullptr) {
    done = frame.size() - 8;
    wide_lines(frame.data(), done, buffer + 7);
  }
  format_lines(frame.data() + done, frame.size() - done, buffer + 7 + 11 * done);
}

}  // namespace

int push(const Frame& frame, Output& out) {
  format_text(frame, out.scratch());
  return out.write(out.scratch(), text_frame_bytes) ? 1 : 0;
}

int sparse::pushs(const Frame& frame, Output& out) {
  std::int16_t* q = samples16(out);
  for (int k = 0; k < static_cast<int>(formats::sparse::samples); ++k)
    q[k] = static_cast<std::int16_t>(frame[static_cast<std::size_t>(formats::slot_of_sample(true, k))]);
  return out.write(q, frame_bytes) ? 1 : 0;
}

namespace {

// The low 16 bits of every sample; built once more with AVX2 and with SSE4 (whose byte
// shuffles narrow without saturating) for the CPUs that have them, chosen once at start.
[[gnu::always_inline]] inline void narrow_loop(const Frame& frame, std::int16_t* q) {
  for (std::size_t s = 0; s < frame.size(); ++s) q[s] = static_cast<std::int16_t>(frame[s]);
}
#ifdef PIXDAQ_WIDE
PIXDAQ_AVX2 void narrow_wide(const Frame& frame, std::int16_t* q) { narrow_loop(frame, q); }
#endif
#ifdef PIXDAQ_SSE4
PIXDAQ_SSE4_TARGET void narrow_sse4(const Frame& frame, std::int16_t* q) { narrow_loop(frame, q); }
#endif

using Narrow = void (*)(const Frame& frame, std::int16_t* q);

Narrow choose_narrow() {
#ifdef PIXDAQ_WIDE
  if (cpu::have_avx2()) return narrow_wide;
#endif
#ifdef PIXDAQ_SSE4
  if (cpu::have_sse4()) return narrow_sse4;
#endif
  return narrow_loop;
}

const Narrow narrow = choose_narrow();

}  // namespace

int dense::pushs(const Frame& frame, Output& out) {
  std::int16_t* q = samples16(out);
  narrow(frame, q);
  return out.write(q, frame_bytes) ? 1 : 0;
}

}  // namespace stream
