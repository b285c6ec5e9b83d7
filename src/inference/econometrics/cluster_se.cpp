/*
 * Sums each observation's score, its residual times its regressors, within its cluster, and
 * sandwiches the cross-product of those sums between two copies of the supplied inverse. The
 * diagonal of the scaled result yields one standard error per column of x, in column order.
 */
#include "inference/econometrics/cluster_se.hpp"

#include <cmath>

#include "inference/econometrics/labels.hpp"
#include "support/format.hpp"

namespace tl_inference::econometrics::panel {

tl_core::Result<std::vector<double>> cluster_robust_se(const Eigen::MatrixXd& x, std::span<const double> residuals,
                                                       const Eigen::MatrixXd& xtx_inv,
                                                       std::span<const std::uint64_t> cluster_labels,
                                                       std::uint64_t df_absorbed) {
  const auto n = static_cast<std::size_t>(x.rows());
  const Eigen::Index k = x.cols();
  // The shape checks must stay ahead of the loop below, which reads through raw pointers and
  // unchecked indices.
  if (cluster_labels.size() != n) {
    return tl_core::validation_error(tl_support::format("cluster_ids length ({}) != n ({})", cluster_labels.size(), n));
  }
  if (residuals.size() != n) {
    return tl_core::validation_error(tl_support::format("residuals length ({}) != n ({})", residuals.size(), n));
  }
  if (xtx_inv.rows() != k || xtx_inv.cols() != k) {
    return tl_core::validation_error(
        tl_support::format("inverse of X'X is {}x{}, expected {}x{}", xtx_inv.rows(), xtx_inv.cols(), k, k));
  }
  // Scores summed per cluster (one row per cluster, clusters numbered by first appearance).
  const detail::DenseLabels clusters = detail::dense_labels(cluster_labels);
  const auto g_count = static_cast<Eigen::Index>(clusters.n_distinct);
  // Row-major, so that the k scores of an observation's cluster are updated side by side.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> scores =
      Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>::Zero(g_count, k);
  const double* xd = x.data();
  double* sd = scores.data();
  const auto ku = static_cast<std::size_t>(k);
  for (std::size_t i = 0; i < n; ++i) {
    double* s = sd + clusters.index[i] * ku;
    // Eigen stores x column by column, so entry (i, j) lies at j * n + i: with n = 100, row 3 of
    // column 2 is element 203.
    for (std::size_t j = 0; j < ku; ++j) s[j] += residuals[i] * xd[j * n + i];
  }
  // Equals the sum over clusters of each score row's outer product with itself, so correlation
  // inside a cluster is kept and products across clusters are left out.
  const Eigen::MatrixXd meat = scores.transpose() * scores;

  double c = 1.0;
  const auto nf = static_cast<double>(n);
  const auto df = static_cast<double>(df_absorbed);
  const auto kf = static_cast<double>(k);
  const auto g = static_cast<double>(g_count);
  // With n = 100, k = 4, 10 clusters and nothing absorbed, c = (10 / 9)·(99 / 96), about 1.146. A
  // single cluster, or no residual degrees of freedom, would give a zero or negative divisor, so c
  // then stays 1.
  if (df + kf < nf && g_count >= 2) c = (g / (g - 1.0)) * ((nf - 1.0) / (nf - df - kf));
  const Eigen::MatrixXd bm = xtx_inv * meat;
  const Eigen::MatrixXd v = c * (bm * xtx_inv);
  std::vector<double> se(static_cast<std::size_t>(k));
  for (Eigen::Index j = 0; j < k; ++j) {
    const double vjj = v(j, j);
    se[static_cast<std::size_t>(j)] = vjj > 0.0 ? std::sqrt(vjj) : 0.0;
  }
  return se;
}

}  // namespace tl_inference::econometrics::panel
