// Least squares and the fit of the K-alpha and K-beta peaks: exact on exact data, and on spectra
// drawn from the model the errors the fit gives are the spread it has.
#include "analysis/fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "analysis/calibration.hpp"

namespace {

// A spectrum in bins of 1 ADC count from 0 to 400 drawn from the model: K-alpha at mu with
// sigma, K-beta at ratio mu, a linear background, Poisson counts.
analysis::Spectrum drawn(std::mt19937_64& random, double mu, double sigma, double alpha, double beta,
                         double flat, double ratio) {
  analysis::Spectrum s(0, 1, 400);
  const auto share = [&](double a, double b, double m) {
    return 0.5 *
           (std::erf((b - m) / (sigma * std::sqrt(2.0))) - std::erf((a - m) / (sigma * std::sqrt(2.0))));
  };
  for (std::size_t i = 0; i < s.counts.size(); ++i) {
    const double a = s.edge(i), b = a + 1;
    const double expected = alpha * share(a, b, mu) + beta * share(a, b, ratio * mu) + flat * (1 + a / 400);
    s.counts[i] = std::poisson_distribution<long long>(expected)(random);
  }
  return s;
}

}  // namespace

TEST(Fit, SolvesAndInverts) {
  std::vector<double> a = {4, 1, 0, 1, 3, 1, 0, 1, 2}, b = {1, 2, 3};
  std::vector<double> keep = a;
  ASSERT_TRUE(analysis::solve(a, b, 3));
  for (int r = 0; r < 3; ++r) {
    double sum = 0;
    for (int c = 0; c < 3; ++c)
      sum += keep[static_cast<std::size_t>(r * 3 + c)] * b[static_cast<std::size_t>(c)];
    EXPECT_NEAR(sum, r + 1, 1e-12);
  }
  std::vector<double> inverse = keep, unused(3, 0);
  ASSERT_TRUE(analysis::solve(inverse, unused, 3, true));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int k = 0; k < 3; ++k)
        sum += keep[static_cast<std::size_t>(r * 3 + k)] * inverse[static_cast<std::size_t>(k * 3 + c)];
      EXPECT_NEAR(sum, r == c ? 1 : 0, 1e-12);
    }
  std::vector<double> singular = {1, 2, 2, 4}, rhs = {1, 1};
  EXPECT_FALSE(analysis::solve(singular, rhs, 2));
}

// A model fitted to its own values comes back; a fixed parameter stays.
TEST(Fit, ExactDataGiveTheModel) {
  const analysis::Model model = [](double x, std::span<const double> p) {
    return p[0] * std::exp(-(x - p[1]) * (x - p[1]) / (2 * p[2] * p[2])) + p[3];
  };
  std::vector<double> x, y, sigma;
  for (int i = 0; i < 60; ++i) {
    x.push_back(i);
    y.push_back(model(i, std::vector<double>{100, 31.5, 4.2, 7}));
    sigma.push_back(1);
  }
  const analysis::FitResult fit = analysis::least_squares(model, x, y, sigma, {80, 28, 6, 5});
  ASSERT_TRUE(fit.converged);
  EXPECT_NEAR(fit.p[0], 100, 1e-4);
  EXPECT_NEAR(fit.p[1], 31.5, 1e-5);
  EXPECT_NEAR(std::abs(fit.p[2]), 4.2, 1e-5);
  EXPECT_NEAR(fit.p[3], 7, 1e-5);
  EXPECT_LT(fit.chi2, 1e-8);
  EXPECT_EQ(fit.ndf, 56);
  const analysis::FitResult fixed =
      analysis::least_squares(model, x, y, sigma, {80, 28, 6, 7}, {true, true, true, false});
  EXPECT_EQ(fixed.p[3], 7);
  EXPECT_EQ(fixed.error[3], 0);
  EXPECT_EQ(fixed.ndf, 57);
  EXPECT_NEAR(fixed.p[1], 31.5, 1e-5);
}

