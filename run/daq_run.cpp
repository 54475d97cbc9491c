// daq_run: runs one of the toolkit's programs and keeps a record of the run in the run
// catalogue (runs.sqlite); lists, shows and gives back what the catalogue holds.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "formats/geometry.hpp"
#include "formats/kinds.hpp"
#include "formats/mask.hpp"
#include "formats/names.hpp"
#include "formats/programs.hpp"
#include "formats/reader.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "program/utf8.hpp"
#include "program/whole_file.hpp"
#include "run/follow.hpp"
#include "run/launch.hpp"
#include "run/outputs.hpp"
#include "run/record.hpp"
#include "run/report.hpp"
#include "run/summarize.hpp"

namespace {

// Given to program::Options in main. Which options go together is checked by hand after the
// parsing there, so a new mode needs a place in this text, in the sum of modes and in the messages
// that list the modes.
constexpr const char* usage_text = R"(Usage: daq_run [--db FILE] [--note TEXT] [--] PROGRAM ARGS...
  or:  daq_run [--db FILE] --list [--json] [--since DATE] [--program NAME]
  or:  daq_run [--db FILE] --show N
  or:  daq_run [--db FILE] --config N DIR
  or:  daq_run [--db FILE] --trend [--json] [--since D] [--program P]
  or:  daq_run [--db FILE] --summarize N|FILE [--json]
  or:  daq_run [--db FILE] --report N > run.html
  or:  daq_run [--db FILE] --reference N [FILE]  |  --reference none KIND
  or:  daq_run [--db FILE] --calibration N|none
Runs PROGRAM, one of the toolkit's programs, and keeps a record of the run in the run catalogue.
PROGRAM is found beside daq_run, then on PATH, and runs with ARGS in the current directory
exactly as without daq_run: its standard output and error pass through unchanged (to a
terminal, the program gets a terminal of its own, so its progress line shows); SIGINT, SIGTERM
and SIGHUP are passed on to it.

The record: the run number, program, arguments, working directory, host, user, toolkit version
and note; start and end (UTC); the state (running, ended, or lost when daq_run was killed and the
program is gone); the exit status or signal; the first and last 64 KiB of each output stream and
the number of dumps the program read; each file the program wrote by its naming rule,
with size, kind, frames or events, whole or damaged, and an XXH3-128 hash; and for acquiring
programs the configuration files resetsram.dro, frame.dro and adc.dro where present, whose
content is kept once per distinct hash.

Options:
  --db FILE       the catalogue (default: runs.sqlite in the current directory; made
                  by the first run, never by --list, --show or --config)
  --note TEXT     a note kept with the run
  --list          print the catalogue, one line a run
  --json          with --list: one JSON object a line, with the figures of its
                  summaries; with --trend and --summarize: one a summary
  --since DATE    with --list: the runs started at or after DATE (UTC), YYYY-MM-DD or
                  YYYY-MM-DDTHH:MM[:SS]
  --program NAME  with --list: the runs of program NAME
  --show N        print run N in full, with what it printed
  --config N DIR  write the configuration files of run N into DIR (made when missing; a file
                  there with other content is not overwritten)
  --trend         the runs' summaries against time, one line a file: pedestal and noise
                  medians, hot pixels, rate, noise ratio to the reference, verdict, the
                  standing reference of each kind marked (--since, --program as for --list)
  --label L       with --trend: only the files of run label L (a recorder's
                  LABEL in LABEL_raw_COUNT.bin and the like)
  --summarize N   make the summaries of run N's files again (those still as the run wrote
                  them), held against the references and watch.conf of its directory,
                  keep them in the catalogue and print them (every run through daq_run
                  gets its summaries when it ends)
  --summarize FILE  print the summary of a frame file, noise map or mask (a path; a name
                  of digits only as ./NAME), held against the catalogue's reference of its
                  kind; not kept
  --report N      print run N's report: one self-contained HTML page of its summaries, their
                  maps, histograms, comparisons and verdicts (pictures inline), readable
                  offline
  --reference N [FILE]  make run N's file FILE (without FILE: each of its summarised files)
                  the reference for its kind of file ("dense/raw", "map/0", ...)
  --reference none KIND  clear the reference of KIND
  --calibration N make run N's calibration (kept by frame_calibrate) the current one, which
                  frame_export --units electrons and daq_monitor take without --calibration
  --calibration none  clear the mark: the newest calibration is the current one again

Files: the catalogue and its write-ahead log (FILE-wal, FILE-shm), copied into FILE at the end
of each run. A catalogue that cannot be opened or written (a full disk, a read-only or damaged
file, a lock held for more than a second, a FIFO or anything else that is no regular file) is
told on standard error as "daq_run: FILE: REASON; this run is not recorded", and the run goes on
as without daq_run.
Exit status: running a program, the program's exit status, or 128 + N when signal N ended it;
126 when PROGRAM cannot be run, 127 when it is not found. --list, --show, --config: 0, or 1
when the catalogue cannot be read, the run is not there or a file cannot be written.
2 for a usage error.
)";

// Text from the catalogue as a terminal may show it: control characters as "\xNN", the C1
// ones (U+0080 to U+009F, CSI among them) too, and so every byte that is no UTF-8, which a
// terminal of 8-bit controls may take for one.
std::string printable(std::string_view text, bool keep_lines = false) {
  std::string out;
  const auto escape = [&](unsigned char u) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02x", u);
    out += esc;
  };
  // Goes by character rather than by byte: a turn takes one whole UTF-8 sequence or one single
  // byte and leaves i on the last byte it took, since the loop's own step moves past it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t n = program::utf8_length(text, i);
      // The C1 controls U+0080 to U+009F are encoded as c2 80 to c2 9f, so a second byte below a0
      // after c2 marks one: U+009B comes out as \xc2\x9b, while c2 a9 is copied as it is. n is 0
      // where no valid sequence begins, and that test stands first so that a lone c2 at the end of
      // the text does not read past it.
      if (n == 0 || (u == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) {
        for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k)
          escape(static_cast<unsigned char>(text[i + k]));
      } else {
        out.append(text.substr(i, n));
      }
      // A byte that is no UTF-8 was escaped alone, so it counts as one and the scan goes on at the
      // very next byte. After a sequence of three bytes i moves by two here and by one in the
      // loop.
      i += std::max<std::size_t>(n, 1) - 1;
    } else if ((u < 0x20 && !(keep_lines && (c == '\n' || c == '\t'))) || u == 0x7f) {
      escape(u);
    } else {
      out += c;
    }
  }
  return out;
}

