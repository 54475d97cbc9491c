// The named options of the programs that take them (frame_info, frame_png, daq_workdir,
// daq_monitor), read with CLI11 and answered as every program of the toolkit answers: --help
// and --version on standard output with status 0, a usage error as "NAME: MESSAGE" and
// "Try 'NAME --help'." on standard error with status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace program {

// A usage error found while the options are read, for example by an option's callback; its
// message is told as it stands.
class UsageError : public CLI::ParseError {
 public:
  explicit UsageError(const std::string& message);
};

// The command line of one program, named after program::name(). "-h, --help" and "--version"
// answer as soon as they are met; an option given twice takes its last value; a flag takes
// no "=value". Options are added as to any CLI::App. The help is the program's text with the
// entries of -h, --help and --version added (with_standard_options), wrapped at 80 columns
// (wrap).
class Options : public CLI::App {
 public:
  // help: the whole --help text but the entries of the standard options, in the one shape of
  // every program's help: the usage line(s) ("Usage: NAME ...", then "  or:  NAME ..."), the
  // description, a blank line, the lists "Arguments:" and "Options:" where the program has
  // them, then further paragraphs and "Exit status: ...".
  explicit Options(const char* help);

  // An operand of a program that takes operands by position (the recorders, noise_scan,
  // noise_mask): the next one, into value as it stands, whatever it looks like ("-x", "--").
  // Such a program looks only at as many arguments as it has operands and ignores the rest;
  // -h, --help and --version among them answer. A missing operand prints the help on standard
  // error, begun "usage:", with exit_usage.
  Options& operand(const std::string& name, std::string& value);

  // Reads argv. Nothing when the program goes on; else the status to exit with: exit_ok after
  // --help or --version (exit_failure when standard output cannot take them), exit_usage after
  // a usage error, which is told on standard error in the toolkit's words ("unknown option:
  // --bogus", "--kind needs a value", "unexpected argument: b").
  std::optional<int> read(int argc, char** argv);

 private:
  int operands_ = 0;
};

// text with its paragraphs filled to width columns. A paragraph is a run of lines that begin
// without a blank; a usage line ("Usage: ..."), a heading ("Options:") and a blank line stand
// alone, and "Exit status: ..." begins a paragraph of its own behind a blank line. A line that begins with
// blanks is an entry of a list ("  --kind KIND   what it does"): it and the lines indented below it are
// filled with the following lines of the entry aligned on its text.
std::string wrap(std::string_view text, std::size_t width = 80);

// help with the entries "-h, --help" and "--version" at the end of its "Options:" list, aligned
// on that list's text; without such a list, in an "Options:" list of their own behind the
// "Arguments:" list, or else behind the description (the text up to its first blank line).
std::string with_standard_options(std::string_view help);

// Tells a usage error that the program finds once its options are read, in the same two lines
// as read(); returns exit_usage.
int usage_error(const std::string& message);

}  // namespace program
