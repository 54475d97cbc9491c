/*
 * Keeps one status line on standard error by erasing the old text and printing the new. start()
 * settles whether and how to draw; due() then limits the pace and stamps last_, which seconds()
 * and the rate are computed from. show() does not test enabled_, so callers ask due() first.
 */
#include "program/progress.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace program {

namespace {
double seconds_between(const timespec& a, const timespec& b) {
  // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2.
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}
}  // namespace

void ProgressLine::start() {
  enabled_ = ::isatty(STDERR_FILENO) == 1;
  if (!enabled_) return;
  const char* term = std::getenv("TERM");
  plain_ = term != nullptr && std::strcmp(term, "dumb") == 0;
  clock_gettime(CLOCK_MONOTONIC, &start_);
  last_ = start_;
  drawn_ = false;
}

bool ProgressLine::due() {
  if (!enabled_) return false;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (drawn_ && seconds_between(last_, now) < 0.25) return false;
  last_ = now;
  drawn_ = true;
  return true;
}

double ProgressLine::seconds() const { return seconds_between(start_, last_); }

void ProgressLine::show(const char* format, ...) {
  erase();
  // Held output goes out between erasing and redrawing, so it lands on an emptied line.
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  const int columns = std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  shown_ = true;
  shown_columns_ = columns > 0 ? columns : 0;
}

void ProgressLine::begin(const char* program, const char* unit, int requested) {
  program_ = program;
  unit_ = unit;
  requested_ = requested > 1 ? requested : 1;
  start();
  if (!enabled_) return;
  if (::isatty(STDOUT_FILENO) == 1) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // Called for its effect: it sets drawn_, so the first update() waits out the quarter second.
  due();
  draw_items(0, 0);
}

void ProgressLine::draw_items(int count, unsigned long long bytes) {
  const double elapsed = seconds();
  // No time may have passed at the first draw, hence the guard against dividing by zero.
  const double rate = elapsed > 0 ? count / elapsed : 0.0;
  show("%s: %d of %d %s, %.1f %s/s, %.1f MB written", program_, count, requested_, unit_, rate, unit_,
       static_cast<double>(bytes) / 1e6);
}

void ProgressLine::erase() {
  if (!plain_) {
    std::fputs("\r\033[K", stderr);
    return;
  }
  std::fputc('\r', stderr);
  if (!shown_ || shown_columns_ == 0) return;
  // Pads an empty string to the old width: 42 columns give 42 blanks.
  std::fprintf(stderr, "%*s\r", shown_columns_, "");
  shown_columns_ = 0;
}

void ProgressLine::clear() {
  if (!enabled_) return;
  if (shown_) erase();
  std::fflush(stderr);
  std::fflush(stdout);
  shown_ = false;
}

}  // namespace program