// An argument as a shell would take it back.
std::string shell_word(const std::string& arg) {
  bool plain = !arg.empty();
  for (const char c : arg)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=:,+%@", c));
  if (plain) return arg;
  std::string out = "'";
  // Between single quotes a shell takes everything literally except the quote itself, so a quote
  // inside closes the word, adds an escaped quote and opens the word again: it's becomes
  // 'it'\''s'.
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The program name goes in as recorded, only the arguments are quoted. Quoting leaves control
// characters in place, so both callers pass the result through printable before it is printed.
std::string command_line(const catalogue::Run& r) {
  std::string out = r.program;
  for (const std::string& a : r.args) out += " " + shell_word(a);
  return out;
}

std::string ending(const catalogue::Run& r) {
  if (r.signal) return program::signal_name(*r.signal);
  if (r.exit_status) return std::to_string(*r.exit_status);
  return "-";
}

// Without a size nothing more is told of the file than its name. whole is an optional: compared
// with true, an empty one is unequal, so a file whose state is unknown reads as damaged and not as
// whole.
std::string file_summary(const catalogue::FileRecord& f) {
  std::string out = f.name;
  if (!f.size) return out;
  out += ": ";
  if (f.items) out += std::to_string(*f.items) + " " + f.unit + ", ";
  out += f.whole == true ? "whole" : "damaged";
  return out;
}

// When a UTC date or time the way --since takes it; the stored form is compared as text.
std::optional<std::string> since_of(std::string text) {
  // A closing Z is dropped and a blank or small t becomes T, so that different ways of writing one
  // time give one text to compare: 2026-03-05 14:30Z turns into 2026-03-05T14:30.
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
  if (text.size() > 10 && (text[10] == ' ' || text[10] == 't')) text[10] = 'T';
  const std::string form = "dddd-dd-ddTdd:dd:dd";
  // The three lengths allowed are those of the form cut after the day, the minutes and the
  // seconds; an hour alone is refused. They also keep the index into form below inside its 19
  // characters.
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A d in the form asks for a digit, anything else for that very character. This must come
    // before the fields are converted, as std::stoi would throw on text without a digit and would
    // take a sign.
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i])
      return std::nullopt;
  }
  // A date of the calendar and a time of the day: no 2026-13-45, no 2026-02-29, no 24:00.
  const auto field = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
  const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first, which keeps the index into days between 0 and 11. Only February
  // gains a day in a leap year: for 2024-02-29 the limit is 28 + 1, for 2100 it stays 28 because
  // 2100 divides by 100 and not by 400.
  if (month < 1 || month > 12 || day < 1 || day > days[month - 1] + (month == 2 && leap ? 1 : 0))
    return std::nullopt;
  // The length says which fields exist: 10 has no time at all, 16 has hour and minute at 11 and
  // 14, and only 19 has seconds at 17. A leap second, :60, is refused.
  if (text.size() > 10 && (field(11, 2) > 23 || field(14, 2) > 59)) return std::nullopt;
  if (text.size() > 16 && field(17, 2) > 59) return std::nullopt;
  // The text is not padded. As text, a shorter beginning sorts before everything that continues
  // it, so 2026-03-05 stands before each time of that day and the day is taken in whole.
  return text;
}

void print_line(const catalogue::Run& r) {
  std::string files;
  for (const catalogue::FileRecord& f : r.files) files += (files.empty() ? "" : "; ") + file_summary(f);
  std::string started = r.started.substr(0, 19);
  if (started.size() > 10) started[10] = ' ';
  std::printf("%5lld  %-19s  %-7s  %-7s  %s", r.id, printable(started).c_str(), printable(r.state).c_str(),
              ending(r).c_str(), printable(command_line(r)).c_str());
  if (!files.empty()) std::printf("  [%s]", printable(files).c_str());
  if (!r.note.empty()) std::printf("  \"%s\"", printable(r.note).c_str());
  std::printf("\n");
}

using Json = nlohmann::ordered_json;  // its keys in the order written

// A value that may be absent, as JSON: null when it is.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The figures of a summary that notebooks and trends plot: its frames, rate, pedestal and noise
// spreads, hot and dead pixels, hits, and the medians of its comparisons, with its verdict.
Json summary_figures(const catalogue::SummaryRecord& s) {
  // Parsed with exceptions off: text that is no JSON gives a discarded value, which is no object,
  // so each figure read from it becomes null and the listing goes on.
  const Json f = Json::parse(s.figures, nullptr, false);
  const auto at = [&f](std::initializer_list<const char*> path) {
    const Json* j = &f;
    // Each step checks for an object holding the key before it goes down, since operator[] on a
    // const value may not be asked for a key that is missing. A path that breaks off anywhere
    // gives null.
    for (const char* p : path) {
      if (!j->is_object() || !j->contains(p)) return Json(nullptr);
      j = &(*j)[p];
    }
    return *j;
  };
  Json out = Json::object({{"file", program::well_formed(s.file)},
                           {"key", s.key},
                           {"verdict", s.verdict.empty() ? Json(nullptr) : Json(s.verdict)},
                           {"frames", at({"frames"})},
                           {"rate", at({"rate"})},
                           {"pedestal_median", at({"pedestal", "median"})},
                           {"pedestal_mad", at({"pedestal", "mad"})},
                           {"noise_median", at({"noise", "median"})},
                           {"noise_mad", at({"noise", "mad"})},
                           {"hot_pixels", at({"hot", "count"})},
                           {"dead_pixels", at({"dead", "count"})},
                           {"hits", at({"hits", "count"})},
                           {"noise_ratio", nullptr},
                           {"pedestal_shift", nullptr},
                           {"noise_scan_ratio", nullptr}});
  // Comparisons fall in two groups: those against a reference fill noise_ratio, pedestal_shift and
  // reference, and whatever else is compared fills noise_scan_ratio. With several of one group the
  // last one wins, as each overwrites the one before.
  if (f.is_object() && f.contains("comparisons") && f["comparisons"].is_array())
    for (const Json& c : f["comparisons"]) {
      if (!c.is_object()) continue;
      const bool reference = c.value("against", "") == "reference";
      const auto median = [&c](const char* what) {
        return c.contains(what) && c[what].is_object() && c[what].contains("median") ? c[what]["median"]
                                                                                     : Json(nullptr);
      };
      if (reference) {
        out["noise_ratio"] = median("noise_ratio");
        out["pedestal_shift"] = median("pedestal_shift");
        out["reference"] = c.value("source", "");
      } else {
        out["noise_scan_ratio"] = median("noise_ratio");
      }
    }
  return out;
}

// A calibration as --list --json and --show tell it: the gain (ADC counts per electron) and its
// error, electrons per ADC count, the noise in electrons of a frame's typical pixel and of each
// ADC channel, and whether it is the current one.
Json calibration_json(const catalogue::CalibrationRecord& c, bool current) {
  // Broken or unexpected JSON does not stop the listing: the channel noise falls back to an empty
  // array, which print_run can walk without a test, and the pixel noise stays null.
  Json noise = Json::parse(c.noise_electrons, nullptr, false);
  if (!noise.is_array()) noise = Json::array();
  const Json fit = Json::parse(c.fit, nullptr, false);
  Json pixel = nullptr;
  if (fit.is_object() && fit.contains("noise") && fit["noise"].is_object() && fit["noise"].contains("run") &&
      fit["noise"]["run"].is_object() && fit["noise"]["run"].contains("frame_electrons"))
    pixel = fit["noise"]["run"]["frame_electrons"];
  return Json::object({{"file", program::well_formed(c.file)},
                       {"made", program::well_formed(c.made)},
                       {"gain", or_null(c.gain)},
                       {"gain_error", or_null(c.gain_error)},
                       {"electrons_per_adc", or_null(c.electrons_per_adc)},
                       {"noise_electrons", pixel},
                       {"noise_electrons_by_channel", std::move(noise)},
                       {"tool_version", program::well_formed(c.tool_version)},
                       {"current", current}});
}

// Whether c is the catalogue's current calibration.
bool is_current(const catalogue::CalibrationRecord& c,
                const std::optional<catalogue::CalibrationRecord>& current) {
  return current && current->run == c.run && current->file == c.file;
}

