// frame_calibrate: the gain and the noise in electrons from the clusters of a source run: the
// K-alpha and K-beta peaks of their spectra fitted, in words and as JSON.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analysis/calibration.hpp"
#include "analysis/h5.hpp"
#include "analysis/levels.hpp"
#include "analysis/spectrum.hpp"
#include "analysis/tool.hpp"
#include "catalogue/catalogue.hpp"
#include "formats/map.hpp"
#include "formats/names.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "program/whole_file.hpp"

namespace {

// The text repeats facts that live in the code: the option names and the ".calibration.json"
// ending in read_settings, and the default spectrum and background in Settings. A change to one of
// them has to be made in both places.
constexpr const char* usage_text = R"(Usage: frame_calibrate [OPTIONS] CLUSTERS.h5
Fits the K-alpha and K-beta peaks of the spectra that frame_clusters wrote, gives the gain (ADC
counts per electron, electrons per ADC count) with its error and the noise in electrons (the
equivalent noise charge), in words on standard output and as JSON.

Arguments:
  CLUSTERS.h5       the output of frame_clusters on a run with an X-ray source
Options:
  -o OUT            the JSON file to write (default: CLUSTERS.h5 with ".calibration.json"
                    appended)
  --spectrum S      the spectrum the gain comes from: window (the 3 x 3 sum about each seed,
                    the default), charge (the sum over each cluster's pixels) or seed; all
                    three are fitted and shown
  --lines A:B       the energies of K-alpha and K-beta in eV (default 5898.75:6490.45, Mn
                    of Fe-55); B 0 for a source of one line
  --pair-energy E   eV per electron-hole pair (default 3.65, silicon)
  --background B    linear (the default) or exponential under the peaks
  --peak ADC        look for K-alpha at ADC counts instead of at the spectrum's highest point
  --beta-ratio R    K-beta's photons R times K-alpha's (Mn: about 0.13) instead of free: for
                    peaks less than two sigma apart, which a free K-beta cannot tell apart
  --noise MAP...    noise maps (rms0.dro to rms2.dro): the noise in electrons of each ADC
                    channel, from the median pixel of its map
  --db FILE         the run catalogue that keeps the calibration (default: the "runs.sqlite"
                    beside the frame file that frame_clusters read)
  --force           replace an existing OUT

Fit: K-alpha and K-beta as gaussians integrated over the bins, K-beta at B / A times K-alpha's
place and of its width, on the background, by least squares (Levenberg-Marquardt), in a window
of 5 sigma beyond both peaks. The gain is K-alpha's place over its electrons, A / E; its error
is the fit's (scaled by the square root of chi2 per degree of freedom when that is above 1).
The noise in electrons is the noise in ADC counts over the gain: the run's typical pixel (a
single frame's noise: a CDS value's over sqrt(2)) and each map's median pixel.

Files: reads CLUSTERS.h5 (and each MAP); writes OUT through a temporary file beside it,
renamed over OUT once complete. Once OUT is written, the gain is kept in the run catalogue
beside the run that wrote the frame file (daq_run --show tells it; frame_export and daq_monitor
take the newest, or the one daq_run --calibration marks, for values in electrons). A frame file
that no run of the catalogue wrote, or a catalogue that cannot be written, is told on standard
error and leaves the calibration in OUT alone; it changes no exit status.
Exit status: 0 when the gain is found and OUT written; 1 when an input cannot be read or holds
no spectra, the fit of the chosen spectrum finds no peak (OUT then records why), or OUT cannot
be written; 2 for a usage error.
)";

namespace fs = std::filesystem;
using nlohmann::json;

std::string number(double x, int digits = 5) { return analysis::tool::number(x, digits); }

// "value +- error" with the error to two significant digits and the value to the same place.
std::string measured(double value, double error) {
  // The comparison is negated so that a NaN error fails it. A zero, negative, NaN or infinite
  // error has no significant digits to round to, and its logarithm would be of no use below, so
  // the value is given alone.
  if (!(error > 0) || !std::isfinite(error)) return number(value);
  // The power of ten of the error's second digit. An error of 0.0123 gives -3, hence three
  // decimals: "1.235 +- 0.012". An error of 250 gives 1, and decimals stops at 0, so both numbers
  // are printed to the unit, not rounded to tens.
  const int place = static_cast<int>(std::floor(std::log10(error))) - 1;
  const int decimals = std::max(0, -place);
  char text[80];
  std::snprintf(text, sizeof text, "%.*f +- %.*f", decimals, value, decimals, error);
  return text;
}

