// dump_check [LINES]: the counter check of the dump kvz.dro in the working directory
// (stream::check), for a card that sends a counter in place of the sensor's data.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "acquisition/commands.hpp"
#include "program/files.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "stream/decode.hpp"

namespace {

constexpr const char* usage_text = R"(Usage: dump_check [LINES]
Checks the dump kvz.dro in the working directory as a counter: reads it from its first line,
the preamble included, up to LINES lines (the whole dump without LINES), takes its data words
(all but the first behind each header line) and prints where a word is neither the word before
it nor that word plus one, as "error at LINE data is BEFORE vs WORD " (the line counted from 0,
the words in hexadecimal), then "there are N errors in M lines", M the words it took. A card
that sends a counter in place of the sensor's data gives a dump without errors.

Arguments:
  LINES           the most lines to read, a whole number from 0 to 2147483647 (a line of 99
                  characters or more counts as several)

Files: reads kvz.dro, a regular file or a FIFO (whose writer it waits for); writes nothing.
Exit status: 0 when the report is printed, whatever it counts; 1 when kvz.dro cannot be read or
the report cannot be written; 2 for a usage error.
)";

// LINES as a count of lines; nothing when it is no whole number within the int range.
std::optional<int> lines_of(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long long value = std::stoll(text);
  if (value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  program::start();
  program::set_name("dump_check");
  std::string lines_text;
  program::Options options(usage_text);
  CLI::Option* given = options.add_option("LINES", lines_text);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  int lines = INT_MAX;
  if (given->count() > 0) {
    const std::optional<int> n = lines_of(lines_text);
    if (!n) return program::usage_error("LINES must be a whole number from 0 to 2147483647: " + lines_text);
    lines = *n;
  }

  // A device would be read for ever; a directory is refused by the open.
  const char* dump = acquisition::commands::dump_file;
  struct stat st {};
  if (::stat(dump, &st) == 0 && !S_ISDIR(st.st_mode) && !acquisition::commands::dump_kind(st.st_mode)) {
    program::complain("cannot read %s: it is %s, not a regular file or a FIFO", dump,
                      program::file_type(st.st_mode));
    return program::exit_failure;
  }
  if (!stream::check(lines, stdout)) {
    program::complain("cannot open %s: %s", dump, std::strerror(errno));
    return program::exit_failure;
  }
  return program::flush_output_messages(program::exit_ok);
}
