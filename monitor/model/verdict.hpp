// Whether a run is right: finds the recorders of ours alive in a working directory, without
// changing them, and tells for each output file whether its run is running, complete, stalled,
// ended early or damaged.
//
// A recorder is found by its working directory and its command line (/proc/PID/cwd and
// /proc/PID/cmdline): the program, the run label and the count, from which its output names
// follow by the recorders' own naming rule. The count in a file name is read as the recorder
// reads its argument (atoi).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/kinds.hpp"

namespace monitor {

// A recorder of ours alive in the directory.
struct Recorder {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string program;  // its name, without directory
  std::vector<std::string> args;
  int count = 0;                      // the count as the recorder reads it
  std::vector<std::string> outputs;   // the files it writes (the noise scan: all three)
  bool stopped = false;               // stopped by a signal (SIGSTOP, SIGTSTP) or traced
  double seconds = 0;                 // how long it has run
};

// The output names of a run of program with the arguments after the program's name, by the
// recorders' naming rule; empty for a program that is not one of our recorders, or when
// arguments are missing (it then writes nothing).
std::vector<std::string> outputs_of(std::string_view program, const std::vector<std::string>& args);

// The count a recorder of program reads from its arguments; nothing for other programs.
std::optional<int> count_of(std::string_view program, const std::vector<std::string>& args);

// The recorders of ours whose working directory is the directory dir_device / dir_inode names,
// read from proc (normally "/proc"). Processes that vanish or cannot be read meanwhile, zombies
// and processes of other programs are left out.
std::vector<Recorder> find_recorders(dev_t dir_device, ino_t dir_inode,
                                     const std::filesystem::path& proc = "/proc");

// The count that a recorder's output name carries, as the recorder read it: the text between the
// last "_raw_" or "_cds_" (dense: "_raw_d_", "_cds_d_") and the extension, read as atoi reads
// it; nothing for names that carry none (noise scans, maps, the mask).
std::optional<int> count_in_name(std::string_view name, formats::Kind kind);

// The items a run that asked for count writes: frames, or events for the burst kinds. The
// continuous recorders and the noise scan write at least one frame; the burst recorders none
// for a count of 0 or less.
long long wanted_items(formats::Kind kind, int count);

// What the run catalogue recorded of the run that wrote a file, when there is a catalogue.
struct RunRecord {
  long long id = 0;
  std::string program;
  std::vector<std::string> args;  // after the program's name
  std::string state;  // "running", "ended" or "lost"
  std::string started, ended;
  std::optional<int> exit_status, signal;
  std::string stdout_tail, stderr_tail;
};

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
struct Facts {
  std::string name;
  formats::Kind kind = formats::Kind::dense;
  long long items = 0;        // whole frames, or whole events of burst files (before any damage)
  bool damaged = false;
  double idle = 0;            // seconds since the file last grew
  double longest_gap = 0;     // the longest pause between two growths seen in this run
  const Recorder* recorder = nullptr;  // the live recorder writing it, if any
  const RunRecord* run = nullptr;      // what the catalogue recorded, if there is one
};

// A judgement: the verdict and the sentence that tells it.
struct Judgement {
  Verdict verdict = Verdict::none;
  long long done = 0;
  long long wanted = -1;  // -1 when unknown
  double stalled_for = 0;
  std::string unit;  // "frames" or "events"
  std::string text;  // "complete 20/20", "stalled for 12 s", "ended early at 40 of 1000", ...
  std::string detail;  // what else is known: the recorder stopped, the exit status
};

// Seconds without growth after which a live recorder's file counts as stalled: a few times the
// longest pause seen in the run, and never less than floor_seconds.
double stall_after(double longest_gap, double floor_seconds);

// Judges a file; a live recorder whose file has been idle longer than stall_seconds is stalled.
Judgement judge(const Facts& facts, double stall_seconds);

// The recorder among recorders that writes name, or nullptr.
const Recorder* writer_of(const std::vector<Recorder>& recorders, std::string_view name);

}  // namespace monitor
