/*
 * Builds file names from their parts and takes them apart again. Recorder names are label, marker,
 * count and extension joined without any check; scan and map names are a stem, a channel number
 * and an extension. Taking apart starts from the kind that kind_from_name gives, which decides
 * whether a channel number or a label and count are cut out, so a marker changed in a builder must
 * change in facts as well.
 */
#include "formats/names.hpp"

#include <algorithm>
#include <charconv>

#include "formats/kinds.hpp"

namespace formats::names {

namespace {

std::string run_name(std::string_view label, std::string_view middle, std::string_view count,
                     std::string_view extension) {
  std::string name;
  name.reserve(label.size() + middle.size() + count.size() + extension.size());
  name.append(label).append(middle).append(count).append(extension);
  return name;
}

constexpr std::string_view dro = ".dro";

// The digits of STEM<digits>.dro, or nothing for a name of another form.
std::optional<std::string_view> number_of(std::string_view name, std::string_view stem) {
  // The size must be greater, not equal, so that there is at least one digit and stem and
  // extension cannot overlap. In "rms12.dro" the 9 characters less 3 and 4 leave "12".
  if (name.size() <= stem.size() + dro.size() || !name.starts_with(stem) || !name.ends_with(dro))
    return std::nullopt;
  const std::string_view digits = name.substr(stem.size(), name.size() - stem.size() - dro.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return digits;
}

// The number of digits as an int; nothing for a number beyond an int.
std::optional<int> channel_of(std::optional<std::string_view> digits) {
  if (!digits) return std::nullopt;
  int n = 0;
  const char* end = digits->data() + digits->size();
  const auto [stop, error] = std::from_chars(digits->data(), end, n);
  // from_chars reports a number beyond an int as an error, so a name can pass is_map and still
  // have no channel. Leading zeros are accepted: "007" gives 7.
  if (error != std::errc{} || stop != end) return std::nullopt;
  return n;
}

}  // namespace

std::string raw_text(std::string_view label, std::string_view count) {
  return run_name(label, "_raw_", count, ".txt");
}
std::string raw_sparse(std::string_view label, std::string_view count) {
  return run_name(label, "_raw_", count, ".bin");
}
std::string raw_dense(std::string_view label, std::string_view count) {
  return run_name(label, "_raw_d_", count, ".bin");
}
std::string cds_text(std::string_view label, std::string_view count) {
  return run_name(label, "_cds_", count, ".txt");
}
std::string cds_sparse(std::string_view label, std::string_view count) {
  return run_name(label, "_cds_", count, ".bin");
}
std::string cds_dense(std::string_view label, std::string_view count) {
  return run_name(label, "_cds_d_", count, ".bin");
}

std::string noise_scan(int channel) { return "hotpixel" + std::to_string(channel) + ".dro"; }
std::string map(int channel) { return "rms" + std::to_string(channel) + ".dro"; }

bool is_noise_scan(std::string_view file_name) { return number_of(file_name, "hotpixel").has_value(); }
bool is_map(std::string_view file_name) { return number_of(file_name, "rms").has_value(); }

std::optional<int> noise_scan_channel(std::string_view file_name) {
  return channel_of(number_of(file_name, "hotpixel"));
}
std::optional<int> map_channel(std::string_view file_name) { return channel_of(number_of(file_name, "rms")); }

std::optional<Facts> facts(std::string_view name) {
  const std::optional<Kind> kind = kind_from_name(name);
  if (!kind) return std::nullopt;
  Facts facts;
  if (*kind == Kind::noise_scan) facts.channel = noise_scan_channel(name);
  if (*kind == Kind::map) facts.channel = map_channel(name);
  if (*kind == Kind::noise_scan || *kind == Kind::map || *kind == Kind::mask) return facts;
  // LABEL + marker + COUNT + extension; the later of the two markers wins.
  const bool dense = *kind == Kind::dense;
  // A dense name must be searched for its longer marker: "_raw_" would also match in
  // "x_raw_d_10.bin" and leave "d_10" as the count.
  const std::string_view raw = dense ? "_raw_d_" : "_raw_";
  const std::string_view cds = dense ? "_cds_d_" : "_cds_";
  const std::size_t r = name.rfind(raw), c = name.rfind(cds);
  // In "a_raw_b_cds_10.txt" the markers lie at 1 and 7, so the name is CDS with label "a_raw_b"
  // and count "10".
  const bool is_cds = c != std::string_view::npos && (r == std::string_view::npos || c > r);
  const std::size_t at = is_cds ? c : r;
  // raw.size() serves both markers, as the two have equal length. One of them must be in the name:
  // with neither, at would be npos and substr would throw.
  const std::size_t count_at = at + raw.size();
  facts.recorder = true;
  facts.cds = is_cds;
  facts.label = std::string(name.substr(0, at));
  facts.count = std::string(name.substr(count_at, name.size() - 4 - count_at));
  return facts;
}

}  // namespace formats::names
