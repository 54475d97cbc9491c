// The calibration of the gain with an X-ray source: the K-alpha and K-beta peaks of a spectrum
// of the clusters' charge fitted on a background, and the gain that puts K-alpha where its
// energy's electrons lie.
#pragma once

#include <string>

#include "analysis/spectrum.hpp"

namespace analysis {

// The source's lines and the material's energy per electron-hole pair. The default is Fe-55 in
// silicon: Mn K-alpha (K-alpha-1) and K-beta. beta 0: a source of one line.
struct Lines {
  double alpha = 5898.75;     // eV
  double beta = 6490.45;      // eV
  double pair_energy = 3.65;  // eV per electron-hole pair
  double alpha_electrons() const { return alpha / pair_energy; }
};

enum class Background { linear, exponential };

// The fit of the peaks to a spectrum in ADC counts. The model, over the bins of the window:
//   N_alpha * G(mu, sigma) + N_beta * G(r mu, sigma) + background,
// G a gaussian integrated over each bin, r = beta / alpha (the lines' energies are known, so
// K-beta moves with K-alpha), one sigma for both peaks (their widths differ by the Fano part
// alone, a few percent at most), the background linear or exponential. Weighted least squares
// by Levenberg-Marquardt, weights from the counts, then once more from the first fit's model,
// which takes the bias of weights from counts off the peaks' areas.
struct PeakFit {
  bool ok = false;
  std::string why;                    // why there is no fit
  double alpha = 0, alpha_error = 0;  // the K-alpha peak, ADC counts
  double sigma = 0, sigma_error = 0;  // its width, ADC counts
  double alpha_counts = 0, alpha_counts_error = 0;
  double beta_counts = 0, beta_counts_error = 0;
  double background[2] = {
      0, 0};  // at the window's middle, and its slope (linear) or rate (exponential) across the window
  double from = 0, to = 0;  // the window fitted, ADC counts
  double chi2 = 0;
  int ndf = 0;
  int grouped = 1;  // bins of the spectrum summed into each bin of the fit
};

// Fits the peaks of spectrum. The K-alpha peak is looked for as the highest point (over a few
// bins) above floor, or at start when that is above 0. With beta_ratio above 0, K-beta's counts
// are that share of K-alpha's instead of free: peaks closer than about two sigma are one hump,
// which a free K-beta fits as well on either side of the true place.
PeakFit fit_peaks(const Spectrum& spectrum, const Lines& lines, Background background, double floor,
                  double start = 0, double beta_ratio = 0);

struct Gain {
  double adc_per_electron = 0, adc_per_electron_error = 0;
  double electrons_per_adc = 0, electrons_per_adc_error = 0;
  double fwhm_ev = 0, fwhm_ev_error = 0;  // the K-alpha peak's full width at half maximum, in eV
};

// The gain that the fit gives: the K-alpha peak over the electrons of K-alpha.
Gain gain_of(const PeakFit& fit, const Lines& lines);

}  // namespace analysis
