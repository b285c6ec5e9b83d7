/*
 * Inverts a nominally symmetric positive definite matrix and turns a Hessian into standard errors.
 * Inversion tries Cholesky with growing diagonal jitter, then LU as a last resort, and an empty
 * optional reports that neither gave a usable inverse.
 */
#include "inference/map.hpp"

#include "support/linalg.hpp"

namespace tl_inference::posterior {

std::optional<std::vector<std::vector<double>>> invert_spd(const std::vector<std::vector<double>>& rows,
                                                          std::size_t n) {
  if (n == 0) return std::vector<std::vector<double>>{};
  if (rows.size() < n) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i)
    if (rows[i].size() < n) return std::nullopt;
  Eigen::MatrixXd a(n, n);
  // Starting at 1 keeps the jitter base at 1e-9 or more, even for a matrix of tiny entries.
  double scale = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) a(i, j) = rows[i][j];
    const double d = std::fabs(a(i, i));
    if (d > scale) scale = d;  // NaN never compares greater
  }
  const double base = 1e-9 * scale;
  auto to_rows = [n](const Eigen::MatrixXd& m) {
    std::vector<std::vector<double>> out(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) out[i][j] = m(i, j);
    return out;
  };
  Eigen::MatrixXd jittered = a;
  double jitter = 0.0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) {
      // Jitter is added to a fresh copy of the matrix, so it does not accumulate. With scale 1 the
      // attempts use 0, 1e-9, 1e-8 and so on up to 0.1.
      jitter = attempt == 1 ? base : jitter * 10.0;
      jittered = a;
      jittered.diagonal().array() += jitter;
    }
    if (auto l = tl_support::linalg::cholesky_lower(jittered)) {
      Eigen::MatrixXd inv = Eigen::MatrixXd::Identity(n, n);
      tl_support::linalg::cholesky_solve_in_place(*l, inv);
      return to_rows(inv);
    }
  }
  // LU works on the matrix with the last and largest jitter. It also accepts indefinite matrices,
  // hence the check for positive finite variances.
  auto inv = tl_support::linalg::lu_inverse(jittered);
  if (!inv) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = (*inv)(i, i);
    if (!(std::isfinite(d) && d > 0.0)) return std::nullopt;
  }
  return to_rows(*inv);
}

std::optional<std::vector<double>> standard_errors_from_hessian(std::vector<std::vector<double>> h) {
  const std::size_t n = h.size();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double avg = 0.5 * (h[i][j] + h[j][i]);
      h[i][j] = avg;
      h[j][i] = avg;
    }
  auto c = invert_spd(h, n);
  if (!c) return std::nullopt;
  std::vector<double> se(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = (*c)[i][i];
    // One bad variance makes only its own entry NaN; the other errors remain usable.
    se[i] = std::isfinite(v) && v > 0.0 ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
  }
  return se;
}

}  // namespace tl_inference::posterior