// Writes one run as one line. The lists of summaries and calibrations may cover many runs, as main
// passes those of the whole listing; only entries whose run is r.id are taken. An empty list still
// gives an empty array, so both keys are there for each run.
void print_json(const catalogue::Run& r, const std::vector<catalogue::SummaryRecord>& summaries = {},
                const std::vector<catalogue::CalibrationRecord>& calibrations = {},
                const std::optional<catalogue::CalibrationRecord>& current = {}) {
  // JSON for other programs is UTF-8: a byte of an argument or a note that is no UTF-8 (the
  // catalogue keeps it as given; --show prints it) is U+FFFD here.
  const auto text = [](std::string_view t) { return program::well_formed(t); };
  Json args = Json::array();
  for (const std::string& a : r.args) args.push_back(text(a));
  Json files = Json::array();
  for (const catalogue::FileRecord& f : r.files)
    files.push_back(Json::object({{"name", text(f.name)},
                                  {"size", or_null(f.size)},
                                  {"kind", text(f.kind)},
                                  {"items", or_null(f.items)},
                                  {"unit", text(f.unit)},
                                  {"whole", or_null(f.whole)},
                                  {"damage", text(f.damage)},
                                  {"hash", text(f.hash)}}));
  Json configs = Json::array();
  for (const catalogue::ConfigRecord& c : r.configs)
    configs.push_back(Json::object({{"name", text(c.name)}, {"size", c.size}, {"hash", text(c.hash)}}));
  const Json run = Json::object({{"run", r.id},
                                 {"program", text(r.program)},
                                 {"args", std::move(args)},
                                 {"cwd", text(r.cwd)},
                                 {"host", text(r.host)},
                                 {"user", text(r.user)},
                                 {"version", text(r.version)},
                                 {"note", text(r.note)},
                                 {"started", text(r.started)},
                                 {"ended", r.ended.empty() ? Json(nullptr) : Json(text(r.ended))},
                                 {"state", text(r.state)},
                                 {"exit_status", or_null(r.exit_status)},
                                 {"signal", or_null(r.signal)},
                                 {"dumps", r.dumps},
                                 {"stdout_bytes", r.stdout_bytes},
                                 {"stderr_bytes", r.stderr_bytes},
                                 {"files", std::move(files)},
                                 {"configs", std::move(configs)}});
  Json with = run;
  Json kept = Json::array();
  for (const catalogue::SummaryRecord& s : summaries)
    if (s.run == r.id) kept.push_back(summary_figures(s));
  with["summaries"] = std::move(kept);
  Json calibrated = Json::array();
  for (const catalogue::CalibrationRecord& c : calibrations)
    if (c.run == r.id) calibrated.push_back(calibration_json(c, is_current(c, current)));
  with["calibrations"] = std::move(calibrated);
  // The indent of -1 keeps the object on one line. The replace handler matters for strings that
  // did not pass through text, such as a summary's key or verdict: without it a byte that is no
  // UTF-8 would make dump throw in the middle of the listing.
  std::fputs((with.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n").c_str(), stdout);
}

// Prints a kept stream: all of it when it was kept whole, else its head and tail with how much
// lies between them.
void print_stream(const char* name, const std::string& head, const std::string& tail, long long bytes) {
  std::printf("%-11s %lld bytes%s\n", name, bytes, bytes ? ":" : "");
  if (bytes == 0) return;
  const auto size = static_cast<long long>(head.size());
  std::string text = head;
  if (bytes > size) {
    // What lies between the kept ends; below zero it is an overlap. With 65536 bytes kept at each
    // end, a stream of 200000 gives 200000 - 131072 = 68928, the number told in the gap line. One
    // of 100000 gives -31072: the tail repeats 31072 bytes of the head, so only its last 34464 are
    // added, and 65536 + 34464 makes the 100000 again.
    const long long between = bytes - size - static_cast<long long>(tail.size());
    if (between > 0) {
      text += "\n[... " + std::to_string(between) + " bytes not kept ...]\n" + tail;
    } else {
      text += tail.substr(static_cast<std::size_t>(-between));
    }
  }
  // Escaped only after joining, because an escape lengthens the text and would upset the byte
  // arithmetic above. Where head and tail meet or overlap, joining first also mends a character
  // that the end of the head cuts in two.
  std::string shown = printable(text, true);
  if (!shown.empty() && shown.back() != '\n') shown += "\n";
  std::fputs(shown.c_str(), stdout);
}

void print_run(const catalogue::Run& r, const std::vector<catalogue::CalibrationRecord>& calibrations,
               const std::optional<catalogue::CalibrationRecord>& current) {
  std::printf("run %lld: %s\n", r.id, printable(command_line(r)).c_str());
  std::printf("%-11s %s", "state", r.state.c_str());
  if (r.signal) std::printf(", ended by %s", program::signal_name(*r.signal));
  if (r.exit_status) std::printf(", exit status %d", *r.exit_status);
  std::printf("\n%-11s %s\n", "started", printable(r.started).c_str());
  if (!r.ended.empty()) std::printf("%-11s %s\n", "ended", printable(r.ended).c_str());
  std::printf("%-11s %s\n%-11s %s\n%-11s %s\n%-11s %s\n", "directory", printable(r.cwd).c_str(), "host",
              printable(r.host).c_str(), "user", printable(r.user).c_str(), "version",
              printable(r.version).c_str());
  if (!r.note.empty()) std::printf("%-11s %s\n", "note", printable(r.note).c_str());
  std::printf("%-11s %lld\n", "dumps", r.dumps);
  for (const catalogue::FileRecord& f : r.files) {
    std::printf("%-11s %s", "file", printable(f.name).c_str());
    // A file is named in the record from the start of the run, its size comes with the end.
    // Without one the state tells two cases apart: a run still going is writing it, any other
    // stopped without completing the record.
    if (f.size) {
      std::printf(": %s, %lld bytes", printable(f.kind).c_str(), *f.size);
      if (f.items) std::printf(", %lld %s", *f.items, printable(f.unit).c_str());
      std::printf(", %s", f.whole == true ? "whole" : ("damaged: " + printable(f.damage)).c_str());
      if (!f.hash.empty()) std::printf(", %s", printable(f.hash).c_str());
    } else {
      std::printf(": %s", r.state == catalogue::running ? "being written" : "not complete in the record");
    }
    std::printf("\n");
  }
  for (const catalogue::ConfigRecord& c : r.configs)
    std::printf("%-11s %s: %lld bytes, %s\n", "config", printable(c.name).c_str(), c.size,
                printable(c.hash).c_str());
  for (const catalogue::CalibrationRecord& c : calibrations) {
    const Json j = calibration_json(c, is_current(c, current));
    const auto number = [](const Json& v, int digits = 5) {
      if (!v.is_number()) return std::string("?");
      char text[32];
      // Counts significant digits, not decimals: 0.0123456 becomes 0.012346 with the usual five,
      // while the error gets two.
      std::snprintf(text, sizeof text, "%.*g", digits, v.get<double>());
      return std::string(text);
    };
    std::printf("%-11s %s: gain %s +- %s ADC counts per electron, %s electrons per ADC count", "calibration",
                printable(c.file).c_str(), number(j["gain"]).c_str(), number(j["gain_error"], 2).c_str(),
                number(j["electrons_per_adc"]).c_str());
    if (j["noise_electrons"].is_number())
      std::printf(", noise %s electrons", number(j["noise_electrons"]).c_str());
    for (const Json& ch : j["noise_electrons_by_channel"])
      if (ch.is_object())
        std::printf(", %s %s electrons",
                    ch.contains("channel") && ch["channel"].is_number()
                        ? ("ADC channel " + std::to_string(ch["channel"].get<long long>())).c_str()
                        : printable(ch.value("map", "?")).c_str(),
                    number(ch.value("electrons", Json())).c_str());
    std::printf("; made %s by version %s%s\n", printable(c.made).c_str(), printable(c.tool_version).c_str(),
                j["current"].get<bool>() ? " (current)" : "");
  }
  print_stream("stdout", r.stdout_head, r.stdout_tail, r.stdout_bytes);
  print_stream("stderr", r.stderr_head, r.stderr_tail, r.stderr_bytes);
}

// The front-end configuration files that the card's download utility is given.
constexpr const auto& config_names = formats::names::configurations;
constexpr std::size_t config_limit = 16 << 20;

std::optional<std::string> read_small(const std::string& name) {
  std::string why;
  const program::File f = formats::open_stream(name, why);
  if (!f) return std::nullopt;
  std::string content;
  char block[1 << 14];
  std::size_t n;
  // The size is tested after a block is in hand, so content can pass the limit by at most one
  // block of 16384 bytes; that excess is how the test below sees a file that is too large. A file
  // of exactly 16 MiB is taken. The caller learns no reason for a refusal, only that there is no
  // content.
  while ((n = std::fread(block, 1, sizeof block, f.get())) > 0 && content.size() <= config_limit)
    content.append(block, n);
  const bool ok = !std::ferror(f.get()) && content.size() <= config_limit;
  if (!ok) return std::nullopt;
  return content;
}

// Writes content as DIR/name unless something is there (the same content is left as it is);
// false after a diagnostic. A file that takes the name between the look and the write is kept.
bool write_config(const std::filesystem::path& dir, const std::string& name, const std::string& content) {
  const std::filesystem::path to = dir / name;
  // Same content counts as success, so --config can be repeated on one directory. No content from
  // read_small can mean a free name but also an unreadable file or one above the limit, hence the
  // second look below.
  if (std::optional<std::string> there = read_small(to.string())) {
    if (*there == content) {
      std::printf("%s: already there\n", to.c_str());
      return true;
    }
    program::complain("%s: a file of other content is there; not overwritten", to.c_str());
    return false;
  }
  std::error_code ec;
  // symlink_status does not follow a link, so a link that leads nowhere counts as something there
  // too. Only a name that is not found goes on to be written.
  if (std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found) {
    program::complain("%s: something else is there; not overwritten", to.c_str());
    return false;
  }
  // Written beside, then put in place only where the name is still free: DIR never holds half
  // a file of that name, and never loses one.
  if (!program::write_new_file(to.c_str(), content.data(), content.size())) {
    if (errno == EEXIST)
      program::complain("%s: a file came there meanwhile; not overwritten", to.c_str());
    else
      program::complain("cannot write %s: %s", to.c_str(), std::strerror(errno));
    return false;
  }
  std::printf("%s: %zu bytes\n", to.c_str(), content.size());
  return true;
}

// Opens the catalogue to read it, marking lost runs when it can be written; never makes one.
std::optional<catalogue::Catalogue> open_to_read(const std::filesystem::path& db) {
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0 && errno == ENOENT) {
    program::complain("%s: no run catalogue here", db.c_str());
    return std::nullopt;
  }
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  // Even a listing first tries to open for writing, as lost runs can then be marked and completed.
  // An exception on the way, for instance because the file cannot be written, is dropped without a
  // word, since the catalogue may still be readable by the second try; only that one's failure is
  // told.
  try {
    catalogue::Catalogue c =
        catalogue::Catalogue::open_for_writing(db, run::writer_busy_ms, catalogue::Create::no);
    // The lost runs' files, as they are now, and their summaries; the database file alone then
    // holds the runs marked, as it holds every ended run.
    const int marked = c.mark_lost(host);
    std::vector<std::string> warnings;
    const int completed = run::complete_lost_runs(c, host, warnings);
    for (const std::string& w : warnings) program::complain("%s", w.c_str());
    // Skipped when nothing was changed, so a plain listing does not ask for a checkpoint.
    if (marked + completed > 0) c.checkpoint(run::copy_busy_ms);
    return c;
  } catch (const std::exception&) {
  }
  try {
    return catalogue::Catalogue::open_read_only(db, run::writer_busy_ms);
  } catch (const std::exception& e) {
    program::complain("%s: %s", db.c_str(), e.what());
    return std::nullopt;
  }
}

// What was read, with a word on a log found damaged: status 1 then, as a part may be missing.
int read_status(const catalogue::Catalogue& c, const std::filesystem::path& db) {
  if (const std::optional<std::string> damage = c.damaged_log()) {
    program::complain("%s: %s", db.c_str(), damage->c_str());
    return program::flush_output_messages(program::exit_failure);
  }
  return program::flush_output_messages(program::exit_ok);
}

// Whether path is a regular file that may be run: as the shell looks a name up, a directory of
// that name (the build's bin/emulator/, say) is passed over.
bool runnable_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program is accepted; the type is tested because a directory
  // usually carries the x bit as well.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path and is not searched for. Here it need only exist: one that
  // cannot be executed is left for the launch to refuse, so that run_program returns 126 for it
  // and 127 only for what is not found.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), F_OK) != 0) return std::nullopt;
    return name;
  }
  std::error_code ec;
  // The link leads to the running binary itself, so its neighbours are found from any working
  // directory and however daq_run was called. When it cannot be read the search goes straight to
  // PATH.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / name;
    if (runnable_file(beside.string())) return beside.string();
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // The bound includes the end of the string so that an empty last entry is still seen, and an
  // empty entry means the current directory, as in a shell. With PATH /usr/bin: the first turn
  // takes /usr/bin and sets at to 9, the second finds no colon, takes the dot and sets at to 10,
  // which ends the loop.
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = colon > at ? dirs.substr(at, colon - at) : ".";
    const std::string candidate = dir + "/" + name;
    if (runnable_file(candidate)) return candidate;
    at = colon + 1;
  }
  return std::nullopt;
}

