/*
 * Reduces one file of frames, a noise map or a mask to a Summary of per-pixel maps, spreads and
 * hot and dead lists, then judges it. summarise_file reads and summarises; set_rate, the compare
 * functions and judge then add to that same Summary, each appending verdicts whose worst level is
 * the overall one. figures_json and pack_maps turn the result into JSON text and a compressed
 * block, which summary_from reads back. Those two sides share key names, byte layout and
 * quantisation, so a change to one needs the matching change in the other. NaN marks a pixel
 * without a value throughout.
 */
#include "analysis/summary.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "formats/layout.hpp"
#include "formats/names.hpp"
#include "formats/reader.hpp"

namespace analysis {

namespace {

using Json = nlohmann::ordered_json;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t pixels = formats::frame_samples;
// Pixels listed at most in a summary's lists (hot, dead, newly hot...); their counts are whole.
constexpr std::size_t listed = 1000;

// JSON has no NaN or infinity, so both are written as null; number_of turns null, or anything else
// that is not a number, back into NaN.
Json number(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }
double number_of(const Json& j) { return j.is_number() ? j.get<double>() : nan; }

// The value at rank q (0 to 1) of v, nearest rank, moving v's elements.
float at_rank(std::vector<float>& v, double q) {
  // The rank is floor(q * n), held to the last element so that q = 1 stays inside. With n = 5 and
  // q = 0.5 it is 2, the third smallest; with n = 4 it is also 2, the upper of the middle two. v
  // must not be empty, since size() - 1 would wrap around.
  const auto at = static_cast<std::ptrdiff_t>(
      std::min<double>(static_cast<double>(v.size() - 1), std::floor(q * static_cast<double>(v.size()))));
  // A partial sort is enough: it puts the right element at this rank in linear time on average and
  // leaves the rest unordered. Later calls on the same vector still work, as they need its values
  // and not their order.
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[static_cast<std::size_t>(at)];
}

Json spread_json(const Spread& s) {
  return Json::object({{"pixels", s.pixels},
                       {"median", number(s.median)},
                       {"mad", number(s.mad)},
                       {"p16", number(s.p16)},
                       {"p84", number(s.p84)},
                       {"min", number(s.min)},
                       {"max", number(s.max)}});
}
Spread spread_from(const Json& j) {
  Spread s;
  // Anything but an object, such as the null used for an absent spread, gives a default Spread. In
  // an object, a missing figure becomes NaN through the null default.
  if (!j.is_object()) return s;
  s.pixels = j.value("pixels", 0LL);
  s.median = number_of(j.value("median", Json()));
  s.mad = number_of(j.value("mad", Json()));
  s.p16 = number_of(j.value("p16", Json()));
  s.p84 = number_of(j.value("p84", Json()));
  s.min = number_of(j.value("min", Json()));
  s.max = number_of(j.value("max", Json()));
  return s;
}

Json covers_json(const Coverage& c) {
  // An empty coverage has no first or last frame, so both are written as null beside a count of 0.
  return Json::object({{"first", c.count ? Json(c.first) : Json(nullptr)},
                       {"last", c.count ? Json(c.last) : Json(nullptr)},
                       {"count", c.count}});
}
Coverage covers_from(const Json& j) {
  Coverage c;
  if (!j.is_object()) return c;
  c.count = j.value("count", 0LL);
  // first and last are null when the count is 0, and reading null as a number would throw, so they
  // are read for a positive count alone.
  if (c.count > 0) {
    c.first = j.value("first", 0LL);
    c.last = j.value("last", -1LL);
  }
  return c;
}

Json histogram_json(const Histogram& h) {
  // The fit is null unless one was made; histogram_from takes the presence of an object here as
  // the sign that it was fitted.
  return Json::object(
      {{"lo", h.lo},
       {"width", h.width},
       {"counts", h.counts},
       {"under", h.under},
       {"over", h.over},
       {"entries", h.entries},
       {"nan", h.nan},
       {"min", h.min},
       {"max", h.max},
       {"fit", h.fit.fitted ? Json::object({{"mean", number(h.fit.mean)}, {"sigma", number(h.fit.sigma)}})
                            : Json(nullptr)}});
}
Histogram histogram_from(const Json& j) {
  Histogram h;
  if (!j.is_object()) return h;
  h.lo = j.value("lo", 0.0);
  h.width = j.value("width", 1.0);
  // Counts are read as doubles through number_of, so an entry that is not a number becomes NaN and
  // the bins after it keep their places.
  if (j.contains("counts") && j["counts"].is_array())
    for (const Json& c : j["counts"]) h.counts.push_back(number_of(c));
  h.under = j.value("under", 0.0);
  h.over = j.value("over", 0.0);
  h.entries = j.value("entries", 0.0);
  h.nan = j.value("nan", 0.0);
  h.min = j.value("min", 0.0);
  h.max = j.value("max", 0.0);
  if (j.contains("fit") && j["fit"].is_object()) {
    h.fit.fitted = true;
    h.fit.mean = number_of(j["fit"].value("mean", Json()));
    h.fit.sigma = number_of(j["fit"].value("sigma", Json()));
  }
  return h;
}

// A list of pixels, at most `listed` of them, with its whole count.
Json pixels_json(const std::vector<int>& list, std::size_t count) {
  // With 1500 hot pixels the first 1000 are written beside a count of 1500; that difference tells
  // summary_from that the list was cut.
  std::vector<int> shown(list.begin(),
                         list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), listed)));
  return Json::object({{"count", count}, {"pixels", shown}});
}
std::vector<int> pixels_from(const Json& j, long long* count = nullptr) {
  std::vector<int> out;
  if (!j.is_object()) return out;
  // count is left untouched when j is not an object, so a caller must set it beforehand.
  if (count) *count = j.value("count", 0LL);
  if (j.contains("pixels") && j["pixels"].is_array())
    for (const Json& p : j["pixels"])
      if (p.is_number_integer()) out.push_back(p.get<int>());
  return out;
}

