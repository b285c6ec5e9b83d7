#include "inference/econometrics/cluster_se.hpp"

#include <cmath>
#include <unordered_map>
#include "inference/econometrics/labels.hpp"

namespace tl_inference::econometrics::panel {

tl_core::Result<std::vector<double>> cluster_robust_se(const Eigen::MatrixXd& x, std::span<const double> residuals,
                                                       const Eigen::MatrixXd& xtx_inv,
                                                       std::span<const std::uint64_t> cluster_labels,
                                                       std::uint64_t df_absorbed) {
  const auto n = static_cast<std::size_t>(x.rows());
  const Eigen::Index k = x.cols();
  if (cluster_labels.size() != n) {
    return tl_core::validation_error(
        ::tl_inference::econometrics::detail::message("cluster_ids length ({}) != n ({})", cluster_labels.size(), n));
  }
  if (residuals.size() != n) {
    return tl_core::validation_error(
        ::tl_inference::econometrics::detail::message("residuals length ({}) != n ({})", residuals.size(), n));
  }
  if (xtx_inv.rows() != k || xtx_inv.cols() != k) {
    return tl_core::validation_error(::tl_inference::econometrics::detail::message(
        "inverse of X'X is {}x{}, expected {}x{}", xtx_inv.rows(), xtx_inv.cols(), k, k));
  }
  // Scores summed per cluster (one row per cluster, clusters numbered by first appearance).
  std::unordered_map<std::uint64_t, Eigen::Index> index;
  index.reserve(n / 4 + 16);
  Eigen::MatrixXd scores = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(std::min<std::size_t>(n, 1024)), k);
  Eigen::Index g_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = index.try_emplace(cluster_labels[i], g_count);
    if (fresh) {
      if (g_count == scores.rows()) scores.conservativeResize(2 * scores.rows(), Eigen::NoChange);
      scores.row(g_count).setZero();
      ++g_count;
    }
    const auto r = static_cast<Eigen::Index>(i);
    scores.row(it->second) += residuals[i] * x.row(r);
  }
  const Eigen::MatrixXd meat = scores.topRows(g_count).transpose() * scores.topRows(g_count);

  double c = 1.0;
  const auto nf = static_cast<double>(n);
  const auto df = static_cast<double>(df_absorbed);
  const auto kf = static_cast<double>(k);
  const auto g = static_cast<double>(g_count);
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