// Runs the program and records it, in this order: find it, note how its output files stand, launch
// it with recording and follower started in the callback, then collect the end, make the summaries
// and store both. What the recording has to say comes back as warnings and does not change the
// result, which is the program's status apart from 127, 126 and the case of lost output at the
// end. command must hold at least the program's name.
int run_program(const std::filesystem::path& db, const std::string& note, std::vector<std::string> command) {
  const std::string name = command.front();
  const std::optional<std::string> path = find_program(name);
  if (!path) {
    program::complain(name.find('/') != std::string::npos ? "%s: no such program"
                                                          : "%s: no such program beside daq_run or on PATH",
                      name.c_str());
    return 127;
  }
  catalogue::Start start;
  start.program = std::filesystem::path(name).filename().string();
  start.args.assign(command.begin() + 1, command.end());
  start.note = note;
  start.launcher = ::getpid();

  // Before the program starts, only what must be taken then: how its files are now, to tell
  // afterwards which it wrote. The rest of the start's record is gathered on the recording's
  // thread while the program runs (nothing of it changes meanwhile: the working directory is
  // the program's, and the configuration files are only read by the card's utilities).
  const std::vector<run::ProgramFile> outputs = run::program_files(start.program, start.args);
  // How the samples of its frames split, from the program's facts.
  const formats::Program* facts = formats::program_named(start.program);
  const std::optional<analysis::SampleRule> rule = facts ? analysis::split_rule_of(*facts) : std::nullopt;
  // Kept in step with outputs: before[i] is the state of outputs[i] ahead of the launch, and the
  // follower gets both lists. A look taken after the launch could already see the program's own
  // writing.
  std::vector<run::Before> before;
  for (const run::ProgramFile& o : outputs) {
    start.files.push_back(o.name);
    before.push_back(run::look(o.name));
  }
  // A run of the card (one that writes files: its operands are there) reads its configuration.
  const formats::Program* row = formats::program_named(start.program);
  const bool acquiring = row && row->acquires && !outputs.empty();
  // acquiring is captured by value and the record comes in as an argument, so this touches none of
  // run_program's locals when it runs on the other thread. It reads s.launcher and s.pid, which
  // must therefore be set before the recording is made.
  const auto gather = [acquiring](catalogue::Start& s) {
    std::error_code ec;
    s.cwd = std::filesystem::current_path(ec).string();
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    s.host = host;
    if (const passwd* pw = ::getpwuid(::geteuid()))
      s.user = pw->pw_name;
    else
      s.user = std::to_string(::geteuid());
    s.version = program::version();
    // A process number can be given out again after its process has ended; the start time beside
    // it tells the two apart.
    s.launcher_start = catalogue::process_start(s.launcher);
    s.pid_start = catalogue::process_start(s.pid);
    if (acquiring) {
      // A file that is missing or cannot be read is just left out. Within the braces the values
      // are evaluated from left to right, so the hash is taken before the content is moved away.
      for (const char* c : config_names)
        if (std::optional<std::string> content = read_small(c))
          s.configs.push_back({c, catalogue::hash_of(*content), std::move(*content)});
    }
  };

  run::compact_log(db);
  start.started = catalogue::utc_now();
  // Both are made in the callback, once there is a process to record and follow, and both are used
  // without a test after the launch: that holds only while run::launch calls back before it
  // returns a result.
  std::optional<run::Follower> follower;
  std::optional<run::Recording> recording;
  std::string why;
  std::optional<run::Ran> ran = run::launch(
      *path, command,
      [&](pid_t pid) {
        start.pid = pid;
        recording.emplace(db, start, gather);
        follower.emplace(outputs, before, rule);
      },
      why);
  if (!ran) {
    program::complain("%s", why.c_str());
    return 126;
  }

  catalogue::End end;
  end.ended = ran->ended.empty() ? catalogue::utc_now() : ran->ended;
  end.exit_status = ran->exit_status;
  end.signal = ran->signal;
  end.dumps = ran->dumps;
  end.stdout_head = ran->out.head();
  end.stdout_tail = ran->out.tail();
  end.stdout_bytes = ran->out.bytes();
  end.stderr_head = ran->err.head();
  end.stderr_tail = ran->err.tail();
  end.stderr_bytes = ran->err.bytes();
  end.files = follower->finish();
  // The summaries of its files, from what the follower accumulated, made (their maps packed) on a
  // thread while the end is recorded, and kept beside it.
  std::vector<std::string> made_warnings, summary_warnings;
  std::vector<analysis::Summary> summaries;
  std::vector<std::string> packed;
  // Read on this thread before the other one starts, as both write to made_warnings. From here
  // that list belongs to make until it is joined, and what keep has to say goes to
  // summary_warnings instead.
  const analysis::WatchConfig config = run::watch_config(".", made_warnings);
  // Fills summaries and packed through references, in the same order, so packed[i] holds the maps
  // of summaries[i]. Nothing else may touch them before the thread is joined.
  const auto make = [&] {
    summaries =
        run::summarise_files(".", end.files, &*follower, run::seconds_between(start.started, end.ended),
                             config, made_warnings, rule);
    for (const analysis::Summary& s : summaries) packed.push_back(analysis::pack_maps(s));
  };
  std::thread making;
  try {
    // A thread may be refused when the system is short of resources. The summaries are then made
    // here before the end is recorded, which delays the record but gives the same result.
    making = std::thread(make);
  } catch (const std::system_error&) {
    make();
  }
  // Handed to the recording, which calls it with the catalogue and the run's number. It waits for
  // the summaries first; the test for joinable lets it be called a second time, when the thread
  // has been joined already.
  const auto keep = [&](catalogue::Catalogue& c, long long id) {
    if (making.joinable()) making.join();
    summary_warnings.clear();  // a write made again on a new connection says it once
    if (!summaries.empty()) run::keep_summaries(c, id, summaries, ".", config, summary_warnings, packed);
  };
  const std::vector<std::string> warnings = recording->finish(end, keep);
  // Needed when finish came back without calling keep: destroying a thread that is still joinable
  // would end daq_run through std::terminate. The join also makes made_warnings complete before it
  // is printed.
  if (making.joinable()) making.join();
  for (const std::string& warning : warnings) program::complain("%s", warning.c_str());
  for (const std::string& warning : made_warnings) program::complain("%s", warning.c_str());
  for (const std::string& warning : summary_warnings) program::complain("%s", warning.c_str());
  // Output that reached no one is a failed run, even when the program had written it all into
  // the pipe and ended well: said with the reason (a closed pipe's reader, which would have
  // stopped the program alone too, needs no word), and status 1 in place of 0.
  if (ran->out_error != 0 && ran->out_error != EPIPE)
    program::complain("cannot write standard output: %s", std::strerror(ran->out_error));
  const bool lost =
      (ran->out_error != 0 && ran->out_error != EPIPE) || (ran->err_error != 0 && ran->err_error != EPIPE);
  if (lost && ran->status == program::exit_ok) return program::exit_failure;
  return ran->status;
}

