/*
 * Estimates both designs by solving the normal equations with an explicit inverse, then hands the
 * design, residuals and that same inverse to the clustered standard error routine. The two-period
 * version builds a four-column design with its own intercept. The event study first maps event
 * times to columns, then removes entity and time effects from response and indicators together,
 * and runs the regression on what remains. Input problems and singular systems come back as errors
 * rather than partial results.
 */
#include "inference/econometrics/did.hpp"

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/checks.hpp"
#include "inference/econometrics/cluster_se.hpp"
#include "inference/econometrics/hdfe.hpp"
#include "inference/econometrics/labels.hpp"
#include "support/linalg.hpp"

namespace tl_inference::econometrics::did {

namespace {

constexpr double kZ95 = 1.96;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

tl_core::Result<DidResult> did_canonical(std::span<const double> y, std::span<const std::uint8_t> treat,
                                         std::span<const std::uint8_t> post,
                                         std::span<const std::uint64_t> cluster_ids) {
  const std::size_t n = y.size();
  if (n == 0) return tl_core::validation_error("y must be non-empty");
  if (treat.size() != n || post.size() != n || cluster_ids.size() != n) {
    return tl_core::validation_error("treat, post, cluster_ids must have same length as y");
  }
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
  // Cells indexed by 2·treat + post.
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  std::uint64_t count[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    // Must precede the cell computation: codes of 0 and 1 keep the index within 0 to 3.
    if (treat[i] > 1 || post[i] > 1) return tl_core::validation_error("treat and post must be 0 or 1");
    const int cell = 2 * treat[i] + post[i];
    sum[cell] += y[i];
    ++count[cell];
  }
  for (std::uint64_t c : count) {
    // An empty cell would leave the four columns linearly dependent and its mean without a
    // divisor.
    if (c == 0) return tl_core::validation_error("All four cells (treat\u00d7post) must have observations");
  }
  const auto ni = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd x(ni, 4);
  for (Eigen::Index i = 0; i < ni; ++i) {
    const double t = treat[static_cast<std::size_t>(i)];
    const double p = post[static_cast<std::size_t>(i)];
    x(i, 0) = 1.0;
    x(i, 1) = t;
    x(i, 2) = p;
    x(i, 3) = t * p;
  }
  const Eigen::Map<const Eigen::VectorXd> yv(y.data(), ni);
  // The design has one free parameter per cell, so the fit reproduces the cell means. With treated
  // means 6 then 10 and control means 4 then 5, beta[3] = (10 - 6) - (5 - 4) = 3.
  const Eigen::MatrixXd a = x.transpose() * x;
  const std::optional<Eigen::MatrixXd> a_inv = tl_support::linalg::lu_inverse(a);
  if (!a_inv) return tl_core::computation_error("X'X singular in DiD OLS");
  const Eigen::VectorXd beta = *a_inv * (x.transpose() * yv);
  const Eigen::VectorXd e = yv - x * beta;
  const double rss = e.squaredNorm();
  // With one observation per cell the fit is exact and no degrees of freedom remain; the
  // not-a-number then carries into r.se, while att is still reported.
  const double sigma2 = n > 4 ? rss / static_cast<double>(n - 4) : kNaN;

  DidResult r;
  r.att = beta[3];
  r.se = std::sqrt(sigma2 * (*a_inv)(3, 3));
  // Nothing is absorbed here because the intercept is already a column of x, hence the final 0.
  const std::vector<double> se_cl =
      TL_TRY(panel::cluster_robust_se(x, std::span<const double>(e.data(), n), *a_inv, cluster_ids, 0));
  r.se_cluster = se_cl[3];
  r.t_stat = r.se_cluster > 0.0 ? r.att / r.se_cluster : kNaN;
  r.mean_treated_post = sum[3] / static_cast<double>(count[3]);
  r.mean_treated_pre = sum[2] / static_cast<double>(count[2]);
  r.mean_control_post = sum[1] / static_cast<double>(count[1]);
  r.mean_control_pre = sum[0] / static_cast<double>(count[0]);
  r.n_obs = n;
  return r;
}

tl_core::Result<EventStudyResult> event_study(std::span<const double> y, std::span<const std::uint64_t> entity_ids,
                                              std::span<const std::uint64_t> time_ids,
                                              std::span<const std::int64_t> relative_time, std::int64_t min_lag,
                                              std::int64_t max_lag, std::int64_t reference_period,
                                              std::span<const std::uint64_t> cluster_ids) {
  const std::size_t n = y.size();
  if (n == 0) return tl_core::validation_error("y must be non-empty");
  if (entity_ids.size() != n || time_ids.size() != n || relative_time.size() != n || cluster_ids.size() != n) {
    return tl_core::validation_error("All input arrays must have length n");
  }
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
  if (min_lag > max_lag) return tl_core::validation_error("min_lag must be <= max_lag");
  if (reference_period < min_lag || reference_period > max_lag) {
    return tl_core::validation_error("reference_period must be within [min_lag, max_lag]");
  }
  std::vector<std::vector<std::uint64_t>> dims;
  // Renumbering matters for the degrees of freedom, since the solver counts groups as largest
  // label + 1. Raw ids 900, 7, 900 become 0, 1, 0 and count as 2 groups, not 901.
  dims.push_back(detail::dense_labels(entity_ids).index);
  dims.push_back(detail::dense_labels(time_ids).index);
  const hdfe::FixedEffectsSolver solver = TL_TRY(hdfe::FixedEffectsSolver::create(std::move(dims)));

  // Window width in unsigned arithmetic: max_lag − min_lag may exceed the signed range.
  const std::uint64_t n_times = static_cast<std::uint64_t>(max_lag) - static_cast<std::uint64_t>(min_lag);
  const auto offset = [&](std::int64_t t) {
    return static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(min_lag);
  };
  const std::uint64_t ref_offset = offset(reference_period);
  // Column of every event time that occurs: offsets above the reference shift down by one.
  std::unordered_set<std::uint64_t> columns_seen;
  constexpr std::size_t kNoColumn = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> obs_column(n, kNoColumn);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = relative_time[i];
    if (t < min_lag || t > max_lag || t == reference_period) continue;
    const std::uint64_t off = offset(t);
    // With min_lag = -2 and reference -1, the reference offset is 1: time -2 keeps column 0, and
    // time 0 moves from offset 2 to column 1.
    const std::uint64_t col = off > ref_offset ? off - 1 : off;
    columns_seen.insert(col);
    obs_column[i] = static_cast<std::size_t>(col);
  }
  // An event time without observations has an all-zero indicator; this also keeps a huge
  // window from allocating anything.
  if (columns_seen.size() != n_times) return tl_core::computation_error("X'X singular in event study OLS");
  const auto ni = static_cast<Eigen::Index>(n);
  const auto li = static_cast<Eigen::Index>(n_times);

