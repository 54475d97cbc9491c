// The stream library's wide code paths: built for SSE4.2, for AVX2 (with BMI1), and some for
// AVX-512 with its byte permutes (BW, VL, VBMI, VBMI2), function by function or file by file,
// and taken when the CPU running the program has them (asked once), so that one binary runs
// everywhere.
//
// Build options (definitions): PIXDAQ_NO_AVX512 leaves out the AVX-512 paths, PIXDAQ_NO_AVX2
// the AVX2 and AVX-512 ones, PIXDAQ_SCALAR_ONLY every wide path; so any machine can measure
// the paths of older CPUs (the tests build each of them).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(PIXDAQ_SCALAR_ONLY)
#include <immintrin.h>

// The SSE4.2 level (with SSSE3's byte shuffles) that every x86-64 PC of the last fifteen years
// has; callers check have_sse4() first.
#define PIXDAQ_SSE4 1
// Marks a function built for SSE4.2; callers check have_sse4() first.
#define PIXDAQ_SSE4_TARGET __attribute__((target("sse4.2")))

#ifndef PIXDAQ_NO_AVX2
#define PIXDAQ_WIDE 1
// Marks a function built for AVX2 and BMI1; callers check have_avx2() first.
#define PIXDAQ_AVX2 __attribute__((target("avx2,bmi")))

#ifndef PIXDAQ_NO_AVX512
#define PIXDAQ_WIDE512 1
// Marks a function built for AVX-512 BW, VL, VBMI and VBMI2 (and BMI2); callers check
// have_avx512() first.
#define PIXDAQ_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2")))
#endif
#endif

namespace stream::cpu {
// Each answer is asked once. The paths are chosen by static initialisers, which may run before
// the runtime's own constructors have read the CPU's model: the first question reads it.
inline bool cpu_model_read() {
  static const bool read = (__builtin_cpu_init(), true);
  return read;
}
inline bool have_sse4() {
  static const bool yes =
      cpu_model_read() && __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("ssse3");
  return yes;
}
#ifdef PIXDAQ_WIDE
inline bool have_avx2() {
  static const bool yes = cpu_model_read() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return yes;
}
#endif
#ifdef PIXDAQ_WIDE512
inline bool have_avx512() {
  static const bool yes = have_avx2() && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                          __builtin_cpu_supports("bmi2");
  return yes;
}
#endif
}  // namespace stream::cpu
#endif