// The summaries of runs against time, oldest first: those of files whose run label is label
// (all when empty), each marked when it is the standing reference of its kind.
int print_trend(catalogue::Catalogue& c, const std::filesystem::path& db,
                const std::vector<catalogue::Run>& runs, const std::string& label, bool json) {
  const std::vector<catalogue::SummaryRecord> summaries = c.summaries();
  if (!json)
    std::printf("%5s  %-19s  %-28s  %-12s  %9s  %7s  %5s  %9s  %6s  %s\n", "RUN", "STARTED (UTC)", "FILE",
                "KIND", "PEDESTAL", "NOISE", "HOT", "RATE", "RATIO", "VERDICT");
  for (const catalogue::Run& r : runs)
    for (const catalogue::SummaryRecord& s : summaries) {
      if (s.run != r.id) continue;
      // The label is read out of the file name. A name that yields no facts has an empty label: it
      // is listed when no label was asked for and dropped when one was.
      const std::optional<formats::names::Facts> facts = formats::names::facts(s.file);
      const std::string file_label = facts ? facts->label : "";
      if (!label.empty() && file_label != label) continue;
      const std::optional<catalogue::ReferenceRecord> ref = c.reference(s.key);
      // The reference must agree in run and file, as one run can write several files of a kind. A
      // reference without a run equals no run number, so it marks nothing.
      const bool is_reference = ref && ref->run == r.id && ref->file == s.file;
      Json j = summary_figures(s);
      j["run"] = r.id;
      j["started"] = r.started;
      j["program"] = program::well_formed(r.program);
      j["label"] = program::well_formed(file_label);
      j["is_reference"] = is_reference;
      if (json) {
        std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        continue;
      }
      const auto number = [](const Json& v, const char* format) {
        char text[32] = "-";
        if (v.is_number()) std::snprintf(text, sizeof text, format, v.get<double>());
        return std::string(text);
      };
      // The T at index 10 becomes a blank, which needs a start time of at least ten characters,
      // and the precision of 19 then cuts after the seconds. Names longer than their column are
      // not cut and push the rest of the line to the right.
      std::printf("%5lld  %-19.19s  %-28s  %-12s  %9s  %7s  %5s  %9s  %6s  %s%s\n", r.id,
                  printable(r.started).replace(10, 1, " ").c_str(), printable(s.file).c_str(), s.key.c_str(),
                  number(j["pedestal_median"], "%.2f").c_str(), number(j["noise_median"], "%.3f").c_str(),
                  number(j["hot_pixels"], "%.0f").c_str(), number(j["rate"], "%.1f").c_str(),
                  number(j["noise_ratio"], "%.3f").c_str(), s.verdict.empty() ? "-" : s.verdict.c_str(),
                  is_reference ? "  (reference)" : "");
    }
  return read_status(c, db);
}