// The name also serves as the key under "fits" in the JSON, so renaming one changes the output
// format as well as the command line and the group read.
struct Named {
  const char* name;   // the group in the file, the --spectrum word
  const char* words;  // in the report
};
// The window has to stay first: fit_spectra walks this table in order and starts the later fits
// from the peak found in the window.
constexpr Named spectra[] = {
    {"window", "the 3 x 3 window about the seed"},
    {"charge", "the cluster charge"},
    {"seed", "the seed"},
};

// What the command line asks for.
struct Settings {
  // An empty out_name means that none was given; read_settings then derives it from input, so the
  // rest of the program finds it filled.
  fs::path input, out_name;
  std::string chosen = "window";  // the spectrum the gain comes from
  analysis::Lines lines;
  analysis::Background background = analysis::Background::linear;
  double start = 0, beta_ratio = 0;  // 0: none given
  std::vector<fs::path> maps;
  std::optional<fs::path> db;
  bool force = false;
};

// Reads the command line into s: nothing when the program goes on, else the status to exit with
// (after --help or --version, or a usage error, told).
std::optional<int> read_settings(int argc, char** argv, Settings& s) {
  program::Options options(usage_text);
  options.add_option("CLUSTERS.h5", s.input);
  options.add_option("-o", s.out_name);
  // The word is checked here because fit_spectra matches it against the spectra table. A word that
  // matches no entry would leave the run with neither a gain nor a reason for its absence.
  options.add_option_function<std::string>("--spectrum", [&](const std::string& text) {
    if (text != "window" && text != "charge" && text != "seed")
      throw program::UsageError("--spectrum is window, charge or seed, not " + text);
    s.chosen = text;
  });
  options.add_option_function<std::string>("--lines", [&](const std::string& text) {
    char* end = nullptr;
    const double a = std::strtod(text.c_str(), &end);
    // A negative value stands for a missing BETA: "5898.75" with no colon leaves -1 here and fails
    // the b >= 0 test below.
    double b = -1;
    if (*end == ':') b = std::strtod(end + 1, &end);
    // After the second strtod, end must stand at the end of the text, which catches trailing
    // characters. The negated comparisons also turn away NaN. "5898.75:0" passes as a single line,
    // while "6000:5900" is refused because BETA lies below ALPHA.
    if (text.empty() || *end != 0 || !(a > 0) || !(b >= 0) || !std::isfinite(a) || !std::isfinite(b) ||
        (b > 0 && b <= a))
      throw program::UsageError("--lines is ALPHA:BETA in eV, BETA above ALPHA or 0, not " + text);
    s.lines.alpha = a;
    s.lines.beta = b;
  });
  options.add_option_function<std::string>(
      "--pair-energy", analysis::tool::number_above("--pair-energy", s.lines.pair_energy, 0));
  // For this option and the next, 0 is the value of Settings that means not given, hence the lower
  // limit of 0 passed to both.
  options.add_option_function<std::string>("--peak", analysis::tool::number_above("--peak", s.start, 0));
  options.add_option_function<std::string>("--beta-ratio",
                                           analysis::tool::number_above("--beta-ratio", s.beta_ratio, 0));
  options.add_option_function<std::string>("--background", [&](const std::string& text) {
    if (text == "linear")
      s.background = analysis::Background::linear;
    else if (text == "exponential")
      s.background = analysis::Background::exponential;
    else
      throw program::UsageError("--background is linear or exponential, not " + text);
  });
  options.add_option("--noise", s.maps)->expected(1, -1);
  options.add_option_function<std::string>("--db", [&](const std::string& text) {
    // An empty name would still count as a given one and take the place of the default catalogue
    // in keep_in_catalogue.
    if (text.empty()) throw program::UsageError("--db needs a file name");
    s.db = text;
  });
  options.add_flag("--force", s.force);
  // An answered command line ends here, before the check for a missing input, so asking for help
  // needs no file.
  if (const std::optional<int> answered = options.read(argc, argv)) return answered;
  if (s.input.empty()) return program::usage_error("no CLUSTERS.h5 given");
  // The ending is appended, not put in place of the old one: run.h5 gives run.h5.calibration.json.
  // This has to wait until the whole command line is read, since input may come after the options.
  if (s.out_name.empty()) s.out_name = s.input.string() + ".calibration.json";
  return std::nullopt;
}

