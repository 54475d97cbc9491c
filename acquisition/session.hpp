// What every acquiring recorder shares around its frame loop: the command line, the output
// file, the acquisitions through the receive utility, and the ways a run ends.
//
// The session owns the count of items written. Each step gives an Ending: the Exit when the run
// ends there (with its message given and the output closed), nothing when it goes on.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "acquisition/dump_rule.hpp"
#include "acquisition/ending.hpp"
#include "acquisition/lock.hpp"
#include "formats/programs.hpp"
#include "program/progress.hpp"
#include "stream/dump.hpp"
#include "stream/output.hpp"

namespace acquisition {

// An acquiring program: its row of the table of the programs (its name, how it names its file,
// what its count counts), and what its --help says beyond that.
struct AcquiringProgram {
  const formats::Program& program;
  const char* summary;  // one line for --help
  // How the count ends the run, for --help.
  const char* count_rule = "at least one is written; the run ends right after the last";
  // What its messages count: "frames", "difference frames", "events".
  const char* unit() const { return formats::unit_name(program.counted); }
};

class Session {
 public:
  explicit Session(const AcquiringProgram& recorder);

  // Reads the run label and the count, claims the working directory (see claim()) and creates
  // the output file; ends the run on --help, --version or a usage error.
  Ending start(int argc, char** argv);
  // Before anything is written: takes the lock of the working directory (another acquiring
  // program that holds it ends the run), reads the record of the dump an earlier run received,
  // and ends the run when kvz.dro is, or leads to, one of outputs (the files the run writes) or
  // a regular file that no run of ours received; removes the dump an earlier run left.
  Ending claim(int argc, char** argv, std::span<const std::string> outputs);
  // Creates (or empties) the output file name, which is to receive requested items; the count of
  // items written starts again from 0.
  Ending open_output(const std::string& name, int requested);
  // Closes the output; the run ends when the close failed.
  Ending close_output();
  // Runs one of the card's utility command lines; the run ends when a stop came meanwhile or
  // the utility could not run.
  Ending command(const char* line);
  // Removes the previous dump (the one this run received), runs the receive utility, opens the
  // dump it wrote, records it as received, passes its preamble and synchronises on the first
  // pixel. A kvz.dro that is not the dump received, a call that wrote no dump, a dump that is
  // neither a regular file nor a FIFO or is a file the run writes, and a dump without a first
  // pixel ("Data received in kvz.dro is wrong!!!!!!!!!! ") end the run.
  Ending acquire();
  // After the last burst of a dump: "There are %d events\n", the dump closed; the run ends on a
  // stop or a read error that ended the dump early.
  Ending dump_done();

  // After each whole item (a frame, or an event with its separator) is in the output: counts it,
  // marks the file's end as the end of a whole item, and redraws the progress line when it is
  // due. True when the count asked for is reached.
  bool item_written();
  bool reached() const { return written_ >= requested_; }

  // The count was reached: the output closed, standard output flushed.
  Exit finish();
  // A write to the output failed: the file is cut back to its whole items and the run ends.
  Exit write_failed();
  // A stop was requested: the output closed with its whole items and the stop line.
  Exit stop();
  bool stopped() const;

  stream::Dump& dump() { return dump_; }
  stream::Output& output() { return output_; }

 private:
  // "cannot write FILE: REASON (it holds N whole UNIT)", with errno's reason.
  void report_write_error() const;
  // Closes the output and ends with status, or with 1 when the close failed.
  Exit end(int status);
  // The dump is neither a regular file nor a FIFO (of mode mode): the message, and the run ends.
  Exit not_a_dump(mode_t mode);
  // A read of the dump failed: the message, and the run ends.
  Exit read_failed();
  // Removes the dump received before a receive call; ends the run on any other regular file.
  Ending clear_previous();
  // Ends the run before anything is written when kvz.dro is or leads to output.
  Ending refuse_own_output(const std::string& output);
  // The index among the files this run has written of the file of status st; none when it is none of them.
  std::optional<std::size_t> written_file(const struct stat& st) const;

  // The files this run has created, at most one per channel of a noise scan.
  static constexpr int max_outputs = 3;
  const AcquiringProgram& recorder_;
  DirectoryLock lock_;
  std::string unlocked_;  // why there is no lock, when there is none
  dumps::Record record_;
  std::string unrecorded_;  // why the record cannot be written, when it cannot
  std::array<std::string, max_outputs> output_names_;
  std::array<dumps::Identity, max_outputs> outputs_;
  int output_count_ = 0;
  stream::Dump dump_;
  stream::Output output_;
  int requested_ = 0;
  int written_ = 0;
  program::ProgressLine progress_;
};

}  // namespace acquisition
