// The progress line that an acquiring program keeps on standard error when that is a terminal.
#pragma once

#include <ctime>

namespace acquisition {

// One line, redrawn at most four times a second and erased before anything else is printed
// and at the end. Standard output, when it shares the terminal, is held back and released at
// each redraw, so that its lines never run into the progress line. A terminal that TERM names
// "dumb" gets no control sequences: the line is overwritten with blanks instead.
class ProgressLine {
 public:
  // Shows nothing unless standard error is a terminal.
  void begin(const char* program, const char* unit, int requested);
  // count items written, bytes in the file.
  void update(int count, unsigned long long bytes) {
    if (enabled_) redraw(count, bytes, false);
  }
  // Erases the line and releases standard output.
  void clear();

 private:
  void redraw(int count, unsigned long long bytes, bool force);
  // Moves to the start of the line and erases what is shown there.
  void erase();

  const char* program_ = "";
  const char* unit_ = "";
  int requested_ = 0;
  bool enabled_ = false;
  bool shown_ = false;
  bool plain_ = false;     // a dumb terminal
  int shown_columns_ = 0;  // of the line on a dumb terminal
  timespec start_{};
  timespec last_{};
};

}  // namespace acquisition
