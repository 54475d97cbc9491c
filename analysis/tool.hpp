// What the analysis programs (frame_clusters, frame_calibrate) share on their way in: the
// numbers of their options, the noise maps and masks they read whole, their numbers in words.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "formats/map.hpp"
#include "formats/mask.hpp"

namespace analysis::tool {

// x to digits significant digits ("%.*g"), as the programs print their figures.
std::string number(double x, int digits);

// An option's reader of a finite number into into: one of at least lo, or one above lo. Any
// other text is a usage error that names the option and the bound ("--seed needs a number of at
// least 0, not -1", "--peak needs a number above 0, not x").
using OptionReader = std::function<void(const std::string&)>;
OptionReader number_at_least(const char* name, double& into, double lo);
OptionReader number_above(const char* name, double& into, double lo);

// Reads the noise map (the mask) at path into map (mask), whole: false, with why, when it cannot
// be read or is damaged ("broken at ..."), cut short or changed while it was read.
bool read_whole_map(const std::filesystem::path& path, formats::MapFile& map, std::string& why);
bool read_whole_mask(const std::filesystem::path& path, formats::MaskFile& mask, std::string& why);

}  // namespace analysis::tool
