/*
 * Fits a model to weighted points by damped least squares, with the small linear solver that it
 * steps with. least_squares forms the normal equations from a numerical Jacobian over the free
 * parameters, has solve find a step with the diagonal raised by lambda, and keeps the step when
 * chi2 does not rise. The undamped matrix is rebuilt after each accepted step, so at the end it
 * belongs to the final parameters and solve can invert it for the covariance.
 */
#include "analysis/fit.hpp"

#include <algorithm>
#include <cmath>

namespace analysis {

// Both a and b are overwritten, even when the result is false, so callers that still need the
// matrix pass a copy.
bool solve(std::vector<double>& a, std::vector<double>& b, std::size_t n, bool inverse) {
  // Gauss-Jordan with partial pivoting on [a | b | identity].
  std::vector<double> id(inverse ? n * n : 0, 0.0);
  // A stride of n + 1 walks the diagonal: 0, 4, 8 for n = 3.
  for (std::size_t i = 0; i < id.size(); i += n + 1) id[i] = 1;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r * n + c]) > std::abs(a[pivot * n + c])) pivot = r;
    // Written as a negation so that a NaN pivot fails as well as a zero one.
    if (!(std::abs(a[pivot * n + c]) > 0) || !std::isfinite(a[pivot * n + c])) return false;
    if (pivot != c) {
      for (std::size_t k = 0; k < n; ++k) std::swap(a[c * n + k], a[pivot * n + k]);
      std::swap(b[c], b[pivot]);
      if (inverse)
        for (std::size_t k = 0; k < n; ++k) std::swap(id[c * n + k], id[pivot * n + k]);
    }
    const double d = a[c * n + c];
    for (std::size_t k = 0; k < n; ++k) a[c * n + k] /= d;
    b[c] /= d;
    if (inverse)
      for (std::size_t k = 0; k < n; ++k) id[c * n + k] /= d;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r * n + c];
      if (f == 0) continue;
      for (std::size_t k = 0; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
      if (inverse)
        for (std::size_t k = 0; k < n; ++k) id[r * n + k] -= f * id[c * n + k];
    }
  }
  if (inverse) a = std::move(id);
  return true;
}

FitResult least_squares(const Model& model, std::span<const double> x, std::span<const double> y,
                        std::span<const double> sigma, std::vector<double> p0, std::vector<bool> free,
                        int max_iterations) {
  FitResult fit;
  const std::size_t m = x.size();
  if (free.empty()) free.assign(p0.size(), true);
  std::vector<std::size_t> index;  // the free parameters
  for (std::size_t j = 0; j < p0.size(); ++j)
    if (free[j]) index.push_back(j);
  const std::size_t n = index.size();
  fit.p = std::move(p0);
  fit.error.assign(fit.p.size(), 0.0);
  fit.covariance.assign(fit.p.size() * fit.p.size(), 0.0);
  fit.ndf = static_cast<int>(m) - static_cast<int>(n);
  // Without a degree of freedom left, the start values come back with zero errors and converged
  // false.
  if (m == 0 || fit.ndf <= 0) return fit;

  const auto chi2_at = [&](std::span<const double> p) {
    double c = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const double r = (y[i] - model(x[i], p)) / sigma[i];
      c += r * r;
    }
    return c;
  };
  std::vector<double> jacobian(m * n), residual(m), alpha(n * n), beta(n), trial;
  // J and the residuals at p, and from them the normal equations.
  const auto linearise = [&](std::vector<double>& p) {
    for (std::size_t i = 0; i < m; ++i) residual[i] = (y[i] - model(x[i], p)) / sigma[i];
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t j = index[k];
      const double keep = p[j];
      // The step follows the parameter's size: 1e-4 at 100. The floor gives 1e-12 at 0, so the
      // division by 2h stays defined.
      const double h = 1e-6 * std::max(std::abs(keep), 1e-6);
      for (std::size_t i = 0; i < m; ++i) {
        p[j] = keep + h;
        const double up = model(x[i], p);
        p[j] = keep - h;
        const double down = model(x[i], p);
        jacobian[i * n + k] = (up - down) / (2 * h) / sigma[i];
      }
      // Restored from the copy, as adding and subtracting h could leave a rounding error.
      p[j] = keep;
    }
    std::fill(alpha.begin(), alpha.end(), 0.0);
    std::fill(beta.begin(), beta.end(), 0.0);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t a = 0; a < n; ++a) {
        const double ja = jacobian[i * n + a];
        beta[a] += ja * residual[i];
        for (std::size_t b = 0; b <= a; ++b) alpha[a * n + b] += ja * jacobian[i * n + b];
      }
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = 0; b < a; ++b) alpha[b * n + a] = alpha[a * n + b];
  };

  double chi2 = chi2_at(fit.p);
  double lambda = 1e-3;
  linearise(fit.p);
  for (fit.iterations = 0; fit.iterations < max_iterations; ++fit.iterations) {
    std::vector<double> a = alpha, step = beta;
    // A small lambda gives nearly the full Gauss-Newton step; a large one shortens it and turns it
    // towards the gradient.
    for (std::size_t k = 0; k < n; ++k) a[k * n + k] *= 1 + lambda;
    if (!solve(a, step, n)) {
      lambda *= 10;
      if (lambda > 1e12) break;
      continue;
    }
    trial = fit.p;
    for (std::size_t k = 0; k < n; ++k) trial[index[k]] += step[k];
    const double c = chi2_at(trial);
    if (std::isfinite(c) && c <= chi2) {
      // A fall in chi2 of at most one part in 1e9 ends the fit: 5e-8 at a chi2 of 50. Below 1 the
      // limit stays at 1e-9.
      const bool settled = chi2 - c <= 1e-9 * std::max(chi2, 1.0);
      fit.p = trial;
      chi2 = c;
      lambda = std::max(lambda / 10, 1e-12);
      linearise(fit.p);
      if (settled) {
        fit.converged = true;
        break;
      }
    } else {
      lambda *= 10;
      if (lambda > 1e12) {
        // No step lowers chi2 any more: the minimum, as far as the numbers go.
        fit.converged = true;
        break;
      }
    }
  }
  fit.chi2 = chi2;
  std::vector<double> covariance = alpha, unused(n, 0.0);
  // A singular matrix gives no errors, so the fit counts as not converged even if the loop had
  // settled.
  if (!solve(covariance, unused, n, true)) {
    fit.converged = false;
    return fit;
  }
  // A chi2 of 30 for 10 degrees of freedom gives 3, widening the errors by sqrt(3); 8 for 10
  // leaves them alone.
  const double scale = std::max(1.0, chi2 / fit.ndf);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b)
      fit.covariance[index[a] * fit.p.size() + index[b]] = covariance[a * n + b];
    fit.error[index[a]] = std::sqrt(std::max(0.0, covariance[a * n + a]) * scale);
  }
  return fit;
}

}  // namespace analysis
