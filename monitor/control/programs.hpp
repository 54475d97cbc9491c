// What the page may start: the programs of the toolkit's table that run the card (the
// recorders, the burst recorders, noise_scan) and the two that reduce a noise scan (noise_map,
// noise_mask), each with its operands as the table says, checked before anything runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace monitor::control {

// The operands a startable program takes.
enum class Takes { label_count, count, threshold, nothing };

struct Startable {
  std::string name;
  Takes takes;
  bool acquires;  // runs the card: takes the directory's lock
};

// Every program the page may start, in the table's order.
std::vector<Startable> startable();

// Why program with args may not be started (not one of ours that acquires or reduces, operands
// that it does not take); nothing when it may.
std::optional<std::string> refusal(const std::string& program, const std::vector<std::string>& args);

// What a program's operands are, for the page: "RUN_LABEL COUNT", "COUNT", "THRESHOLD", "".
const char* operands_text(Takes takes);

}  // namespace monitor::control
