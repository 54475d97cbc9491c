// frame_calibrate: the gain and the noise in electrons from the clusters of a source run: the
// K-alpha and K-beta peaks of their spectra fitted, in words and as JSON.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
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
#include "formats/map.hpp"
#include "formats/names.hpp"
#include "program/options.hpp"
#include "program/program.hpp"
#include "program/whole_file.hpp"

namespace {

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
  --force           replace an existing OUT

Fit: K-alpha and K-beta as gaussians integrated over the bins, K-beta at B / A times K-alpha's
place and of its width, on the background, by least squares (Levenberg-Marquardt), in a window
of 5 sigma beyond both peaks. The gain is K-alpha's place over its electrons, A / E; its error
is the fit's (scaled by the square root of chi2 per degree of freedom when that is above 1).
The noise in electrons is the noise in ADC counts over the gain: the run's typical pixel (a
single frame's noise: a CDS value's over sqrt(2)) and each map's median pixel.

Files: reads CLUSTERS.h5 (and each MAP); writes OUT through a temporary file beside it,
renamed over OUT once complete.
Exit status: 0 when the gain is found and OUT written; 1 when an input cannot be read or holds
no spectra, the fit of the chosen spectrum finds no peak (OUT then records why), or OUT cannot
be written; 2 for a usage error.
)";

namespace fs = std::filesystem;
using nlohmann::json;

std::string number(double x, int digits = 5) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, x);
  return text;
}

// "value +- error" with the error to two significant digits and the value to the same place.
std::string measured(double value, double error) {
  if (!(error > 0) || !std::isfinite(error)) return number(value);
  const int place = static_cast<int>(std::floor(std::log10(error))) - 1;
  const int decimals = std::max(0, -place);
  char text[80];
  std::snprintf(text, sizeof text, "%.*f +- %.*f", decimals, value, decimals, error);
  return text;
}

struct Named {
  const char* name;   // the group in the file, the --spectrum word
  const char* words;  // in the report
};
constexpr Named spectra[] = {
    {"window", "the 3 x 3 window about the seed"},
    {"charge", "the cluster charge"},
    {"seed", "the seed"},
};

}  // namespace

