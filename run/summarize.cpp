/*
 * Turns the files of a run into summaries, judges them against references and noise maps, and
 * stores them in the catalogue. summarise_files comes first and needs no catalogue; keep_summaries
 * then completes its result on an open one, changing the summaries in place, so summary_text
 * should print them after that. complete_lost_runs takes the same path for lost runs that have no
 * files recorded, after working out which files on disk are theirs. Trouble with the
 * configuration, a single file or a reference is added to a list of warnings, and the work goes
 * on.
 */
#include "run/summarize.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "formats/names.hpp"
#include "formats/programs.hpp"
#include "program/program.hpp"
#include "run/outputs.hpp"

namespace run {

namespace {

// The UTC time "2026-12-19T00:18:36.123456Z" in seconds since the epoch.
std::optional<double> utc_seconds(const std::string& t) {
  std::tm tm{};
  int micro = 0;
  char zone = 0;
  // All eight fields must match, the closing Z included. The fraction is read as a count of
  // microseconds, so it needs its six digits: .001500 gives 1500, which is 0.0015 s.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micro, &zone) != 8 ||
      zone != 'Z')
    return std::nullopt;
  // A tm counts years from 1900 and months from 0. timegm then reads it as UTC, where mktime would
  // apply the local time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm)) + micro / 1e6;
}

// The noise maps of the last noise scan in dir, rms0.dro to rms2.dro, where they can be read.
struct NoiseMaps {
  // map[c] is null and median[c] NaN unless the file of channel c was read and held at least one
  // value, so test map[c] before using either.
  std::unique_ptr<formats::MapFile> map[3];
  double median[3] = {NAN, NAN, NAN};
};

NoiseMaps noise_maps(const std::filesystem::path& dir) {
  NoiseMaps out;
  for (int c = 0; c < 3; ++c) {
    const std::filesystem::path path = dir / ("rms" + std::to_string(c) + ".dro");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    auto m = std::make_unique<formats::MapFile>();
    std::string why;
    if (!formats::read_map(path, *m, why) || m->values_read == 0) continue;
    // Only the values actually read count, as a map may hold fewer than its full number. The
    // median has to be taken before m is moved away below.
    out.median[c] = analysis::spread_of(
                        std::span<const float>(m->values.data(), static_cast<std::size_t>(m->values_read)))
                        .median;
    out.map[c] = std::move(m);
  }
  return out;
}

}  // namespace

analysis::WatchConfig watch_config(const std::filesystem::path& dir, std::vector<std::string>& warnings) {
  analysis::WatchConfig config;
  std::string error;
  if (!analysis::load_watch_config(dir / analysis::watch_file, config, error)) {
    warnings.push_back(error + "; the summaries are judged by the defaults");
    // Whatever a failed load left in config is dropped, so that no mixture of file and defaults
    // judges the summaries.
    config = analysis::WatchConfig{};
  }
  return config;
}

std::optional<double> seconds_between(const std::string& from, const std::string& to) {
  const std::optional<double> a = utc_seconds(from), b = utc_seconds(to);
  // Equal times give 0; an end before its start, as after a clock was set back, gives nothing
  // rather than a negative length.
  if (!a || !b || *b < *a) return std::nullopt;
  return *b - *a;
}