const char* rule_name(SampleRule rule) {
  switch (rule) {
    case SampleRule::raw:
      return "raw";
    case SampleRule::cds:
      return "cds";
    case SampleRule::difference_of_words:
      return "difference of words";
  }
  return "raw";
}
std::optional<SampleRule> rule_from(std::string_view name) {
  // Searching through rule_name keeps one set of names for writing and reading. A new rule has to
  // be added to this list as well as to the switch, or its name would not be read back.
  for (const SampleRule r : {SampleRule::raw, SampleRule::cds, SampleRule::difference_of_words})
    if (name == rule_name(r)) return r;
  return std::nullopt;
}

// A verdict on value against a warning bound and a bad one, both on the magnitude (two-sided
// bounds on a ratio: beyond x or below 1/x).
Level level_of(double value, double warn, double bad, bool ratio) {
  // A figure that could not be worked out raises no alarm; without this line an infinite value
  // would count as bad.
  if (!std::isfinite(value)) return Level::ok;
  // For a ratio, falling by a factor weighs as much as rising by it: 0.5 gives max(0.5, 2) = 2,
  // which is bad against a bound of 1.8. Zero or a negative ratio has no usable inverse and
  // becomes infinity, hence bad.
  const double v = ratio ? std::max(value, value > 0 ? 1 / value : std::numeric_limits<double>::infinity())
                         : std::abs(value);
  // The bounds are exclusive: a value equal to warn is still ok. Bad is tested first, so a value
  // beyond both gets the graver level.
  return v > bad ? Level::bad : v > warn ? Level::warn : Level::ok;
}

std::string format(double x, int digits = 4) {
  char text[64];
  // Four significant digits by default, not four decimals: 0.123456 becomes 0.1235 and 1234.56
  // becomes 1235.
  std::snprintf(text, sizeof text, "%.*g", digits, x);
  return text;
}

Verdict judged(std::string figure, double value, std::string unit, std::string against, Level level,
               std::string bounds) {
  Verdict v{std::move(figure), value, std::move(unit), std::move(against), level, {}};
  // The text is built from v's fields because the arguments were moved into v just above and can
  // no longer be relied on. A shift of 2.5 reads like "pedestal shift 2.5 ADC counts: ok (...)";
  // with an empty unit the extra space goes too.
  v.text = v.figure + " " + format(value) + (v.unit.empty() ? "" : " " + v.unit) + ": " + level_name(level) +
           " (" + bounds + ")";
  return v;
}

// A single frame's noise of the values of rule: a CDS value's noise is that of two frames.
double single_frame(SampleRule rule) { return rule == SampleRule::raw ? 1.0 : 1 / std::sqrt(2.0); }

// Quantised maps: each value as offset + step * q, q a 16-bit number, NaN as q = -32768; stored
// low bytes first, then high bytes, which deflate packs better.
struct Quantised {
  double offset = 0, step = 1;
};
constexpr std::int16_t nan_code = -32768;

// Picks the offset and step that fit the finite values into 16 bits. It depends on the values and
// resolution alone, so figures_json and pack_maps arrive at the same pair separately.
Quantised quantiser_of(std::span<const float> values, double resolution) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const float v : values)
    if (std::isfinite(v)) lo = std::min<double>(lo, v), hi = std::max<double>(hi, v);
  // With no finite value lo is still +infinity and hi -infinity. The offset is then 0 and the step
  // the resolution, which serves a map of NaN alone.
  if (!(lo <= hi)) return {0, resolution};
  // Taking the middle of the range as offset uses both signs of the code. Rounding it to a
  // multiple of the resolution keeps values on that grid exact while the step is the resolution
  // itself.
  const double offset = std::round((lo + hi) / 2 / resolution) * resolution;
  const double reach = std::max(hi - offset, offset - lo);
  // The step grows only when the range needs it. Values from 0 to 4096 at 1/32 have offset 2048
  // and reach 2048; 2048 / 32766 is about 0.0625, coarser than 1/32, so it becomes the step. A
  // reach up to about 1023.9 keeps 1/32.
  return {offset, std::max(resolution, reach / 32766)};
}

void put_quantised(std::string& out, std::span<const float> values, const Quantised& q) {
  const std::size_t at = out.size(), n = values.size();
  out.resize(at + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // The clamp stops at -32767, so no finite value can land on nan_code. Infinite values are
    // stored as nan_code too and come back as NaN.
    const std::int16_t c = std::isfinite(values[i])
                               ? static_cast<std::int16_t>(std::clamp<long>(
                                     std::lround((values[i] - q.offset) / q.step), -32767, 32767))
                               : nan_code;
    // The low bytes fill the first n places and the high bytes the next n. Code -2 is 0xfffe: 0xfe
    // goes to place i and 0xff to place n + i.
    out[at + i] = static_cast<char>(c & 0xff);
    out[at + n + i] = static_cast<char>((c >> 8) & 0xff);
  }
}
std::vector<float> get_quantised(const unsigned char* in, std::size_t n, const Quantised& q) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Joins the two halves and lets the 16-bit cast restore the sign: 0xfe and 0xff make 65534,
    // which becomes -2. in must hold 2 * n bytes.
    const auto c = static_cast<std::int16_t>(in[i] | in[n + i] << 8);
    out[i] = c == nan_code ? std::nanf("") : static_cast<float>(q.offset + q.step * c);
  }
  return out;
}
// Appends each count as four adjacent bytes, lowest first, whatever the machine's own byte order:
// 258 becomes 2, 1, 0, 0. Unlike the quantised maps, the bytes are not split into planes.
void put_counts(std::string& out, std::span<const std::uint32_t> counts) {
  const std::size_t at = out.size();
  out.resize(at + 4 * counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i)
    for (std::size_t b = 0; b < 4; ++b)
      out[at + 4 * i + b] = static_cast<char>((counts[i] >> (8 * b)) & 0xff);
}
std::vector<std::uint32_t> get_counts(const unsigned char* in, std::size_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint32_t>(in[4 * i]) | static_cast<std::uint32_t>(in[4 * i + 1]) << 8 |
             static_cast<std::uint32_t>(in[4 * i + 2]) << 16 |
             static_cast<std::uint32_t>(in[4 * i + 3]) << 24;
  return out;
}
// The finest steps the maps keep: a pedestal to 1/32 of a count, a noise to 1/256.
constexpr double pedestal_resolution = 1.0 / 32, noise_resolution = 1.0 / 256;
// The block of maps: its magic, then the zlib stream.
constexpr std::string_view maps_magic = "PXM1";
// Twelve bytes a pixel: two for the pedestal, two for the noise, four for the occupancy and four
// for the tagged count. summary_from demands exactly this size after inflating.
constexpr std::size_t map_bytes = pixels * (2 + 2 + 4 + 4);

