/*
 * Carries a run from its command line to its exit status. start() claims the directory before it
 * opens the output; then acquire() fetches a dump, the caller decodes it and reports each item
 * through item_written(), and dump_done() closes the dump before the next acquire(). Identities of
 * the files written and the record of the dump received decide which file may be removed. Once an
 * output is open, most endings pass through end(), which clears the progress line and closes both
 * files, while write_failed() closes them itself after cutting the output back.
 */
#include "acquisition/session.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "acquisition/commands.hpp"
#include "acquisition/console.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "stream/decode.hpp"

namespace acquisition {

namespace {

std::string help(const AcquiringProgram& r) {
  const std::string unit = r.unit();
  return std::string("Usage: ") + r.program.name + " RUN_LABEL COUNT\n" + r.summary +
         "\n\n"
         "Runs \"./rorc_receive -k kvz.dro\" in the working directory again and again, reads the dump "
         "kvz.dro that it writes, and writes COUNT " +
         unit + " to the file " + r.program.run_name("RUN_LABEL", "COUNT") +
         " (RUN_LABEL and COUNT as typed). An existing file of that name is emptied. COUNT is read as "
         "atoi reads it (no digits: 0); " +
         r.count_rule +
         ".\n\n"
         "Exit status: 0 when the count was reached; 1 when a dump has no first pixel or a file cannot "
         "be opened, read or written; 2 for a usage error; 128 + the signal number when stopped by "
         "SIGINT, SIGTERM or SIGHUP (the file then holds whole " +
         unit + " only).\n";
}

// The stop check that the dump reader and the output are given: a stop signal has arrived.
bool stop_signal_arrived() { return program::stop_requested() != 0; }

}  // namespace

// The dump reader and the output ask the same question as stopped(), so a signal noticed inside a
// read or a write and one noticed between two steps both lead to stop().
Session::Session(const AcquiringProgram& recorder)
    : recorder_(recorder), dump_(stop_signal_arrived, &console()), output_(stop_signal_arrived) {
  program::set_name(recorder.program.name);
  program::install_stop_handlers();
}

Ending Session::start(int argc, char** argv) {
  const std::string text = help(recorder_);
  program::Options options(text.c_str());
  std::string label, count_text;
  options.operand("RUN_LABEL", label).operand("COUNT", count_text);
  if (const std::optional<int> answered = options.read(argc, argv)) return Exit{*answered};
  const std::string output = recorder_.program.run_name(label, count_text);
  // The claim comes before open_output(), which empties an existing file: a run refused here
  // leaves an earlier output of that name as it was.
  if (const Ending e = claim(argc, argv, {&output, 1})) return e;
  return open_output(output, program::count_argument(count_text.c_str()));
}

Ending Session::claim(int argc, char** argv, std::span<const std::string> outputs) {
  switch (lock_.take(recorder_.program.name, argc, argv)) {
    case DirectoryLock::Taken::held:
      break;
    case DirectoryLock::Taken::busy:
      if (const std::optional<Holder> holder = lock_.holder())
        program::complain("another acquiring program runs in this directory: %s; nothing was written",
                          describe(*holder).c_str());
      else
        program::complain(
            "another acquiring program runs in this directory (it has not said which); nothing was "
            "written");
      return Exit{program::exit_failure};
    case DirectoryLock::Taken::unavailable:
      // Most often a folder that cannot be written: then the output cannot be created either,
      // and that is what the run ends with. Should the run go on, it says it holds no lock.
      unlocked_ = lock_.why();
      break;
  }
  // The reason is kept as text because it is reported only in open_output(), when errno may long
  // have changed.
  if (!record_.open()) unrecorded_ = std::strerror(errno);
  // All outputs are checked before clear_previous() touches the dump's name, so a dump name that
  // leads to an output is refused while both still stand.
  for (const std::string& output : outputs)
    if (const Ending e = refuse_own_output(output)) return e;
  return clear_previous();
}

// Gives a plain Exit rather than going through end(): it runs from claim(), before an output is
// open or a progress line has begun.
Ending Session::refuse_own_output(const std::string& output) {
  std::string leads_to;
  switch (dumps::clash(commands::dump_file, output, leads_to)) {
    case dumps::Clash::none:
      return go_on;
    case dumps::Clash::link:
      if (leads_to == output)
        program::complain(
            "%s leads to %s, a file that this run writes; nothing was written (move the link %s away)",
            commands::dump_file, output.c_str(), commands::dump_file);
      else
        program::complain(
            "%s leads to %s, which is %s, a file that this run writes; nothing was written (move the link %s "
            "away)",
            commands::dump_file, leads_to.c_str(), output.c_str(), commands::dump_file);
      break;
    case dumps::Clash::same:
      program::complain(
          "%s is %s under a second name, a file that this run writes; nothing was written (move %s away)",
          commands::dump_file, output.c_str(), commands::dump_file);
      break;
  }
  return Exit{program::exit_failure};
}

// Called from claim() for the dump of an earlier run and from acquire() for the dump of the
// previous call. The run goes on only when nothing is left at the name that could pass for a fresh
// dump, or what is there is not a regular file.
Ending Session::clear_previous() {
  char leads[PATH_MAX];
  const dumps::Previous previous = dumps::clear(commands::dump_file, record_.received(), leads);
  switch (previous) {
    case dumps::Previous::removed:
    case dumps::Previous::none:
    case dumps::Previous::fifo:
    case dumps::Previous::other:
      // No dump of ours stands there any more.
      record_.clear();
      return go_on;
    case dumps::Previous::failed:
      progress_.clear();
      program::complain("cannot remove the previous %s: %s", commands::dump_file, std::strerror(errno));
      return end(program::exit_failure);
    case dumps::Previous::foreign:
    case dumps::Previous::changed:
      break;
  }
  // Whatever it is, a file that this run did not receive is never removed.
  progress_.clear();
  // A path other than the dump's own name means that the name is a link. If it leads to
  // old/run.dat, the message begins "kvz.dro leads to old/run.dat, which" and the hint offers to
  // move either the file or the link.
  const bool link = std::strcmp(leads, commands::dump_file) != 0;
  char what[PATH_MAX + 64];
  if (link)
    std::snprintf(what, sizeof what, "%s leads to %s, which", commands::dump_file, leads);
  else
    std::snprintf(what, sizeof what, "%s", commands::dump_file);
  const char* why = previous == dumps::Previous::changed ? "has changed since a run of ours received it"
                                                         : "is not a dump that a run of ours received";
  char hint[64];
  std::snprintf(hint, sizeof hint, link ? "move it or the link %s away" : "move %s away",
                commands::dump_file);
  // The wording follows how far the run has got: no output recorded yet, as in claim(); one open,
  // whose whole items are counted in the message; or earlier outputs already closed and none open
  // now.
  if (output_count_ == 0)
    program::complain("%s %s; it is kept and nothing was written (%s)", what, why, hint);
  else if (output_.is_open())
    program::complain("%s %s; it is kept and the run ends, %s holds %d %s (%s)", what, why,
                      output_.path().c_str(), written_, recorder_.unit(), hint);
  else
    program::complain("%s %s; it is kept and the run ends (%s)", what, why, hint);
  return end(program::exit_failure);
}

// Compares the file itself and not its name, so an output reached through a link or a second name
// is still recognised.
std::optional<std::size_t> Session::written_file(const struct stat& st) const {
  for (std::size_t i = 0; i < static_cast<std::size_t>(output_count_); ++i)
    if (outputs_[i].same_file(st)) return i;
  return std::nullopt;
}

Ending Session::open_output(const std::string& name, int requested) {
  requested_ = requested;
  written_ = 0;
  if (!output_.open(name)) {
    // A stop signal can make the opening fail; it is then reported as the stop and not as a file
    // that cannot be created.
    if (stopped()) return stop();
    program::complain("cannot create %s: %s", name.c_str(), std::strerror(errno));
    return Exit{program::exit_failure};
  }
  const bool first = output_count_ == 0;
  struct stat st {};
  // The identity is taken from the open descriptor, so it belongs to the file really being written
  // even if the name is changed later. The bound protects the arrays: a program that opens more
  // files needs a larger max_outputs, or written_file() will not know the later ones.
  if (output_count_ < max_outputs && ::fstat(output_.descriptor(), &st) == 0) {
    output_names_[static_cast<std::size_t>(output_count_)] = name;
    outputs_[static_cast<std::size_t>(output_count_)] = dumps::Identity::of(st);
    ++output_count_;
  }
  if (first) {
    // The run goes on where it could create its output: said once, at its first file.
    if (!unlocked_.empty())
      program::complain(
          "cannot lock the working directory (%s: %s); this run goes on without the lock, so a second "
          "acquiring program started here would not be refused",
          lock_file, unlocked_.c_str());
    if (!unrecorded_.empty())
      program::complain(
          "cannot record the dumps received in %s: %s; the next run will keep the dump that this run "
          "leaves as %s",
          dumps::record_file, unrecorded_.c_str(), commands::dump_file);
  }
  progress_.begin(recorder_.program.name, recorder_.unit(), requested_);
  return go_on;
}

Ending Session::close_output() {
  // end() gives an Exit even on success, and an Exit ends the run whatever its status, so a clean
  // close has to be turned into go_on.
  if (const Exit e = end(program::exit_ok); e.status != program::exit_ok) return e;
  return go_on;
}

Ending Session::command(const char* line) {
  if (stopped()) return stop();
  progress_.clear();  // the utility may print
  const int status = commands::run(line);
  // Checked again before the status is looked at: a stop that came while the utility ran is
  // reported as the stop, not as the utility's failure.
  if (stopped()) return stop();
  char why[96];
  if (commands::failed(status, why, sizeof why)) {
    program::complain("\"%s\" failed: %s", line, why);
    return end(program::exit_failure);
  }
  return go_on;
}

Ending Session::acquire() {
  // Only what this call writes is read: the previous dump goes first.
  if (const Ending e = clear_previous()) return e;
  if (stopped()) return stop();
  // The result is only held here; it is acted on after the dump has been recorded.
  const Ending called = command(commands::receive);
  // Whatever stands at the dump's name now was written by this call (nothing stood there
  // before it), whether or not it is read: a stop or a failure in the call leaves it recorded,
  // so that the next run removes it.
  struct stat st {};
  const bool there = ::stat(commands::dump_file, &st) == 0;
  // An output of this run must never enter the record, because clear_previous() removes what the
  // record names.
  if (there && S_ISREG(st.st_mode) && !written_file(st)) record_.received(st);
  if (called) return called;
  // A device is not opened at all: reading one would never end, or take its data.
  if (there && !S_ISDIR(st.st_mode) && !commands::dump_kind(st.st_mode)) return not_a_dump(st.st_mode);
  if (!dump_.open(commands::dump_file)) {
    if (stopped()) return stop();
    progress_.clear();
    if (errno == ENOENT)
      program::complain("\"%s\" wrote no %s", commands::receive, commands::dump_file);
    else
      program::complain("cannot open %s: %s", commands::dump_file, std::strerror(errno));
    return end(program::exit_failure);
  }
  // Looks again through the descriptor, since the name may have come to stand for another file
  // between the stat and the open. From here on the checks concern the very file that is read.
  if (::fstat(dump_.descriptor(), &st) == 0) {
    if (!commands::dump_kind(st.st_mode)) return not_a_dump(st.st_mode);
    if (const std::optional<std::size_t> i = written_file(st)) {
      // The receive call wrote into a file of the run: never taken for a dump, nor removed.
      progress_.clear();
      program::complain("the dump that \"%s\" wrote is %s, a file that this run writes; the run ends",
                        commands::receive, output_names_[*i].c_str());
      return end(program::exit_failure);
    }
    if (S_ISREG(st.st_mode)) record_.received(st);
  }
  stream::wait(dump_);
  // A failed search has three causes, told apart in this order: a stop, a read error, and only
  // then data without a first pixel. Testing the data first would blame the dump for an
  // interrupted read.
  if (stream::findfirst(dump_)) return go_on;
  if (dump_.stopped()) return stop();
  if (dump_.error() != 0) return read_failed();
  std::printf("Data received in kvz.dro is wrong!!!!!!!!!! ");
  return end(program::exit_failure);
}

Ending Session::dump_done() {
  if (dump_.stopped()) return stop();
  if (dump_.error() != 0) return read_failed();
  // The number is written_, the running total for the current output since open_output(), not the
  // items of this dump alone, and the word is "events" whatever unit() says.
  std::printf("There are %d events\n", written_);
  dump_.close();
  return go_on;
}

// Must be called only once the item is completely in the output, since the mark is where
// write_failed() cuts the file back to. With requested_ at 0 the first call already gives true (1
// >= 0), so one item is written.
bool Session::item_written() {
  ++written_;
  output_.mark();
  if (reached()) return true;
  progress_.update(written_, output_.bytes());
  return false;
}

Exit Session::finish() { return Exit{program::flush_output_messages(end(program::exit_ok).status)}; }

Exit Session::write_failed() {
  progress_.clear();
  const int error = errno;
  const bool cut = output_.cut_back();
  const int cut_error = errno;
  // report_write_error() reads errno, which cut_back() may have changed, so the reason of the
  // failed write is put back first. The reason of a failed cut waits in cut_error for its own
  // message.
  errno = error;
  report_write_error();
  if (!cut) {
    program::complain("cannot cut %s back to its %d whole %s: %s", output_.path().c_str(), written_,
                      recorder_.unit(), std::strerror(cut_error));
  }
  output_.close();
  dump_.close();
  return Exit{program::exit_failure};
}

// The status is 128 plus the signal: 130 for SIGINT (2), 143 for SIGTERM (15). Without an open
// output there is no count to report, so the message is shorter.
Exit Session::stop() {
  const int sig = program::stop_requested();
  if (!output_.is_open()) {
    progress_.clear();
    dump_.close();
    program::complain("stopped by %s", program::signal_name(sig));
    return Exit{128 + sig};
  }
  const Exit e = end(128 + sig);
  // A different status means that the close failed. end() has already said so, and that failure
  // takes the place of the stop message, which would vouch for the file's contents.
  if (e.status != 128 + sig) return e;
  program::complain("stopped by %s; %s holds %d %s", program::signal_name(sig), output_.path().c_str(),
                    written_, recorder_.unit());
  return e;
}

// Callers must come here with errno still holding the reason of the failed write or close.
void Session::report_write_error() const {
  program::complain("cannot write %s: %s (it holds %d whole %s)", output_.path().c_str(),
                    std::strerror(errno), written_, recorder_.unit());
}

bool Session::stopped() const { return stop_signal_arrived(); }

Exit Session::end(int status) {
  progress_.clear();
  dump_.close();
  if (!output_.close()) {
    report_write_error();
    return Exit{program::exit_failure};
  }
  return Exit{status};
}

Exit Session::not_a_dump(mode_t mode) {
  // Cleared before the message, although end() clears it too, so that the text does not land on
  // the progress line.
  progress_.clear();
  program::complain("cannot read %s: it is %s, not a regular file or a FIFO", commands::dump_file,
                    program::file_type(mode));
  return end(program::exit_failure);
}

Exit Session::read_failed() {
  progress_.clear();
  // The reason comes from the dump reader, because errno may have changed since the read that
  // failed.
  program::complain("cannot read %s: %s", commands::dump_file, dump_.why());
  return end(program::exit_failure);
}

}  // namespace acquisition
