// The values that the page draws of a file, one per slot: a frame as stored, a view accumulated
// over the frames (the frame less the pedestals, the pedestals, the noise, the occupancy), a
// noise map's or a mask's values by pixel placed in the slot that holds the pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/kinds.hpp"
#include "formats/map.hpp"
#include "formats/mask.hpp"
#include "monitor/model/physics.hpp"
#include "monitor/model/views.hpp"

namespace monitor::model {

// What one view request asks.
enum class View { frame, subtracted, pedestal, noise, occupancy };

// "frame", "subtracted", "pedestal", "noise" or "occupancy"; nothing for another word.
std::optional<View> view_from(std::string_view word);
// The word of view.
const char* view_name(View view);

// Values of a file by slot, NaN where a slot has none, and what they show.
struct DrawnValues {
  std::string name;  // the file's
  formats::Kind kind = formats::Kind::dense;
  std::string view;  // view_name(), or "map", "mask"
  std::vector<double> by_slot;
  bool integers = false;  // whole numbers
  // Frame files: their whole frames and the latest of them.
  std::optional<long long> frames, latest;
  std::optional<long long> frame;                    // frame, subtracted: the frame drawn
  std::optional<long long> added;                    // frame files: the frames the views hold
  std::optional<double> common_noise, threshold, k;  // every view but frame
  std::optional<long long> occupancy_frames;         // occupancy: the frames its hits are counted in
};

// The view of frame k (samples as stored; none for the views over all frames) of a frame
// file; occupancy and thresholds at the hit factor given (one of hit_factors).
DrawnValues frame_values(const FileViews& views, View view, std::optional<long long> k,
                         const std::vector<std::int32_t>& samples,
                         double factor = hit_factors[default_factor]);
// A noise map's values, by the slots of their pixels (NaN past the end of a short map).
DrawnValues map_values(const formats::MapFile& map);
// A mask's channel flags, by the slots of their pixels.
DrawnValues mask_values(const formats::MaskFile& mask);

}  // namespace monitor::model