// What frame_clusters wrote: its /entry, open, and the attributes of the run.
struct Clusters {
  // Members are destroyed in reverse order, so entry, declared after file, is closed before the
  // file it belongs to.
  nexus::h5::Handle file, entry;
  std::string signal, source_file;
  // The counts are read as doubles like the other attributes, exact up to 2^53; report_run turns
  // them back into integers for the JSON.
  double frames = 0, clusters = 0, typical = 0, frame_noise = 0, seed_sigmas = 0;
};

// Opens the file of frame_clusters at input. False after a message.
bool open_clusters(const fs::path& input, Clusters& c) {
  {
    // A first opening as an ordinary file lets a missing file, a refused permission or a directory
    // be told in plain words, which HDF5's own error would bury. The enclosing block ends the life
    // of this handle before HDF5 opens the file.
    program::Input in = program::open_input(input.c_str());
    if (!in) {
      program::complain(
          "%s: %s", input.c_str(),
          in.fault == program::Input::Fault::kind ? "not a regular file" : std::strerror(in.error));
      return false;
    }
  }
  c.file = nexus::h5::Handle(H5Fopen(input.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!c.file) {
    program::complain("%s: not an HDF5 file that can be read: %s", input.c_str(),
                      nexus::h5::last_error().c_str());
    return false;
  }
  const hid_t f = c.file.get();
  // The link is looked up before it is opened, so a file without /entry yields an invalid handle
  // instead of a failed open. The test of c.entry below then reports it.
  c.entry = nexus::h5::Handle(
      H5Lexists(f, "entry", H5P_DEFAULT) > 0 ? H5Gopen2(f, "entry", H5P_DEFAULT) : H5I_INVALID_HID, H5Gclose);
  const hid_t e = c.entry.get();
  std::string program_name;
  // The order matters: the handle is tested before any attribute is read through it, and the
  // program name before the rest. The chain stops at the first failure, so past this test every
  // number in c has been filled.
  if (!c.entry || !analysis::h5::read_attribute(e, "program", program_name) ||
      program_name != "frame_clusters" || !analysis::h5::read_attribute(e, "signal", c.signal) ||
      !analysis::h5::read_attribute(e, "frames", c.frames) ||
      !analysis::h5::read_attribute(e, "clusters", c.clusters) ||
      !analysis::h5::read_attribute(e, "typical_noise_adc", c.typical) ||
      !analysis::h5::read_attribute(e, "frame_noise_adc", c.frame_noise) ||
      !analysis::h5::read_attribute(e, "seed_sigmas", c.seed_sigmas)) {
    program::complain("%s: not a file of frame_clusters (no /entry with its attributes)", input.c_str());
    return false;
  }
  // The result is not tested because this attribute may be missing. source_file then stays empty,
  // the fits go on, and keep_in_catalogue tells that there is no frame file to look up.
  analysis::h5::read_attribute(e, "input", c.source_file);
  return true;
}

// The noise of an ADC channel: its map's median pixel.
struct Channel {
  std::string map;
  std::optional<int> channel;  // by the map's name
  double adc = 0;
};

// The noise maps, read before anything is fitted or written. False after a message.
bool read_channels(const std::vector<fs::path>& maps, std::vector<Channel>& channels) {
  for (const fs::path& m : maps) {
    // One map at a time is held on the heap and freed at the end of each turn; what stays in
    // channels is its name, channel and median.
    auto map = std::make_unique<formats::MapFile>();
    std::string why;
    // One map that cannot be read ends the program, as main calls this before the first line of
    // the report is printed.
    if (!analysis::tool::read_whole_map(m, *map, why)) {
      program::complain("%s: %s", m.c_str(), why.c_str());
      return false;
    }
    // The median is little moved by a few very noisy or dead pixels, which would pull a mean. The
    // channel comes from the file name without its directory, and stays empty when the name tells
    // none.
    channels.push_back({m.string(), formats::names::map_channel(m.filename().string()),
                        analysis::median_of(std::span<const float>(map->values.data(), map->values.size()))});
  }
  return true;
}

// What the report begins with, in the result and in words: the run and the lines.
void report_run(const Settings& s, const Clusters& c, json& result) {
  result["input"] = s.input.string();
  result["clusters_of"] = c.source_file;
  result["signal"] = c.signal;
  // The cast makes the JSON hold an integer, 1200 and not 1200.0.
  result["frames"] = static_cast<long long>(c.frames);
  result["clusters"] = static_cast<long long>(c.clusters);
  result["lines"] = {{"alpha_ev", s.lines.alpha},
                     {"beta_ev", s.lines.beta},
                     {"pair_energy_ev", s.lines.pair_energy},
                     {"alpha_electrons", s.lines.alpha_electrons()}};
  result["background"] = s.background == analysis::Background::linear ? "linear" : "exponential";
  // The key is written when the ratio was fixed by the user; its absence in the JSON tells that
  // K-beta was left free.
  if (s.beta_ratio > 0) result["beta_ratio"] = s.beta_ratio;
  std::printf("%s: %.0f clusters in %.0f %s frames of %s\n", s.input.c_str(), c.clusters, c.frames,
              c.signal == "cds" ? "CDS" : "raw", c.source_file.c_str());
  // With the default lines, 5898.75 eV at 3.65 eV a pair is about 1616.1 electrons. The string
  // built for K-beta is a temporary that lives until printf returns, so its c_str() may be passed
  // here.
  std::printf("  K-alpha %s eV = %s electrons at %s eV a pair%s\n", number(s.lines.alpha, 6).c_str(),
              number(s.lines.alpha_electrons(), 6).c_str(), number(s.lines.pair_energy).c_str(),
              s.lines.beta > 0 ? (", K-beta " + number(s.lines.beta, 6) + " eV").c_str() : "");
}

// The spectrum name of entry: counts over bin edges. False after a message naming input.
bool read_spectrum(const fs::path& input, hid_t entry, const char* name, analysis::Spectrum& spectrum) {
  std::vector<double> counts, edges;
  const std::string counts_path = std::string(name) + "/counts", edges_path = std::string(name) + "/adc";
  // Bins need one edge more than there are counts: 100 counts go with 101 edges. The test for
  // empty counts also guards the division for the width below.
  if (!analysis::h5::read_values(entry, counts_path.c_str(), counts) ||
      !analysis::h5::read_values(entry, edges_path.c_str(), edges) || edges.size() != counts.size() + 1 ||
      counts.empty()) {
    program::complain("%s: no spectrum /entry/%s of counts over bin edges", input.c_str(), name);
    return false;
  }
  spectrum.lo = edges.front();
  // The width comes from the outermost edges: 0 to 400 over 100 counts gives 4. The edges between
  // are not looked at, so the bins must be of equal width.
  spectrum.width = (edges.back() - edges.front()) / static_cast<double>(counts.size());
  // Counts are appended, so the caller has to pass a fresh spectrum, as fit_spectra does on each
  // turn.
  for (const double c : counts) spectrum.counts.push_back(static_cast<long long>(c));
  return true;
}

// A peak found, in the result and in words.
json report_fit(const Settings& s, const Named& named, const analysis::PeakFit& fit,
                const analysis::Gain& g) {
  // Called for fits that succeeded; fit_spectra writes the "ok": false entry itself and does not
  // come here.
  json j;
  j["ok"] = true;
  j["alpha_adc"] = fit.alpha;
  j["alpha_adc_error"] = fit.alpha_error;
  j["sigma_adc"] = fit.sigma;
  j["sigma_adc_error"] = fit.sigma_error;
  j["alpha_counts"] = fit.alpha_counts;
  j["alpha_counts_error"] = fit.alpha_counts_error;
  j["beta_counts"] = fit.beta_counts;
  j["beta_counts_error"] = fit.beta_counts_error;
  // Two numbers in braces become a JSON array, lower end first, unlike the pairs that begin with a
  // string, which become an object.
  j["window_adc"] = {fit.from, fit.to};
  j["chi2"] = fit.chi2;
  j["ndf"] = fit.ndf;
  j["adc_per_electron"] = g.adc_per_electron;
  j["adc_per_electron_error"] = g.adc_per_electron_error;
  j["fwhm_ev"] = g.fwhm_ev;
  j["fwhm_ev_error"] = g.fwhm_ev_error;
  std::printf("  %s: K-alpha at %s ADC counts, sigma %s, FWHM %s eV; chi2 %s for %d degrees of freedom\n",
              named.words, measured(fit.alpha, fit.alpha_error).c_str(),
              measured(fit.sigma, fit.sigma_error).c_str(), measured(g.fwhm_ev, g.fwhm_ev_error).c_str(),
              number(fit.chi2, 4).c_str(), fit.ndf);
  // With a single line there is no K-beta to count, so the photon numbers are left out of the
  // words; the JSON holds the beta fields either way.
  if (s.lines.beta > 0)
    std::printf("    %s K-alpha and %s K-beta photons (K-beta / K-alpha %s)\n",
                number(fit.alpha_counts, 4).c_str(), number(fit.beta_counts, 4).c_str(),
                number(fit.beta_counts / fit.alpha_counts, 3).c_str());
  return j;
}

// The gain, or why the chosen spectrum gives none.
struct Chosen {
  // When gain is empty after fit_spectra returned true, why holds the reason of the failed fit.
  // Whoever reads gain has to test it first.
  std::optional<analysis::Gain> gain;
  std::string why;
  analysis::Spectrum spectrum;  // the chosen spectrum, as read
};

// Every spectrum fitted, into result; the chosen one gives the gain. False after a message when a
// spectrum cannot be read.
bool fit_spectra(const Settings& s, const Clusters& c, json& result, Chosen& chosen) {
  // Stays 0 until the window's fit succeeds. If that fit fails, the other spectra are fitted
  // without a starting place from it.
  double alpha_of_window = 0;
  for (const Named& named : spectra) {
    analysis::Spectrum spectrum;
    if (!read_spectrum(s.input, c.entry.get(), named.name, spectrum)) return false;
    // The peak of the seed and of the cluster charge lies where the window's does; noise
    // clusters lie near the threshold, well below.
    const double floor = 2 * c.seed_sigmas * c.typical;
    // A place given with --peak wins for all three spectra; next comes the window's peak; 0 tells
    // fit_peaks that there is no starting place.
    const double at = s.start > 0 ? s.start : (alpha_of_window > 0 ? alpha_of_window : 0);
    const analysis::PeakFit fit =
        analysis::fit_peaks(spectrum, s.lines, s.background, floor, at, s.beta_ratio);
    const bool gives_gain = s.chosen == named.name;
    // Copied before the fit is judged, since keep_in_catalogue stores the counts next to the gain
    // taken from them.
    if (gives_gain) chosen.spectrum = spectrum;
    // A failed fit does not end the loop: its reason goes into the result and the next spectrum is
    // still tried. The return value tells about reading alone, and main judges the gain by
    // chosen.gain.
    if (!fit.ok) {
      result["fits"][named.name] = {{"ok", false}, {"why", fit.why}};
      std::printf("  %s: %s\n", named.words, fit.why.c_str());
      if (gives_gain) chosen.why = fit.why;
      continue;
    }
    const analysis::Gain g = analysis::gain_of(fit, s.lines);
    // The name is wrapped in a string so that the text is compared; two plain char pointers would
    // be compared by address.
    if (std::string(named.name) == "window") alpha_of_window = fit.alpha;
    result["fits"][named.name] = report_fit(s, named, fit, g);
    if (gives_gain) chosen.gain = g;
  }
  return true;
}

// The gain and the noise in electrons, in the result and in words: the run's typical pixel and
// each map's.
void report_gain(const Clusters& c, const std::vector<Channel>& channels, const std::string& from,
                 const analysis::Gain& gain, json& result) {
  result["gain"] = {{"adc_per_electron", gain.adc_per_electron},
                    {"adc_per_electron_error", gain.adc_per_electron_error},
                    {"electrons_per_adc", gain.electrons_per_adc},
                    {"electrons_per_adc_error", gain.electrons_per_adc_error}};
  std::printf("gain (from %s): %s ADC counts per electron, %s electrons per ADC count\n", from.c_str(),
              measured(gain.adc_per_electron, gain.adc_per_electron_error).c_str(),
              measured(gain.electrons_per_adc, gain.electrons_per_adc_error).c_str());
  // Noise in ADC counts times electrons per count gives electrons: 3 counts at 12 electrons each
  // are 36. The same factor serves the run and each map.
  const double e = gain.electrons_per_adc;
  json noise;
  noise["run"] = {{"frame_adc", c.frame_noise}, {"frame_electrons", c.frame_noise * e}};
  std::printf("noise (ENC) of a frame: %s ADC counts = %s electrons, the run's typical pixel",
              number(c.frame_noise, 4).c_str(), number(c.frame_noise * e, 4).c_str());
  // A CDS value is the difference of two frames, so its noise is sqrt(2) times that of one: about
  // 5.7 for a frame noise of 4. For raw frames there is no such second figure to give.
  if (c.signal == "cds") {
    noise["run"]["cds_adc"] = c.typical;
    noise["run"]["cds_electrons"] = c.typical * e;
    std::printf(" (of a CDS value: %s ADC counts = %s electrons)", number(c.typical, 4).c_str(),
                number(c.typical * e, 4).c_str());
  }
  std::printf("\n");
  for (const Channel& ch : channels) {
    json one = {{"map", ch.map}, {"frame_adc", ch.adc}, {"frame_electrons", ch.adc * e}};
    if (ch.channel) one["channel"] = *ch.channel;
    // The first push_back turns the missing entry into an array. With no maps given "channels"
    // never appears, and keep_in_catalogue tests for that.
    noise["channels"].push_back(one);
    const std::string label =
        ch.channel ? "ADC channel " + std::to_string(*ch.channel) + " (" + ch.map + ")" : ch.map;
    std::printf("  %s: %s ADC counts = %s electrons\n", label.c_str(), number(ch.adc, 4).c_str(),
                number(ch.adc * e, 4).c_str());
  }
  result["noise"] = noise;
}

// The frame file that frame_clusters read, as its "input" attribute names it: from the working
// directory, or else (the clusters moved with it) beside CLUSTERS.h5.
fs::path frame_file_of(const Settings& s, const Clusters& c) {
  const fs::path named = c.source_file;
  // Passing an error code keeps exists from throwing, so a directory that cannot be searched
  // counts as the file not being there.
  std::error_code ec;
  if (named.is_relative() && !fs::exists(named, ec) && s.input.has_parent_path()) {
    // The directories of the recorded name are dropped: raw/a.dat, looked for from
    // /moved/clusters.h5, becomes /moved/a.dat.
    const fs::path beside = s.input.parent_path() / named.filename();
    if (fs::exists(beside, ec)) return beside;
  }
  // Returned even when no such file is found, because the catalogue lookup and its messages need a
  // name and not an open file.
  return named;
}

// Keeps the calibration in the catalogue beside the run that wrote the frame file. Whatever
// stands in the way is a warning: OUT holds the calibration all the same.
void keep_in_catalogue(const Settings& s, const Clusters& c, const Chosen& chosen, const json& result) {
  if (c.source_file.empty()) {
    program::complain("%s names no frame file: the calibration is not kept in a run catalogue",
                      s.input.c_str());
    return;
  }
  const fs::path frames = frame_file_of(s, c);
  // A bare file name has an empty parent path; "." stands in for it, so the lookup is given a real
  // directory.
  const fs::path dir = frames.has_parent_path() ? frames.parent_path() : fs::path(".");
  const fs::path db = s.db ? *s.db : dir / catalogue::default_file;
  struct stat st {};
  // Checked first so that a missing catalogue is told with the system's reason, apart from the
  // case of a catalogue that does not know the frame file.
  if (::stat(db.c_str(), &st) != 0) {
    program::complain("%s: no run catalogue (%s): the calibration is kept in %s only", db.c_str(),
                      std::strerror(errno), s.out_name.c_str());
    return;
  }
  std::string other;
  // The lookup takes the directory and the bare file name apart. What it puts into other is added
  // in brackets to the message when no run is found.
  const std::optional<catalogue::Run> run =
      catalogue::run_of_file(db, dir, frames.filename().string(), &other);
  if (!run) {
    program::complain("%s: no run of %s wrote it%s: the calibration is kept in %s only", frames.c_str(),
                      db.c_str(), other.empty() ? "" : (" (" + other + ")").c_str(), s.out_name.c_str());
    return;
  }
  catalogue::CalibrationRecord record;
  record.run = run->id;
  record.file = frames.filename().string();
  // The gain is dereferenced without a test here: main calls this function when chosen.gain is
  // set, and any new caller must keep to that.
  record.gain = chosen.gain->adc_per_electron;
  record.gain_error = chosen.gain->adc_per_electron_error;
  record.electrons_per_adc = chosen.gain->electrons_per_adc;
  json noise = json::array();
  // result is const, and operator[] on a const json must not be asked for a missing key, so
  // contains goes first. Without maps the array stays empty and is stored as "[]".
  if (result.contains("noise") && result["noise"].contains("channels"))
    for (const json& ch : result["noise"]["channels"])
      noise.push_back({{"channel", ch.contains("channel") ? ch["channel"] : json(nullptr)},
                       {"map", ch["map"]},
                       {"electrons", ch["frame_electrons"]}});
  // Bytes that are not valid UTF-8, which a path may hold, become replacement characters instead
  // of raising an exception; this call stands outside the try block below. The indent of -1 keeps
  // the text on one line.
  record.noise_electrons = noise.dump(-1, ' ', false, json::error_handler_t::replace);
  record.spectrum = json{{"name", s.chosen},
                         {"lo_adc", chosen.spectrum.lo},
                         {"width_adc", chosen.spectrum.width},
                         {"counts", chosen.spectrum.counts}}
                        .dump();
  // The whole result is stored, so the catalogue holds the settings and all three fits as they
  // stand in OUT.
  record.fit = result.dump(-1, ' ', false, json::error_handler_t::replace);
  record.tool_version = program::version();
  // An exception from opening, storing or the checkpoint ends as a warning here. OUT is already
  // written by then, and the exit status stays as it was.
  try {
    catalogue::Catalogue cat = catalogue::Catalogue::open_for_writing(db, 2000, catalogue::Create::no);
    cat.store_calibration(record);
    cat.checkpoint(500);
  } catch (const std::exception& e) {
    program::complain("%s: %s: the calibration is kept in %s only", db.c_str(), e.what(), s.out_name.c_str());
    return;
  }
  // Reached when nothing above has thrown, so the line is not printed for a record that failed to
  // be stored.
  std::printf("kept in %s as the calibration of run %lld, %s\n", db.c_str(), run->id, record.file.c_str());
}

// OUT, unless it exists and is not to be replaced. False after a message.
bool write_result(const Settings& s, const json& result) {
  const std::string text = result.dump(2) + "\n";
  if (!s.force) {
    struct stat st {};
    // lstat looks at the name itself and not at what it points to, so a symbolic link counts as
    // existing even when its target is gone.
    if (::lstat(s.out_name.c_str(), &st) == 0) {
      program::complain("%s exists; give --force to replace it", s.out_name.c_str());
      return false;
    }
  }
  return program::write_whole_file(s.out_name.c_str(), text.data(), text.size());
}

}  // namespace