// The login of this process's user, for the records it makes.
std::string login() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return std::to_string(::geteuid());
}

void print_summary(const analysis::Summary& s, bool json) {
  if (json)
    std::printf("%s\n", analysis::figures_json(s).c_str());
  else
    std::fputs(run::summary_text(s).c_str(), stdout);
}

// Opens the catalogue to write what belongs to its runs; never makes one.
std::optional<catalogue::Catalogue> open_to_write(const std::filesystem::path& db) {
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0 && errno == ENOENT) {
    program::complain("%s: no run catalogue here", db.c_str());
    return std::nullopt;
  }
  try {
    return catalogue::Catalogue::open_for_writing(db, run::writer_busy_ms, catalogue::Create::no);
  } catch (const std::exception& e) {
    program::complain("%s: %s", db.c_str(), e.what());
    return std::nullopt;
  }
}

// The summaries of run r's files that are still the files it wrote, made, compared and kept
// in c; false when none could be made.
bool summarize_run(catalogue::Catalogue& c, const std::filesystem::path& db, const catalogue::Run& r,
                   std::vector<analysis::Summary>& out) {
  const std::filesystem::path dir = r.cwd;
  std::vector<catalogue::FileRecord> files;
  for (const catalogue::FileRecord& f : r.files) {
    std::string why;
    // The name may by now belong to a later run's file or to no run. Summarising that would store
    // foreign figures under this run, so such a file is told of and left out while the others go
    // on.
    const std::optional<catalogue::Run> writer = catalogue::run_of_file(db, dir, f.name, &why);
    if (!writer || writer->id != r.id) {
      program::complain("%s: not the file run %lld wrote%s%s; not summarised", (dir / f.name).c_str(), r.id,
                        why.empty() ? "" : ": ", why.c_str());
      continue;
    }
    files.push_back(f);
  }
  std::vector<std::string> warnings;
  const analysis::WatchConfig config = run::watch_config(dir, warnings);
  const formats::Program* program = formats::program_named(r.program);
  // The null stands where run_program hands over its follower: nothing was accumulated here, so
  // the files themselves are the only source.
  out = run::summarise_files(dir, files, nullptr, run::seconds_between(r.started, r.ended), config, warnings,
                             program ? analysis::split_rule_of(*program) : std::nullopt);
  if (!out.empty()) {
    run::keep_summaries(c, r.id, out, dir, config, warnings);
    c.checkpoint(run::copy_busy_ms);
  }
  for (const std::string& w : warnings) program::complain("%s", w.c_str());
  return !out.empty();
}

bool is_number(const std::string& text) {
  // At most 18 digits pass. The largest long long is 9223372036854775807 with 19, so whatever is
  // accepted here can go through std::atoll without overflow; 999999999999999999 is the greatest.
  // Signs and blanks are refused.
  return !text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Digits alone mean a run number, whose summaries are made again and stored; anything else is a
// path, summarised and only printed. The first way needs an existing catalogue it can write, the
// second works without one.
int summarize_mode(const std::filesystem::path& db, const std::string& what, bool json) {
  if (is_number(what)) {
    std::optional<catalogue::Catalogue> c = open_to_write(db);
    if (!c) return program::exit_failure;
    try {
      const std::optional<catalogue::Run> r = c->run(std::atoll(what.c_str()));
      if (!r) {
        program::complain("%s: no run %s", db.c_str(), what.c_str());
        return program::exit_failure;
      }
      std::vector<analysis::Summary> summaries;
      if (!summarize_run(*c, db, *r, summaries)) {
        program::complain("run %lld: no file to summarise", r->id);
        return program::exit_failure;
      }
      for (const analysis::Summary& s : summaries) print_summary(s, json);
      return program::flush_output_messages(program::exit_ok);
    } catch (const std::exception& e) {
      program::complain("%s: %s", db.c_str(), e.what());
      return program::exit_failure;
    }
  }
  // A file outside the catalogue: summarised where it lies, held against the reference of its
  // kind when the catalogue has one; nothing kept.
  const std::filesystem::path path = what;
  const std::optional<formats::Kind> kind = formats::guess_kind(path);
  if (!kind) {
    program::complain("%s: not a file of the toolkit (its name tells no kind)", path.c_str());
    return program::exit_failure;
  }
  std::vector<std::string> warnings;
  // A bare file name has an empty parent, and the dot stands for it so that the settings and
  // hot.dro are looked for beside the file.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const analysis::WatchConfig config = run::watch_config(dir, warnings);
  std::unique_ptr<formats::MaskFile> mask;
  // A mask is not summarised with a mask, nor hot.dro with itself. Otherwise the hot.dro in the
  // same directory is used if it can be read; when it is missing or broken, mask stays null and
  // the summary is made without it.
  if (*kind != formats::Kind::mask && std::filesystem::path(path).filename() != "hot.dro") {
    auto m = std::make_unique<formats::MaskFile>();
    std::string why;
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / "hot.dro", ec) && formats::read_mask(dir / "hot.dro", *m, why))
      mask = std::move(m);
  }
  std::string why;
  std::optional<analysis::Summary> s = analysis::summarise_file(path, *kind, config, mask.get(), why);
  if (!s) {
    program::complain("%s: %s", path.c_str(), why.c_str());
    return program::exit_failure;
  }
  struct stat st {};
  // The comparison is an extra: no catalogue, no reference of this kind, no stored summary for it
  // or one that cannot be rebuilt all lead past it in silence, and the file still gets its
  // summary. The catalogue is opened read-only, as nothing is to be kept.
  if (::stat(db.c_str(), &st) == 0) {
    try {
      catalogue::Catalogue c = catalogue::Catalogue::open_read_only(db, run::writer_busy_ms);
      if (const auto ref = c.reference(s->key); ref && ref->run) {
        const std::optional<catalogue::SummaryRecord> kept = c.summary(*ref->run, ref->file);
        std::string bad;
        if (const auto reference =
                kept ? analysis::summary_from(kept->figures, kept->maps, bad) : std::nullopt)
          analysis::compare(*s, *reference, "run " + std::to_string(*ref->run) + ", " + ref->file, config);
      }
    } catch (const std::exception&) {
      // No catalogue to hold it against: the summary alone.
    }
  }
  // Comes after the attempt at a comparison, since compare works on the same summary; it runs
  // whether or not there was a reference.
  analysis::judge(*s, config);
  for (const std::string& w : warnings) program::complain("%s", w.c_str());
  print_summary(*s, json);
  return program::flush_output_messages(program::exit_ok);
}

