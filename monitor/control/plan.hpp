// Run plans: a short list of steps kept as a file in the directory, plans/NAME.plan, one step a
// line:
//
//   # the morning's sequence
//   run noise_scan 200 -- noise scan, HV 120 V
//   run noise_map
//   run noise_mask 12
//   pause 30
//   run grab_plain_tagged_dense pedestal 1000 -- pedestals
//
// "run PROGRAM OPERANDS... [-- NOTE]" runs a program as the page starts it and waits until it
// has ended: it goes on only when the run is complete (status 0, every file whole with its
// count); "pause N" waits N seconds (1 to 86400). Blank lines and lines beginning with # are
// passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor::control {

struct Step {
  enum class Kind { run, pause } kind = Kind::run;
  std::string program;
  std::vector<std::string> args;
  std::string note;
  long long seconds = 0;  // of a pause
  int line = 0;           // in its file
};

// One plan as read: its steps, or what is wrong with it ("plans/a.plan:3: ...").
struct PlanFile {
  std::string name;  // without .plan
  std::vector<Step> steps;
  std::string error;
};

// Most steps in a plan, and most bytes in its file.
inline constexpr std::size_t plan_steps = 100;
inline constexpr std::size_t plan_bytes = 65536;

// The plan text, read as the file shown (for messages), its steps checked as the page checks a
// start.
PlanFile parse_plan(std::string_view text, const std::string& shown);

// A plan's name: letters, digits, _ - . (not beginning with .), at most 64.
bool plan_name(std::string_view name);

// The plans of directory dir, by name.
std::vector<PlanFile> read_plans(const std::string& dir);

}  // namespace monitor::control
