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

// The card's files in the working directory: the dump that its receive utility writes and the
// recorders read, and the front end's configuration blocks that its download utility is given.
inline constexpr const char* dump = "kvz.dro";
inline constexpr const char* configurations[] = {"resetsram.dro", "frame.dro", "adc.dro"};

// Whether a file name (without directory) is "hotpixelN.dro" or "rmsN.dro", N one or more
// decimal digits.
bool is_noise_scan(std::string_view file_name);
bool is_map(std::string_view file_name);
// The channel N of a noise scan's name "hotpixelN.dro" or of a map's name "rmsN.dro"; nothing for
// another name or an N beyond an int.
std::optional<int> noise_scan_channel(std::string_view file_name);
std::optional<int> map_channel(std::string_view file_name);

// What the name of a file that a program of the toolkit wrote tells beyond its kind.
struct Facts {
  bool recorder = false;       // a recorder's output: LABEL_raw_COUNT.txt and the like
  std::string label;           // the run label, as typed (recorder outputs)
  std::string count;           // the count text, as typed (recorder outputs)
  bool cds = false;            // "_cds_" (CDS frames) rather than "_raw_" (recorder outputs)
  std::optional<int> channel;  // hotpixelN.dro, rmsN.dro: the ADC channel N, as the two above
};
// The facts of file_name (without directory), nothing when formats::kind_from_name tells no
// kind. Run labels may hold "_raw_" themselves: the last "_raw_" or "_cds_" (dense: "_raw_d_",
// "_cds_d_") is taken as the one the recorder put there.
std::optional<Facts> facts(std::string_view file_name);

}  // namespace formats::names
