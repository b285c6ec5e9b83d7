/*
 * Turns a Hessian held as nested vectors into standard errors: it averages mirrored entries,
 * inverts through the estimator's Eigen routine and takes square roots of the inverse's diagonal.
 */
#include "inference/estimators/map.hpp"

namespace tl_inference::posterior {

std::optional<std::vector<std::vector<double>>> invert_spd(const std::vector<std::vector<double>>& rows,
                                                           std::size_t n) {
  // An empty matrix counts as success, so an empty Hessian yields an empty error list, not
  // nullopt.
  if (n == 0) return std::vector<std::vector<double>>{};
  if (rows.size() < n) return std::nullopt;
  // Longer rows pass; only the leading n×n block is read.
  for (std::size_t i = 0; i < n; ++i)
    if (rows[i].size() < n) return std::nullopt;
  Eigen::MatrixXd a(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a(i, j) = rows[i][j];
  // The same ridge ladder and LU fallback as the estimator's Hessian inversion.
  const auto inv = mle::MaximumLikelihoodEstimator::invert_hessian(a);
  if (!inv) return std::nullopt;
  std::vector<std::vector<double>> out(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) out[i][j] = (*inv)(i, j);
  return out;
}

std::optional<std::vector<double>> standard_errors_from_hessian(std::vector<std::vector<double>> h) {
  const std::size_t n = h.size();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      // Differencing leaves mirrored entries slightly unequal: 2.0 and 2.2 both become 2.1.
      const double avg = 0.5 * (h[i][j] + h[j][i]);
      h[i][j] = avg;
      h[j][i] = avg;
    }
  auto c = invert_spd(h, n);
  if (!c) return std::nullopt;
  std::vector<double> se(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = (*c)[i][i];
    // The inversion's Cholesky path does not check its diagonal, so NaN marks just the affected
    // parameter; a variance of 0.04 gives 0.2.
    se[i] = std::isfinite(v) && v > 0.0 ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
  }
  return se;
}

}  // namespace tl_inference::posterior
