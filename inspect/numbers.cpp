/*
 * Converts option text to numbers and answers nullopt for anything unusable, so callers test one
 * optional and never see a partly read value.
 */
#include "inspect/numbers.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace inspect {

std::optional<long long> parse_integer(std::string_view text, long long lo, long long hi) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // end must reach the end of the text: "12x" stops at the x and is refused.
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

}  // namespace inspect