// Prints the HTML report of run id's summaries.
int report_mode(const std::filesystem::path& db, const std::string& what) {
  if (!is_number(what)) return program::usage_error("--report takes a run number: " + what);
  std::optional<catalogue::Catalogue> c = open_to_read(db);
  if (!c) return program::exit_failure;
  try {
    const std::optional<catalogue::Run> r = c->run(std::atoll(what.c_str()));
    if (!r) {
      program::complain("%s: no run %s", db.c_str(), what.c_str());
      return program::exit_failure;
    }
    std::vector<analysis::Summary> summaries;
    std::vector<std::optional<analysis::Summary>> references;
    // Tells two kinds of nothing apart: a file that has no stored summary is passed over without a
    // word, while one whose summary cannot be rebuilt is named with the reason. Neither stops the
    // report.
    const auto read = [&](long long run, const std::string& file) -> std::optional<analysis::Summary> {
      const std::optional<catalogue::SummaryRecord> kept = c->summary(run, file);
      std::string why;
      std::optional<analysis::Summary> s =
          kept ? analysis::summary_from(kept->figures, kept->maps, why) : std::nullopt;
      if (kept && !s)
        program::complain("%s: the summary of %s of run %lld: %s", db.c_str(), file.c_str(), run,
                          why.c_str());
      return s;
    };
    // summaries and references grow together: references[i] is what summaries[i] was held against,
    // empty when there was no such comparison or it cannot be read. html_report gets both lists,
    // so a file left out must be left out of both.
    for (const catalogue::FileRecord& f : r->files) {
      std::optional<analysis::Summary> s = read(r->id, f.name);
      if (!s) continue;
      // The reference it was held against: "run M, FILE".
      std::optional<analysis::Summary> reference;
      for (const analysis::Comparison& cmp : s->comparisons) {
        long long run = 0;
        int at = 0;
        // %n stores how many characters were used and is not counted in the result, so 1 means the
        // number was read and at above 0 that the comma after it matched as well. For "run 12,
        // FILE" the scan gives 12 and at 8, and the name is everything from index 8 on, blanks
        // inside it included.
        if (cmp.against == "reference" && std::sscanf(cmp.source.c_str(), "run %lld, %n", &run, &at) == 1 &&
            at > 0)
          reference = read(run, cmp.source.substr(static_cast<std::size_t>(at)));
      }
      summaries.push_back(std::move(*s));
      references.push_back(std::move(reference));
    }
    // The maps on the sensor's geometry of the run's directory (its geometry.conf), else the
    // default one.
    formats::Geometry geometry;
    std::string why;
    bool found = false;
    if (!formats::geometry_of_directory(r->cwd, geometry, why, found)) {
      program::complain("%s; the report draws the default geometry", why.c_str());
      geometry = formats::Geometry();
    }
    std::fputs(run::html_report(*r, summaries, references, geometry).c_str(), stdout);
    return read_status(*c, db);
  } catch (const std::exception& e) {
    program::complain("%s: %s", db.c_str(), e.what());
    return program::exit_failure;
  }
}