// The hot and dead pixels of noise by pixel (NaN: not stored) against the common noise.
void hot_and_dead(Summary& s, const std::vector<float>& noise) {
  s.hot.clear();
  s.dead.clear();
  // Written as a negation so that NaN is refused as well as zero. Without a common noise there is
  // nothing to measure against, and both lists stay empty.
  if (!(s.common_noise > 0)) return;
  // With a common noise of 10 and factors 5 and 0.2, a pixel above 50 is hot and one below 2 is
  // dead; exactly 50 or 2 is neither.
  const double hot = s.hot_factor * s.common_noise, dead = s.dead_factor * s.common_noise;
  for (std::size_t p = 0; p < noise.size(); ++p) {
    if (!std::isfinite(noise[p])) continue;
    // Pixels are visited in rising order, so both lists come out sorted, as the binary search in
    // has requires.
    if (noise[p] > hot) s.hot.push_back(static_cast<int>(p));
    if (noise[p] < dead) s.dead.push_back(static_cast<int>(p));
  }
}

bool has(const std::vector<int>& sorted, int p) {
  return std::binary_search(sorted.begin(), sorted.end(), p);
}

}  // namespace

// Works on a copy of the finite values, so the caller's map keeps its order. For 1, 2, 3, 4 and
// 100 the median is 3 and the deviations are 2, 1, 0, 1 and 97, whose median gives a mad of 1: the
// outlier hardly counts.
Spread spread_of(std::span<const float> values) {
  std::vector<float> v;
  v.reserve(values.size());
  for (const float x : values)
    if (std::isfinite(x)) v.push_back(x);
  Spread s;
  s.pixels = static_cast<long long>(v.size());
  // With pixels at 0 the other fields keep their defaults; callers test pixels > 0 before they
  // judge a spread.
  if (v.empty()) return s;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  s.min = *lo;
  s.max = *hi;
  s.median = at_rank(v, 0.5);
  s.p16 = at_rank(v, 0.16);
  s.p84 = at_rank(v, 0.84);
  // The deviations overwrite the values in place, so the extremes and the ranks must all be taken
  // before this loop.
  for (float& x : v) x = static_cast<float>(std::abs(x - s.median));
  s.mad = at_rank(v, 0.5);
  return s;
}

// Builds the key under which a summary belongs with a reference. Noise scans and maps are keyed by
// channel, such as "map/2", and plain frame kinds by raw or CDS, as those noises differ. Masks and
// burst files need their kind alone. Nothing is returned when the name does not give the channel
// or recorder needed.
std::optional<std::string> reference_key(formats::Kind kind, std::string_view file_name) {
  using formats::Kind;
  namespace names = formats::names;
  switch (kind) {
    case Kind::noise_scan:
      if (const auto c = names::noise_scan_channel(file_name)) return "noise-scan/" + std::to_string(*c);
      return std::nullopt;
    case Kind::map:
      if (const auto c = names::map_channel(file_name)) return "map/" + std::to_string(*c);
      return std::nullopt;
    case Kind::mask:
      return std::string(formats::kind_name(kind));
    case Kind::burst_text:
    case Kind::burst_sparse:
      return std::string(formats::kind_name(kind));
    case Kind::text:
    case Kind::sparse:
    case Kind::dense:
      if (const auto f = names::facts(file_name); f && f->recorder)
        return std::string(formats::kind_name(kind)) + (f->cds ? "/cds" : "/raw");
      return std::nullopt;
  }
  return std::nullopt;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::ok:
      return "ok";
    case Level::warn:
      return "warn";
    case Level::bad:
      return "bad";
  }
  return "ok";
}

std::optional<Level> level_from(std::string_view name) {
  for (const Level l : {Level::ok, Level::warn, Level::bad})
    if (name == level_name(l)) return l;
  return std::nullopt;
}

Level Summary::verdict() const {
  Level worst = Level::ok;
  // The worst level wins through Level's own order, so ok, warn and bad must stay in rising order
  // in the enum. Without verdicts the result is ok.
  for (const Verdict& v : verdicts) worst = std::max(worst, v.level);
  return worst;
}

