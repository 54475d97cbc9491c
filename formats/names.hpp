// The names of the files that the toolkit writes, made by functions (the compiler checks every
// use), and what a name tells back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace formats::names {

// An output name of the recorders, from the run label and the count text as typed.
using RunName = std::string (*)(std::string_view label, std::string_view count);

std::string raw_text(std::string_view label, std::string_view count);    // LABEL_raw_COUNT.txt
std::string raw_sparse(std::string_view label, std::string_view count);  // LABEL_raw_COUNT.bin
std::string raw_dense(std::string_view label, std::string_view count);   // LABEL_raw_d_COUNT.bin
std::string cds_text(std::string_view label, std::string_view count);    // LABEL_cds_COUNT.txt
std::string cds_sparse(std::string_view label, std::string_view count);  // LABEL_cds_COUNT.bin
std::string cds_dense(std::string_view label, std::string_view count);   // LABEL_cds_d_COUNT.bin

// The noise scan file and the noise map of ADC channel c (0, 1, 2): "hotpixelC.dro", "rmsC.dro".
std::string noise_scan(int channel);
std::string map(int channel);
// The noise mask.
inline constexpr const char* mask = "hot.dro";

// Whether a file name (without directory) is "hotpixelN.dro" or "rmsN.dro", N one or more
// decimal digits.
bool is_noise_scan(std::string_view file_name);
bool is_map(std::string_view file_name);
// The channel N of a map's name "rmsN.dro"; nothing for another name or an N beyond an int.
std::optional<int> map_channel(std::string_view file_name);

}  // namespace formats::names