int main(int argc, char** argv) {
  program::start();
  program::set_name("frame_calibrate");
  fs::path input, out_name;
  std::string chosen = "window";
  analysis::Lines lines;
  analysis::Background background = analysis::Background::linear;
  double start = 0, beta_ratio = 0;
  std::vector<fs::path> maps;
  bool force = false;
  program::Options options(usage_text);
  options.add_option("CLUSTERS.h5", input);
  options.add_option("-o", out_name);
  options.add_option_function<std::string>("--spectrum", [&](const std::string& text) {
    if (text != "window" && text != "charge" && text != "seed")
      throw program::UsageError("--spectrum is window, charge or seed, not " + text);
    chosen = text;
  });
  options.add_option_function<std::string>("--lines", [&](const std::string& text) {
    char* end = nullptr;
    const double a = std::strtod(text.c_str(), &end);
    double b = -1;
    if (*end == ':') b = std::strtod(end + 1, &end);
    if (text.empty() || *end != 0 || !(a > 0) || !(b >= 0) || !std::isfinite(a) || !std::isfinite(b) ||
        (b > 0 && b <= a))
      throw program::UsageError("--lines is ALPHA:BETA in eV, BETA above ALPHA or 0, not " + text);
    lines.alpha = a;
    lines.beta = b;
  });
  const auto positive = [](const char* name, double& into) {
    return [name, &into](const std::string& text) {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != 0 || !(v > 0) || !std::isfinite(v))
        throw program::UsageError(std::string(name) + " needs a number above 0, not " + text);
      into = v;
    };
  };
  options.add_option_function<std::string>("--pair-energy", positive("--pair-energy", lines.pair_energy));
  options.add_option_function<std::string>("--peak", positive("--peak", start));
  options.add_option_function<std::string>("--beta-ratio", positive("--beta-ratio", beta_ratio));
  options.add_option_function<std::string>("--background", [&](const std::string& text) {
    if (text == "linear")
      background = analysis::Background::linear;
    else if (text == "exponential")
      background = analysis::Background::exponential;
    else
      throw program::UsageError("--background is linear or exponential, not " + text);
  });
  options.add_option("--noise", maps)->expected(1, -1);
  options.add_flag("--force", force);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  if (input.empty()) return program::usage_error("no CLUSTERS.h5 given");
  if (out_name.empty()) out_name = input.string() + ".calibration.json";

  // The spectra and what frame_clusters found.
  nexus::h5::quiet();
  {
    program::Input in = program::open_input(input.c_str());
    if (!in) {
      program::complain(
          "%s: %s", input.c_str(),
          in.fault == program::Input::Fault::kind ? "not a regular file" : std::strerror(in.error));
      return program::exit_failure;
    }
  }
  nexus::h5::Handle file(H5Fopen(input.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file) {
    program::complain("%s: not an HDF5 file that can be read: %s", input.c_str(),
                      nexus::h5::last_error().c_str());
    return program::exit_failure;
  }
  nexus::h5::Handle entry(H5Lexists(file.get(), "entry", H5P_DEFAULT) > 0
                              ? H5Gopen2(file.get(), "entry", H5P_DEFAULT)
                              : H5I_INVALID_HID,
                          H5Gclose);
  std::string program_name, signal, title;
  double frames = 0, clusters = 0, typical = 0, frame_noise = 0, seed_sigmas = 0;
  if (!entry || !analysis::h5::read_attribute(entry.get(), "program", program_name) ||
      program_name != "frame_clusters" || !analysis::h5::read_attribute(entry.get(), "signal", signal) ||
      !analysis::h5::read_attribute(entry.get(), "frames", frames) ||
      !analysis::h5::read_attribute(entry.get(), "clusters", clusters) ||
      !analysis::h5::read_attribute(entry.get(), "typical_noise_adc", typical) ||
      !analysis::h5::read_attribute(entry.get(), "frame_noise_adc", frame_noise) ||
      !analysis::h5::read_attribute(entry.get(), "seed_sigmas", seed_sigmas)) {
    program::complain("%s: not a file of frame_clusters (no /entry with its attributes)", input.c_str());
    return program::exit_failure;
  }
  std::string source_file;
  analysis::h5::read_attribute(entry.get(), "input", source_file);

  // The noise maps, read before anything is fitted or written.
  struct Channel {
    std::string map;
    std::optional<int> channel;
    double adc = 0;
  };
  std::vector<Channel> channels;
  for (const fs::path& m : maps) {
    auto map = std::make_unique<formats::MapFile>();
    std::string why;
    if (!formats::read_map(m, *map, why)) {
      program::complain("%s: %s", m.c_str(), why.c_str());
      return program::exit_failure;
    }
    if (map->damage) {
      program::complain("%s: broken at %s", m.c_str(), formats::describe(*map->damage).c_str());
      return program::exit_failure;
    }
    channels.push_back({m.string(), formats::names::map_channel(m.filename().string()),
                        analysis::median_of(std::span<const float>(map->values.data(), map->values.size()))});
  }

  // Every spectrum fitted; the chosen one gives the gain.
  json result;
  result["input"] = input.string();
  result["clusters_of"] = source_file;
  result["signal"] = signal;
  result["frames"] = static_cast<long long>(frames);
  result["clusters"] = static_cast<long long>(clusters);
  result["lines"] = {{"alpha_ev", lines.alpha},
                     {"beta_ev", lines.beta},
                     {"pair_energy_ev", lines.pair_energy},
                     {"alpha_electrons", lines.alpha_electrons()}};
  result["background"] = background == analysis::Background::linear ? "linear" : "exponential";
  if (beta_ratio > 0) result["beta_ratio"] = beta_ratio;
  std::printf("%s: %.0f clusters in %.0f %s frames of %s\n", input.c_str(), clusters, frames,
              signal == "cds" ? "CDS" : "raw", source_file.c_str());
  std::printf("  K-alpha %s eV = %s electrons at %s eV a pair%s\n", number(lines.alpha, 6).c_str(),
              number(lines.alpha_electrons(), 6).c_str(), number(lines.pair_energy).c_str(),
              lines.beta > 0 ? (", K-beta " + number(lines.beta, 6) + " eV").c_str() : "");
  std::optional<analysis::Gain> gain;
  std::string gain_why;
  double alpha_of_window = 0;
  for (const Named& s : spectra) {
    analysis::Spectrum spectrum;
    std::vector<double> counts, edges;
    const std::string counts_path = std::string(s.name) + "/counts",
                      edges_path = std::string(s.name) + "/adc";
    if (!analysis::h5::read_values(entry.get(), counts_path.c_str(), counts) ||
        !analysis::h5::read_values(entry.get(), edges_path.c_str(), edges) ||
        edges.size() != counts.size() + 1 || counts.empty()) {
      program::complain("%s: no spectrum /entry/%s of counts over bin edges", input.c_str(), s.name);
      return program::exit_failure;
    }
    spectrum.lo = edges.front();
    spectrum.width = (edges.back() - edges.front()) / static_cast<double>(counts.size());
    for (const double c : counts) spectrum.counts.push_back(static_cast<long long>(c));
    // The peak of the seed and of the cluster charge lies where the window's does; noise
    // clusters lie near the threshold, well below.
    const double floor = 2 * seed_sigmas * typical;
    const double at = start > 0 ? start : (alpha_of_window > 0 ? alpha_of_window : 0);
    const analysis::PeakFit fit = analysis::fit_peaks(spectrum, lines, background, floor, at, beta_ratio);
    json j;
    j["ok"] = fit.ok;
    if (!fit.ok) {
      j["why"] = fit.why;
      std::printf("  %s: %s\n", s.words, fit.why.c_str());
      if (chosen == s.name) gain_why = fit.why;
    } else {
      const analysis::Gain g = analysis::gain_of(fit, lines);
      if (std::string(s.name) == "window") alpha_of_window = fit.alpha;
      j["alpha_adc"] = fit.alpha;
      j["alpha_adc_error"] = fit.alpha_error;
      j["sigma_adc"] = fit.sigma;
      j["sigma_adc_error"] = fit.sigma_error;
      j["alpha_counts"] = fit.alpha_counts;
      j["alpha_counts_error"] = fit.alpha_counts_error;
      j["beta_counts"] = fit.beta_counts;
      j["beta_counts_error"] = fit.beta_counts_error;
      j["window_adc"] = {fit.from, fit.to};
      j["chi2"] = fit.chi2;
      j["ndf"] = fit.ndf;
      j["adc_per_electron"] = g.adc_per_electron;
      j["adc_per_electron_error"] = g.adc_per_electron_error;
      j["fwhm_ev"] = g.fwhm_ev;
      j["fwhm_ev_error"] = g.fwhm_ev_error;
      std::printf("  %s: K-alpha at %s ADC counts, sigma %s, FWHM %s eV; chi2 %s for %d degrees of freedom\n",
                  s.words, measured(fit.alpha, fit.alpha_error).c_str(),
                  measured(fit.sigma, fit.sigma_error).c_str(), measured(g.fwhm_ev, g.fwhm_ev_error).c_str(),
                  number(fit.chi2, 4).c_str(), fit.ndf);
      if (lines.beta > 0)
        std::printf("    %s K-alpha and %s K-beta photons (K-beta / K-alpha %s)\n",
                    number(fit.alpha_counts, 4).c_str(), number(fit.beta_counts, 4).c_str(),
                    number(fit.beta_counts / fit.alpha_counts, 3).c_str());
      if (chosen == s.name) gain = g;
    }
    result["fits"][s.name] = j;
  }
  result["gain_from"] = chosen;
  int status = program::exit_ok;
  if (gain) {
    result["gain"] = {{"adc_per_electron", gain->adc_per_electron},
                      {"adc_per_electron_error", gain->adc_per_electron_error},
                      {"electrons_per_adc", gain->electrons_per_adc},
                      {"electrons_per_adc_error", gain->electrons_per_adc_error}};
    std::printf("gain (from %s): %s ADC counts per electron, %s electrons per ADC count\n", chosen.c_str(),
                measured(gain->adc_per_electron, gain->adc_per_electron_error).c_str(),
                measured(gain->electrons_per_adc, gain->electrons_per_adc_error).c_str());
    const double e = gain->electrons_per_adc;
    json noise;
    noise["run"] = {{"frame_adc", frame_noise}, {"frame_electrons", frame_noise * e}};
    std::printf("noise (ENC) of a frame: %s ADC counts = %s electrons, the run's typical pixel",
                number(frame_noise, 4).c_str(), number(frame_noise * e, 4).c_str());
    if (signal == "cds") {
      noise["run"]["cds_adc"] = typical;
      noise["run"]["cds_electrons"] = typical * e;
      std::printf(" (of a CDS value: %s ADC counts = %s electrons)", number(typical, 4).c_str(),
                  number(typical * e, 4).c_str());
    }
    std::printf("\n");
    for (const Channel& c : channels) {
      json one = {{"map", c.map}, {"frame_adc", c.adc}, {"frame_electrons", c.adc * e}};
      if (c.channel) one["channel"] = *c.channel;
      noise["channels"].push_back(one);
      const std::string label =
          c.channel ? "ADC channel " + std::to_string(*c.channel) + " (" + c.map + ")" : c.map;
      std::printf("  %s: %s ADC counts = %s electrons\n", label.c_str(), number(c.adc, 4).c_str(),
                  number(c.adc * e, 4).c_str());
    }
    result["noise"] = noise;
  } else {
    result["gain"] = nullptr;
    result["why"] = "the fit of " + chosen + ": " + gain_why;
    program::complain("%s: no gain: the fit of the %s spectrum: %s", input.c_str(), chosen.c_str(),
                      gain_why.c_str());
    status = program::exit_failure;
  }
  const std::string text = result.dump(2) + "\n";
  if (!force) {
    struct stat st {};
    if (::lstat(out_name.c_str(), &st) == 0) {
      program::complain("%s exists; give --force to replace it", out_name.c_str());
      return program::exit_failure;
    }
  }
  if (!program::write_whole_file(out_name.c_str(), text.data(), text.size())) return program::exit_failure;
  return program::flush_output_messages(status);
}
