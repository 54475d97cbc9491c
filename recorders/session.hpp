// What every acquiring recorder shares around its frame loop: the command line, the output
// file, the acquisitions through the receive utility, and the ways a run ends.
//
// Each step returns an exit status when the run ends there, or -1 to go on.
#pragma once

#include <string>

#include "recorders/progress.hpp"
#include "stream/dump.hpp"
#include "stream/output.hpp"

namespace recorders {

struct Recorder {
  const char* name;           // program name, used in diagnostics
  const char* output_format;  // output file name, label and count text in place of the two %s
  const char* unit;           // what the count counts, for diagnostics: "frames", "events"
  const char* summary;        // one line for --help
  // How the count ends the run, for --help.
  const char* count_rule = "at least one is written; the run ends right after the last";
};

class Session {
 public:
  explicit Session(const Recorder& recorder);

  // Reads the run label and the count, creates the output file.
  int start(int argc, char** argv);
  // Creates (or empties) the output file name, which is to receive requested items.
  int open_output(const std::string& name, int requested);
  // Closes the output; status, or 1 when the close failed. count items are in the file.
  int close_output(int status, int count);
  // Runs one of the card's utility command lines; ends the run when a stop came meanwhile.
  int command(const char* line, int count);
  // Runs the receive utility, opens the dump, passes its preamble and synchronises on the first
  // pixel. A dump without one ends the run with "Data received in kvz.dro is wrong!!!!!!!!!! ".
  int acquire(int count);
  // After the last burst of a dump: "There are %d events\n", the dump closed.
  int dump_done(int count);

  // The count was reached.
  int finish(int count);
  // A write to the output failed.
  int write_failed(int count);
  // A stop was requested; count items are in the file.
  int stop(int count);
  bool stopped() const;
  // After each item written: redraws the progress line when it is due.
  void progress(int count) { progress_.update(count, output_.bytes()); }

  stream::Dump& dump() { return dump_; }
  stream::Output& output() { return output_; }
  int requested() const { return requested_; }

 private:
  // "cannot write FILE: REASON (it holds N whole UNIT)", with errno's reason.
  void report_write_error(int count) const;
  const Recorder& recorder_;
  stream::Dump dump_;
  stream::Output output_;
  int requested_ = 0;
  Progress progress_;
};

}  // namespace recorders
