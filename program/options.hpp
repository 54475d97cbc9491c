// The named options of the programs that take them (frame_info, frame_png, daq_workdir,
// daq_monitor), read with CLI11 and answered as every program of the toolkit answers: --help
// and --version on standard output with status 0, a usage error as "NAME: MESSAGE" and
// "Try 'NAME --help'." on standard error with status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace program {

// A usage error found while the options are read, for example by an option's callback; its
// message is told as it stands.
class UsageError : public CLI::ParseError {
 public:
  explicit UsageError(const std::string& message);
};

// The command line of one program, named after program::name(). "-h, --help" and "--version"
// answer as soon as they are met; an option given twice takes its last value; a flag takes
// no "=value". Options are added as to any CLI::App.
class Options : public CLI::App {
 public:
  // help: the whole --help text; null for the one CLI11 makes from description, the options
  // and footer().
  explicit Options(const char* help, const std::string& description = "");

  // Reads argv. Nothing when the program goes on; else the status to exit with: exit_ok after
  // --help or --version (exit_failure when standard output cannot take them), exit_usage after
  // a usage error, which is told on standard error in the toolkit's words ("unknown option:
  // --bogus", "--kind needs a value", "unexpected argument: b").
  std::optional<int> read(int argc, char** argv);
};

// Tells a usage error that the program finds once its options are read, in the same two lines
// as read(); returns exit_usage.
int usage_error(const std::string& message);

}  // namespace program
