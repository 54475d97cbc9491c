/*
 * Judges one output file from the evidence given: the items it holds, the number asked for,
 * whether a recorder is alive and what the catalogue says of the run's end. judge gathers the
 * wanted count and the details first, then tries the verdicts in a fixed order and returns at the
 * first that fits. It reads no clock: the idle time comes with the evidence, and the limit, which
 * stall_after can work out, as an argument.
 */
#include "monitor/model/verdict.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "formats/names.hpp"
#include "formats/programs.hpp"
#include "program/program.hpp"

namespace monitor::model {

namespace {

// Rounds seconds and minutes down, where the format alone would round to the nearest: 119.9 gives
// "119 s", 120 gives "2 min" and 7200 gives "2.0 h".
std::string seconds_text(double s) {
  char text[32];
  if (s < 120)
    std::snprintf(text, sizeof text, "%.0f s", std::floor(s));
  else if (s < 7200)
    std::snprintf(text, sizeof text, "%.0f min", std::floor(s / 60));
  else
    std::snprintf(text, sizeof text, "%.1f h", s / 3600);
  return text;
}

}  // namespace

std::optional<int> count_in_name(std::string_view name) {
  const std::optional<formats::names::Facts> facts = formats::names::facts(name);
  if (!facts || !facts->recorder) return std::nullopt;
  return program::count_argument(facts->count.c_str());
}

// A count of -3 asks for 0 events of a burst kind but for 1 frame of any other.
long long wanted_items(formats::Kind kind, int count) {
  if (formats::frames_per_event(kind) > 1) return std::max(0, count);
  return std::max(1, count);
}

const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::running:
      return "running";
    case Verdict::complete:
      return "complete";
    case Verdict::stalled:
      return "stalled";
    case Verdict::ended_early:
      return "ended early";
    case Verdict::damaged:
      return "damaged";
    case Verdict::ended:
      return "ended";
    case Verdict::none:
      return "";
  }
  return "";
}

// Goes through stdout and then stderr and overwrites the earlier match, so the last one wins and
// one in stderr beats any in stdout.
std::string reason_of(const catalogue::Run& run) {
  std::string found;
  for (const std::string* tail : {&run.stdout_tail, &run.stderr_tail}) {
    std::size_t at = 0;
    while (at < tail->size()) {
      std::size_t end = tail->find('\n', at);
      if (end == std::string::npos) end = tail->size();
      std::string_view line(tail->data() + at, end - at);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      if (line.find("Data received in kvz.dro is wrong") != std::string_view::npos ||
          (line.find("\" failed: ") != std::string_view::npos &&
           line.find(": \"./") != std::string_view::npos))
        found = std::string(line.substr(
            line.find_first_not_of(' ') == std::string_view::npos ? 0 : line.find_first_not_of(' ')));
      at = end + 1;
    }
  }
  return found;
}

// A longest gap of 4 s with a floor of 5 s gives 12 s, and a gap of 1 s gives the floor.
double stall_after(double longest_gap, double floor_seconds) {
  return std::max(floor_seconds, 3 * longest_gap);
}

Judgement judge(const Evidence& f, double stall_seconds) {
  Judgement j;
  j.done = f.items;
  if (!formats::holds_frames(f.kind)) return j;
  const bool burst = formats::frames_per_event(f.kind) > 1;
  j.unit = burst ? "events" : "frames";
  std::optional<int> count;
  // The live recorder's own count comes first, then the one in the name, then the arguments that
  // the catalogue recorded.
  if (f.recorder) count = f.recorder->count;
  if (!count) count = count_in_name(f.name);
  if (!count && f.run)
    if (const formats::Program* p = formats::program_named(f.run->program)) count = p->count(f.run->args);
  if (count) j.wanted = wanted_items(f.kind, *count);
  const std::string of = j.wanted ? std::to_string(*j.wanted) : std::string("?");

  // What the catalogue adds: how the run ended.
  if (f.run && f.run->state != "running") {
    if (f.run->signal)
      j.detail = "ended by signal " + std::to_string(*f.run->signal);
    else if (f.run->exit_status)
      j.detail = "exit status " + std::to_string(*f.run->exit_status);
    else if (f.run->state == "lost")
      j.detail = "daq_run was killed: run " + std::to_string(f.run->id) + " has no end in the catalogue";
    if (!f.run->ended.empty())
      j.detail += (j.detail.empty() ? "" : ", ") + std::string("ended ") + f.run->ended;
    j.reason = reason_of(*f.run);
  }
  // A live recorder's detail replaces what the catalogue gave; the reason stays.
  if (f.recorder) {
    j.detail = "pid " + std::to_string(f.recorder->pid) + " " + f.recorder->program +
               (f.recorder->stopped ? " (stopped: it does not run)" : "");
  }

  // Tested first, so damage outweighs a live recorder or a count reached. Items are numbered from
  // 0, so 12 whole frames before the damage put it at frame 12.
  if (f.damaged) {
    j.verdict = Verdict::damaged;
    j.text = std::string("damaged at ") + (burst ? "event " : "frame ") + std::to_string(f.items);
    return j;
  }
  // A live recorder that has reached its count falls through to the tests below. With no count
  // known it stays here, and the text reads like "running 40/?".
  if (f.recorder && !(j.wanted && f.items >= *j.wanted)) {
    if (f.idle > stall_seconds || f.recorder->stopped) {
      j.verdict = Verdict::stalled;
      j.stalled_for = f.idle;
      j.text = "stalled for " + seconds_text(f.idle) + " at " + std::to_string(f.items) + " of " + of;
    } else {
      j.verdict = Verdict::running;
      j.text = "running " + std::to_string(f.items) + "/" + of;
    }
    return j;
  }
  if (!j.wanted) {
    j.verdict = Verdict::ended;
    j.text = "ended at " + std::to_string(f.items) + " " + j.unit;
    return j;
  }
  // burst_fixed_sparse writes raw sparse names: its events of five frames are what a file of
  // exactly five times the count holds, which no continuous recorder writes.
  const long long wanted = *j.wanted;
  // Must precede the plain comparison below: for a count of 20, 100 frames are 20 events, which
  // would otherwise read as "complete 100/20".
  if (f.kind == formats::Kind::sparse && wanted > 0 && f.items == 5 * wanted) {
    j.verdict = Verdict::complete;
    j.done = wanted;
    j.unit = "events";
    j.text = "complete " + of + "/" + of + " events";
    return j;
  }
  // The file's count and the catalogue's record each told as they are: a recorder may have
  // finished its file after daq_run, which recorded the run, was killed.
  const std::string lost = f.run && f.run->state == "lost" ? "; daq_run was killed, its record is lost" : "";
  if (f.items >= wanted) {
    j.verdict = Verdict::complete;
    j.text = "complete " + std::to_string(f.items) + "/" + of + lost;
    return j;
  }
  j.verdict = Verdict::ended_early;
  j.text = "ended early at " + std::to_string(f.items) + " of " + of + lost;
  return j;
}

}  // namespace monitor::model