// The result can be shorter than files, because some are skipped, so match the two by file name
// and not by index. seconds, when given, is applied to every summary to set its rate.
std::vector<analysis::Summary> summarise_files(const std::filesystem::path& dir,
                                               const std::vector<catalogue::FileRecord>& files,
                                               const Follower* follower, std::optional<double> seconds,
                                               const analysis::WatchConfig& config,
                                               std::vector<std::string>& warnings,
                                               std::optional<analysis::SampleRule> rule) {
  std::vector<analysis::Summary> out;
  // The noise mask beside the files, when there is one (and the run did not write it).
  std::unique_ptr<formats::MaskFile> mask;
  {
    const std::filesystem::path path = dir / "hot.dro";
    std::error_code ec;
    auto m = std::make_unique<formats::MaskFile>();
    std::string why;
    // A mask that cannot be read counts as none, and the files are summarised without it.
    if (std::filesystem::is_regular_file(path, ec) && formats::read_mask(path, *m, why)) mask = std::move(m);
  }
  for (const catalogue::FileRecord& f : files) {
    const std::optional<formats::Kind> kind = formats::kind_from_option(f.kind);
    // Files of an unknown kind, without a size or empty are passed over without a warning.
    if (!kind || !f.size || *f.size == 0) continue;
    // Samples of frames can only be split by a rule: the caller's, or else one found from the kind
    // and file name. Without either, the file is left out.
    if (formats::holds_frames(*kind) && !rule && !analysis::split_rule_of(*kind, f.name)) continue;
    try {
      std::optional<analysis::Summary> s;
      // A mask file is not held against the mask.
      const formats::MaskFile* against = *kind == formats::Kind::mask ? nullptr : mask.get();
      // What the follower gathered for this file is used when there is any, which spares reading
      // the file from disk again.
      if (const analysis::FramePhysics* p = follower ? follower->physics(f.name) : nullptr) {
        s = analysis::summarise(*p, f.name, config, against);
      } else {
        std::string why;
        s = analysis::summarise_file(dir / f.name, *kind, config, against, why,
                                     formats::holds_frames(*kind) ? rule : std::nullopt);
        if (!s) {
          warnings.push_back(f.name + ": no summary: " + why);
          continue;
        }
      }
      if (seconds) analysis::set_rate(*s, *seconds);
      out.push_back(std::move(*s));
    } catch (const std::exception& e) {
      // An exception costs only this file its summary; those after it are still tried.
      warnings.push_back(f.name + ": no summary: " + e.what());
    }
  }
  return out;
}

// packed is used only when it has as many entries as summaries, and must then be in the same
// order; otherwise the maps are packed here.
void keep_summaries(catalogue::Catalogue& c, long long run, std::vector<analysis::Summary>& summaries,
                    const std::filesystem::path& dir, const analysis::WatchConfig& config,
                    std::vector<std::string>& warnings, const std::vector<std::string>& packed) {
  const NoiseMaps maps = noise_maps(dir);
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    analysis::Summary& s = summaries[i];
    // Dropped first, so that results of an earlier judging are not stored beside those made below.
    s.comparisons.clear();
    s.verdicts.clear();
    analysis::judge(s, config);
    // A file that is itself the reference for its key is not compared with itself; another file of
    // the same run still is.
    if (const std::optional<catalogue::ReferenceRecord> ref = c.reference(s.key);
        ref && ref->run && !(*ref->run == run && ref->file == s.file)) {
      const std::string source = "run " + std::to_string(*ref->run) + ", " + ref->file;
      std::string why;
      const std::optional<catalogue::SummaryRecord> kept = c.summary(*ref->run, ref->file);
      std::optional<analysis::Summary> reference;
      if (kept) reference = analysis::summary_from(kept->figures, kept->maps, why);
      if (reference)
        analysis::compare(s, *reference, source, config);
      else
        warnings.push_back(s.file + ": its reference (" + source + ") has no summary" +
                           (why.empty() ? "" : ": " + why) + "; not compared");
    }
    // The maps of the noise scan are not used for samples split as difference_of_words.
    if (s.rule && *s.rule != analysis::SampleRule::difference_of_words) {
      // The channel of the noise scan: as set, or the one whose median is nearest this noise.
      int channel = config.noise_channel.value_or(-1);
      if (channel < 0) {
        // The difference of two independent samples with equal noise has sqrt(2) times the noise
        // of one, so it is divided out unless the samples are raw. A common noise of 4.24 becomes
        // about 3.0; with medians of 2.1, 3.1 and 4.0, channel 1 is then chosen. On a tie the
        // lower channel stays.
        const double single =
            s.common_noise * (*s.rule == analysis::SampleRule::raw ? 1 : 1 / std::sqrt(2.0));
        for (int ch = 0; ch < 3; ++ch)
          if (maps.map[ch] &&
              (channel < 0 || std::abs(maps.median[ch] - single) < std::abs(maps.median[channel] - single)))
            channel = ch;
      }
      if (channel >= 0 && maps.map[channel])
        analysis::compare(s, *maps.map[channel], "rms" + std::to_string(channel) + ".dro", config);
    }
    catalogue::SummaryRecord r;
    r.run = run;
    r.file = s.file;
    r.kind = formats::kind_name(s.kind);
    r.key = s.key;
    r.version = program::version();
    // A file without frames leaves first, last and count unset, since it has no range to tell.
    if (formats::holds_frames(s.kind) && s.frames.count > 0) {
      r.first = s.frames.first;
      r.last = s.frames.last;
      r.count = s.frames.count;
    } else if (s.kind == formats::Kind::map) {
      r.count = s.values_count;
    } else if (s.kind == formats::Kind::mask) {
      r.count = s.mask_pixels;
    }
    // Taken only now, when the judging and both comparisons are over, so that the stored level
    // reflects them all.
    if (!s.verdicts.empty()) r.verdict = analysis::level_name(s.verdict());
    r.figures = analysis::figures_json(s);
    r.maps = packed.size() == summaries.size() ? packed[i] : analysis::pack_maps(s);
    c.store_summary(r);
  }
}