// Over many spectra drawn from the model, the fitted K-alpha place scatters about the true one
// as the errors the fit gives say: the pulls have mean 0 and spread 1.
TEST(Fit, PeakErrorsAreTheSpread) {
  std::mt19937_64 random(12345);
  const analysis::Lines lines;
  const double ratio = lines.beta / lines.alpha;
  double sum = 0, squares = 0, beta = 0;
  const int runs = 60;
  for (int run = 0; run < runs; ++run) {
    const analysis::Spectrum s = drawn(random, 202.0, 6.0, 3000, 420, 3, ratio);
    const analysis::PeakFit fit = analysis::fit_peaks(s, lines, analysis::Background::linear, 30);
    ASSERT_TRUE(fit.ok) << fit.why;
    const double pull = (fit.alpha - 202.0) / fit.alpha_error;
    sum += pull;
    squares += pull * pull;
    beta += fit.beta_counts / fit.alpha_counts;
    EXPECT_NEAR(fit.sigma, 6.0, 5 * fit.sigma_error);
  }
  const double mean = sum / runs, spread = std::sqrt(squares / runs - mean * mean);
  EXPECT_NEAR(mean, 0, 0.4);
  EXPECT_GT(spread, 0.7);
  EXPECT_LT(spread, 1.35);
  EXPECT_NEAR(beta / runs, 0.14, 0.01);
  // The gain: K-alpha's place over its electrons.
  analysis::PeakFit fit;
  fit.alpha = 202.0125;
  fit.alpha_error = 0.2;
  fit.sigma = 6;
  fit.sigma_error = 0.1;
  const analysis::Gain g = analysis::gain_of(fit, lines);
  EXPECT_NEAR(g.adc_per_electron, 0.125, 1e-6);
  EXPECT_NEAR(g.electrons_per_adc, 8, 1e-4);
  EXPECT_NEAR(g.adc_per_electron_error, 0.2 / 1616.1, 1e-6);
  EXPECT_NEAR(g.fwhm_ev, 2.3548 * 6 / 202.0125 * 5898.75, 1e-6);
}

// An exponential background, a source of one line, a peak far from the spectrum's highest point
// given its start, and spectra with no peak.
TEST(Fit, BackgroundsLinesAndFailures) {
  std::mt19937_64 random(99);
  analysis::Lines one;
  one.beta = 0;
  const analysis::Spectrum single = drawn(random, 150.0, 5.0, 2000, 0, 2, 1);
  const analysis::PeakFit a = analysis::fit_peaks(single, one, analysis::Background::exponential, 20);
  ASSERT_TRUE(a.ok) << a.why;
  EXPECT_NEAR(a.alpha, 150, 4 * a.alpha_error);
  EXPECT_EQ(a.beta_counts, 0);
  // Noise at the bottom of the spectrum outweighs the peak: the floor leaves it out, or a start.
  analysis::Spectrum noisy = drawn(random, 250.0, 5.0, 1500, 200, 1, 6490.45 / 5898.75);
  for (std::size_t i = 0; i < 25; ++i) noisy.counts[i] += 5000;
  const analysis::PeakFit b = analysis::fit_peaks(noisy, analysis::Lines{}, analysis::Background::linear, 40);
  ASSERT_TRUE(b.ok) << b.why;
  EXPECT_NEAR(b.alpha, 250, 4 * b.alpha_error);
  const analysis::PeakFit c =
      analysis::fit_peaks(noisy, analysis::Lines{}, analysis::Background::linear, 0, 247);
  ASSERT_TRUE(c.ok) << c.why;
  EXPECT_NEAR(c.alpha, 250, 4 * c.alpha_error);
  EXPECT_FALSE(
      analysis::fit_peaks(analysis::Spectrum(0, 1, 400), analysis::Lines{}, analysis::Background::linear, 10)
          .ok);
  EXPECT_FALSE(analysis::fit_peaks(noisy, analysis::Lines{}, analysis::Background::linear, 0, 900).ok);
  EXPECT_FALSE(
      analysis::fit_peaks(analysis::Spectrum(0, 1, 4), analysis::Lines{}, analysis::Background::linear, 0)
          .ok);
}
