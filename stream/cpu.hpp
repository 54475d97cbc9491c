// The stream library's wide code paths: built for AVX2 (with BMI1), and some for AVX-512 with
// its byte permutes (BW, VL, VBMI, VBMI2), function by function, and taken when the CPU running
// the program has them (asked once), so that one binary runs everywhere.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(PIXDAQ_SCALAR_ONLY)
#include <immintrin.h>

#define PIXDAQ_WIDE 1
// Marks a function built for AVX2 and BMI1; callers check have_avx2() first.
#define PIXDAQ_AVX2 __attribute__((target("avx2,bmi")))

// PIXDAQ_NO_AVX512 leaves out the AVX-512 paths (the tests build the AVX2 paths alone so).
#ifndef PIXDAQ_NO_AVX512
#define PIXDAQ_WIDE512 1
// Marks a function built for AVX-512 BW, VL, VBMI and VBMI2 (and BMI2); callers check
// have_avx512() first.
#define PIXDAQ_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2")))
#endif

namespace stream::cpu {
inline bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return yes;
}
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
