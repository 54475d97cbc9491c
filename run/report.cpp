/*
 * Builds the page of a run as one string from top to bottom: a table about the run, then for each
 * summary its figures, verdicts, maps and histogram. The drawing helpers build on each other:
 * counts_figure goes through map_figure, which like histogram_figure draws an image and hands it
 * to figure to be embedded as base64 text. A map or histogram without data yields an empty string,
 * so its picture is left out and the page goes on. Text from the catalogue and the summaries'
 * files, keys and verdicts passes through escaped before it enters the markup.
 */
#include "run/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "formats/frame.hpp"
#include "formats/kinds.hpp"
#include "inspect/picture.hpp"
#include "inspect/png.hpp"

namespace run {

namespace {

// One pass over the text, so that the ampersand of an entity just written is not escaped in its
// turn. Double quotes are covered because captions also go into an attribute in double quotes; a
// single quote stays as it is, so the result does not fit an attribute in single quotes.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Three bytes become four digits of six bits each, and a short last group is filled up with =
// signs. The single byte M (77) gives v = 77 << 16, whose first two digits are 19 (T) and 16 (Q),
// so the result is TQ==.
std::string base64(const std::string& bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Past the end it gives 0, so that a last group of one or two bytes is completed with zero
    // bits. The cast keeps a byte from 128 up from turning negative and spoiling the bits above
    // it.
    const auto at = [&](std::size_t k) {
      return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
    };
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return out;
}

// NaN and infinity become a dash. The default format keeps four significant digits: 12.3456 gives
// 12.35, and 123456 gives 1.235e+05. Another format must take exactly one double.
std::string number(double x, const char* format = "%.4g") {
  if (!std::isfinite(x)) return "–";
  char text[64];
  std::snprintf(text, sizeof text, format, x);
  return text;
}

// An image as an <img> of a PNG data URI, with its caption; nothing when it cannot be encoded.
std::string figure(const inspect::Image& image, const std::string& caption) {
  std::string png, why;
  // A failed encoding is told on the page in the picture's place, with its caption and the reason.
  if (!inspect::encode_png(image, png, why))
    return "<p>(" + escaped(caption) + ": " + escaped(why) + ")</p>\n";
  return "<figure><img alt=\"" + escaped(caption) + "\" src=\"data:image/png;base64," + base64(png) +
         "\"><figcaption>" + escaped(caption) + "</figcaption></figure>\n";
}

// A map by pixel drawn on the sensor's geometry, on a robust range, or lo to hi.
std::string map_figure(const std::vector<float>& by_pixel, const formats::Geometry& geometry,
                       const std::string& caption,
                       std::optional<std::pair<double, double>> range = std::nullopt) {
  // A map that does not have one value for each pixel, an empty one included, draws nothing; the
  // check also bounds the copy into v below.
  if (by_pixel.size() != static_cast<std::size_t>(formats::frame_size)) return {};
  inspect::PixelValues v;
  for (std::size_t p = 0; p < by_pixel.size(); ++p) v.value[p] = by_pixel[p];
  const auto [lo, hi] = range ? *range : inspect::value_range(v, true);
  const inspect::Layout layout{
      .width = geometry.columns(), .scale = 1, .legend = true, .geometry = &geometry};
  // A map of one single value would have a range of no width, so its upper end is moved up by one.
  return figure(inspect::render_values(v, lo, hi == lo ? lo + 1 : hi, layout), caption);
}

std::string counts_figure(const std::vector<std::uint32_t>& by_pixel, const formats::Geometry& geometry,
                          const std::string& caption) {
  // A float holds whole numbers exactly up to 16777216, far finer than a colour scale can show.
  std::vector<float> f(by_pixel.begin(), by_pixel.end());
  return map_figure(f, geometry, caption);
}

// The histogram as bars, the reference's as a line over them, on a log scale of counts.
std::string histogram_figure(const analysis::Histogram& h,
                             const std::optional<analysis::Histogram>& reference,
                             const std::string& caption) {
  if (h.counts.empty()) return {};
  constexpr int width = 640, height = 200, margin = 14;
  inspect::Image image(width, height + 2 * margin, inspect::Rgb{255, 255, 255});
  // Starting at 1 keeps the divisor log10(1 + top) in y_of above zero even when every bin is
  // empty.
  double top = 1;
  for (const double c : h.counts) top = std::max(top, c);
  if (reference)
    for (const double c : reference->counts) top = std::max(top, c);
  const double lo = h.lo, hi = h.lo + h.width * static_cast<double>(h.counts.size());
  const auto y_of = [&](double c) {
    // The 1 added to the count lets an empty bin sit on the baseline, where log10(0) would have no
    // value. With top = 999, a count of 9 rises log10(10) / log10(1000) * 200 = 66 pixels after
    // truncation, so y is 14 + 200 - 66 = 148; a count of 0 gives 214.
    return margin + height - static_cast<int>(std::log10(1 + c) / std::log10(1 + top) * height);
  };
  const auto x_of = [&](double value) { return static_cast<int>((value - lo) / (hi - lo) * (width - 1)); };
  for (std::size_t b = 0; b < h.counts.size(); ++b) {
    const int x0 = x_of(h.lo + h.width * static_cast<double>(b)),
              x1 = x_of(h.lo + h.width * static_cast<double>(b + 1));
    const int y = y_of(h.counts[b]);
    // Where bins are narrower than a pixel, x0 and x1 can be equal; the width of at least 1 keeps
    // such a bin visible. Bins that share a column overlap in one colour, so the tallest shows.
    image.fill(x0, y, std::max(1, x1 - x0), margin + height - y, inspect::Rgb{70, 110, 190});
  }
  if (reference)
    for (std::size_t b = 0; b < reference->counts.size(); ++b) {
      // The reference is placed by its own lo and width, so its line is right on this axis even
      // when its bins differ from those of h.
      const int x0 = x_of(reference->lo + reference->width * static_cast<double>(b));
      const int x1 = x_of(reference->lo + reference->width * static_cast<double>(b + 1));
      image.fill(x0, y_of(reference->counts[b]), std::max(1, x1 - x0), 2, inspect::Rgb{220, 60, 40});
    }
  image.print(2, 2, number(lo, "%.0f"), inspect::Rgb{0, 0, 0});
  const std::string right = number(hi, "%.0f");
  image.print(width - inspect::text_width(right) - 2, 2, right, inspect::Rgb{0, 0, 0});
  return figure(image, caption);
}

// Both cells are escaped here, so callers pass plain text and cannot pass markup.
std::string row(const std::string& name, const std::string& value) {
  return "<tr><th>" + escaped(name) + "</th><td>" + escaped(value) + "</td></tr>\n";
}

std::string spread(const analysis::Spread& s, const char* unit) {
  return "median " + number(s.median) + " " + unit + ", MAD " + number(s.mad) + ", 16–84 % " + number(s.p16) +
         " to " + number(s.p84) + " (" + std::to_string(s.pixels) + " pixels)";
}

}  // namespace

// references is matched to summaries by index and may be shorter; a summary without an entry is
// reported without the two maps against the reference.
std::string html_report(const catalogue::Run& r, const std::vector<analysis::Summary>& summaries,
                        const std::vector<std::optional<analysis::Summary>>& references,
                        const formats::Geometry& geometry) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Run " + std::to_string(r.id) +
      ": " + escaped(r.program) +
      "</title>\n<style>body{font-family:sans-serif;margin:1em 2em}table{border-collapse:"
      "collapse}th,td{border:1px solid #ccc;padding:2px "
      "6px;text-align:left}figure{display:inline-block;margin:"
      "0.5em}.ok{color:#070}.warn{color:#a60}.bad{color:#c00;font-weight:bold}</style></head><body>\n";
  out += "<h1>Run " + std::to_string(r.id) + ": " + escaped(r.program);
  for (const std::string& a : r.args) {
    out += ' ';
    out += escaped(a);
  }
  out += "</h1>\n<table>\n" + row("started (UTC)", r.started) +
         row("ended (UTC)", r.ended.empty() ? "–" : r.ended) + row("state", r.state) + row("host", r.host) +
         row("directory", r.cwd) + row("note", r.note) + "</table>\n";
  if (summaries.empty()) out += "<p>No summary of its files.</p>\n";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const analysis::Summary& s = summaries[i];
    const std::string verdict = s.verdicts.empty() ? "none" : analysis::level_name(s.verdict());
    // The level's name serves as the CSS class too, so a level gets its colour only from a rule of
    // the same name in the style block above. A summary without verdicts shows none in the ok
    // class.
    out += "<h2>" + escaped(s.file) + " <small>(" + escaped(s.key) + ")</small> — verdict <span class=\"" +
           (s.verdicts.empty() ? std::string("ok") : verdict) + "\">" + verdict + "</span></h2>\n<table>\n";
    if (formats::holds_frames(s.kind)) {
      out += row("frames", std::to_string(s.frames.count) + " (" + std::to_string(s.frames.first) + " to " +
                               std::to_string(s.frames.last) + ")");
      out += row("rate",
                 s.rate ? number(*s.rate) + " a second over " + number(s.seconds.value_or(0)) + " s" : "–");
      out += row("pedestal", spread(s.pedestal, "ADC counts"));
      out += row("noise", spread(s.noise, "ADC counts"));
      out += row("hits at " + number(s.k) + " σ",
                 std::to_string(s.hits) + " in " + std::to_string(s.hit_pixels) + " pixels, frames " +
                     std::to_string(s.hits_cover.first) + " to " + std::to_string(s.hits_cover.last));
      out += row("tags (00 01 10 11)", std::to_string(s.tags[0]) + " " + std::to_string(s.tags[1]) + " " +
                                           std::to_string(s.tags[2]) + " " + std::to_string(s.tags[3]));
    }
    if (s.kind == formats::Kind::map)
      out += row("values", std::to_string(s.values_count) + ", " + std::to_string(s.nan) + " NaN");
    if (s.kind == formats::Kind::mask)
      out += row("pixels", std::to_string(s.mask_pixels));
    else
      out += row("hot / dead pixels", std::to_string(s.hot.size()) + " / " + std::to_string(s.dead.size()));
    if (s.mask)
      out += row("against hot.dro", std::to_string(s.mask->masked) + " masked, " +
                                        std::to_string(s.mask->hot_masked) + " of them hot, " +
                                        std::to_string(s.mask->hot_unmasked.size()) + " hot pixels unmasked");
    for (const analysis::Comparison& c : s.comparisons) {
      std::string v;
      // A spread over 0 pixels means that there was nothing to compare, so its median is not
      // printed.
      if (c.pedestal_shift.pixels) v += "pedestal shift " + spread(c.pedestal_shift, "ADC counts") + "; ";
      if (c.noise_ratio.pixels) v += "noise ratio median " + number(c.noise_ratio.median);
      if (c.against == "reference")
        v += "; " + std::to_string(c.newly_hot.size()) + " newly hot, " +
             std::to_string(c.newly_dead.size()) + " newly dead";
      out += row("against " + c.against + " (" + c.source + ")", v);
    }
    out += "</table>\n";
    if (!s.verdicts.empty()) {
      out += "<ul>\n";
      for (const analysis::Verdict& v : s.verdicts)
        out +=
            std::string("<li class=\"") + analysis::level_name(v.level) + "\">" + escaped(v.text) + "</li>\n";
      out += "</ul>\n";
    }
    // The pedestal and occupancy maps are drawn for files of frames only, while the noise map is
    // drawn for other kinds too when it is filled.
    if (!s.pedestal_map.empty() && formats::holds_frames(s.kind))
      out += map_figure(s.pedestal_map, geometry, "pedestal by pixel (ADC counts)");
    if (!s.noise_map.empty()) out += map_figure(s.noise_map, geometry, "noise by pixel (ADC counts)");
    if (!s.occupancy_map.empty() && formats::holds_frames(s.kind))
      out += counts_figure(s.occupancy_map, geometry, "frames hit at " + number(s.k) + " σ by pixel");
    // The two branches differ in type, so the conditional yields a new optional, a copy of the
    // reference summary; binding it to ref keeps it alive to the end of this pass of the loop.
    const std::optional<analysis::Summary>& ref = i < references.size() ? references[i] : std::nullopt;
    if (ref && formats::holds_frames(s.kind)) {
      out += map_figure(analysis::pedestal_shift_map(s, *ref), geometry,
                        "pedestal shift from the reference (ADC counts)");
      // A fixed range centred on 1, unchanged noise, gives a colour the same meaning in every
      // report.
      out += map_figure(analysis::noise_ratio_map(s, *ref), geometry, "noise over the reference's",
                        std::pair{0.5, 1.5});
    }
    std::optional<analysis::Histogram> reference_values;
    // When several comparisons carry a histogram, the last one is drawn.
    for (const analysis::Comparison& c : s.comparisons)
      if (c.reference_values) reference_values = c.reference_values;
    out += histogram_figure(
        s.values, reference_values,
        reference_values ? "values (blue), the reference's (red line), log counts" : "values, log counts");
  }
  out += "</body></html>\n";
  return out;
}

}  // namespace run