Summary summarise(const FramePhysics& p, std::string_view file, const WatchConfig& config,
                  const formats::MaskFile* mask) {
  Summary s;
  s.file = std::string(file);
  s.kind = p.kind();
  s.key = reference_key(p.kind(), file).value_or(formats::kind_name(p.kind()));
  if (p.kind() == formats::Kind::noise_scan) s.channel = formats::names::noise_scan_channel(file);
  s.rule = p.rule();
  // Frames are numbered from 0, so 100 frames cover 0 to 99; no frames leave the default coverage
  // instead of a last frame of -1.
  s.frames = p.frames() > 0 ? Coverage{0, p.frames() - 1, p.frames()} : Coverage{};
  s.events = p.frames() / formats::frames_per_event(p.kind());
  s.k = config.hit_k;
  s.hot_factor = config.hot_factor;
  s.dead_factor = config.dead_factor;
  s.tags = p.tags();
  const std::size_t factor = FramePhysics::factor_index(config.hit_k).value_or(default_factor);
  s.hits_cover = p.occupancy_covers();

  // The maps by pixel.
  const bool sparse = formats::samples_per_frame(p.kind()) != static_cast<int>(pixels);
  // NaN is the starting value because a sparse kind has no sample for some pixels; they must stay
  // apart from pixels that measured 0. Counts start at 0 instead.
  s.pedestal_map.assign(pixels, std::nanf(""));
  s.noise_map.assign(pixels, std::nanf(""));
  s.occupancy_map.assign(pixels, 0);
  s.tagged_map.assign(pixels, 0);
  if (p.frames() > 0) {
    for (std::size_t i = 0; i < p.samples(); ++i) {
      // Samples come in the order of the frame's slots, not of the pixels. Each index goes from
      // sample to slot to pixel, so that maps of different kinds can be compared pixel by pixel.
      const auto at = static_cast<std::size_t>(
          formats::pixel_of_slot(formats::slot_of_sample(sparse, static_cast<int>(i))));
      s.pedestal_map[at] = static_cast<float>(p.pedestal(i));
      s.noise_map[at] = static_cast<float>(p.noise(i));
      s.occupancy_map[at] = p.occupancy(i, factor);
      s.tagged_map[at] = p.tagged(i);
      s.hits += p.occupancy(i, factor);
      s.hit_pixels += p.occupancy(i, factor) > 0;
      s.tagged_pixels += p.tagged(i) > 0;
    }
  }
  s.pedestal = spread_of(s.pedestal_map);
  s.noise = spread_of(s.noise_map);
  // The median serves as common noise because a few very noisy pixels barely move it. 0 stands for
  // unknown and makes hot_and_dead list nothing.
  s.common_noise = std::isfinite(s.noise.median) ? s.noise.median : 0;
  hot_and_dead(s, s.noise_map);
  if (mask) {
    AgainstMask m;
    for (std::size_t px = 0; px < pixels; ++px) {
      // Pixels without a noise are passed over, so masked counts the masked pixels that were
      // measured, not the whole mask. It equals hot_masked plus masked_quiet.
      if (!std::isfinite(s.noise_map[px])) continue;
      const bool masked = mask->flags[px] != 0;
      const bool hot = has(s.hot, static_cast<int>(px));
      m.masked += masked;
      m.hot_masked += masked && hot;
      m.masked_quiet += masked && !hot;
      if (hot && !masked) m.hot_unmasked.push_back(static_cast<int>(px));
    }
    s.mask = std::move(m);
  }
  s.values = p.all_values(512);
  s.trend_span = p.trend().span();
  s.trend = p.trend().points();
  return s;
}

Summary summarise(const formats::MapFile& map, std::string_view file, const WatchConfig& config) {
  Summary s;
  s.file = std::string(file);
  s.kind = formats::Kind::map;
  s.key = reference_key(s.kind, file).value_or("map");
  s.channel = formats::names::map_channel(file);
  s.hot_factor = config.hot_factor;
  s.dead_factor = config.dead_factor;
  s.values_count = map.values_read;
  s.noise_map.assign(pixels, std::nanf(""));
  // Pixels past values_read keep their NaN but are not added to s.nan, which counts the NaN values
  // found in the file. values_read must not exceed the number of pixels, as it also bounds the
  // copy for the histogram below.
  for (long long p = 0; p < map.values_read; ++p) {
    const float v = map.values[static_cast<std::size_t>(p)];
    if (std::isnan(v)) ++s.nan;
    s.noise_map[static_cast<std::size_t>(p)] = v;
  }
  s.noise = spread_of(s.noise_map);
  s.common_noise = std::isfinite(s.noise.median) ? s.noise.median : 0;
  hot_and_dead(s, s.noise_map);
  std::vector<double> values(s.noise_map.begin(), s.noise_map.begin() + map.values_read);
  s.values = histogram_of(values, 0, 0, 256, false);
  return s;
}

Summary summarise(const formats::MaskFile& mask, std::string_view file) {
  Summary s;
  s.file = std::string(file);
  s.kind = formats::Kind::mask;
  s.key = "mask";
  s.mask_pixels = mask.pixels;
  s.channels = mask.channel;
  // The flagged pixels take the place of the hot list, in rising order. compare can then report
  // newly masked pixels through its newly hot path without a noise map.
  for (std::size_t p = 0; p < mask.flags.size(); ++p)
    if (mask.flags[p]) s.hot.push_back(static_cast<int>(p));
  return s;
}

void set_rate(Summary& s, double seconds) {
  // Zero, negative and NaN durations leave the rate unset, and judge then gives no verdict on it.
  // Call this after summarise, whose events and frames it divides, and before judge.
  if (!(seconds > 0) || !formats::holds_frames(s.kind)) return;
  s.seconds = seconds;
  const bool burst = formats::frames_per_event(s.kind) > 1;
  // Burst files are rated in events and others in frames: 2000 frames forming 500 events in 10 s
  // give 50 events a second, not 200.
  s.rate = static_cast<double>(burst ? s.events : s.frames.count) / seconds;
}

