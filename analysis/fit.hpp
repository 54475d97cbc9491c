// Least squares by Levenberg-Marquardt for models of a handful of parameters: fits of peaks to
// spectra. The Jacobian is taken by central differences.
#pragma once

#include <functional>
#include <span>
#include <vector>

namespace analysis {

// y = model(x, p).
using Model = std::function<double(double x, std::span<const double> p)>;

struct FitResult {
  std::vector<double> p;           // the parameters at the minimum
  std::vector<double> error;       // their standard errors, scaled by sqrt(chi2 / ndf) when that is above 1
  std::vector<double> covariance;  // p.size() x p.size(), row by row, unscaled
  double chi2 = 0;                 // sum of ((y - model) / sigma)^2
  int ndf = 0;                     // points less free parameters
  int iterations = 0;
  bool converged = false;
};

// Minimises chi2 over the points (x, y) with errors sigma (all positive) from the start p0;
// parameters whose free flag is false stay at their start (all free when free is empty).
FitResult least_squares(const Model& model, std::span<const double> x, std::span<const double> y,
                        std::span<const double> sigma, std::vector<double> p0, std::vector<bool> free = {},
                        int max_iterations = 200);

// Solves a x = b for the symmetric positive definite n x n matrix a (row by row), into b; false
// when a is singular. Inverts a in place when inverse is set.
bool solve(std::vector<double>& a, std::vector<double>& b, std::size_t n, bool inverse = false);

}  // namespace analysis
