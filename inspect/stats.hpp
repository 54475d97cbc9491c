// Statistics of samples and values: mean, RMS about the mean, minimum and maximum.
#pragma once

#include <cstdint>
#include <span>

namespace inspect {

// Mean, standard deviation (RMS about the mean), minimum and maximum of a set of values.
struct Stats {
  long long count = 0;
  long double sum = 0;  // kept apart so that the mean of integer samples stays exact
  double mean = 0;
  double m2 = 0;  // sum of squared deviations from the mean
  double min = 0;
  double max = 0;

  // Adds one value.
  void add(double x);
  // Adds every value of other, as if they had been added one by one.
  void merge(const Stats& other);
  // Population standard deviation; 0 when empty.
  double rms() const;
};

// Statistics of a block of integer samples, computed in two passes for accuracy.
Stats stats_of(std::span<const std::int32_t> samples);

}  // namespace inspect
