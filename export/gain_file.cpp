/*
 * Gets the gain between ADC counts and electrons, with its errors, from either of two sources: a
 * JSON calibration file or the current calibration of a run catalogue. Both readers fill the same
 * GainFile, so a caller can use either result alike; the run and the time it was made are set only
 * from a catalogue. Failures come back as an empty optional with the reason in why, and exceptions
 * from the catalogue are turned into that form too.
 */
#include "export/gain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue.hpp"

namespace nexus {

std::optional<GainFile> read_gain_file(const std::filesystem::path& path, std::string& why) {
  const std::string name = path.string();
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    why = "cannot read the calibration " + name + ": " + (fd >= 0 ? "not a regular file" : std::strerror(e));
    return std::nullopt;
  }
  constexpr std::size_t most = 64u << 20;
  std::string text;
  char buffer[65536];
  ssize_t n = 0;
  // Reading stops once text is past the limit, so a huge file costs at most one buffer more than
  // 64 MiB. In that case n is still positive, which keeps it apart from a read error below.
  while (text.size() <= most && (n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Taken before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (n < 0) {
    why = "cannot read the calibration " + name + ": " + std::strerror(e);
    return std::nullopt;
  }
  const auto fail = [&](const std::string& reason) {
    why = name + ": " + reason;
    return std::nullopt;
  };
  if (text.size() > most) return fail("more than 64 MiB: not a calibration that frame_calibrate wrote");
  // With exceptions off, malformed JSON gives a discarded value, tested next. The document is
  // const, so a key must be known to exist before [] is used on it.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("gain"))
    return fail("not a calibration that frame_calibrate wrote (a JSON object with \"gain\")");
  const nlohmann::json& g = j["gain"];
  if (g.is_null())
    return fail("holds no gain" + (j.contains("why") && j["why"].is_string()
                                       ? ": " + j["why"].get<std::string>()
                                       : std::string()));
  GainFile out;
  const char* keys[] = {"electrons_per_adc", "electrons_per_adc_error", "adc_per_electron",
                        "adc_per_electron_error"};
  double* values[] = {&out.electrons_per_adc, &out.electrons_per_adc_error, &out.adc_per_electron,
                      &out.adc_per_electron_error};
  for (int i = 0; i < 4; ++i) {
    if (!g.is_object() || !g.contains(keys[i]) || !g[keys[i]].is_number())
      return fail(std::string("its gain has no number \"") + keys[i] + "\"");
    *values[i] = g[keys[i]].get<double>();
    // Odd places in keys hold the errors, which may be 0; the gains at even places must be above
    // 0.
    const bool error = i % 2 == 1;
    if (!std::isfinite(*values[i]) || *values[i] < 0 || (!error && *values[i] == 0))
      return fail(std::string("its gain's \"") + keys[i] + "\" is " + g[keys[i]].dump() + ", not a " +
                  (error ? "number of 0 or more" : "positive number"));
  }
  out.file = name;
  const auto text_of = [&](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  // Without gain_from the origin stays empty, even when clusters_of is there.
  if (!text_of("gain_from").empty())
    out.from = "the " + text_of("gain_from") + " spectrum" +
               (text_of("clusters_of").empty() ? "" : " of " + text_of("clusters_of"));
  std::tm t{};
  char stamp[32];
  if (::gmtime_r(&st.st_mtim.tv_sec, &t) && std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &t))
    out.modified = stamp;
  return out;
}

std::optional<GainFile> read_gain_of_catalogue(const std::filesystem::path& db, std::string& why) {
  const std::string name = db.string();
  // Declared outside the try so that the record outlives the catalogue object.
  std::optional<catalogue::CalibrationRecord> c;
  try {
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0) {
      why = name + ": no run catalogue (" + std::strerror(errno) + ")";
      return std::nullopt;
    }
    catalogue::Catalogue cat = catalogue::Catalogue::open_read_only(db);
    c = cat.current_calibration();
  } catch (const std::exception& e) {
    why = name + ": " + e.what();
    return std::nullopt;
  }
  if (!c || !c->electrons_per_adc || !c->gain) {
    why = name + ": no calibration in the run catalogue (frame_calibrate keeps one there)";
    return std::nullopt;
  }
  GainFile out;
  out.electrons_per_adc = *c->electrons_per_adc;
  out.adc_per_electron = *c->gain;
  // A missing error counts as 0. For 20 electrons per ADC count, a gain of 0.05 and an error of
  // 0.001, the line below gives 20 * 0.001 / 0.05 = 0.4, 2% of each value.
  out.adc_per_electron_error = c->gain_error.value_or(0);
  // The error of electrons per ADC count follows from the gain's: the same relative error.
  out.electrons_per_adc_error = out.electrons_per_adc * out.adc_per_electron_error / out.adc_per_electron;
  // An unreadable fit is no failure: it is not an object, so the derived error stands and from
  // stays empty.
  const nlohmann::json fit = nlohmann::json::parse(c->fit, nullptr, false);
  if (fit.is_object() && fit.contains("gain") && fit["gain"].is_object() &&
      fit["gain"].contains("electrons_per_adc_error") && fit["gain"]["electrons_per_adc_error"].is_number())
    out.electrons_per_adc_error = fit["gain"]["electrons_per_adc_error"].get<double>();
  out.run = c->run;
  out.made = c->made;
  // YYYY-MM-DDTHH:MM:SS is 19 characters, so fractions of a second are cut off; a shorter text is
  // kept without the Z.
  out.modified = c->made.substr(0, 19) + (c->made.size() >= 19 ? "Z" : "");
  out.file = "the calibration of run " + std::to_string(c->run) + ", " + c->file + ", made " + c->made +
             " (" + name + ")";
  if (fit.is_object() && fit.contains("gain_from") && fit["gain_from"].is_string())
    out.from = "the " + fit["gain_from"].get<std::string>() + " spectrum of " + c->file;
  return out;
}

}  // namespace nexus
