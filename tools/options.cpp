/*
 * Walks the arguments with one index that next() and value() both advance, so a value taken from
 * the following argument does not come up again as an operand. next() clears what it knew of the
 * argument before, so value() must be called before moving on.
 */
#include "tools/options.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace tools {

bool Args::next() {
  for (;;) {
    if (index_ + 1 >= argc_) return false;
    text_ = argv_[++index_];
    inline_.reset();
    option_ = false;
    if (!options_done_ && text_ == "--") {
      options_done_ = true;
      continue;
    }
    if (!options_done_ && text_.size() > 1 && text_[0] == '-') {
      option_ = true;
      const std::size_t eq = text_.find('=');
      name_ = text_.substr(0, eq);
      // Only the long form splits: "--k=3" has name "--k" and value "3", while "-k=3" is all name.
      if (eq != std::string_view::npos && text_.starts_with("--"))
        inline_ = text_.substr(eq + 1);
      else
        name_ = text_;
    }
    return true;
  }
}

std::optional<std::string_view> Args::value() {
  if (inline_) return inline_;
  if (index_ + 1 >= argc_) return std::nullopt;
  // Taken whatever it looks like, so "-5" can be a value.
  return std::string_view(argv_[++index_]);
}

std::optional<long long> parse_integer(std::string_view text, long long lo, long long hi) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < lo || value > hi) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  std::size_t used = 0;
  double value;
  try {
    value = std::stod(copy, &used);
  } catch (...) {
    return std::nullopt;
  }
  if (used != copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace tools
