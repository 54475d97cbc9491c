// Every program of the toolkit as the tests know it: its operands and, for the fifteen that
// acquire, the file it writes, how it decodes, what its items are and how large.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/decode.hpp"
#include "support/frames.hpp"

namespace support {

// One program of the toolkit.
struct Program {
  std::string name;
  std::string operands;  // as its usage line names them, "RUN_LABEL COUNT"
  // The acquiring programs only (the others leave these empty):
  std::string output{};                 // the name pattern of its file, one of support::names
  Encoding encoding = Encoding::dense;  // of its frames
  Flavour flavour = Flavour::tolerant;  // the eat it decodes with
  bool cds = false;                     // writes differences of consecutive frames of a burst
  std::string unit{};                   // what its messages count: "frames", "difference frames", "events"
  std::size_t item_bytes = 0;           // bytes of one item of its file

  bool acquiring() const { return item_bytes != 0; }
  // The arguments of a run with a run label and a count (noise_scan takes no run label).
  std::vector<std::string> args(const std::string& label, const std::string& count) const;
  // The file it writes in that run (noise_scan: its first file, that of channel 0).
  std::string file(const std::string& label, const std::string& count) const;
};

// Names the program in test names and failure messages.
inline void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// All twenty-six programs: the twelve continuous recorders, the two burst recorders, noise_scan,
// noise_mask, noise_map, dump_check, frame_info, frame_png, frame_export, frame_clusters,
// frame_calibrate, daq_workdir, daq_monitor, daq_run.
const std::vector<Program>& programs();
// The programs that acquire, in the order of programs().
std::vector<Program> acquiring_programs();
// The program called name; throws std::invalid_argument for an unknown name.
const Program& program(std::string_view name);

}  // namespace support
