/*
 * Estimates a panel regression by removing entity and optional time means from the response and
 * regressors, then running least squares on what remains. Labels become dense indices, the
 * fixed-effects solver demeans all columns in one call, and the count of absorbed degrees of
 * freedom feeds both the classical and the clustered standard errors.
 */
#include "inference/econometrics/panel.hpp"

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checks.hpp"
#include "inference/econometrics/cluster_se.hpp"
#include "inference/econometrics/hdfe.hpp"
#include "inference/econometrics/labels.hpp"
#include "support/format.hpp"
#include "support/linalg.hpp"

namespace tl_inference::econometrics::panel {

tl_core::Result<PanelFeResult> panel_fe_fit(std::span<const std::uint64_t> entity_ids,
                                            std::optional<std::span<const std::uint64_t>> time_ids,
                                            tl_core::RowMajorView x, std::span<const double> y,
                                            std::optional<std::span<const std::uint64_t>> cluster_ids) {
  const std::size_t n = y.size();
  const std::size_t p = x.cols();
  if (n == 0) return tl_core::validation_error("y must be non-empty");
  if (entity_ids.size() != n) {
    return tl_core::validation_error(tl_support::format("entity_ids length ({}) != n ({})", entity_ids.size(), n));
  }
  TL_TRY_VOID(tl_core::check_rows(x, n, "x", "p"));
  if (p == 0) return tl_core::validation_error("p must be >= 1");
  if (time_ids && time_ids->size() != n) {
    return tl_core::validation_error(tl_support::format("time_ids length ({}) != n ({})", time_ids->size(), n));
  }
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
  TL_TRY_VOID(tl_core::check_finite({}, "x", x.values()));

  PanelFeResult r;
  r.n_obs = n;
  r.n_regressors = p;
  std::vector<std::vector<std::uint64_t>> dims;
  // The solver counts groups as largest index + 1, so raw ids with gaps would create empty groups.
  // Ids 100, 205, 100 become 0, 1, 0: two groups instead of 206.
  detail::DenseLabels entities = detail::dense_labels(entity_ids);
  r.n_entities = entities.n_distinct;
  dims.push_back(std::move(entities.index));
  if (time_ids) {
    detail::DenseLabels times = detail::dense_labels(*time_ids);
    r.n_time_periods = times.n_distinct;
    dims.push_back(std::move(times.index));
  }
  const hdfe::FixedEffectsSolver solver = TL_TRY(hdfe::FixedEffectsSolver::create(std::move(dims)));
  r.df_absorbed = solver.degrees_of_freedom_absorbed();

  // More regressors than observations: X'X has rank below p whatever the data (and a p × p
  // matrix could outgrow the input by far), so it is refused before anything is formed.
  if (p > n) return tl_core::computation_error("X'X is singular after demeaning");
  const auto ni = static_cast<Eigen::Index>(n);
  const auto pi = static_cast<Eigen::Index>(p);
  // Response and regressors partialled out together: column 0 is y, column 1 + j regressor j.
  Eigen::MatrixXd both(ni, pi + 1);
  // Eigen's default column-major storage is the layout partial_out_columns expects, and its length
  // is exactly n·(p + 1).
  both.col(0) = Eigen::Map<const Eigen::VectorXd>(y.data(), ni);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = x.row(i);
    for (std::size_t j = 0; j < p; ++j) both(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j + 1)) = row[j];
  }
  TL_TRY_VOID(solver.partial_out_columns(std::span<double>(both.data(), static_cast<std::size_t>(both.size())), p + 1));
  const Eigen::VectorXd ytv = both.col(0);
  const Eigen::MatrixXd xt = both.rightCols(pi);
  const Eigen::MatrixXd a = xt.transpose() * xt;
  const Eigen::VectorXd b = xt.transpose() * ytv;
  const std::optional<Eigen::MatrixXd> a_inv = tl_support::linalg::lu_inverse(a);
  // A regressor that is constant within every entity demeans to zero and ends up here, since its
  // effect cannot be told apart from the entity effects.
  if (!a_inv) return tl_core::computation_error("X'X is singular after demeaning");
  const Eigen::VectorXd beta = *a_inv * b;
  // By the Frisch–Waugh–Lovell theorem these are also the residuals of the regression with
  // explicit dummies, up to the tolerance of the demeaning.
  const Eigen::VectorXd e = ytv - xt * beta;
  r.coefficients.assign(beta.data(), beta.data() + pi);
  r.rss = e.squaredNorm();
  // No mean is subtracted, because the group means are already gone. A response that is constant
  // within its groups leaves tss at 0 and reports an R² of 0.
  const double tss = ytv.squaredNorm();
  r.r_squared_within = tss > 0.0 ? 1.0 - r.rss / tss : 0.0;

  // Computed in double because unsigned subtraction would wrap: n = 10 with 9 absorbed and p = 2
  // gives -1. In that case sigma2 and with it every entry of se_ols become NaN. With n = 100, 10
  // absorbed and p = 2, rss is divided by 88.
  const double d = static_cast<double>(n) - static_cast<double>(r.df_absorbed) - static_cast<double>(p);
  const double sigma2 = d > 0.0 ? r.rss / d : std::numeric_limits<double>::quiet_NaN();
  r.se_ols.resize(p);
  for (Eigen::Index j = 0; j < pi; ++j) r.se_ols[static_cast<std::size_t>(j)] = std::sqrt(sigma2 * (*a_inv)(j, j));

  const std::span<const std::uint64_t> clusters = cluster_ids ? *cluster_ids : entity_ids;
  if (clusters.size() != n) {
    return tl_core::validation_error(tl_support::format("cluster_ids length ({}) != n ({})", clusters.size(), n));
  }
  // The demeaned regressors, their residuals and a_inv belong together; df_absorbed tells the
  // routine about the effects that xt no longer shows.
  r.se_cluster = TL_TRY(cluster_robust_se(xt, std::span<const double>(e.data(), n), *a_inv, clusters, r.df_absorbed));
  return r;
}

}  // namespace tl_inference::econometrics::panel
