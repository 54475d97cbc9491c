/*
 * Carries a recorder from its command line to its exit status. start() opens the output; each dump
 * then passes through acquire(), a frame loop that reports to item_written(), and dump_done(),
 * until the count is reached and finish() closes up. A stop signal is only a recorded request,
 * which the steps look for around their slow actions and before they blame a failure on a file.
 * Most endings go through end(), which clears the progress line and closes the dump and the
 * output.
 */
#include "acquisition/session.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "acquisition/commands.hpp"
#include "acquisition/console.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "stream/decode.hpp"

namespace acquisition {

namespace {

// The recorder's own naming function is called with the placeholder words, so the help shows the
// same name pattern that start() uses.
std::string help(const Recorder& r) {
  const std::string unit = r.unit;
  return std::string("Usage: ") + r.name + " RUN_LABEL COUNT\n" + r.summary +
         "\n\n"
         "Runs \"./rorc_receive -k kvz.dro\" in the working directory again and again, reads the dump "
         "kvz.dro that it writes, and writes COUNT " +
         unit + " to the file " + r.output_name("RUN_LABEL", "COUNT") +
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

// Only a reference to recorder is kept, so it must outlive the session. The stop handlers are in
// place before start() creates a file.
Session::Session(const Recorder& recorder)
    : recorder_(recorder), dump_(stop_signal_arrived, &console()), output_(stop_signal_arrived) {
  program::set_name(recorder.name);
  program::install_stop_handlers();
}

Ending Session::start(int argc, char** argv) {
  const std::string text = help(recorder_);
  program::Options options(text.c_str());
  std::string label, count_text;
  options.operand("RUN_LABEL", label).operand("COUNT", count_text);
  if (const std::optional<int> answered = options.read(argc, argv)) return Exit{*answered};
  return open_output(recorder_.output_name(label, count_text), program::count_argument(count_text.c_str()));
}

Ending Session::open_output(const std::string& name, int requested) {
  requested_ = requested;
  written_ = 0;
  if (!output_.open(name)) {
    // An open that fails once a stop has arrived is reported as the stop, not as a file error.
    if (stopped()) return stop();
    program::complain("cannot create %s: %s", name.c_str(), std::strerror(errno));
    return Exit{program::exit_failure};
  }
  progress_.begin(recorder_.name, recorder_.unit, requested_);
  return go_on;
}

Ending Session::close_output() {
  // end() changes exit_ok only when the close failed, and has then given the message.
  if (const Exit e = end(program::exit_ok); e.status != program::exit_ok) return e;
  return go_on;
}

Ending Session::command(const char* line) {
  if (stopped()) return stop();
  progress_.clear();  // the utility may print
  const int status = commands::run(line);
  // The stop is looked at before the utility's status: a Ctrl-C can kill the utility too, and that
  // would otherwise be reported as its failure.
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
  if (commands::clear_dump(commands::dump_file) == commands::Previous::failed) {
    progress_.clear();
    program::complain("cannot remove the previous %s: %s", commands::dump_file, std::strerror(errno));
    return end(program::exit_failure);
  }
  if (const Ending e = command(commands::receive)) return e;
  // A device is not opened at all: reading one would never end, or take its data.
  struct stat st {};
  // Checked by name, before the open. A failed stat and a directory are let through, for the open
  // or the check behind it to report.
  if (::stat(commands::dump_file, &st) == 0 && !S_ISDIR(st.st_mode) && !commands::dump_kind(st.st_mode))
    return not_a_dump(st.st_mode);
  if (!dump_.open(commands::dump_file)) {
    if (stopped()) return stop();
    progress_.clear();
    if (errno == ENOENT)
      program::complain("\"%s\" wrote no %s", commands::receive, commands::dump_file);
    else
      program::complain("cannot open %s: %s", commands::dump_file, std::strerror(errno));
    return end(program::exit_failure);
  }
  // The name may lead to another file by now, so the opened descriptor is checked again.
  if (::fstat(dump_.descriptor(), &st) == 0 && !commands::dump_kind(st.st_mode))
    return not_a_dump(st.st_mode);
  stream::wait(dump_);
  if (stream::findfirst(dump_)) return go_on;
  // findfirst() finds nothing on a stop or a read error as well; only when both are ruled out is
  // the data itself called wrong.
  if (dump_.stopped()) return stop();
  if (dump_.error() != 0) return read_failed();
  std::printf("Data received in kvz.dro is wrong!!!!!!!!!! ");
  return end(program::exit_failure);
}

Ending Session::dump_done() {
  // read_dump() also goes on when findfirst() gives up early, so the cause is sorted out here
  // before the events are reported.
  if (dump_.stopped()) return stop();
  if (dump_.error() != 0) return read_failed();
  // The count runs over all dumps since open_output(): two dumps of 10 items each print 10, then
  // 20.
  std::printf("There are %d events\n", written_);
  dump_.close();
  return go_on;
}

bool Session::item_written() {
  ++written_;
  output_.mark();
  // Tested after the increment, so a request of 0 still takes one item: 1 >= 0.
  if (reached()) return true;
  progress_.update(written_, output_.bytes());
  return false;
}

Exit Session::finish() { return Exit{program::flush_output_messages(end(program::exit_ok).status)}; }

Exit Session::write_failed() {
  progress_.clear();
  // cut_back() may change errno, so the write's reason is set aside and put back for
  // report_write_error(); the cut's own reason serves the second message.
  const int error = errno;
  const bool cut = output_.cut_back();
  const int cut_error = errno;
  errno = error;
  report_write_error();
  if (!cut) {
    program::complain("cannot cut %s back to its %d whole %s: %s", output_.path().c_str(), written_,
                      recorder_.unit, std::strerror(cut_error));
  }
  // Closed directly, not through end(), which would report a failed close as a second write error.
  output_.close();
  dump_.close();
  return Exit{program::exit_failure};
}

Exit Session::stop() {
  const int sig = program::stop_requested();
  if (!output_.is_open()) {
    progress_.clear();
    dump_.close();
    program::complain("stopped by %s", program::signal_name(sig));
    return Exit{128 + sig};
  }
  const Exit e = end(128 + sig);
  // Another status means that the close failed and was reported, so the line saying what the file
  // holds is left out. For SIGINT, signal 2, the status is otherwise 130.
  if (e.status != 128 + sig) return e;
  program::complain("stopped by %s; %s holds %d %s", program::signal_name(sig), output_.path().c_str(),
                    written_, recorder_.unit);
  return e;
}

void Session::report_write_error() const {
  program::complain("cannot write %s: %s (it holds %d whole %s)", output_.path().c_str(),
                    std::strerror(errno), written_, recorder_.unit);
}

bool Session::stopped() const { return stop_signal_arrived(); }

Exit Session::end(int status) {
  progress_.clear();
  dump_.close();
  // report_write_error() reads errno, so nothing may come between the failed close and the report.
  if (!output_.close()) {
    report_write_error();
    return Exit{program::exit_failure};
  }
  return Exit{status};
}

Exit Session::not_a_dump(mode_t mode) {
  progress_.clear();
  program::complain("cannot read %s: it is %s, not a regular file or a FIFO", commands::dump_file,
                    commands::kind_name(mode));
  return end(program::exit_failure);
}

Exit Session::read_failed() {
  progress_.clear();
  // The reason is taken from the dump before end() closes it.
  program::complain("cannot read %s: %s", commands::dump_file, dump_.why());
  return end(program::exit_failure);
}

}  // namespace acquisition