  // Response and indicators partialled out together: column 0 is y, column 1 + l event time l.
  Eigen::MatrixXd both = Eigen::MatrixXd::Zero(ni, li + 1);
  both.col(0) = Eigen::Map<const Eigen::VectorXd>(y.data(), ni);
  for (std::size_t i = 0; i < n; ++i) {
    if (obs_column[i] != kNoColumn) {
      both(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(obs_column[i]) + 1) = 1.0;
    }
  }
  // The matrix is stored column by column, which is the layout the solver expects. By the
  // Frisch–Waugh–Lovell theorem, regressing the demeaned response on the demeaned indicators gives
  // the same coefficients as including every entity and time dummy.
  TL_TRY_VOID(solver.partial_out_columns(std::span<double>(both.data(), static_cast<std::size_t>(both.size())),
                                         static_cast<std::size_t>(li) + 1));
  const Eigen::VectorXd ytv = both.col(0);
  const Eigen::MatrixXd xt = both.rightCols(li);
  const Eigen::MatrixXd a = xt.transpose() * xt;
  const std::optional<Eigen::MatrixXd> a_inv = tl_support::linalg::lu_inverse(a);
  // Reachable even though each event time occurs, since an indicator can still be a combination of
  // the entity and time effects and other indicators.
  if (!a_inv) return tl_core::computation_error("X'X singular in event study OLS");
  const Eigen::VectorXd beta = *a_inv * (xt.transpose() * ytv);
  const Eigen::VectorXd e = ytv - xt * beta;

  EventStudyResult r;
  // The absorbed effects are not columns of xt, so their count is passed separately for the
  // finite-sample factor. With 50 entities and 10 periods in one connected panel it is 50 + 10 - 1
  // = 59.
  r.se_cluster = TL_TRY(panel::cluster_robust_se(xt, std::span<const double>(e.data(), n), *a_inv, cluster_ids,
                                                 solver.degrees_of_freedom_absorbed()));
  r.coefficients.assign(beta.data(), beta.data() + li);
  r.relative_times.reserve(n_times);
  for (std::uint64_t l = 0; l < n_times; ++l) {
    // Undoes the column shift made above: with min_lag = -2 and reference -1, column 0 gives time
    // -2 and column 1 skips to offset 2, time 0.
    const std::uint64_t off = l >= ref_offset ? l + 1 : l;
    // Added in unsigned arithmetic so that a negative min_lag wraps around and the cast back
    // recovers the signed time.
    r.relative_times.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(min_lag) + off));
    const double se = r.se_cluster[l];
    r.ci_lower.push_back(r.coefficients[l] - kZ95 * se);
    r.ci_upper.push_back(r.coefficients[l] + kZ95 * se);
  }
  // Counts all rows, including those outside the window or at the reference period, because they
  // took part in the fit.
  r.n_obs = n;
  r.reference_period = reference_period;
  return r;
}

}  // namespace tl_inference::econometrics::did
