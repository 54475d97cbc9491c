/*
 * Finds the K-alpha peak in a spectrum, fits it together with K-beta and a background, and turns
 * its position into a gain. fit_peaks() estimates position and width from a smoothed copy,
 * regroups the original counts into coarser bins around them, and fits twice, the second time with
 * errors taken from the first fit's model. A failure leaves ok false and a reason in why.
 * gain_of() divides by the fitted position and width, so it needs a fit whose ok is true.
 */
#include "analysis/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/fit.hpp"

namespace analysis {

namespace {

// The normal distribution's cumulative share: phi(0) is 0.5. Using erfc keeps small values in the
// far lower tail, where 1 + erf would cancel to nothing.
double phi(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// The share of a gaussian within [a, b).
double within(double a, double b, double mu, double sigma) {
  return phi((b - mu) / sigma) - phi((a - mu) / sigma);
}

}  // namespace

PeakFit fit_peaks(const Spectrum& spectrum, const Lines& lines, Background background, double floor,
                  double start, double beta_ratio) {
  PeakFit out;
  const std::size_t bins = spectrum.counts.size();
  if (bins < 8) {
    out.why = "the spectrum has too few bins";
    return out;
  }
  const double w = spectrum.width;
  // About 1.1003 for the default lines; 0 stands for a source of one line and switches K-beta off
  // throughout.
  const double ratio = lines.beta > 0 ? lines.beta / lines.alpha : 0;
  // Smoothed over 7 bins, to find the peak and its width.
  std::vector<double> smooth(bins, 0.0);
  for (std::size_t i = 0; i < bins; ++i) {
    double s = 0;
    int n = 0;
    // The window shrinks at the ends and n follows it: bin 0 is the mean of 4 bins, not 7.
    for (std::size_t j = i >= 3 ? i - 3 : 0; j < std::min(bins, i + 4); ++j, ++n)
      s += static_cast<double>(spectrum.counts[j]);
    smooth[i] = s / n;
  }
  std::size_t peak = 0;
  if (start > 0) {
    const double at = std::floor((start - spectrum.lo) / w);
    // Written as a negation so that a NaN is refused too, before the conversion to an index.
    if (!(at >= 0 && at < static_cast<double>(bins))) {
      out.why = "the K-alpha start is outside the spectrum";
      return out;
    }
    peak = static_cast<std::size_t>(at);
  } else {
    bool any = false;
    // any makes the first bin above floor the one to beat; without it, bin 0 would compete even
    // when it lies below floor.
    for (std::size_t i = 0; i < bins; ++i)
      if (spectrum.centre(i) > floor && (!any || smooth[i] > smooth[peak])) peak = i, any = true;
    if (!any || !(smooth[peak] > 0)) {
      out.why = "no peak above " + std::to_string(floor) + " ADC counts";
      return out;
    }
  }
  const double half = smooth[peak] / 2;
  std::size_t left = peak, right = peak;
  while (left > 0 && smooth[left] > half) --left;
  while (right + 1 < bins && smooth[right] > half) ++right;
  double mu = spectrum.centre(peak);
  // A gaussian's full width at half maximum is 2.3548 sigma. A width of 24 one-count bins gives
  // sigma 10.2, and grouped becomes 3. The lower limit of one bin keeps sigma above 0.
  double sigma = std::max(w, (spectrum.centre(right) - spectrum.centre(left)) / 2.3548);
  // The fit's bins: about a third of a sigma each.
  const int grouped = std::max(1, static_cast<int>(std::lround(sigma / w / 3)));
  const double from = std::max(spectrum.lo, mu - 5 * sigma);
  const double to = std::min(spectrum.edge(bins), (ratio > 0 ? ratio * mu : mu) + 5 * sigma);
  std::vector<double> x, y;
  const double gw = w * grouped;
  // Only complete groups are taken, so every y sums the same number of bins and compares with the
  // model's bin width gw.
  for (std::size_t i = static_cast<std::size_t>(std::max(0.0, std::floor((from - spectrum.lo) / w)));
       i + static_cast<std::size_t>(grouped) <= bins && spectrum.edge(i) < to;
       i += static_cast<std::size_t>(grouped)) {
    double c = 0;
    for (std::size_t j = i; j < i + static_cast<std::size_t>(grouped); ++j)
      c += static_cast<double>(spectrum.counts[j]);
    x.push_back(spectrum.edge(i) + gw / 2);
    y.push_back(c);
  }
  // Up to six parameters are free, so ten points leave at least four degrees of freedom.
  if (x.size() < 10) {
    out.why = "the peak's window holds too few bins";
    return out;
  }
  out.from = x.front() - gw / 2;
  out.to = x.back() + gw / 2;
  out.grouped = grouped;
  const double middle = (out.from + out.to) / 2, span = out.to - out.from;
  const auto model = [&](double at, std::span<const double> p) {
    const double a = at - gw / 2, b = at + gw / 2;
    // The fit may step to a negative width; only its size counts, here and in the result.
    const double s = std::abs(p[2]);
    double f = p[0] * within(a, b, p[1], s);
    if (ratio > 0) f += (beta_ratio > 0 ? beta_ratio * p[0] : p[3]) * within(a, b, ratio * p[1], s);
    // Runs within -0.5 to 0.5 across the window, so p[4] is the background at the middle, in
    // counts per grouped bin.
    const double t = (at - middle) / span;
    f += background == Background::linear ? p[4] + p[5] * t : p[4] * std::exp(p[5] * t);
    return f;
  };
  // Start: the background from the window's ends, the peaks' counts from what stands above it.
  const std::size_t edge = std::max<std::size_t>(1, x.size() / 10);
  // With 30 points, three from each end are averaged.
  double ends = 0;
  for (std::size_t i = 0; i < edge; ++i) ends += y[i] + y[y.size() - 1 - i];
  ends /= 2.0 * static_cast<double>(edge);
  double above = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::abs(x[i] - mu) < 2 * sigma) above += std::max(0.0, y[i] - ends);
  // 0.9545 is a gaussian's share within two sigma, the range summed above. An exponential
  // background starts at 0.5 or more, because at 0 its rate p[5] would have no effect on the
  // model.
  std::vector<double> p = {above / 0.9545,
                           mu,
                           sigma,
                           ratio > 0 ? 0.15 * above : 0.0,
                           background == Background::linear ? ends : std::max(ends, 0.5),
                           0.0};
  std::vector<bool> free = {true, true, true, ratio > 0 && !(beta_ratio > 0), true, true};
  std::vector<double> sigma_y(y.size());
  // An empty bin gets an error of 1; an error of 0 would give it unlimited weight.
  for (std::size_t i = 0; i < y.size(); ++i) sigma_y[i] = std::sqrt(std::max(y[i], 1.0));
  FitResult first = least_squares(model, x, y, sigma_y, p, free);
  // Weights from the model: counts below the model weigh no more than those above it.
  for (std::size_t i = 0; i < y.size(); ++i) sigma_y[i] = std::sqrt(std::max(model(x[i], first.p), 1.0));
  FitResult fit = least_squares(model, x, y, sigma_y, first.p, free);
  if (!fit.converged || !std::isfinite(fit.chi2)) {
    out.why = "the fit did not converge: no peak of that shape there";
    return out;
  }
  out.alpha = fit.p[1];
  out.alpha_error = fit.error[1];
  out.sigma = std::abs(fit.p[2]);
  out.sigma_error = fit.error[2];
  out.alpha_counts = fit.p[0];
  out.alpha_counts_error = fit.error[0];
  // With a fixed share p[3] is not fitted and still holds its starting value, so K-beta's counts
  // are derived from K-alpha's.
  out.beta_counts = ratio > 0 && beta_ratio > 0 ? beta_ratio * fit.p[0] : fit.p[3];
  out.beta_counts_error = ratio > 0 && beta_ratio > 0 ? beta_ratio * fit.error[0] : fit.error[3];
  out.background[0] = fit.p[4];
  out.background[1] = fit.p[5];
  out.chi2 = fit.chi2;
  out.ndf = fit.ndf;
  // The negated comparisons refuse NaN as well. The fields are already filled by now, so their
  // values mean nothing unless ok is true.
  if (!(out.alpha > out.from && out.alpha < out.to) || !(out.alpha_counts > 0) || !(out.sigma > 0) ||
      !std::isfinite(out.alpha_error) || !(out.alpha_error > 0)) {
    out.why = "the fit found no K-alpha peak in its window";
    return out;
  }
  out.ok = true;
  return out;
}

// The default lines give 1616.1 electrons: a peak at 808 ADC counts is 0.5 ADC counts per
// electron, and a sigma of 16 there is a width of about 275 eV.
Gain gain_of(const PeakFit& fit, const Lines& lines) {
  Gain g;
  const double electrons = lines.alpha_electrons();
  g.adc_per_electron = fit.alpha / electrons;
  g.adc_per_electron_error = fit.alpha_error / electrons;
  g.electrons_per_adc = electrons / fit.alpha;
  g.electrons_per_adc_error = g.electrons_per_adc * fit.alpha_error / fit.alpha;
  const double relative = fit.sigma / fit.alpha;
  g.fwhm_ev = 2.3548 * relative * lines.alpha;
  // The relative errors of width and position are added in quadrature, as for independent values.
  g.fwhm_ev_error = g.fwhm_ev * std::sqrt(std::pow(fit.sigma_error / fit.sigma, 2) +
                                          std::pow(fit.alpha_error / fit.alpha, 2));
  return g;
}

}  // namespace analysis