std::optional<Summary> summarise_file(const std::filesystem::path& path, formats::Kind kind,
                                      const WatchConfig& config, const formats::MaskFile* mask,
                                      std::string& why, std::optional<SampleRule> given) {
  const std::string name = path.filename().string();
  if (kind == formats::Kind::map) {
    auto map = std::make_unique<formats::MapFile>();
    if (!formats::read_map(path, *map, why)) return std::nullopt;
    return summarise(*map, name, config);
  }
  if (kind == formats::Kind::mask) {
    auto m = std::make_unique<formats::MaskFile>();
    if (!formats::read_mask(path, *m, why)) return std::nullopt;
    return summarise(*m, name);
  }
  // A rule given by the caller overrides the one read from the file name; the name is consulted
  // only when none was given.
  const std::optional<SampleRule> rule = given ? given : split_rule_of(kind, name);
  if (!rule) {
    why = "its name tells neither raw nor CDS frames";
    return std::nullopt;
  }
  formats::FrameReader reader(kind);
  if (!reader.open(path)) {
    why = reader.why();
    return std::nullopt;
  }
  auto physics = std::make_unique<FramePhysics>(kind, *rule);
  formats::FrameReader::Result r;
  while ((r = reader.next()) == formats::FrameReader::frame) physics->add(reader.samples());
  // Burst files: the frames of whole events only.
  if (r == formats::FrameReader::changed) {
    // Frames read before and after a change may not belong together, so the whole sum is dropped
    // instead of being summarised in part.
    why = "it changed while it was read: " + reader.source().change();
    return std::nullopt;
  }
  return summarise(*physics, name, config, mask);
}

std::vector<float> pedestal_shift_map(const Summary& now, const Summary& reference) {
  std::vector<float> out(pixels, std::nanf(""));
  // A summary read back without its maps has empty ones; the result is then NaN throughout and
  // spread_of reports 0 pixels.
  if (now.pedestal_map.size() != pixels || reference.pedestal_map.size() != pixels) return out;
  // A NaN on either side carries through the subtraction, so a pixel missing from one summary
  // drops out of the spread.
  for (std::size_t p = 0; p < pixels; ++p) out[p] = now.pedestal_map[p] - reference.pedestal_map[p];
  return out;
}

std::vector<float> noise_ratio_map(const Summary& now, const Summary& reference) {
  std::vector<float> out(pixels, std::nanf(""));
  if (now.noise_map.size() != pixels || reference.noise_map.size() != pixels) return out;
  // The test refuses a reference noise of 0 or NaN, leaving NaN instead of a division by zero. A
  // noise of 12 over 10 gives 1.2.
  for (std::size_t p = 0; p < pixels; ++p)
    if (reference.noise_map[p] > 0) out[p] = now.noise_map[p] / reference.noise_map[p];
  return out;
}

// Adds one Comparison and its verdicts to s without removing earlier ones, so a second call adds a
// second set. Both summaries need sorted hot and dead lists, and the pixel maps must be present
// for the shift and ratio.
void compare(Summary& s, const Summary& reference, std::string source, const WatchConfig& config) {
  Comparison c;
  c.against = "reference";
  c.source = std::move(source);
  const bool frames = formats::holds_frames(s.kind);
  if (frames) {
    c.pedestal_shift = spread_of(pedestal_shift_map(s, reference));
    c.reference_values = reference.values;
  }
  if (s.kind != formats::Kind::mask) c.noise_ratio = spread_of(noise_ratio_map(s, reference));
  // A pixel the reference did not measure cannot be called new. Masks have no noise map, so there
  // each pixel counts as stored.
  const auto stored = [&](const Summary& of, int p) {
    return s.kind == formats::Kind::mask || (static_cast<std::size_t>(p) < of.noise_map.size() &&
                                             std::isfinite(of.noise_map[static_cast<std::size_t>(p)]));
  };
  // With hot pixels 3, 7 and 9, a reference listing 7 and holding no noise for 9, the result is 3
  // alone.
  for (const int p : s.hot)
    if (stored(reference, p) && !has(reference.hot, p)) c.newly_hot.push_back(p);
  for (const int p : s.dead)
    if (stored(reference, p) && !has(reference.dead, p)) c.newly_dead.push_back(p);

  const std::string warn_bad = [](double w, double b) {
    return "warn beyond " + format(w) + ", bad beyond " + format(b);
  }(config.noise_ratio_warn, config.noise_ratio_bad);
  // A ratio without a single valid pixel gives no verdict at all, rather than an ok that rests on
  // nothing.
  if (c.noise_ratio.pixels > 0)
    s.verdicts.push_back(
        judged("noise ratio", c.noise_ratio.median, "", "reference",
               level_of(c.noise_ratio.median, config.noise_ratio_warn, config.noise_ratio_bad, true),
               "the median pixel's; " + warn_bad + " or below the inverse"));
  if (frames && c.pedestal_shift.pixels > 0)
    s.verdicts.push_back(judged(
        "pedestal shift", c.pedestal_shift.median, "ADC counts", "reference",
        level_of(c.pedestal_shift.median, config.pedestal_shift_warn, config.pedestal_shift_bad, false),
        "the median pixel's; warn beyond " + format(config.pedestal_shift_warn) + ", bad beyond " +
            format(config.pedestal_shift_bad)));
  // Counts reach their level at the bound itself, unlike level_of: with warn 10 and bad 100, 10 is
  // a warning and 100 is bad. A warn bound of 0 is met even by an empty list.
  const auto count_level = [](std::size_t n, long long warn, long long bad) {
    const auto v = static_cast<long long>(n);
    return v >= bad ? Level::bad : v >= warn ? Level::warn : Level::ok;
  };
  s.verdicts.push_back(judged("newly hot pixels", static_cast<double>(c.newly_hot.size()), "pixels",
                              "reference",
                              count_level(c.newly_hot.size(), config.hot_pixels_warn, config.hot_pixels_bad),
                              "warn from " + std::to_string(config.hot_pixels_warn) + ", bad from " +
                                  std::to_string(config.hot_pixels_bad)));
  if (s.kind != formats::Kind::mask)
    s.verdicts.push_back(
        judged("newly dead pixels", static_cast<double>(c.newly_dead.size()), "pixels", "reference",
               count_level(c.newly_dead.size(), config.dead_pixels_warn, config.dead_pixels_bad),
               "warn from " + std::to_string(config.dead_pixels_warn) + ", bad from " +
                   std::to_string(config.dead_pixels_bad)));
  // c is moved away last because the verdicts above still read its spreads and lists.
  s.comparisons.push_back(std::move(c));
}

