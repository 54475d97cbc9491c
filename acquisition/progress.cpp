#include "acquisition/progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace acquisition {

namespace {
double seconds_between(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}
}  // namespace

void Progress::begin(const char* program, const char* unit, int requested) {
  program_ = program;
  unit_ = unit;
  requested_ = requested > 1 ? requested : 1;
  enabled_ = ::isatty(STDERR_FILENO) == 1;
  if (!enabled_) return;
  if (::isatty(STDOUT_FILENO) == 1) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  clock_gettime(CLOCK_MONOTONIC, &start_);
  last_ = start_;
  redraw(0, 0, true);
}

void Progress::redraw(int count, unsigned long long bytes, bool force) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (!force && seconds_between(last_, now) < 0.25) return;
  last_ = now;
  const double elapsed = seconds_between(start_, now);
  const double rate = elapsed > 0 ? count / elapsed : 0.0;
  std::fputs("\r\033[K", stderr);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %d of %d %s, %.1f %s/s, %.1f MB written", program_, count, requested_, unit_,
               rate, unit_, static_cast<double>(bytes) / 1e6);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  if (!enabled_) return;
  if (shown_) std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  shown_ = false;
}

}  // namespace acquisition
