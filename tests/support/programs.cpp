/*
 * Holds the table of programs that tests loop over or search by name, and derives from a row the
 * arguments of a run and the file it should leave. A row that gives only a name and operands keeps
 * item_bytes at 0, which is what makes acquiring() false and leaves it out of
 * acquiring_programs().
 */
#include "support/programs.hpp"

#include <stdexcept>

namespace support {

// Only the exact operands "COUNT" drop the label; any other row gets both values, so the result
// suits the acquiring programs.
std::vector<std::string> Program::args(const std::string& label, const std::string& count) const {
  if (operands == "COUNT") return {count};
  return {label, count};
}

std::string Program::file(const std::string& label, const std::string& count) const {
  // This pattern has a %d for the channel instead of two %s, so output_name does not apply to it.
  if (output == names::noise_scan) return "hotpixel0.dro";
  return output_name(output, label, count);
}

const std::vector<Program>& programs() {
  using enum Encoding;
  constexpr Flavour tolerant = Flavour::tolerant, strict = Flavour::strict, trigger = Flavour::trigger;
  constexpr std::size_t t = formats::text::frame_bytes, s = formats::sparse::frame_bytes,
                        d = formats::dense::frame_bytes;
  const std::string run = "RUN_LABEL COUNT", frames = "frames", differences = "difference frames";
  // Built once, on the first call, and kept until the test process ends, so references into it
  // stay valid. Values follow the field order of Program, so a field inserted there shifts every
  // full row. The burst rows count whole events: burst_fixed_sparse has 5 * 33792 = 168960 bytes
  // an item, the same as one dense frame.
  static const std::vector<Program> all = {
      {"grab_plain_tagged_text", run, names::raw_text, text, tolerant, false, frames, t},
      {"grab_plain_tagged_sparse", run, names::raw_sparse, sparse, tolerant, false, frames, s},
      {"grab_plain_tagged_dense", run, names::raw_dense, dense, tolerant, false, frames, d},
      {"grab_plain_strict_text", run, names::raw_text, text, strict, false, frames, t},
      {"grab_plain_strict_sparse", run, names::raw_sparse, sparse, strict, false, frames, s},
      {"grab_plain_strict_dense", run, names::raw_dense, dense, strict, false, frames, d},
      {"grab_delta_tagged_text", run, names::cds_text, text, tolerant, true, differences, t},
      {"grab_delta_tagged_sparse", run, names::cds_sparse, sparse, tolerant, true, differences, s},
      {"grab_delta_tagged_dense", run, names::cds_dense, dense, tolerant, true, differences, d},
      {"grab_delta_strict_text", run, names::cds_text, text, strict, true, differences, t},
      {"grab_delta_strict_sparse", run, names::cds_sparse, sparse, strict, true, differences, s},
      {"grab_delta_strict_dense", run, names::cds_dense, dense, strict, true, differences, d},
      {"burst_window_text", run, names::raw_text, text, trigger, false, "events",
       formats::burst_text::event_bytes},
      {"burst_fixed_sparse", run, names::raw_sparse, sparse, trigger, false, "events",
       formats::burst_sparse::event_bytes},
      {"noise_scan", "COUNT", names::noise_scan, dense, tolerant, true, frames, d},
      {"noise_mask", "THRESHOLD"},
      {"noise_map", ""},
      {"dump_check", "LINES"},
      {"frame_info", "FILE"},
      {"frame_png", "FILE"},
      {"frame_export", "FILE"},
      {"frame_clusters", "FILE"},
      {"frame_calibrate", "CLUSTERS.h5"},
      {"daq_workdir", "DIR"},
      {"daq_monitor", "DIR"},
      {"daq_run", "PROGRAM ARGS"},
  };
  return all;
}

std::vector<Program> acquiring_programs() {
  // The rows are copied, so the caller may change or reorder its list without touching the table.
  std::vector<Program> out;
  for (const Program& p : programs())
    if (p.acquiring()) out.push_back(p);
  return out;
}

// Returns a reference into the table, not a copy; a misspelt name throws rather than yielding an
// empty Program.
const Program& program(std::string_view name) {
  for (const Program& p : programs())
    if (p.name == name) return p;
  throw std::invalid_argument("no program " + std::string(name));
}

}  // namespace support
