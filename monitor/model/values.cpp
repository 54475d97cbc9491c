/*
 * Builds the arrays that are drawn, with one double for each slot of a frame. Frame views are
 * computed per stored sample and then moved to their slots, while maps and masks go slot by slot
 * and look up the pixel each holds. Each builder also sets the fields that describe its values.
 */
#include "monitor/model/values.hpp"

#include <cmath>

#include "formats/layout.hpp"

namespace monitor::model {

namespace {

// Per stored sample values placed in their slots.
std::vector<double> per_sample_by_slot(formats::Kind kind, const std::vector<double>& per_sample) {
  // Slots that no stored sample maps to keep NaN, which tells them from a value of 0.
  std::vector<double> out(formats::frame_samples, std::nan(""));
  const bool sparse = formats::samples_per_frame(kind) == static_cast<int>(formats::sparse::samples);
  for (std::size_t i = 0; i < per_sample.size(); ++i)
    out[static_cast<std::size_t>(formats::slot_of_sample(sparse, static_cast<int>(i)))] = per_sample[i];
  return out;
}

}  // namespace

std::optional<View> view_from(std::string_view word) {
  // Compared through view_name, so that the words read and the words written cannot differ.
  for (View v : {View::frame, View::subtracted, View::pedestal, View::noise, View::occupancy})
    if (word == view_name(v)) return v;
  return std::nullopt;
}

const char* view_name(View view) {
  switch (view) {
    case View::frame:
      return "frame";
    case View::subtracted:
      return "subtracted";
    case View::pedestal:
      return "pedestal";
    case View::noise:
      return "noise";
    case View::occupancy:
      return "occupancy";
  }
  return "";
}

DrawnValues frame_values(const FileViews& views, View view, std::optional<long long> k,
                         const std::vector<std::int32_t>& samples, double factor) {
  const Physics& p = views.physics();
  DrawnValues out;
  out.kind = p.kind();
  out.view = view_name(view);
  std::vector<double> per(p.samples());
  switch (view) {
    case View::frame:
      // per starts at zero and the shorter length bounds the loop, so samples missing at the end
      // are drawn as 0.
      for (std::size_t i = 0; i < per.size() && i < samples.size(); ++i) per[i] = samples[i];
      out.integers = true;
      out.frame = k;
      break;
    case View::subtracted:
      // The stored sample goes through the rule before the pedestal is taken off, whereas the
      // frame view shows it as stored.
      for (std::size_t i = 0; i < per.size() && i < samples.size(); ++i)
        per[i] = analysis::value_of(p.rule(), samples[i]) - p.pedestal(i);
      out.frame = k;
      break;
    case View::pedestal:
      for (std::size_t i = 0; i < per.size(); ++i) per[i] = p.pedestal(i);
      break;
    case View::noise:
      for (std::size_t i = 0; i < per.size(); ++i) per[i] = p.noise(i);
      break;
    case View::occupancy:
      // A factor that factor_index does not find has its hits counted at default_factor.
      for (std::size_t i = 0; i < per.size(); ++i)
        per[i] = p.occupancy(i, Physics::factor_index(factor).value_or(default_factor));
      out.integers = true;
      out.occupancy_frames = p.occupancy_frames();
      break;
  }
  out.added = p.frames();
  // With a factor of 5 and a judged noise of 2, the threshold is 10.
  if (view != View::frame) {
    out.common_noise = p.judged_noise();
    out.threshold = factor * p.judged_noise();
    out.k = factor;
  }
  out.by_slot = per_sample_by_slot(out.kind, per);
  return out;
}

DrawnValues map_values(const formats::MapFile& map) {
  DrawnValues out;
  out.kind = formats::Kind::map;
  out.view = "map";
  out.by_slot.assign(formats::frame_samples, std::nan(""));
  for (int slot = 0; slot < static_cast<int>(formats::frame_samples); ++slot) {
    // A map of which 100 values were read fills the slots of pixels 0 to 99 and leaves the others
    // NaN.
    const int p = formats::pixel_of_slot(slot);
    if (p < map.values_read)
      out.by_slot[static_cast<std::size_t>(slot)] = map.values[static_cast<std::size_t>(p)];
  }
  return out;
}

DrawnValues mask_values(const formats::MaskFile& mask) {
  DrawnValues out;
  out.kind = formats::Kind::mask;
  out.view = "mask";
  out.integers = true;
  out.by_slot.assign(formats::frame_samples, 0.0);
  // Every slot is written, so a mask has no NaN.
  for (int slot = 0; slot < static_cast<int>(formats::frame_samples); ++slot)
    out.by_slot[static_cast<std::size_t>(slot)] =
        mask.flags[static_cast<std::size_t>(formats::pixel_of_slot(slot))];
  return out;
}

}  // namespace monitor::model
