// What a run printed, kept within bounds: the first and the last catalogue::kept_bytes of a
// stream, its length, and the number of dumps the program read. Memory is set aside once; adding
// output allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace run {

class Kept {
 public:
  explicit Kept(std::size_t keep);
  void add(std::string_view bytes);
  const std::string& head() const { return head_; }
  // The last bytes, up to keep of them (they overlap the head when the stream is short).
  std::string tail() const;
  long long bytes() const { return total_; }

 private:
  std::size_t keep_;
  std::string head_;
  std::vector<char> ring_;  // the last bytes, the oldest at ring_pos_ once full
  std::size_t ring_pos_ = 0;
  long long total_ = 0;
};

// Counts the dumps that a program read from what it prints on standard output, across chunks
// cut anywhere. A line that begins with "There are " ends a dump (it was used up); the line of a
// first pixel found ("I find first pixel in ") or the message of a dump without one ("Data
// received in kvz.dro is wrong") tells that a dump is in hand, and that one counts too when no
// "There are " line follows: the count was reached in it (a recorder prints nothing then), the
// run was stopped in it, or it had no first pixel. A line begins after a line feed or a carriage
// return, escape sequences at its start passed over: a progress line erased before it, where
// standard error comes the same way.
class DumpCounter {
 public:
  DumpCounter();
  void add(std::string_view bytes);
  long long count() const { return count_ + (in_hand_ ? 1 : 0); }

 private:
  // A text found anywhere in the stream (Knuth-Morris-Pratt: fallback[i] is the length of the
  // longest proper prefix of text that ends its first i + 1 bytes).
  struct Needle {
    explicit Needle(std::string_view t);
    bool step(char c);  // true when c completes the text
    std::string_view text;
    std::array<std::size_t, 48> fallback{};
    std::size_t matched = 0;
  };
  std::size_t matched_ = 0;  // bytes of "There are " matched at the start of this line
  bool at_start_ = true;
  int escape_ = 0;  // in an escape sequence at the start of a line: 1 after ESC, 2 in a CSI
  Needle first_pixel_, no_first_pixel_;
  bool in_hand_ = false;
  long long count_ = 0;
};

}  // namespace run
