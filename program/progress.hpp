// The progress line that a program keeps on standard error when that is a terminal.
#pragma once

#include <ctime>

namespace program {

// One line, redrawn at most four times a second and erased before anything else is printed
// and at the end. A terminal that TERM names "dumb" gets no control sequences: the line is
// overwritten with blanks instead. Drawing allocates nothing.
class ProgressLine {
 public:
  // The acquiring programs' line, "PROGRAM: COUNT of REQUESTED UNIT, RATE UNIT/s, MB MB written",
  // drawn at once. Standard output, when it shares the terminal, is held back and released at
  // each redraw, so that its lines never run into the progress line. Shows nothing unless
  // standard error is a terminal.
  void begin(const char* program, const char* unit, int requested);
  // count items written, bytes in the file.
  void update(int count, unsigned long long bytes) {
    if (enabled_ && due()) draw_items(count, bytes);
  }

  // Any other line: starts its clock, so that the next due() is true. Shows nothing unless
  // standard error is a terminal.
  void start();
  // True when the line is shown and a redraw is due: at the first call after start(), then at
  // most every quarter of a second.
  bool due();
  // Seconds from start() (or begin()) to the last redraw that was due.
  double seconds() const;
  // Draws the line printf(format, ...) in place of the one shown.
  void show(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Erases the line and releases standard output.
  void clear();

 private:
  void draw_items(int count, unsigned long long bytes);
  // Moves to the start of the line and erases what is shown there.
  void erase();

  const char* program_ = "";
  const char* unit_ = "";
  int requested_ = 0;
  bool enabled_ = false;
  bool shown_ = false;
  bool drawn_ = false;     // since start()
  bool plain_ = false;     // a dumb terminal
  int shown_columns_ = 0;  // of the line on a dumb terminal
  timespec start_{};
  timespec last_{};
};

}  // namespace program
