// The stream library's wide code paths: built for AVX2 (with BMI1) function by function and
// taken when the CPU running the program has both (asked once), so that one binary runs
// everywhere.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(PIXDAQ_SCALAR_ONLY)
#include <immintrin.h>

#define PIXDAQ_WIDE 1
// Marks a function built for AVX2 and BMI1; callers check have_avx2() first.
#define PIXDAQ_AVX2 __attribute__((target("avx2,bmi")))

namespace stream::cpu {
inline bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return yes;
}
}  // namespace stream::cpu
#endif
