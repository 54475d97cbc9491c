/*
 * Turns option text into checked numbers, formats numbers, and reads noise maps and masks that
 * must be whole. Both option readers share one strict parse and throw a usage error on refusal.
 * The file readers return false instead, with the reason in why.
 */
#include "analysis/tool.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "program/options.hpp"

namespace analysis::tool {

namespace {

// text as a whole finite number; nothing when it is not one.
std::optional<double> finite_number(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "5x" leaves end on the x. Empty text
  // leaves end on the terminator and needs its own test.
  if (text.empty() || *end != 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::string number(double x, int digits) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, x);
  return text;
}

// The returned reader keeps a reference to into and the bare name pointer, so both must outlive
// it.
OptionReader number_at_least(const char* name, double& into, double lo) {
  return [name, &into, lo](const std::string& text) {
    const std::optional<double> v = finite_number(text);
    if (!v || !(*v >= lo))
      throw program::UsageError(std::string(name) + " needs a number of at least " + number(lo, 4) +
                                ", not " + text);
    into = *v;
  };
}

OptionReader number_above(const char* name, double& into, double lo) {
  return [name, &into, lo](const std::string& text) {
    const std::optional<double> v = finite_number(text);
    if (!v || !(*v > lo))
      throw program::UsageError(std::string(name) + " needs a number above " + number(lo, 4) + ", not " +
                                text);
    into = *v;
  };
}

bool read_whole_map(const std::filesystem::path& path, formats::MapFile& map, std::string& why) {
  if (!formats::read_map(path, map, why)) return false;
  // A read can succeed and still record damage.
  if (!map.damage) return true;
  why = "broken at " + formats::describe(*map.damage);
  return false;
}

bool read_whole_mask(const std::filesystem::path& path, formats::MaskFile& mask, std::string& why) {
  if (!formats::read_mask(path, mask, why)) return false;
  if (!mask.damage) return true;
  why = "broken at " + formats::describe(*mask.damage);
  return false;
}

}  // namespace analysis::tool
