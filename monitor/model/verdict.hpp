// Whether a run is right: tells for each output file whether its run is running, complete,
// stalled, ended early or damaged, from the recorder of ours writing it (recorders.hpp), its name
// and what the run catalogue recorded of its run. The count in a file name is read as the
// recorder reads its argument (atoi).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "formats/kinds.hpp"
#include "monitor/model/recorders.hpp"

namespace monitor::model {

// The count that a recorder's output name carries (formats::names::facts), as the recorder read
// it (atoi); nothing for names that carry none (noise scans, maps, the mask).
std::optional<int> count_in_name(std::string_view name);

// The items a run that asked for count writes: frames, or events for the burst kinds. The
// continuous recorders and the noise scan write at least one frame; the burst recorders none
// for a count of 0 or less.
long long wanted_items(formats::Kind kind, int count);

// The verdict of a run.
enum class Verdict {
  running,      // a recorder of ours is alive and the file grows
  complete,     // the frames (events) reached the count
  stalled,      // the recorder is alive, the file has not grown for long
  ended_early,  // no recorder alive, the count not reached
  damaged,      // the file departs from its format
  ended,        // no recorder alive and no count known (a noise scan without its recorder)
  none,         // a file that no recorder writes (maps, the mask)
};

// "running", "complete", "stalled", "ended early", "damaged", "ended" or "".
const char* verdict_name(Verdict verdict);

// What is known of one file when it is judged.
struct Evidence {
  std::string name;
  formats::Kind kind = formats::Kind::dense;
  long long items = 0;  // whole frames, or whole events of burst files (before any damage)
  bool damaged = false;
  double idle = 0;                         // seconds since the file last grew
  double longest_gap = 0;                  // the longest pause between two growths seen in this run
  const LiveRecorder* recorder = nullptr;  // the live recorder writing it, if any
  const catalogue::Run* run = nullptr;     // what the catalogue recorded, if there is one
};

// A judgement: the verdict and the sentence that tells it.
struct Judgement {
  Verdict verdict = Verdict::none;
  long long done = 0;
  std::optional<long long> wanted;  // when known
  double stalled_for = 0;
  std::string unit;    // "frames" or "events"
  std::string text;    // "complete 20/20", "stalled for 12 s", "ended early at 40 of 1000", ...
  std::string detail;  // what else is known: the recorder stopped, the exit status
  std::string reason;  // why the run ended, in the recorder's words, when the catalogue has them
};

// Why a recorded run ended, in its own words: the last line of its messages that tells of a card
// utility's failure or of a dead card ("Data received in kvz.dro is wrong!!!!!!!!!!"); "" when
// none does.
std::string reason_of(const catalogue::Run& run);

// Seconds without growth after which a live recorder's file counts as stalled: a few times the
// longest pause seen in the run, and never less than floor_seconds.
double stall_after(double longest_gap, double floor_seconds);

// The least pause without growth before a live recorder's file counts as stalled.
inline constexpr double stall_floor_seconds = 5.0;

// Judges a file; a live recorder whose file has been idle longer than stall_seconds is stalled.
Judgement judge(const Evidence& evidence, double stall_seconds);

// A file's verdict as the page shows it: the judgement, the live recorder's pid and whether it
// is stopped, and what the catalogue recorded of the run.
struct FileVerdict {
  Judgement judgement;
  std::optional<pid_t> pid;
  bool stopped = false;
  std::optional<catalogue::Run> run;
};

}  // namespace monitor::model
