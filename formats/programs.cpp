/*
 * Answers questions about rows of the program table: whether the arguments suffice, which files a
 * run writes, which count it takes and which row bears a name. The arguments start after the
 * program's name, so args[0] is the first operand.
 */
#include "formats/programs.hpp"

#include "formats/layout.hpp"
#include "program/program.hpp"

namespace formats {

bool Program::has_operands(const std::vector<std::string>& args) const {
  switch (operands) {
    case Operands::label_count:
      // Surplus arguments are accepted, here and in outputs(), which uses the first two.
      return args.size() >= 2;
    case Operands::count:
    case Operands::threshold:
      return !args.empty();
    case Operands::none:
    case Operands::other:
      break;
  }
  return true;
}

std::vector<std::string> Program::outputs(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  switch (naming) {
    case Naming::none:
      break;
    case Naming::run:
      // RUN_LABEL and COUNT go into the name as typed.
      if (args.size() >= 2) out.push_back(run_name(args[0], args[1]));
      break;
    case Naming::noise_scans:
      for (int c = 0; c < channels; ++c) out.push_back(names::noise_scan(c));
      break;
    case Naming::maps:
      for (int c = 0; c < channels; ++c) out.push_back(names::map(c));
      break;
    case Naming::mask:
      out.emplace_back(names::mask);
      break;
  }
  return out;
}

std::optional<int> Program::count(const std::vector<std::string>& args) const {
  if (counted == Counted::nothing) return std::nullopt;
  // The count follows the run label where there is one: for RUN_LABEL COUNT it is args[1],
  // otherwise args[0].
  const std::size_t at = operands == Operands::label_count ? 1 : 0;
  if (args.size() <= at) return std::nullopt;
  return program::count_argument(args[at].c_str());
}

const char* unit_name(Counted counted) {
  switch (counted) {
    case Counted::frames:
      return "frames";
    case Counted::difference_frames:
      return "difference frames";
    case Counted::events:
      return "events";
    case Counted::nothing:
      break;
  }
  return "";
}

// The pointer leads into the table itself, not into the temporary span, so it outlives the call.
const Program* program_named(std::string_view name) {
  for (const Program& p : programs())
    if (std::string_view(p.name) == name) return &p;
  return nullptr;
}

}  // namespace formats
