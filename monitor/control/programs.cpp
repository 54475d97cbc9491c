#include "monitor/control/programs.hpp"

#include <algorithm>
#include <cctype>

#include "formats/programs.hpp"
#include "inspect/numbers.hpp"

namespace monitor::control {

namespace {

// From the toolkit's table: every program that runs the card, and those that reduce a noise
// scan's files (the noise map and the mask), which a morning's sequence runs between
// acquisitions.
const std::vector<Startable>& table() {
  static const std::vector<Startable> programs = [] {
    std::vector<Startable> out;
    for (const formats::Program& p : formats::programs()) {
      const bool reduces = p.naming == formats::Naming::maps || p.naming == formats::Naming::mask;
      if (!p.acquires && !reduces) continue;
      switch (p.operands) {
        case formats::Operands::label_count:
          out.push_back({p.name, Takes::label_count, p.acquires});
          break;
        case formats::Operands::count:
          out.push_back({p.name, Takes::count, p.acquires});
          break;
        case formats::Operands::threshold:
          out.push_back({p.name, Takes::threshold, p.acquires});
          break;
        case formats::Operands::none:
          out.push_back({p.name, Takes::nothing, p.acquires});
          break;
        case formats::Operands::other:
          break;
      }
    }
    return out;
  }();
  return programs;
}

// A run label names a file in the directory: a plain name, without a slash or control
// characters, that no program takes for an option.
bool plain_label(const std::string& label) {
  if (label.empty() || label.size() > 100 || label.front() == '-' || label.front() == '.') return false;
  return std::all_of(label.begin(), label.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '+';
  });
}

}  // namespace

std::vector<Startable> startable() { return table(); }

const char* operands_text(Takes takes) {
  switch (takes) {
    case Takes::label_count:
      return "RUN_LABEL COUNT";
    case Takes::count:
      return "COUNT";
    case Takes::threshold:
      return "THRESHOLD";
    case Takes::nothing:
      break;
  }
  return "";
}

std::optional<std::string> refusal(const std::string& program, const std::vector<std::string>& args) {
  const auto& programs = table();
  const auto it =
      std::find_if(programs.begin(), programs.end(), [&](const Startable& p) { return p.name == program; });
  if (it == programs.end())
    return "\"" + program + "\" is not a program of the toolkit that runs the card or reduces a noise scan";
  const std::string usage =
      program + (it->takes == Takes::nothing ? " takes no operands"
                                             : std::string(" takes ") + operands_text(it->takes));
  const std::size_t wanted = it->takes == Takes::label_count ? 2 : it->takes == Takes::nothing ? 0 : 1;
  if (args.size() != wanted) return usage;
  // A count as the programs count: a whole number, at least one.
  const auto count = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
           inspect::parse_integer(text, 1, 1000000000).has_value();
  };
  switch (it->takes) {
    case Takes::label_count:
      if (!plain_label(args[0]))
        return "RUN_LABEL is a plain name (letters, digits, _ - . +, not beginning with - or .): " + args[0];
      if (!count(args[1])) return "COUNT is a whole number from 1 to 1000000000: " + args[1];
      break;
    case Takes::count:
      if (!count(args[0])) return "COUNT is a whole number from 1 to 1000000000: " + args[0];
      break;
    case Takes::threshold: {
      const std::optional<double> t = inspect::parse_number(args[0]);
      if (!t || *t < 0 || args[0].front() == '-') return "THRESHOLD is a number from 0: " + args[0];
      break;
    }
    case Takes::nothing:
      break;
  }
  return std::nullopt;
}

}  // namespace monitor::control
