/*
 * Splits, counts, repeats and compares strings for the tests, working on views and copying only
 * what it returns.
 */
#include "support/text.hpp"

namespace support {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    out.emplace_back(text.substr(0, lf));
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a", since nothing remains after the
    // line feed.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return out;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // Moving on by one character finds "aa" twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string repeat(std::string_view block, int n) {
  std::string out;
  // A negative n would turn into a huge size in the cast, so it reserves nothing.
  out.reserve(block.size() * static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) out += block;
  return out;
}

testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
  if (actual == expected) return testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  // If one string is the start of the other, i is the shorter length: "abc" against "abcd" reports
  // byte 3.
  return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                     << ", first difference at byte " << i;
}

}  // namespace support