// The inputs are all read before the report begins, OUT is written before the catalogue is
// touched, and the catalogue is touched when there is a gain to keep. A failure at one stage ends
// the run before the next, apart from a missing gain, which is still recorded in OUT.
int main(int argc, char** argv) {
  program::start();
  program::set_name("frame_calibrate");
  Settings s;
  if (const std::optional<int> answered = read_settings(argc, argv, s)) return *answered;
  nexus::h5::quiet();
  Clusters c;
  std::vector<Channel> channels;
  // The maps are not read when the cluster file fails, so a bad input brings one message.
  if (!open_clusters(s.input, c) || !read_channels(s.maps, channels)) return program::exit_failure;

  json result;
  report_run(s, c, result);
  Chosen chosen;
  if (!fit_spectra(s, c, result, chosen)) return program::exit_failure;
  result["gain_from"] = s.chosen;
  int status = program::exit_ok;
  if (chosen.gain) {
    report_gain(c, channels, s.chosen, *chosen.gain, result);
  } else {
    // An explicit null next to "why" lets a reader of OUT tell a failed fit from a key that is
    // absent.
    result["gain"] = nullptr;
    result["why"] = "the fit of " + s.chosen + ": " + chosen.why;
    program::complain("%s: no gain: the fit of the %s spectrum: %s", s.input.c_str(), s.chosen.c_str(),
                      chosen.why.c_str());
    status = program::exit_failure;
  }
  // A failed write overrides the status and skips the catalogue, which therefore never holds a
  // calibration without its OUT having been written.
  if (!write_result(s, result)) return program::exit_failure;
  if (chosen.gain) keep_in_catalogue(s, c, chosen, result);
  return program::flush_output_messages(status);
}