// Returns how many runs had files recorded, whether or not summaries could be made of them.
int complete_lost_runs(catalogue::Catalogue& c, const std::string& host, std::vector<std::string>& warnings) {
  std::vector<catalogue::Run> lost = c.lost_without_files(host);
  int completed = 0;
  for (const catalogue::Run& r : lost) {
    const std::filesystem::path dir = r.cwd;
    // The names that later runs in the same directory gave their files: those files are theirs.
    std::vector<std::string> later;
    // If lost run 12 and the later run 15 in the same directory both wrote a file of one name,
    // what is on disk now belongs to run 15, and run 12 must not claim it.
    for (const catalogue::Run& other : c.runs({.since = r.started, .program = ""}))
      if (other.id > r.id && other.cwd == r.cwd)
        for (const catalogue::FileRecord& f : other.files) later.push_back(f.name);
    const std::optional<double> started = utc_seconds(r.started);
    std::vector<catalogue::FileRecord> files;
    for (const ProgramFile& o : program_files(r.program, r.args)) {
      if (std::find(later.begin(), later.end(), o.name) != later.end()) continue;
      const std::filesystem::path path = dir / o.name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A file last changed before the run started was left by something earlier. When the start
      // time cannot be read, this test is skipped.
      if (started &&
          static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9 < *started)
        continue;
      // The file is read by its full path, because the working directory need not be that of the
      // lost run; the record then gets back the name as the program gave it.
      catalogue::FileRecord record = file_record({path.string(), o.kind});
      record.name = o.name;
      files.push_back(std::move(record));
    }
    // Without files, or when the catalogue does not accept them, the run is neither counted nor
    // summarised.
    if (files.empty() || !c.complete_lost(r.id, files)) continue;
    ++completed;
    std::vector<std::string> said;
    const analysis::WatchConfig config = watch_config(dir, said);
    const formats::Program* program = formats::program_named(r.program);
    // No follower watched these files, so they are read from disk, and with no length of time
    // passed, no rate is set.
    std::vector<analysis::Summary> summaries =
        summarise_files(dir, files, nullptr, std::nullopt, config, said,
                        program ? analysis::split_rule_of(*program) : std::nullopt);
    if (!summaries.empty()) keep_summaries(c, r.id, summaries, dir, config, said);
    for (const std::string& w : said) warnings.push_back("lost run " + std::to_string(r.id) + ": " + w);
  }
  return completed;
}

