/*
 * Turns KEY = VALUE text into a Settings object by way of one table, whose rows join a key's name,
 * default text, documentation and setter. Defaults pass through the same setters as values from a
 * file, and the generated settings file is printed from the same rows, so the three stay in step.
 * The setters lean on small parsers that put a reason into why and leave their output alone when
 * they refuse a value. parse_settings starts from the defaults, lets each line overwrite its
 * field, then checks the rules that span several keys, and hands the result over only when
 * everything passed.
 */
#include "emulator/settings.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <sstream>

#include "emulator/files.hpp"
#include "program/text.hpp"

namespace emulator {

namespace {

// Items of a list separated by blanks or tabs.
std::vector<std::string_view> items(std::string_view s) {
  // The items are views into s, so they live only as long as the text behind it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Blanks at the end of s leave start equal to i, so no empty item is pushed; "5:2  1 " gives
    // "5:2" and "1", and a blank s gives an empty list.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Reads the whole of v as a decimal integer from lo to hi. from_chars skips no blanks and takes no
// plus sign, and it takes a minus sign only for a signed Int, so "+5" is refused, and so is "-5"
// for the seed.
template <typename Int>
bool whole(std::string_view v, Int lo, Int hi, Int& out, std::string& why) {
  Int x{};
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  // Stopping short of the end catches "12x". A number too large for Int still has all its digits
  // consumed, so it is let through here to get the range message below instead of "not a whole
  // number".
  if (v.empty() || end != v.data() + v.size() ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    why = program::in_quotes(v) + " is not a whole number";
    return false;
  }
  // On overflow from_chars leaves x at 0, which may lie within lo and hi, so the error code has to
  // be tested as well as the value.
  if (ec == std::errc::result_out_of_range || x < lo || x > hi) {
    why =
        program::in_quotes(v) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    return false;
  }
  out = x;
  return true;
}

// Counterpart of whole for fractions. from_chars ignores the locale, so the decimal sign is a
// point wherever the program runs.
bool real(std::string_view v, double lo, double hi, double& out, std::string& why) {
  double x = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  // from_chars also reads "nan", which would slip through both range comparisons below, hence x !=
  // x. "inf" passes here and is stopped by the range. A value beyond what a double can hold, such
  // as 1e999, is reported as not a number.
  if (v.empty() || end != v.data() + v.size() || ec != std::errc{} || x != x) {
    why = program::in_quotes(v) + " is not a number";
    return false;
  }
  if (x < lo || x > hi) {
    // A stream prints the bounds in short form, 0.0001 as 0.0001 and 4095 as 4095, where
    // std::to_string would pad them to six decimals.
    std::ostringstream range;
    range << " is out of range (" << lo << " to " << hi << ")";
    why = program::in_quotes(v) + range.str();
    return false;
  }
  out = x;
  return true;
}

// Goes through whole, so "2" is answered with the range 0 to 1 and "yes" with "not a whole
// number".
bool flag(std::string_view v, bool& out, std::string& why) {
  int x = 0;
  if (!whole(v, 0, 1, x, why)) return false;
  out = x != 0;
  return true;
}

// Parses LENGTH[:TAGGED,...] items. "5:2 6:3,4" gives a burst of 5 frames with frame 2 tagged and
// one of 6 frames with 3 and 4 tagged, 11 frames in total. The list is built aside and moved into
// out at the end, so a bad item leaves the earlier bursts in place.
bool bursts(std::string_view v, std::vector<Burst>& out, std::string& why) {
  std::vector<Burst> list;
  long total = 0;
  for (const std::string_view item : items(v)) {
    const std::size_t colon = item.find(':');
    Burst b;
    // Without a colon, find gives npos and substr(0, npos) is the whole item, so a bare "10" is a
    // length with no tagged frames.
    if (!whole(item.substr(0, colon), 0, max_frames, b.length, why)) {
      why = "burst " + program::in_quotes(item) + ": length " + why;
      return false;
    }
    if (colon != std::string_view::npos) {
      std::string_view rest = item.substr(colon + 1);
      for (;;) {
        const std::size_t comma = rest.find(',');
        int index = 0;
        // The empty burst is tested first because its index range would be 0 to -1; the message
        // then says that the burst has no frames. For a length of 5 the indices 0 to 4 pass.
        if (b.length == 0 || !whole(rest.substr(0, comma), 0, b.length - 1, index, why)) {
          why =
              "burst " + program::in_quotes(item) + ": tagged frame " +
              (b.length == 0 ? program::in_quotes(rest.substr(0, comma)) + " in a burst of no frames" : why);
          return false;
        }
        b.tagged.push_back(index);
        if (comma == std::string_view::npos) break;
        // A comma at the end leaves rest empty, and the next pass refuses the empty index, so
        // "5:2," is an error, just as "5:" is.
        rest.remove_prefix(comma + 1);
      }
      // Tagged frames end up ascending and without repeats whatever order they were written in:
      // "5:3,1,3" keeps 1 and 3. std::unique drops only adjacent repeats, so the sort must come
      // first.
      std::sort(b.tagged.begin(), b.tagged.end());
      b.tagged.erase(std::unique(b.tagged.begin(), b.tagged.end()), b.tagged.end());
    }
    total += b.length;
    // Tested after each burst. As a single length is at most max_frames, total never passes twice
    // that before the list is refused.
    if (total > max_frames) {
      why = "more than " + std::to_string(max_frames) + " frames in one dump";
      return false;
    }
    list.push_back(std::move(b));
  }
  out = std::move(list);
  return true;
}

// Parses PIXEL:SIGMA items; "1234:60" sets sigma 60 for pixel 1234. Items keep their written
// order, and a pixel named twice stays in the list twice.
bool hot_list(std::string_view v, std::vector<HotPixel>& out, std::string& why) {
  std::vector<HotPixel> list;
  for (const std::string_view item : items(v)) {
    const std::size_t colon = item.find(':');
    HotPixel h;
    if (colon == std::string_view::npos) {
      why = "hot pixel " + program::in_quotes(item) + " is not PIXEL:SIGMA";
      return false;
    }
    // Only the first colon splits the item, so "1:2:3" fails in real on "2:3". The pixel is
    // checked first, and its reason is the one shown when both halves are bad.
    if (!whole(item.substr(0, colon), 0, frame_pixels - 1, h.pixel, why) ||
        !real(item.substr(colon + 1), 0, 4096, h.sigma, why)) {
      why = "hot pixel " + program::in_quotes(item) + ": " + why;
      return false;
    }
    list.push_back(h);
  }
  out = std::move(list);
  return true;
}

// Parses ENERGY:INTENSITY items. An intensity of 0 is accepted for a single line, and so is an
// empty list; whether the lines together have any intensity matters only with a source switched
// on, and parse_settings tests that.
bool source_lines(std::string_view v, std::vector<SourceLine>& out, std::string& why) {
  std::vector<SourceLine> list;
  for (const std::string_view item : items(v)) {
    const std::size_t colon = item.find(':');
    SourceLine line;
    if (colon == std::string_view::npos) {
      why = "line " + program::in_quotes(item) + " is not ENERGY:INTENSITY";
      return false;
    }
    if (!real(item.substr(0, colon), 1, 1e5, line.energy, why) ||
        !real(item.substr(colon + 1), 0, 1e6, line.intensity, why)) {
      why = "line " + program::in_quotes(item) + ": " + why;
      return false;
    }
    list.push_back(line);
  }
  out = std::move(list);
  return true;
}

// Parses frame numbers into an ascending list without repeats. parse_settings relies on that
// order: it takes the last entry as the largest.
bool frame_list(std::string_view v, std::vector<int>& out, std::string& why) {
  std::vector<int> list;
  for (const std::string_view item : items(v)) {
    int f = 0;
    // The bound here is only the limit for any dump. The real number of frames depends on the
    // bursts key, which may come later in the file, so parse_settings compares with it at the end.
    if (!whole(item, 0, max_frames - 1, f, why)) return false;
    list.push_back(f);
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  out = std::move(list);
  return true;
}

using Setter = bool (*)(Settings&, std::string_view, std::string&);

// One row of the settings table. set is a plain function pointer, so a setter lambda can't capture
// anything and has to reach its field through the Settings argument. When it returns false, it
// should have put a reason into why, which parse_settings shows after the key's name.
struct Key {
  const char* name;
  const char* value;  // the default, as written in the settings file
  const char* doc;    // comment lines written above the key
  Setter set;
};

// Every key, in the order of the generated settings file. The defaults live only here.
const Key keys[] = {
    {"seed", "1",
     "Seed of every random draw. The same settings, seed, acquisition number and channel\n"
     "give a byte-identical dump.",
     [](Settings& s, std::string_view v, std::string& why) {
       // whole deduces Int from both bounds and the field together, so the lower bound is spelled
       // in the seed's own type; a plain 0 would not compile.
       return whole(v, std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max(), s.seed, why);
     }},
    {"bursts", "10 5:2",
     "The bursts of one dump, in order, separated by blanks: LENGTH[:TAGGED,TAGGED...] gives\n"
     "the number of frames of the burst and the frame indices (0-based within the burst)\n"
     "that carry the trigger tag. Example: 5:2 6:3,4 8:6 1. A LENGTH of 0 gives a first\n"
     "pixel and no frame; an empty list gives a dump that holds only the preamble.\n"
     "The default, ten frames and then five with the trigger on frame 2, gives both burst\n"
     "recorders one event a dump. A noise scan sees the trigger pixel's tag as noise: give\n"
     "bursts = 10 for a scan without the trigger.",
     [](Settings& s, std::string_view v, std::string& why) { return bursts(v, s.bursts, why); }},
    {"lead_words", "4",
     "Words of the counting sequence written before each burst's first-pixel word\n"
     "(address 3), 2 to 1000.",
     [](Settings& s, std::string_view v, std::string& why) { return whole(v, 2, 1000, s.lead_words, why); }},
    {"trigger_pixel", "1000",
     "The pixel (0 to 84479) whose word carries the trigger tag (01) in a tagged frame.",
     [](Settings& s, std::string_view v, std::string& why) {
       return whole(v, 0, frame_pixels - 1, s.trigger_pixel, why);
     }},
    {"page_words", "4096",
     "Data lines per card page: each page starts with a header line \"#...\" and a page word\n"
     "that carries no pixel. 0 = no page headers, else 2 to 1000000.",
     [](Settings& s, std::string_view v, std::string& why) {
       if (!whole(v, 0, 1000000, s.page_words, why)) return false;
       // 0 and 2 to 1000000 can't be given as one range, so the 1 between them is refused
       // separately. By then it is already stored in s, which does no harm in parse_settings,
       // because s is a working copy that is dropped on failure.
       if (s.page_words == 1) {
         why = "'1' leaves no room for data (0, or 2 to 1000000)";
         return false;
       }
       return true;
     }},
    {"repeat_rate", "0.0",
     "Fraction (0 to 1) of frame words sent twice; the second copy carries another sample.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1, s.repeat_rate, why); }},
    {"pedestal.0", "800", "Mean pedestal of ADC channel 0 in ADC counts (0 to 4095).",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 4095, s.pedestal[0], why); }},
    {"pedestal.1", "900", "Mean pedestal of ADC channel 1.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 4095, s.pedestal[1], why); }},
    {"pedestal.2", "1000", "Mean pedestal of ADC channel 2.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 4095, s.pedestal[2], why); }},
    {"pedestal_spread", "40",
     "Spread (gaussian sigma, 0 to 1000) of the pedestals around their mean; each pixel's\n"
     "pedestal is fixed by the seed and the channel.",
     [](Settings& s, std::string_view v, std::string& why) {
       return real(v, 0, 1000, s.pedestal_spread, why);
     }},
    {"noise.0", "2.0",
     "Gaussian noise (sigma in ADC counts, 0 to 1000) of ADC channel 0, drawn anew for every\n"
     "word.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1000, s.noise[0], why); }},
    {"noise.1", "2.5", "Noise of ADC channel 1.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1000, s.noise[1], why); }},
    {"noise.2", "3.0", "Noise of ADC channel 2.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1000, s.noise[2], why); }},
    {"hot.0", "1234:60 20000:45 51000:80",
     "Hot pixels of ADC channel 0: PIXEL:SIGMA items separated by blanks; such a pixel's\n"
     "noise is SIGMA (0 to 4096) instead of the channel's noise. May be empty.",
     [](Settings& s, std::string_view v, std::string& why) { return hot_list(v, s.hot[0], why); }},
    {"hot.1", "777:50 33333:70 70000:40", "Hot pixels of ADC channel 1.",
     [](Settings& s, std::string_view v, std::string& why) { return hot_list(v, s.hot[1], why); }},
    {"hot.2", "4242:75 60606:55 84000:65", "Hot pixels of ADC channel 2.",
     [](Settings& s, std::string_view v, std::string& why) { return hot_list(v, s.hot[2], why); }},
    {"break_frames", "",
     "Frame numbers (0-based, counting all frames of the dump across bursts) inside which\n"
     "the link breaks the address sequence: that frame is lost, and the frames after it in\n"
     "its burst form a new burst for the decoder. Separated by blanks; may be empty.",
     [](Settings& s, std::string_view v, std::string& why) { return frame_list(v, s.break_frames, why); }},
    {"bad_line_rate", "0",
     "Fraction (0 to 1) of frame words followed by an unparsable data line (\"0X1234\",\n"
     "\"0xzz\" or \"0x\"), which the decoder passes over as a repeat.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1, s.bad_line_rate, why); }},
    {"long_line_rate", "0",
     "Fraction (0 to 1) of frame words written as over-long lines of 120 characters: the\n"
     "word, then filler that the decoder reads as a second, ignored line.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1, s.long_line_rate, why); }},
    {"tag_rate", "0",
     "Fraction (0 to 1) of frame words whose tag field is 10 or 11 (the strict decoder\n"
     "refuses them). The trigger word of a tagged frame keeps its tag 01.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1, s.tag_rate, why); }},
    {"word_spelling", "minimal",
     "How data lines spell their words: minimal (\"0x%x\", as few digits as the value needs),\n"
     "padded (\"0x%08x\"), upper (\"0x%X\") or mixed (each line one of these, or lower or\n"
     "upper case padded to a width between the minimal one and eight, drawn from the seed).",
     [](Settings& s, std::string_view v, std::string& why) {
       const std::optional<Spelling> spelling = spelling_named(v);
       if (!spelling) {
         why = program::in_quotes(v) + " is none of minimal, padded, upper, mixed";
         return false;
       }
       s.word_spelling = *spelling;
       return true;
     }},
    {"truncate", "0", "1: the last line of the dump has no line feed (the decoder never reads it).",
     [](Settings& s, std::string_view v, std::string& why) { return flag(v, s.truncate, why); }},
    {"dead_from", "0",
     "From this acquisition on (1 = the first since the working directory was laid out) the\n"
     "card delivers no first pixel; 0 = never.",
     [](Settings& s, std::string_view v, std::string& why) {
       // 0LL for the same reason as the typed zero of the seed: the bounds and the field must
       // agree on one type.
       return whole(v, 0LL, std::numeric_limits<long long>::max(), s.dead_from, why);
     }},
    {"dead_kind", "empty",
     "What a dead card's dump holds: empty (nothing), preamble (its 2048 lines only) or\n"
     "nofirst (preamble and data words without the address 3).",
     [](Settings& s, std::string_view v, std::string& why) {
       if (v == "empty")
         s.dead_kind = DeadKind::empty;
       else if (v == "preamble")
         s.dead_kind = DeadKind::preamble;
       else if (v == "nofirst")
         s.dead_kind = DeadKind::nofirst;
       else {
         why = program::in_quotes(v) + " is none of empty, preamble, nofirst";
         return false;
       }
       return true;
     }},
    {"keep_dump", "0",
     "1: rorc_receive hands out the same dump at every call (kept as emulator.kept; remove it for a new "
     "one).",
     [](Settings& s, std::string_view v, std::string& why) { return flag(v, s.keep_dump, why); }},
    {"sleep_scale", "1.0", "Factor (0 to 1000) applied to the pause of ./sleep (tests set 0).",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1000, s.sleep_scale, why); }},
    {"source_rate", "0",
     "An X-ray source in front of the sensor: the mean number of photons per frame (0 to\n"
     "1000, drawn as a Poisson number for every frame); 0 = no source. A photon's electrons\n"
     "add up in its pixels until the burst ends: each later frame of the burst reads\n"
     "gain x electrons lower there, so that the difference of two frames shows the photon\n"
     "once. The pixels of its charge cloud are neighbours on the sensor (geometry.conf).",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1000, s.source.rate, why); }},
    {"source_lines", "5898.75:0.88 6490.45:0.12",
     "Lines of the source as ENERGY:INTENSITY items (energy in eV, 1 to 100000; intensity a\n"
     "relative share). The default is Fe-55: Mn K-alpha and K-beta.",
     [](Settings& s, std::string_view v, std::string& why) { return source_lines(v, s.source.lines, why); }},
    {"source_gain", "0.125", "Gain of the sensor in ADC counts per electron (0.0001 to 100).",
     [](Settings& s, std::string_view v, std::string& why) {
       // The lower bound stays above 0, so a planted photon can't be given a gain of nothing or a
       // negative one.
       return real(v, 0.0001, 100, s.source.gain, why);
     }},
    {"source_pair_energy", "3.65", "Energy per electron-hole pair in eV (3.65 in silicon; 0.1 to 100).",
     [](Settings& s, std::string_view v, std::string& why) {
       // The lower bound keeps the value away from 0, as the variance of the electron number has
       // it as a divisor.
       return real(v, 0.1, 100, s.source.pair_energy, why);
     }},
    {"source_fano", "0.115",
     "Fano factor of the number of electrons (0.115 in silicon; 0 to 1): its variance is\n"
     "fano x energy / pair energy.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1, s.source.fano, why); }},
    {"source_spread", "0.3",
     "Sigma of the charge cloud in pixels (0 to 1): the electrons of a photon go to the pixels\n"
     "of the 5 x 5 around it by a gaussian of this sigma about where it converted.",
     [](Settings& s, std::string_view v, std::string& why) { return real(v, 0, 1, s.source.spread, why); }},
    {"source_truth", "",
     "File (in this directory, unless a path) to which rorc_receive appends every planted\n"
     "photon as CSV, one line per pixel of its charge cloud; empty = none. Delete it to\n"
     "start anew.",
     [](Settings& s, std::string_view v, std::string&) {
       // Any text is taken, and the path isn't tried here: a file that can't be opened shows up
       // only when rorc_receive appends to it. The name can't contain '#', since parse_settings
       // cuts the line there before this runs.
       s.source.truth = std::string(v);
       return true;
     }},
};

// Names must match exactly, upper and lower case included. The result points into the static
// table, so it stays valid for the whole run; null means an unknown key.
const Key* find_key(std::string_view name) {
  for (const Key& k : keys)
    if (name == k.name) return &k;
  return nullptr;
}

}  // namespace

// Bursts that came through the parser add up to at most max_frames, which is itself an int, so the
// sum can't overflow for them.
int Settings::total_frames() const {
  int n = 0;
  for (const Burst& b : bursts) n += b.length;
  return n;
}

// The setters' results are not looked at, so a row's default has to be a value that its own setter
// accepts; a refused one would go unnoticed here and leave the field without its default.
Settings defaults() {
  Settings s;
  std::string why;
  for (const Key& k : keys) k.set(s, k.value, why);
  return s;
}

// Reads text over the defaults. file serves only as the prefix of messages, in the form
// "FILE:LINE: reason". Work goes on in the local s, so settings is untouched when false is
// returned, and the first bad line ends the reading.
bool parse_settings(std::string_view text, std::string_view file, Settings& settings, std::string& error) {
  Settings s = defaults();
  std::map<std::string_view, int> seen;  // key -> line
  // Line that set break_frames, kept for the check after the loop. The key's default is empty, so
  // a list with entries must have come from a line of the text.
  int break_line = 0;
  int line_no = 0;
  // Returns false so that an error can be reported and the function left in one statement.
  const auto fail = [&](int line, const std::string& what) {
    error = std::string(file) + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  while (!text.empty()) {
    ++line_no;
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The last line may lack its line feed: substr has then taken all that is left, and removing
    // the whole of text ends the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // The comment is cut before the line is split, so a '#' ends a value wherever it stands, and a
    // line holding only a comment becomes empty and is skipped.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = program::trim_blanks(line);
    if (line.empty()) continue;
    // Only the first '=' separates, so a value may contain more of them. A value may also be
    // empty, which is how a list is cleared: "bursts =" asks for no bursts.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(line_no, program::in_quotes(line) + " is not KEY = VALUE");
    const std::string_view name = program::trim_blanks(line.substr(0, eq));
    const std::string_view value = program::trim_blanks(line.substr(eq + 1));
    const Key* key = find_key(name);
    if (key == nullptr) return fail(line_no, "unknown key " + program::in_quotes(name));
    // emplace doesn't replace an existing entry, so on a repeat the map still holds the first line
    // for the message. The map is keyed by the table's name, which outlives the text being read.
    if (const auto [it, fresh] = seen.emplace(key->name, line_no); !fresh)
      return fail(line_no, "key " + program::in_quotes(name) + " set again (first on line " +
                               std::to_string(it->second) + ")");
    std::string why;
    if (!key->set(s, value, why)) return fail(line_no, "key " + program::in_quotes(name) + ": " + why);
    if (name == "break_frames") break_line = line_no;
  }
  // Checks across keys wait until all lines are read, because keys may come in any order. Without
  // a source the lines aren't used, so they may then add up to 0.
  if (s.source.rate > 0) {
    double intensity = 0;
    for (const SourceLine& l : s.source.lines) intensity += l.intensity;
    if (!(intensity > 0)) {
      const auto it = seen.find("source_lines");
      // Blames the source_lines line if there is one, else the source_rate line. That one is
      // certain to exist: the default rate is 0, so a rate above 0 must have been set in the text.
      return fail(it == seen.end() ? seen.find("source_rate")->second : it->second,
                  "key 'source_lines': a source (source_rate above 0) needs a line of some intensity");
    }
  }
  // The list is sorted, so testing its last entry covers them all. The default bursts "10 5:2"
  // make 15 frames, numbered 0 to 14: break frame 14 passes and 15 is refused.
  if (!s.break_frames.empty() && s.break_frames.back() >= s.total_frames()) {
    // The message also says where the frame count came from, because the mistake may lie in the
    // bursts line, or in leaving it out, rather than in break_frames.
    const auto it = seen.find("bursts");
    return fail(break_line,
                "key 'break_frames': frame " + std::to_string(s.break_frames.back()) + " is beyond the " +
                    std::to_string(s.total_frames()) + " frames of the dump (bursts" +
                    (it == seen.end() ? std::string(" default") : " on line " + std::to_string(it->second)) +
                    ")");
  }
  settings = std::move(s);
  return true;
}

bool load_settings(const std::string& path, Settings& settings, std::string& error) {
  std::string text, why;
  switch (read_file(path, text, why)) {
    // A missing settings file is no error and means the defaults, the same result as an empty
    // file. Any other reading problem is reported, so that a file that is there is not silently
    // ignored.
    case Read::missing:
      settings = defaults();
      return true;
    case Read::failed:
      error = path + ": cannot read: " + why;
      return false;
    case Read::ok:
      break;
  }
  return parse_settings(text, path, settings, error);
}

// Builds the text of a fresh settings file. Read back through parse_settings it gives the defaults
// again, since the comments are dropped and each key carries its default value.
std::string default_settings_text() {
  std::string out =
      "# Settings of the emulated readout card, read by ./rorc_receive and ./sleep from this\n"
      "# directory on every run. KEY = VALUE lines; '#' starts a comment. Every key is given\n"
      "# here with its default; a missing key keeps its default, an unknown key or a bad value\n"
      "# is an error (rorc_receive then writes an empty dump and exits 1).\n"
      "# Rates are fractions from 0 to 1; lists are separated by blanks.\n";
  for (const Key& k : keys) {
    out += "\n";
    std::string_view doc = k.doc;
    // A doc may span several lines, and each gets its own "# "; without it the second line of a
    // doc would be read as a setting and refused.
    while (!doc.empty()) {
      const std::size_t lf = doc.find('\n');
      out += "# ";
      out += doc.substr(0, lf);
      out += "\n";
      doc.remove_prefix(lf == std::string_view::npos ? doc.size() : lf + 1);
    }
    out += k.name;
    out += " = ";
    // An empty default gives a line such as "break_frames = ", which reads back as an empty value.
    out += k.value;
    out += "\n";
  }
  return out;
}

}  // namespace emulator
