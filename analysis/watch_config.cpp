/*
 * Reads the thresholds from KEY = VALUE text and writes out the commented default file, both
 * driven by one table of keys. Loading gathers the file's bytes and hands them to the parser,
 * which looks each name up in the table and lets that entry's setter check and store the value.
 * Settings build up in a local copy that replaces the caller's only after every line and the order
 * of the paired bounds have passed. On failure the caller's settings stay as they were and the
 * error says why.
 */
#include "analysis/watch_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "analysis/histogram.hpp"
#include "program/files.hpp"
#include "program/text.hpp"

namespace analysis {

namespace {

// Parses v as a whole into out, within lo to hi inclusive. from_chars skips no blanks and takes no
// leading plus sign, so callers pass trimmed text. out is untouched on failure.
bool real(std::string_view v, double lo, double hi, double& out, std::string& why) {
  double x = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  // The isfinite test is needed because from_chars accepts "inf" and "nan". A number too large for
  // a double, such as 1e999, also ends here, through ec.
  if (v.empty() || end != v.data() + v.size() || ec != std::errc{} || !std::isfinite(x)) {
    why = program::in_quotes(v) + " is not a number";
    return false;
  }
  if (x < lo || x > hi) {
    std::ostringstream range;
    range << " is out of range (" << lo << " to " << hi << ")";
    why = program::in_quotes(v) + range.str();
    return false;
  }
  out = x;
  return true;
}

bool whole(std::string_view v, long long lo, long long hi, long long& out, std::string& why) {
  long long x = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  // from_chars stops at the point of "1.5", so that is not a whole number. On overflow it still
  // consumes all the digits, so a 30-digit number passes this test and is reported below as out of
  // range.
  if (v.empty() || end != v.data() + v.size() ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    why = program::in_quotes(v) + " is not a whole number";
    return false;
  }
  if (ec == std::errc::result_out_of_range || x < lo || x > hi) {
    why =
        program::in_quotes(v) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    return false;
  }
  out = x;
  return true;
}

struct Key {
  const char* name;
  // Kept as text because it is only printed into the default file. A key missing from a file takes
  // WatchConfig's member initialiser instead, so the two must agree.
  const char* value;  // the default
  // Lines are parted by newlines, without the '#'. Null where the comment of the key above covers
  // this one too.
  const char* doc;
  // Checks the text and stores it in the config, or returns false with why set. The table's
  // lambdas capture nothing, so they convert to this plain function pointer.
  bool (*set)(WatchConfig&, std::string_view, std::string&);
};

// Every key, in the order of the file with the defaults. The defaults live only here.
const Key keys[] = {
    {"hit_k", "5",
     "A pixel of a frame is hit when it departs from its pedestal by more than k times the\n"
     "common noise: the k of a summary's hits and occupancy (3, 4, 5, 6, 8 or 10).",
     [](WatchConfig& c, std::string_view v, std::string& why) {
       double k = 0;
       if (!real(v, 0, 100, k, why)) return false;
       // Exact comparison works because "5" and "5.0" parse to the same double. A 7 passes the
       // range test above but matches no factor, so it gets the message that lists the choices.
       for (const double f : hit_factors)
         if (f == k) {
           c.hit_k = k;
           return true;
         }
       why = program::in_quotes(v) + " is none of 3, 4, 5, 6, 8, 10";
       return false;
     }},
    {"hot_factor", "5", "A pixel is hot when its noise is above this many times the common noise.",
     [](WatchConfig& c, std::string_view v, std::string& why) { return real(v, 1, 1e6, c.hot_factor, why); }},
    {"dead_factor", "0.2",
     "A pixel is dead when its noise is below this many times the common noise (a pixel\n"
     "that does not move); 0: none is.",
     [](WatchConfig& c, std::string_view v, std::string& why) { return real(v, 0, 1, c.dead_factor, why); }},
    {"noise_ratio_warn", "1.1",
     "The median pixel's noise against the reference's (or the last noise scan's map):\n"
     "a warning beyond this ratio or below its inverse, bad beyond noise_ratio_bad.",
     [](WatchConfig& c, std::string_view v, std::string& why) {
       return real(v, 1, 1e6, c.noise_ratio_warn, why);
     }},
    {"noise_ratio_bad", "1.2", nullptr,
     [](WatchConfig& c, std::string_view v, std::string& why) {
       return real(v, 1, 1e6, c.noise_ratio_bad, why);
     }},
    {"pedestal_shift_warn", "2",
     "The median pixel's pedestal shift from the reference's, in ADC counts: a warning\n"
     "beyond this, bad beyond pedestal_shift_bad.",
     [](WatchConfig& c, std::string_view v, std::string& why) {
       return real(v, 0, 1e6, c.pedestal_shift_warn, why);
     }},
    {"pedestal_shift_bad", "5", nullptr,
     [](WatchConfig& c, std::string_view v, std::string& why) {
       return real(v, 0, 1e6, c.pedestal_shift_bad, why);
     }},
    {"hot_pixels_warn", "1",
     "Pixels hot now that the reference did not have hot: a warning from this many, bad\n"
     "from hot_pixels_bad.",
     [](WatchConfig& c, std::string_view v, std::string& why) {
       return whole(v, 1, 84480, c.hot_pixels_warn, why);
     }},
    {"hot_pixels_bad", "10", nullptr,
     [](WatchConfig& c, std::string_view v, std::string& why) {
       return whole(v, 1, 84480, c.hot_pixels_bad, why);
     }},
    {"dead_pixels_warn", "1", "The same for pixels dead now that the reference did not have dead.",
     [](WatchConfig& c, std::string_view v, std::string& why) {
       return whole(v, 1, 84480, c.dead_pixels_warn, why);
     }},
    {"dead_pixels_bad", "10", nullptr,
     [](WatchConfig& c, std::string_view v, std::string& why) {
       return whole(v, 1, 84480, c.dead_pixels_bad, why);
     }},
    {"rate_min", "0", "Frames (events) a second over a run below which its rate is a warning; 0: no bound.",
     [](WatchConfig& c, std::string_view v, std::string& why) { return real(v, 0, 1e9, c.rate_min, why); }},
    {"noise_channel", "auto",
     "The ADC channel (0, 1 or 2) whose noise map rmsC.dro, of the last noise scan, the noise\n"
     "of a frame file is held against; auto: the channel whose map's median is nearest.",
     [](WatchConfig& c, std::string_view v, std::string& why) {
       if (v == "auto") {
         c.noise_channel.reset();
         return true;
       }
       long long channel = 0;
       if (!whole(v, 0, 2, channel, why)) {
         // Replaces the reason given by whole, which would not mention auto as a choice.
         why = program::in_quotes(v) + " is none of auto, 0, 1, 2";
         return false;
       }
       c.noise_channel = static_cast<int>(channel);
       return true;
     }},
    {"stall_seconds", "5",
     "Alarms: a run that has not grown for this many seconds, and for 3 times its longest\n"
     "pause, is stalled.",
     [](WatchConfig& c, std::string_view v, std::string& why) {
       return real(v, 0.1, 1e6, c.stall_seconds, why);
     }},
};

const Key* find_key(std::string_view name) {
  for (const Key& k : keys)
    if (name == k.name) return &k;
  return nullptr;
}

}  // namespace

// Stops at the first error, which is reported with its line number counted from 1, blank and
// comment lines included.
bool parse_watch_config(std::string_view text, std::string_view file, WatchConfig& config,
                        std::string& error) {
  WatchConfig c;
  // The views point at the names in the static table, not into text.
  std::map<std::string_view, int> seen;  // key -> line
  int line_no = 0;
  const auto fail = [&](int line, const std::string& what) {
    error = std::string(file) + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  while (!text.empty()) {
    ++line_no;
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The last line may lack its newline: find then gives npos, substr takes all that is left, and
    // the whole rest is removed, which ends the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // The cut comes before the split at '=', so a value can never contain '#'.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = program::trim_blanks(line);
    if (line.empty()) continue;
    // Splits at the first '=', so "a = b = c" gives the value "b = c".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(line_no, program::in_quotes(line) + " is not KEY = VALUE");
    const std::string_view name = program::trim_blanks(line.substr(0, eq));
    const std::string_view value = program::trim_blanks(line.substr(eq + 1));
    const Key* key = find_key(name);
    if (key == nullptr) return fail(line_no, "unknown key " + program::in_quotes(name));
    // emplace leaves an existing entry alone, so on a repeated key it->second is still the line of
    // the first setting.
    if (const auto [it, fresh] = seen.emplace(key->name, line_no); !fresh)
      return fail(line_no, "key " + program::in_quotes(name) + " set again (first on line " +
                               std::to_string(it->second) + ")");
    std::string why;
    if (!key->set(c, value, why)) return fail(line_no, "key " + program::in_quotes(name) + ": " + why);
  }
  // A bad bound below its warning would never be reached first.
  const auto order = [&](const char* warn, const char* bad, bool ordered) {
    if (ordered) return true;
    const auto w = seen.find(warn), b = seen.find(bad);
    const int line = std::max(w == seen.end() ? 0 : w->second, b == seen.end() ? 0 : b->second);
    return fail(line, std::string("key '") + bad + "' is below '" + warn + "'");
  };
  // Equal bounds pass.
  if (!order("noise_ratio_warn", "noise_ratio_bad", c.noise_ratio_bad >= c.noise_ratio_warn) ||
      !order("pedestal_shift_warn", "pedestal_shift_bad", c.pedestal_shift_bad >= c.pedestal_shift_warn) ||
      !order("hot_pixels_warn", "hot_pixels_bad", c.hot_pixels_bad >= c.hot_pixels_warn) ||
      !order("dead_pixels_warn", "dead_pixels_bad", c.dead_pixels_bad >= c.dead_pixels_warn))
    return false;
  config = c;
  return true;
}

bool load_watch_config(const std::filesystem::path& path, WatchConfig& config, std::string& error) {
  struct stat st {};
  // lstat does not follow links, so a link to nowhere counts as present and fails at the open
  // below. Errors other than ENOENT also go on to the open, rather than yielding the defaults.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    config = WatchConfig{};
    return true;
  }
  program::Input in = program::open_input(path.c_str());
  if (!in) {
    // A fault of kind means the path was not a regular file, so the reason comes from its type;
    // other faults carry an errno value in in.error.
    const std::string why = in.fault != program::Input::Fault::kind ? std::strerror(in.error)
                            : in.is_directory()
                                ? std::strerror(EISDIR)
                                : std::string(program::file_type(in.status.st_mode)) + ", not a regular file";
    error = path.string() + ": cannot read: " + why;
    return false;
  }
  std::string text;
  char block[16384];
  for (;;) {
    const ssize_t n = ::read(in.fd.get(), block, sizeof block);
    // A read interrupted by a signal is tried again rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path.string() + ": cannot read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
    // Tested after each block, so text exceeds the limit by at most one block before the read is
    // given up. Exactly 1 MiB still passes.
    if (text.size() > (std::size_t{1} << 20)) {
      error = path.string() + ": cannot read: larger than 1024 KiB, too large for its kind";
      return false;
    }
  }
  return parse_watch_config(text, path.string(), config, error);
}

std::string default_watch_config_text() {
  std::string out =
      "# The thresholds of keeping watch over the detector, read by daq_run (the runs' summaries\n"
      "# and their verdicts) and daq_monitor (its alarms) from this directory. KEY = VALUE lines;\n"
      "# '#' starts a comment; a missing key keeps its default, an unknown key or a bad value is\n"
      "# an error.\n";
  for (const Key& k : keys) {
    // A key without a doc gets no blank line before it, so it stays directly under the key whose
    // comment it shares.
    if (k.doc) {
      out += "\n";
      std::string_view doc = k.doc;
      // Puts "# " before each line of the doc, so the parser skips them when the file is read
      // back.
      while (!doc.empty()) {
        const std::size_t lf = doc.find('\n');
        out += "# ";
        out += doc.substr(0, lf);
        out += "\n";
        doc.remove_prefix(lf == std::string_view::npos ? doc.size() : lf + 1);
      }
    }
    out += k.name;
    out += " = ";
    out += k.value;
    out += "\n";
  }
  return out;
}

}  // namespace analysis