void compare(Summary& s, const formats::MapFile& map, std::string source, const WatchConfig& config) {
  // Maps and masks carry no rule, so they return here unchanged. Without a full noise map the loop
  // below would have nothing to index.
  if (!s.rule || s.noise_map.size() != pixels) return;
  Comparison c;
  c.against = "noise scan";
  c.source = std::move(source);
  // Brings CDS noise down to one frame's before dividing by the scan: 14.14 * 0.7071 is about 10,
  // so against a scan value of 10 the ratio is 1, not 1.41.
  const double single = single_frame(*s.rule);
  std::vector<float> ratio(pixels, std::nanf(""));
  for (long long p = 0; p < map.values_read; ++p) {
    const float m = map.values[static_cast<std::size_t>(p)];
    // Scan values that are zero, negative or NaN are skipped, and those pixels stay NaN and out of
    // the median.
    if (m > 0)
      ratio[static_cast<std::size_t>(p)] =
          static_cast<float>(s.noise_map[static_cast<std::size_t>(p)] * single / m);
  }
  c.noise_ratio = spread_of(ratio);
  if (c.noise_ratio.pixels > 0)
    s.verdicts.push_back(
        judged("noise against the noise scan", c.noise_ratio.median, "", "noise scan",
               level_of(c.noise_ratio.median, config.noise_ratio_warn, config.noise_ratio_bad, true),
               "the median pixel's single-frame noise over " + c.source + "; warn beyond " +
                   format(config.noise_ratio_warn) + ", bad beyond " + format(config.noise_ratio_bad) +
                   " or below the inverse"));
  s.comparisons.push_back(std::move(c));
}

void judge(Summary& s, const WatchConfig& config) {
  // A rate_min of 0 or below switches the check off. A low rate is a warning at most, and a
  // missing rate passes in silence.
  if (config.rate_min > 0 && s.rate) {
    const bool burst = formats::frames_per_event(s.kind) > 1;
    const std::string unit = burst ? "events/s" : "frames/s";
    s.verdicts.push_back(judged("rate", *s.rate, unit, "watch.conf",
                                *s.rate < config.rate_min ? Level::warn : Level::ok,
                                "warn below " + format(config.rate_min) + " " + unit));
  }
}

// Writes all but the maps themselves as one line of JSON. Optional figures become null or are left
// out, and summary_from accepts both.
std::string figures_json(const Summary& s) {
  Json j = Json::object();
  j["file"] = s.file;
  j["kind"] = formats::kind_name(s.kind);
  j["key"] = s.key;
  j["channel"] = s.channel ? Json(*s.channel) : Json(nullptr);
  if (formats::holds_frames(s.kind)) {
    j["rule"] = s.rule ? Json(rule_name(*s.rule)) : Json(nullptr);
    j["frames"] = covers_json(s.frames);
    j["events"] = s.events;
    j["seconds"] = s.seconds ? number(*s.seconds) : Json(nullptr);
    j["rate"] = s.rate ? number(*s.rate) : Json(nullptr);
    j["pedestal"] = spread_json(s.pedestal);
    j["noise"] = spread_json(s.noise);
    j["common_noise"] = s.common_noise;
    j["hits"] = Json::object(
        {{"k", s.k}, {"covers", covers_json(s.hits_cover)}, {"count", s.hits}, {"pixels", s.hit_pixels}});
    j["tags"] = s.tags;
    j["tagged_pixels"] = s.tagged_pixels;
  }
  if (s.kind == formats::Kind::map) {
    j["values"] = s.values_count;
    j["nan"] = s.nan;
    j["noise"] = spread_json(s.noise);
  }
  if (s.kind == formats::Kind::mask) {
    // For a mask "pixels" is a plain number, and there are no hot or dead entries; the flagged
    // pixels in s.hot are not written.
    j["pixels"] = s.mask_pixels;
    j["channels"] = s.channels;
  } else {
    j["hot"] = pixels_json(s.hot, s.hot.size());
    // The factor is stored with the list so that a list cut at `listed` can be rebuilt from the
    // noise map with the same threshold.
    j["hot"]["factor"] = s.hot_factor;
    j["dead"] = pixels_json(s.dead, s.dead.size());
    j["dead"]["factor"] = s.dead_factor;
  }
  if (s.mask)
    j["mask"] =
        Json::object({{"masked", s.mask->masked},
                      {"hot_masked", s.mask->hot_masked},
                      {"hot_unmasked", pixels_json(s.mask->hot_unmasked, s.mask->hot_unmasked.size())},
                      {"masked_quiet", s.mask->masked_quiet}});
  if (s.kind != formats::Kind::mask) j["histogram"] = histogram_json(s.values);
  if (formats::holds_frames(s.kind)) {
    Json points = Json::array();
    for (const TrendPoint& t : s.trend) {
      Json occupancy = Json::array();
      for (const double o : t.occupancy) occupancy.push_back(number(o));
      // A trend point is an array without names to keep the text short; summary_from reads it by
      // position, so this order must not change alone.
      points.push_back(Json::array({t.first, t.last, number(t.mean), number(t.rms), std::move(occupancy)}));
    }
    j["trend"] = Json::object({{"span", s.trend_span}, {"ks", hit_factors}, {"points", std::move(points)}});
  }
  Json comparisons = Json::array();
  for (const Comparison& c : s.comparisons) {
    Json cj = Json::object({{"against", c.against}, {"source", c.source}});
    // A spread without pixels is left out; spread_from then meets null and returns a default one.
    if (c.pedestal_shift.pixels > 0) cj["pedestal_shift"] = spread_json(c.pedestal_shift);
    if (c.noise_ratio.pixels > 0) cj["noise_ratio"] = spread_json(c.noise_ratio);
    if (c.against == "reference") {
      cj["newly_hot"] = pixels_json(c.newly_hot, c.newly_hot.size());
      cj["newly_dead"] = pixels_json(c.newly_dead, c.newly_dead.size());
    }
    if (c.reference_values) cj["reference_histogram"] = histogram_json(*c.reference_values);
    comparisons.push_back(std::move(cj));
  }
  j["comparisons"] = std::move(comparisons);
  Json verdicts = Json::array();
  for (const Verdict& v : s.verdicts)
    verdicts.push_back(Json::object({{"figure", v.figure},
                                     {"value", number(v.value)},
                                     {"unit", v.unit},
                                     {"against", v.against},
                                     {"level", level_name(v.level)},
                                     {"text", v.text}}));
  j["verdicts"] = std::move(verdicts);
  // Written for readers of the JSON; summary_from does not read it, as verdict() works it out
  // again from the list.
  j["verdict"] = level_name(s.verdict());
  // How the maps are packed (pack_maps).
  if (s.kind != formats::Kind::mask && !s.noise_map.empty()) {
    // pack_maps works out these same pairs from the same maps, so the maps must not change between
    // the two calls, or the block would be decoded with the wrong offset and step. An empty
    // pedestal map and one full of NaN both give offset 0.
    const Quantised pq = quantiser_of(s.pedestal_map, pedestal_resolution);
    const Quantised nq = quantiser_of(s.noise_map, noise_resolution);
    j["maps"] = Json::object({{"pixels", pixels},
                              {"pedestal", {{"offset", pq.offset}, {"step", pq.step}}},
                              {"noise", {{"offset", nq.offset}, {"step", nq.step}}},
                              {"occupancy", "u32"},
                              {"tagged", "u32"}});
  }
  // Invalid UTF-8, which a file name may hold, is replaced by the replacement character; the
  // default handler would throw instead.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pack_maps(const Summary& s) {
  // An empty string means no maps, which summary_from accepts as figures alone. The failures
  // further down return the same.
  if (s.kind == formats::Kind::mask || s.noise_map.size() != pixels) return {};
  std::vector<float> pedestal = s.pedestal_map;
  // A summary of a map file has no pedestals. Filling in NaN, and zeros for the counts, keeps each
  // part at its fixed place in the block.
  if (pedestal.size() != pixels) pedestal.assign(pixels, std::nanf(""));
  std::vector<std::uint32_t> occupancy = s.occupancy_map, tagged = s.tagged_map;
  occupancy.resize(pixels, 0);
  tagged.resize(pixels, 0);
  std::string raw;
  raw.reserve(map_bytes);
  // The order is pedestal, noise, occupancy, tagged, and summary_from steps through it by size
  // alone.
  put_quantised(raw, pedestal, quantiser_of(pedestal, pedestal_resolution));
  put_quantised(raw, s.noise_map, quantiser_of(s.noise_map, noise_resolution));
  put_counts(raw, occupancy);
  put_counts(raw, tagged);
  // Level 1 is libdeflate's fastest compressing level, trading some size for speed. The unique_ptr
  // frees the compressor on each way out.
  const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(1), libdeflate_free_compressor);
  if (!compressor) return {};
  std::string out(maps_magic);
  // The bound is the largest size the stream can take, so the buffer is made that long first and
  // cut to the bytes really written afterwards.
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), raw.size());
  out.resize(maps_magic.size() + bound);
  const std::size_t n = libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(),
                                                 out.data() + maps_magic.size(), bound);
  if (n == 0) return {};
  out.resize(maps_magic.size() + n);
  return out;
}

