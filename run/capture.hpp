// What a run printed, kept within bounds: the first and the last catalogue::kept_bytes of a
// stream, its length, and the number of dumps the program read ("There are" lines). Memory is
// set aside once; adding output allocates nothing.
#pragma once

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

// Counts the lines that begin with "There are " across chunks cut anywhere. A line begins
// after a line feed, and after a carriage return with the terminal's control sequences that
// follow it: on a terminal, standard error's progress line is erased ("\r\033[K") just before a
// line of standard output, and the two arrive as one stream.
class DumpCounter {
 public:
  void add(std::string_view bytes);
  long long count() const { return count_; }

 private:
  std::size_t matched_ = 0;  // bytes of the prefix matched at the start of this line
  bool at_start_ = true;
  // A control sequence being passed over at a line's start: 1 after ESC, 2 inside ESC [.
  int escape_ = 0;
  long long count_ = 0;
};

}  // namespace run