// args holds one or two words, as main's option allows, and is not empty. All checks come before
// the first reference is set, so a refused call leaves the references as they were.
int reference_mode(const std::filesystem::path& db, const std::vector<std::string>& args) {
  const bool clearing = args[0] == "none";
  if (clearing && args.size() != 2) return program::usage_error("--reference none takes the KIND to clear");
  if (!clearing && !is_number(args[0]))
    return program::usage_error("--reference takes a run number or none: " + args[0]);
  std::optional<catalogue::Catalogue> c = open_to_write(db);
  if (!c) return program::exit_failure;
  try {
    if (clearing) {
      const std::optional<catalogue::ReferenceRecord> was = c->reference(args[1]);
      if (!was) {
        program::complain("%s: no reference of %s", db.c_str(), printable(args[1]).c_str());
        return program::exit_failure;
      }
      c->set_reference(
          {.key = args[1], .run = std::nullopt, .file = "", .set = "", .by = login(), .address = "local"});
      c->checkpoint(run::copy_busy_ms);
      std::printf("%s: no reference now (it was run %lld, %s)\n", printable(args[1]).c_str(), *was->run,
                  printable(was->file).c_str());
      return program::flush_output_messages(program::exit_ok);
    }
    const std::optional<catalogue::Run> r = c->run(std::atoll(args[0].c_str()));
    if (!r) {
      program::complain("%s: no run %s", db.c_str(), args[0].c_str());
      return program::exit_failure;
    }
    if (args.size() == 2 && std::none_of(r->files.begin(), r->files.end(),
                                         [&](const catalogue::FileRecord& f) { return f.name == args[1]; })) {
      program::complain("run %lld wrote no file %s", r->id, printable(args[1]).c_str());
      return program::exit_failure;
    }
    // The files' summaries, made now where the run has none.
    std::vector<catalogue::SummaryRecord> kept;
    for (const catalogue::FileRecord& f : r->files)
      if (args.size() == 1 || f.name == args[1])
        if (std::optional<catalogue::SummaryRecord> s = c->summary(r->id, f.name))
          kept.push_back(std::move(*s));
    // Only when none of the files asked for has a summary are they made, for all files of the run
    // at once. summarize_run stores them, and they are read back from the catalogue so that both
    // ways end in the same records. Its result is not needed: if nothing came of it, kept stays
    // empty.
    if (kept.empty()) {
      std::vector<analysis::Summary> made;
      summarize_run(*c, db, *r, made);
      for (const catalogue::FileRecord& f : r->files)
        if (args.size() == 1 || f.name == args[1])
          if (std::optional<catalogue::SummaryRecord> s = c->summary(r->id, f.name))
            kept.push_back(std::move(*s));
    }
    if (kept.empty()) {
      program::complain("run %lld has no summary of %s; no reference set", r->id,
                        args.size() == 2 ? printable(args[1]).c_str() : "any file");
      return program::exit_failure;
    }
    // A kind has one reference, so of two files with the same key the second would silently
    // replace the first. Each pair is compared once, j below i, and all pairs before anything is
    // set.
    for (std::size_t i = 0; i < kept.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (kept[i].key == kept[j].key) {
          program::complain("run %lld wrote %s and %s, both of kind %s: say which is the reference", r->id,
                            kept[j].file.c_str(), kept[i].file.c_str(), kept[i].key.c_str());
          return program::exit_failure;
        }
    for (const catalogue::SummaryRecord& s : kept) {
      c->set_reference(
          {.key = s.key, .run = r->id, .file = s.file, .set = "", .by = login(), .address = "local"});
      std::printf("%s: the reference is run %lld, %s\n", s.key.c_str(), r->id, printable(s.file).c_str());
    }
    c->checkpoint(run::copy_busy_ms);
    return program::flush_output_messages(program::exit_ok);
  } catch (const std::exception& e) {
    program::complain("%s: %s", db.c_str(), e.what());
    return program::exit_failure;
  }
}

// Marks run N's calibration the current one, or clears the mark (none).
int calibration_mode(const std::filesystem::path& db, const std::string& what) {
  const bool clearing = what == "none";
  if (!clearing && !is_number(what))
    return program::usage_error("--calibration takes a run number or none: " + what);
  std::optional<catalogue::Catalogue> c = open_to_write(db);
  if (!c) return program::exit_failure;
  try {
    // Stays empty for none, and an empty run is what takes the mark away below.
    std::optional<long long> run;
    if (!clearing) {
      run = std::atoll(what.c_str());
      if (!c->run(*run)) {
        program::complain("%s: no run %lld", db.c_str(), *run);
        return program::exit_failure;
      }
      if (c->calibrations(*run).empty()) {
        program::complain("%s: run %lld has no calibration (frame_calibrate keeps one)", db.c_str(), *run);
        return program::exit_failure;
      }
    }
    c->mark_calibration(run, login(), "local");
    c->checkpoint(run::copy_busy_ms);
    // Asked again after the change instead of echoing the argument: with the mark cleared it is
    // the newest one that counts, and only the catalogue knows which that is.
    const std::optional<catalogue::CalibrationRecord> current = c->current_calibration();
    if (current)
      std::printf("the current calibration is run %lld's, %s, made %s%s\n", current->run,
                  printable(current->file).c_str(), printable(current->made).c_str(),
                  clearing ? " (the newest)" : "");
    else
      std::printf("no calibration is current: the catalogue holds none\n");
    return program::flush_output_messages(program::exit_ok);
  } catch (const std::exception& e) {
    program::complain("%s: %s", db.c_str(), e.what());
    return program::exit_failure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  run::note_closed_descriptors();
  program::start();
  program::set_name("daq_run");

  std::string db = catalogue::default_file, note, since, only;
  bool list = false, json = false;
  std::optional<long long> show;
  std::vector<std::string> config, reference;
  std::string summarize, report;
  program::Options options(usage_text);
  options.prefix_command();
  options.add_option("--db", db);
  options.add_option("--note", note);
  options.add_flag("--list", list);
  options.add_flag("--json", json);
  bool trend = false;
  std::string label;
  options.add_flag("--trend", trend);
  options.add_option("--label", label);
  options.add_option("--since", since);
  options.add_option("--program", only);
  options.add_option("--show", show);
  options.add_option("--config", config)->expected(2);
  options.add_option("--summarize", summarize);
  options.add_option("--report", report);
  options.add_option("--reference", reference)->expected(1, 2);
  std::string calibration;
  options.add_option("--calibration", calibration);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  std::vector<std::string> command = options.remaining();
  // What the options left over is PROGRAM with its arguments. A leading -- only separates and is
  // dropped, which lets a program name begin with a dash; without it such a word is taken for a
  // mistyped option. A single dash is let through.
  if (!command.empty() && command.front() == "--") {
    command.erase(command.begin());
  } else if (!command.empty() && command.front().size() > 1 && command.front()[0] == '-') {
    return program::usage_error("unknown option: " + command.front());
  }
  if (db.empty()) return program::usage_error("--db needs a file name");

  // Asked by count rather than by the text, so that an empty operand still chooses this mode and
  // is not mistaken for its absence.
  const bool summarizing = options.count("--summarize") > 0;
  if (trend) {
    if (list) return program::usage_error("--trend and --list go one at a time");
    // From here --trend passes the tests made for --list: it counts as one mode and may have
    // --json, --since and --program.
    list = true;  // a listing of the summaries
  }
  if (!label.empty() && !trend) return program::usage_error("--label goes with --trend");
  const bool reporting = options.count("--report") > 0;
  const bool calibrating = options.count("--calibration") > 0;
  // Each term is 0 or 1, so the sum is the number of modes asked for. --list --show 3 gives 2 and
  // is refused, --trend alone gives 1 through list, and a PROGRAM counts as a mode of its own.
  const int modes = list + show.has_value() + !config.empty() + !command.empty() + summarizing +
                    !reference.empty() + reporting + calibrating;
  if (modes == 0) return program::usage_error("no PROGRAM given");
  if (modes > 1)
    return program::usage_error(
        command.empty() ? "--list, --show, --config, --summarize, --reference and --report go one at a time"
                        : "--list, --show, --config, --summarize, --reference and --report take no PROGRAM");
  if (json && !list && !summarizing)
    return program::usage_error("--json goes with --list, --trend or --summarize");
  if ((!since.empty() || !only.empty()) && !list)
    return program::usage_error("--since and --program go with --list or --trend");
  if (!note.empty() && command.empty()) return program::usage_error("--note goes with a PROGRAM to run");

  if (!command.empty()) return run_program(db, note, std::move(command));
  if (summarizing) return summarize_mode(db, summarize, json);
  if (!reference.empty()) return reference_mode(db, reference);
  if (reporting) return report_mode(db, report);
  if (calibrating) return calibration_mode(db, calibration);

  std::optional<catalogue::Catalogue> c;
  if (list) {
    catalogue::Query query;
    if (!since.empty()) {
      const std::optional<std::string> s = since_of(since);
      if (!s)
        return program::usage_error("--since takes a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM[:SS]: " +
                                    since);
      query.since = *s;
    }
    query.program = only;
    if (!(c = open_to_read(db))) return program::exit_failure;
    try {
      const std::vector<catalogue::Run> runs = c->runs(query);
      if (trend) return print_trend(*c, db, runs, label, json);
      // print_line shows neither summaries nor calibrations, so the plain listing does not load
      // them.
      const std::vector<catalogue::SummaryRecord> summaries =
          json ? c->summaries(query) : std::vector<catalogue::SummaryRecord>{};
      std::vector<catalogue::CalibrationRecord> calibrations;
      std::optional<catalogue::CalibrationRecord> current;
      if (json) {
        for (const catalogue::Run& r : runs)
          for (catalogue::CalibrationRecord& cal : c->calibrations(r.id))
            calibrations.push_back(std::move(cal));
        current = c->current_calibration();
      }
      if (!json && !runs.empty())
        std::printf("%5s  %-19s  %-7s  %-7s  %s\n", "RUN", "STARTED (UTC)", "STATE", "STATUS",
                    "COMMAND  [FILES]  \"NOTE\"");
      for (const catalogue::Run& r : runs)
        json ? print_json(r, summaries, calibrations, current) : print_line(r);
    } catch (const std::exception& e) {
      program::complain("%s: %s", db.c_str(), e.what());
      return program::exit_failure;
    }
    return read_status(*c, db);
  }

  // Only --show or --config get here, and config then has its two words. Text that is no number is
  // converted to some value first but refused below before id is used.
  const long long id = show ? *show : std::atoll(config[0].c_str());
  if (!show) {
    const std::string& n = config[0];
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
      return program::usage_error("--config takes a run number: " + n);
  }
  if (!(c = open_to_read(db))) return program::exit_failure;
  try {
    const std::optional<catalogue::Run> r = c->run(id);
    if (!r) {
      program::complain("%s: no run %lld", db.c_str(), id);
      return program::exit_failure;
    }
    if (show) {
      print_run(*r, c->calibrations(r->id), c->current_calibration());
      return read_status(*c, db);
    }
    const std::filesystem::path dir = config[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      program::complain("cannot make %s: %s", dir.c_str(), ec.message().c_str());
      return program::exit_failure;
    }
    if (r->configs.empty()) std::printf("run %lld recorded no configuration files\n", id);
    // Once set to failure it is not set back: one file that cannot be written does not stop the
    // others, but daq_run then ends with 1.
    int status = program::exit_ok;
    for (const catalogue::ConfigRecord& cf : r->configs) {
      bool known = false;
      // The name comes out of the catalogue and becomes a path under DIR, so only the fixed names
      // of the configuration files are let through.
      for (const char* n : config_names) known = known || cf.name == n;
      // Fetched by hash and hashed again before it is written, so content that no longer fits its
      // record is reported instead of being put in DIR as a configuration.
      const std::optional<std::string> content = c->blob(cf.hash);
      if (!known) {
        program::complain("%s: run %lld names a configuration file %s; not written", db.c_str(), id,
                          printable(cf.name).c_str());
        status = program::exit_failure;
      } else if (!content || catalogue::hash_of(*content) != cf.hash) {
        program::complain("%s: the content of %s of run %lld is missing or does not match its hash",
                          db.c_str(), cf.name.c_str(), id);
        status = program::exit_failure;
      } else if (!write_config(dir, cf.name, *content)) {
        status = program::exit_failure;
      }
    }
    return program::flush_output_messages(status);
  } catch (const std::exception& e) {
    program::complain("%s: %s", db.c_str(), e.what());
    return program::exit_failure;
  }
}
