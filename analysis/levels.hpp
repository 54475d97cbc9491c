// The level (mean) and noise (RMS) of every pixel, from a run's own frames, robust against the
// charge that photons leave in some of them: a first pass over every value, then passes that
// take only the values within a window of 3.5 sigma about the mean of the pass before (the
// sigma corrected for the tails the window cuts). A photon's charge, many sigmas away, leaves
// the window after the first pass and moves neither the level nor the noise, as long as the
// pixel holds charge in fewer than about one frame in twenty (a photon's charge A in a share f
// of the frames spreads the first pass by A sqrt(f (1 - f)), and the window must stop short of
// A); a pixel hit more often needs its pedestal from a run without the source.
//
// Values are taken as the finder takes them: a value outside the 12-bit ADC range carries a
// tag field and is left out. Memory is laid out when made; adding a frame allocates nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/clusters.hpp"
#include "formats/kinds.hpp"

namespace analysis {

class PixelLevels {
 public:
  // Passes over the frames in all: the first and the windowed ones.
  static constexpr int passes = 3;
  // The window, in sigmas.
  static constexpr double window = 3.5;

  PixelLevels(formats::Kind kind, Signal signal);

  // Begins pass (0 to passes - 1); every frame of the run is then added once.
  void begin(int pass);
  void add(std::span<const std::int32_t> samples);
  // Ends the pass: the levels and noise of its values.
  void end();

  // By pixel number, after the last pass: the mean and the RMS about it of each pixel's values;
  // for a pixel that the kind does not store or that had fewer than two values, level 0 and
  // noise NaN (unknown).
  const std::vector<float>& level() const { return level_by_pixel_; }
  const std::vector<float>& noise() const { return noise_by_pixel_; }
  // The median of the noise of the pixels that have one: the noise of a typical pixel.
  double typical_noise() const { return typical_; }
  // Frames added in the last pass.
  long long frames() const { return frames_; }

 private:
  Signal signal_;
  int pass_ = 0;
  long long frames_ = 0;
  void flush();

  std::vector<std::int32_t> pixel_of_;  // stored sample -> pixel
  // By stored sample: the window of this pass (the values from lo to hi are taken) about the
  // centre, and what it took, exact: in small numbers over a block of frames (which keeps the
  // frame's pass over them short), added up in the totals at the end of each block.
  std::vector<std::int16_t> centre_, lo_, hi_;
  std::vector<std::int32_t> block_sum_, block_squares_;
  std::vector<std::uint16_t> block_count_;
  int in_block_ = 0;
  std::vector<std::int64_t> sum_, squares_;
  std::vector<std::uint32_t> count_;
  std::vector<double> mean_, rms_;  // by stored sample, of the last pass ended
  std::vector<float> level_by_pixel_, noise_by_pixel_;
  double typical_ = 0;
};

// The noise of every pixel, but not below typical: a pixel's noise from a few frames can fall
// well short of its true noise by chance, and a threshold on it would let noise through as
// seeds; no pixel is taken as quieter than the typical one. NaN (no noise known) and a
// negative noise (from a map that is no noise map) stay, and the pixel takes no part.
void floor_noise(std::vector<float>& noise, double typical);

// The median of the finite, positive values.
double median_of(std::span<const float> values);

}  // namespace analysis
