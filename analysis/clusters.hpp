// Clusters of charge in frames: a seed pixel whose signal stands above s noise sigmas, and the
// pixels around it on the sensor (8-neighbourhood, through the geometry) above n sigmas,
// connected to it through such pixels.
//
// Besides the cluster's charge (the sum over its pixels) each cluster carries the sum over the
// 3 x 3 pixels about its seed, whatever their signal: the cluster's charge leaves out the
// charge of the pixels below the neighbour threshold, a few percent of a photon's charge
// spread over its edges; the window's sum holds that too, at the cost of the noise of nine
// pixels. A calibration of the gain takes the window.
//
// The signal of a pixel is what a photon's charge added to it, positive:
//  - in a CDS frame (previous frame minus current, the sensor integrating between them) the
//    value itself, minus the pixel's offset (0 unless given);
//  - in a raw frame the pedestal minus the value: the charge lowers the level it reads.
// A value outside the 12-bit ADC range (-4095 to 4095 for CDS, 0 to 4095 raw) carries a tag
// field and no charge; the pixel takes no part in that frame. Masked pixels (hot.dro) and the
// pixels a sparse file does not store take no part ever.
//
// Everything is laid out when the finder is made; finding the clusters of a frame allocates
// nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "formats/geometry.hpp"
#include "formats/kinds.hpp"

namespace analysis {

// What the values of a frame file are.
enum class Signal { cds, raw };

struct Cluster {
  long long frame = 0;  // the frame of the file, counting from 0
  int pixel = 0;        // the seed: the pixel of the highest signal
  int row = 0;          // the seed's row and column
  int column = 0;
  float seed = 0;        // the seed's signal
  float charge = 0;      // the sum of the signals of the cluster's pixels
  float window = 0;      // the sum of the signals of the 3 x 3 pixels about the seed that take part
  int size = 0;          // its pixels
  float row_centre = 0;  // the charge-weighted centre
  float column_centre = 0;
};

class ClusterFinder {
 public:
  // For frames of kind (which holds frames) holding signal, on the sensor of geometry.
  ClusterFinder(const formats::Geometry& geometry, formats::Kind kind, Signal signal);

  // The thresholds, in noise sigmas: a seed above seed_sigmas, a neighbour above
  // neighbour_sigmas (at most seed_sigmas).
  void set_thresholds(double seed_sigmas, double neighbour_sigmas);
  // The noise of every pixel in signal units (ADC counts), by pixel number. A pixel whose noise
  // is not finite (NaN: unknown) takes no part.
  void set_noise(std::span<const float> noise);
  // What is taken off each value before it counts as signal, by pixel number: the pedestal of a
  // raw frame, the offset of a CDS frame.
  void set_offset(std::span<const float> offset);
  // Pixels left out (by pixel number, nonzero: out).
  void set_mask(std::span<const std::uint8_t> mask);

  // The clusters of one frame, given as its samples as the file stores them
  // (formats::samples_per_frame of them), counting it as frame frame. The view lasts until the
  // next call.
  std::span<const Cluster> find(std::span<const std::int32_t> samples, long long frame);

  Signal signal() const { return signal_; }
  const formats::Geometry& geometry() const { return geometry_; }
  // Whether pixel is stored by the file's kind.
  bool stored(int pixel) const;

 private:
  void prepare();
  void grow(int start, long long frame);

  const formats::Geometry& geometry_;
  formats::Kind kind_;
  Signal signal_;
  double seed_sigmas_ = 5, neighbour_sigmas_ = 2;
  int width_ = 0;                       // of the image: columns + 2 (a border all round)
  std::vector<std::int32_t> at_;        // stored sample -> its place in the image
  std::vector<std::int32_t> pixel_of_;  // stored sample -> pixel number
  std::vector<float> noise_;            // by pixel
  std::vector<float> offset_;           // by pixel
  std::vector<std::uint8_t> mask_;      // by pixel
  // Per stored sample, laid out for the pass over a frame's samples.
  std::vector<float> sample_offset_, sample_seed_;
  // By place in the image.
  std::vector<float> image_;          // the signal of the frame; -inf where there is none
  std::vector<float> neighbour_;      // the neighbour threshold; +inf at the border and where left out
  std::vector<std::uint32_t> stamp_;  // the frame a place was taken into a cluster in
  std::uint32_t now_ = 0;
  std::vector<std::int32_t> seeds_, stack_;
  std::vector<Cluster> clusters_;
  bool ready_ = false;
};

}  // namespace analysis
