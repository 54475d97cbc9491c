/*
 * Counts items on one line of standard error, with a rate measured on the monotonic clock. begin()
 * decides once whether there is a line at all, and update() and clear() do nothing when there is
 * not. Each redraw erases the old line through erase(), lets held standard output out and prints
 * the new one; shown_ and shown_columns_ remember what there is to erase.
 */
#include "acquisition/progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace acquisition {

namespace {
double seconds_between(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}
}  // namespace

void ProgressLine::begin(const char* program, const char* unit, int requested) {
  program_ = program;
  unit_ = unit;
  requested_ = requested > 1 ? requested : 1;
  enabled_ = ::isatty(STDERR_FILENO) == 1;
  if (!enabled_) return;
  const char* term = std::getenv("TERM");
  plain_ = term != nullptr && std::strcmp(term, "dumb") == 0;
  if (::isatty(STDOUT_FILENO) == 1) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  clock_gettime(CLOCK_MONOTONIC, &start_);
  last_ = start_;
  redraw(0, 0, true);
}

void ProgressLine::redraw(int count, unsigned long long bytes, bool force) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // With last_ at 10.00 s, an update at 10.20 s is dropped. The forced draw from begin() skips
  // this test, since last_ equals start_ there.
  if (!force && seconds_between(last_, now) < 0.25) return;
  last_ = now;
  const double elapsed = seconds_between(start_, now);
  const double rate = elapsed > 0 ? count / elapsed : 0.0;
  erase();
  std::fflush(stdout);
  const int columns = std::fprintf(stderr, "%s: %d of %d %s, %.1f %s/s, %.1f MB written", program_, count,
                                   requested_, unit_, rate, unit_, static_cast<double>(bytes) / 1e6);
  std::fflush(stderr);
  shown_ = true;
  shown_columns_ = columns > 0 ? columns : 0;
}

void ProgressLine::erase() {
  if (!plain_) {
    std::fputs("\r\033[K", stderr);
    return;
  }
  std::fputc('\r', stderr);
  if (!shown_ || shown_columns_ == 0) return;
  // Pads an empty string to the old line's width: 60 columns become 60 blanks.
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

}  // namespace acquisition
