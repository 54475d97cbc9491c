#include "formats/names.hpp"

#include <algorithm>
#include <charconv>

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
  if (name.size() <= stem.size() + dro.size() || !name.starts_with(stem) || !name.ends_with(dro))
    return std::nullopt;
  const std::string_view digits = name.substr(stem.size(), name.size() - stem.size() - dro.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return digits;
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

std::optional<int> map_channel(std::string_view file_name) {
  const std::optional<std::string_view> digits = number_of(file_name, "rms");
  if (!digits) return std::nullopt;
  int n = 0;
  const char* end = digits->data() + digits->size();
  const auto [stop, error] = std::from_chars(digits->data(), end, n);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return n;
}

}  // namespace formats::names