// Lines are put together from several calls of add, so a newline is written only where a line is
// complete.
std::string summary_text(const analysis::Summary& s) {
  std::string out;
  char line[512];
  // Each piece is cut at 511 characters. The values go to a C format, so strings must be passed as
  // c_str() and numbers must fit their conversions.
  const auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    out += line;
  };
  add("%s: %s (reference kind %s)\n", s.file.c_str(), formats::kind_name(s.kind), s.key.c_str());
  const auto spread = [&](const char* what, const analysis::Spread& sp, const char* unit) {
    add("  %-15s median %.3f %s, MAD %.3f, 16-84%% %.3f to %.3f, over %lld pixels\n", what, sp.median, unit,
        sp.mad, sp.p16, sp.p84, sp.pixels);
  };
  if (formats::holds_frames(s.kind)) {
    add("  frames          %lld (%lld to %lld)", s.frames.count, s.frames.first, s.frames.last);
    if (formats::frames_per_event(s.kind) > 1) add(", %lld events", s.events);
    if (s.rate)
      add(", %.1f %s/s over %.1f s", *s.rate, formats::frames_per_event(s.kind) > 1 ? "events" : "frames",
          s.seconds.value_or(0));
    out += "\n";
    spread("pedestal", s.pedestal, "ADC counts");
    spread("noise", s.noise, "ADC counts");
    add("  hits at %g sigma %lld in %lld pixels over frames %lld to %lld (common noise %.3f)\n", s.k, s.hits,
        s.hit_pixels, s.hits_cover.first, s.hits_cover.last, s.common_noise);
    add("  tags            %lld %lld %lld %lld samples (00 01 10 11), %lld pixels tagged\n", s.tags[0],
        s.tags[1], s.tags[2], s.tags[3], s.tagged_pixels);
  }
  if (s.kind == formats::Kind::map) {
    add("  values          %lld, %lld NaN\n", s.values_count, s.nan);
    spread("noise", s.noise, "ADC counts");
  }
  // The limits for hot and dead pixels are factors on the common noise: with a hot factor of 3 and
  // a common noise of 2.0, the line names 3 x 2.000, a limit of 6 ADC counts.
  if (s.kind == formats::Kind::mask)
    add("  pixels          %lld (channels 0/1/2: %lld %lld %lld)\n", s.mask_pixels, s.channels[0],
        s.channels[1], s.channels[2]);
  else
    add("  hot pixels      %zu (noise above %g x %.3f), dead %zu (below %g x)\n", s.hot.size(), s.hot_factor,
        s.common_noise, s.dead.size(), s.dead_factor);
  if (s.mask)
    add("  against hot.dro %lld masked, %lld of them hot; %zu hot pixels unmasked\n", s.mask->masked,
        s.mask->hot_masked, s.mask->hot_unmasked.size());
  for (const analysis::Comparison& c : s.comparisons) {
    add("  against %s (%s):", c.against.c_str(), c.source.c_str());
    if (c.pedestal_shift.pixels)
      add(" pedestal shift median %.3f (MAD %.3f)", c.pedestal_shift.median, c.pedestal_shift.mad);
    if (c.noise_ratio.pixels) add(" noise ratio median %.4f", c.noise_ratio.median);
    if (c.against == "reference")
      add(", %zu newly hot, %zu newly dead", c.newly_hot.size(), c.newly_dead.size());
    out += "\n";
  }
  for (const analysis::Verdict& v : s.verdicts) add("  verdict         %s\n", v.text.c_str());
  // The closing line gives the overall level, after the text of each verdict.
  add("  verdict         %s\n",
      s.verdicts.empty() ? "none (nothing to judge against)" : analysis::level_name(s.verdict()));
  return out;
}

}  // namespace run