namespace {

// Declared ahead because summary_from calls it before its definition below.
std::optional<Summary> summary_from_json(const Json& j, std::string_view maps, std::string& why);

}  // namespace

std::optional<Summary> summary_from(std::string_view figures, std::string_view maps, std::string& why) {
  // With exceptions off, broken text gives a discarded value that is not an object, so the first
  // check in summary_from_json turns it down.
  const Json j = Json::parse(figures, nullptr, false);
  try {
    // Fields of the wrong type throw while they are read. Catching here rejects the whole summary,
    // so a caller gets either a complete one or a reason in why.
    return summary_from_json(j, maps, why);
  } catch (const Json::exception&) {
    why = "not a summary's figures";
    return std::nullopt;
  }
}

namespace {

std::optional<Summary> summary_from_json(const Json& j, std::string_view maps, std::string& why) {
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) {
    why = "not a summary's figures";
    return std::nullopt;
  }
  Summary s;
  // figures_json writes kind_name here, so kind_from_option must understand each of those names,
  // or a stored summary comes back as an unknown kind.
  const std::optional<formats::Kind> kind = formats::kind_from_option(j["kind"].get<std::string>());
  if (!kind) {
    why = "a summary of an unknown kind";
    return std::nullopt;
  }
  s.kind = *kind;
  s.file = j.value("file", "");
  s.key = j.value("key", "");
  if (j.contains("channel") && j["channel"].is_number_integer()) s.channel = j["channel"].get<int>();
  if (j.contains("rule") && j["rule"].is_string()) s.rule = rule_from(j["rule"].get<std::string>());
  s.frames = covers_from(j.value("frames", Json()));
  s.events = j.value("events", 0LL);
  if (j.contains("seconds") && j["seconds"].is_number()) s.seconds = j["seconds"].get<double>();
  if (j.contains("rate") && j["rate"].is_number()) s.rate = j["rate"].get<double>();
  s.pedestal = spread_from(j.value("pedestal", Json()));
  s.noise = spread_from(j.value("noise", Json()));
  s.common_noise = j.value("common_noise", 0.0);
  if (j.contains("hits") && j["hits"].is_object()) {
    const Json& h = j["hits"];
    s.k = h.value("k", 5.0);
    s.hits_cover = covers_from(h.value("covers", Json()));
    s.hits = h.value("count", 0LL);
    s.hit_pixels = h.value("pixels", 0LL);
  }
  // The size must match exactly before the fixed array is filled; otherwise the tags keep their
  // defaults. The channels below are treated the same way with three.
  if (j.contains("tags") && j["tags"].is_array() && j["tags"].size() == 4)
    for (std::size_t t = 0; t < 4; ++t) s.tags[t] = j["tags"][t].get<long long>();
  s.tagged_pixels = j.value("tagged_pixels", 0LL);
  s.values_count = j.value("values", 0LL);
  s.nan = j.value("nan", 0LL);
  // The type is checked first because a value that is not a number would throw and cost the whole
  // summary; it counts as 0 instead.
  s.mask_pixels = j.value("pixels", Json(0)).is_number() ? j.value("pixels", 0LL) : 0;
  if (j.contains("channels") && j["channels"].is_array() && j["channels"].size() == 3)
    for (std::size_t c = 0; c < 3; ++c) s.channels[c] = j["channels"][c].get<long long>();
  // The whole counts are kept beside the lists, whose lengths may be smaller, and are compared at
  // the end to see whether a list was cut.
  long long hot_count = 0, dead_count = 0;
  if (j.contains("hot")) {
    s.hot = pixels_from(j["hot"], &hot_count);
    s.hot_factor = j["hot"].value("factor", 5.0);
  }
  if (j.contains("dead")) {
    s.dead = pixels_from(j["dead"], &dead_count);
    s.dead_factor = j["dead"].value("factor", 0.2);
  }
  if (j.contains("mask") && j["mask"].is_object()) {
    AgainstMask m;
    m.masked = j["mask"].value("masked", 0LL);
    m.hot_masked = j["mask"].value("hot_masked", 0LL);
    m.hot_unmasked = pixels_from(j["mask"].value("hot_unmasked", Json()));
    m.masked_quiet = j["mask"].value("masked_quiet", 0LL);
    s.mask = std::move(m);
  }
  s.values = histogram_from(j.value("histogram", Json()));
  if (j.contains("trend") && j["trend"].is_object()) {
    s.trend_span = j["trend"].value("span", 1LL);
    for (const Json& t : j["trend"].value("points", Json::array())) {
      // Points with fewer than five entries are skipped, and the others are still read.
      if (!t.is_array() || t.size() < 5) continue;
      TrendPoint p;
      p.first = number_of(t[0]);
      p.last = number_of(t[1]);
      p.mean = number_of(t[2]);
      p.rms = number_of(t[3]);
      if (t[4].is_array())
        for (std::size_t k = 0; k < p.occupancy.size() && k < t[4].size(); ++k)
          p.occupancy[k] = number_of(t[4][k]);
      // The number of frames is not stored but follows from the inclusive ends: 100 to 199 gives
      // 100.
      p.frames = p.last - p.first + 1;
      s.trend.push_back(p);
    }
  }
  for (const Json& cj : j.value("comparisons", Json::array())) {
    Comparison c;
    c.against = cj.value("against", "");
    c.source = cj.value("source", "");
    c.pedestal_shift = spread_from(cj.value("pedestal_shift", Json()));
    c.noise_ratio = spread_from(cj.value("noise_ratio", Json()));
    c.newly_hot = pixels_from(cj.value("newly_hot", Json()));
    c.newly_dead = pixels_from(cj.value("newly_dead", Json()));
    if (cj.contains("reference_histogram")) c.reference_values = histogram_from(cj["reference_histogram"]);
    s.comparisons.push_back(std::move(c));
  }
  for (const Json& vj : j.value("verdicts", Json::array())) {
    Verdict v;
    v.figure = vj.value("figure", "");
    v.value = number_of(vj.value("value", Json()));
    v.unit = vj.value("unit", "");
    v.against = vj.value("against", "");
    // An unknown level name falls back to ok instead of rejecting the summary.
    v.level = level_from(vj.value("level", "ok")).value_or(Level::ok);
    v.text = vj.value("text", "");
    s.verdicts.push_back(std::move(v));
  }
  // Figures alone are a valid summary: its maps stay empty and its lists hold at most the stored
  // pixels.
  if (maps.empty()) return s;
  if (!maps.starts_with(maps_magic) || !j.contains("maps") || !j["maps"].is_object()) {
    why = "its maps are not a summary's";
    return std::nullopt;
  }
  // The buffer has the one size a block can have. A longer stream fails for lack of room; a
  // shorter one inflates without error, which is why got is compared as well.
  std::vector<unsigned char> raw(map_bytes);
  const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  std::size_t got = 0;
  if (!d ||
      libdeflate_zlib_decompress(d.get(), maps.data() + maps_magic.size(), maps.size() - maps_magic.size(),
                                 raw.data(), raw.size(), &got) != LIBDEFLATE_SUCCESS ||
      got != raw.size()) {
    why = "its maps do not inflate to a summary's";
    return std::nullopt;
  }
  const Json& m = j["maps"];
  // Takes the offset and step from the figures, since the block itself does not hold them. A
  // missing entry falls back to offset 0 and step 1.
  const auto quantised = [&](const char* name) {
    const Json q = m.value(name, Json::object());
    return Quantised{q.value("offset", 0.0), q.value("step", 1.0)};
  };
  // Steps through the four maps in the order pack_maps wrote them: two bytes a pixel for each of
  // the first two, then four for each count. The size check above guarantees that each read stays
  // inside raw.
  const unsigned char* at = raw.data();
  s.pedestal_map = get_quantised(at, pixels, quantised("pedestal"));
  at += 2 * pixels;
  s.noise_map = get_quantised(at, pixels, quantised("noise"));
  at += 2 * pixels;
  s.occupancy_map = get_counts(at, pixels);
  at += 4 * pixels;
  s.tagged_map = get_counts(at, pixels);
  // Lists longer than the figures keep come back from the noise map.
  if (hot_count > static_cast<long long>(s.hot.size()) || dead_count > static_cast<long long>(s.dead.size()))
    hot_and_dead(s, s.noise_map);
  return s;
}

}  // namespace

}  // namespace analysis
