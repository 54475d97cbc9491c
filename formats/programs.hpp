// The toolkit's programs and what each takes and writes: one table. The continuous recorders'
// rows are made at build time from their rows in recorders/recorders.cmake, which build the
// recorders too; the burst recorders, the noise programs and the tools stand beside them in
// formats/program_rows.hpp.in. A program is found by its exact name: no reader parses one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/kinds.hpp"
#include "formats/names.hpp"

namespace formats {

// What a program takes after its name.
enum class Operands {
  label_count,  // RUN_LABEL COUNT
  count,        // COUNT
  threshold,    // THRESHOLD
  none,         // nothing
  other,        // the tools': files, a directory, a line count, a command
};

// How a program names the toolkit's files it writes.
enum class Naming {
  none,         // it writes none of them
  run,          // one file, named from the run label and the count (Program::run_name)
  noise_scans,  // one noise scan file per ADC channel (names::noise_scan)
  maps,         // one noise map per ADC channel (names::map)
  mask,         // the noise mask (names::mask)
};

// What a program's decoder does with a data word's tag field (bits 13..12).
enum class TagRule {
  none,      // it decodes no dump
  tolerant,  // keeps it in the sample (stream::tolerant::eat)
  strict,    // refuses a nonzero one: the frame breaks and is dropped (stream::strict::eat)
  trigger,   // keeps it, and finds the frames with the trigger tag (stream::trigger::eat)
};

// How a program differences the consecutive frames of a burst.
enum class Difference {
  none,     // it writes the frames as they are
  plain,    // the previous frame minus the current one, whole samples (stream::plain::cut)
  clamped,  // the 12-bit difference floored at 0, the current tag laid over (stream::clamped::cut)
};

// What a program's count counts, as its messages name it.
enum class Counted { nothing, frames, difference_frames, events };

// One program of the toolkit.
struct Program {
  const char* name;
  Operands operands;
  Naming naming;
  names::RunName run_name;   // Naming::run: its file's name from the run label and the count
  std::optional<Kind> kind;  // of each file it writes; nothing when it writes none
  TagRule tags;
  Difference difference;
  Counted counted;
  bool acquires;  // runs the card: takes the working directory's lock, reads dumps

  // Whether args (the arguments after its name) hold all of its operands.
  bool has_operands(const std::vector<std::string>& args) const;
  // The files it writes when run with args, by its naming rule: none when it writes none of the
  // toolkit's files, or when the run label and the count that name its file are missing.
  std::vector<std::string> outputs(const std::vector<std::string>& args) const;
  // The count it reads from args, as it reads it (program::count_argument); nothing when it takes
  // no count, or when args lack it.
  std::optional<int> count(const std::vector<std::string>& args) const;
};

// The word items are counted in: "frames", "difference frames", "events"; "" for nothing.
const char* unit_name(Counted counted);

}  // namespace formats

#include "formats/program_rows.hpp"  // generated: formats::program_rows, the table

namespace formats {

// Every program of the toolkit, in the table's order.
inline constexpr std::span<const Program> programs() { return program_rows; }
// The program called exactly name (without directory), or nullptr.
const Program* program_named(std::string_view name);
// The program called name, found when compiled: a name the table does not hold is no program.
consteval const Program& program(std::string_view name) {
  for (const Program& p : program_rows)
    if (std::string_view(p.name) == name) return p;
  throw "no program of that name in the table";
}

}  // namespace formats
