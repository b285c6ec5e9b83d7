/*
 * Fits a linear equation with endogenous regressors by two-stage least squares, working on
 * cross-product blocks instead of stacked copies of the inputs. iv_2sls validates the shapes and
 * values, inverts Z'Z once, projects each endogenous column onto the instruments while collecting
 * its diagnostics, and then solves the second stage with those projections. Each failed check or
 * singular matrix returns an error before a result exists.
 */
#include "inference/econometrics/iv.hpp"

#include <Eigen/Core>
#include <cmath>
#include <limits>

#include "core/checks.hpp"
#include "inference/econometrics/cluster_se.hpp"
#include "support/format.hpp"
#include "support/linalg.hpp"

namespace tl_inference::econometrics::iv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Weak-instrument thresholds for 10% maximal size, as the estimator defines them.
double threshold(std::uint64_t k_endog, std::uint64_t m) {
  // The instrument count matters only for a single endogenous regressor. m is at least 1 here,
  // because iv_2sls has already refused m < k_endog and k_endog == 0.
  if (k_endog >= 2) return 10.0;
  if (m == 1) return 16.38;
  if (m == 2) return 19.93;
  return 10.0;
}

std::vector<std::string> names_or_generated(const std::vector<std::string>& given, std::uint64_t k, const char* stem) {
  // A list of the wrong length is dropped whole, never padded: k = 2 with one given name and the
  // stem "exog" yields exog_0 and exog_1.
  if (given.size() == k) return given;
  std::vector<std::string> out;
  out.reserve(k);
  for (std::uint64_t j = 0; j < k; ++j) out.push_back(tl_support::format("{}_{}", stem, j));
  return out;
}

}  // namespace

tl_core::Result<IvResult> iv_2sls(std::span<const double> y, tl_core::RowMajorView x_exog,
                                  tl_core::RowMajorView x_endog, tl_core::RowMajorView z,
                                  const std::vector<std::string>& exog_names,
                                  const std::vector<std::string>& endog_names,
                                  std::optional<std::span<const std::uint64_t>> cluster_ids) {
  const std::size_t n = y.size();
  const std::size_t k_exog = x_exog.cols();
  const std::size_t k_endog = x_endog.cols();
  const std::size_t m = z.cols();
  if (n == 0) return tl_core::validation_error("y must be non-empty");
  TL_TRY_VOID(tl_core::check_rows(x_exog, n, "x_exog", "k_exog"));
  TL_TRY_VOID(tl_core::check_rows(x_endog, n, "x_endog", "k_endog"));
  TL_TRY_VOID(tl_core::check_rows(z, n, "z", "m"));
  if (k_endog == 0) return tl_core::validation_error("Must have at least 1 endogenous regressor");
  // m counts the excluded instruments only, so the exogenous columns cannot make up for a
  // shortage: 2 instruments for 3 endogenous regressors are refused even with many columns in
  // x_exog.
  if (m < k_endog) {
    return tl_core::validation_error(
        tl_support::format("Under-identified: {} instruments < {} endogenous regressors", m, k_endog));
  }
  if (cluster_ids && cluster_ids->size() != n) {
    return tl_core::validation_error(tl_support::format("cluster_ids length ({}) != n ({})", cluster_ids->size(), n));
  }
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
  TL_TRY_VOID(tl_core::check_finite({}, "x_exog", x_exog.values()));
  TL_TRY_VOID(tl_core::check_finite({}, "x_endog", x_endog.values()));
  TL_TRY_VOID(tl_core::check_finite({}, "z", z.values()));
  // Every count is at most the length of an input block here, so the sizes are real.
  const auto ni = static_cast<Eigen::Index>(n);
  const auto ke = static_cast<Eigen::Index>(k_exog);
  const auto kn = static_cast<Eigen::Index>(k_endog);
  // l is the width of Z and k the width of the regressor matrix: 2 exogenous, 1 endogenous and 3
  // instruments give l = 5 and k = 3. As m >= k_endog, l >= k holds, so the l > ni test also
  // bounds k by n.
  const auto l = ke + static_cast<Eigen::Index>(m);
  const auto k = ke + kn;

  // More instrument columns than observations: Z'Z has rank below L (and an L × L matrix
  // could outgrow the input by far), so it is refused before it is formed.
  if (l > ni) return tl_core::computation_error("Z'Z singular in 2SLS");
  // The blocks are read in place; Z = [x_exog | z] is used block by block and never copied.
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const auto mi = static_cast<Eigen::Index>(m);
  const Eigen::Map<const RowMajor> xe(x_exog.data(), ni, ke);
  const Eigen::Map<const RowMajor> zz(z.data(), ni, mi);
  const Eigen::Map<const RowMajor> endog(x_endog.data(), ni, kn);
  const Eigen::Map<const Eigen::VectorXd> yv(y.data(), ni);
  // Kept separately because it serves three times: as a block of Z'Z, for the restricted first
  // stage, and as a block of the second-stage matrix.
  const Eigen::MatrixXd xe_xe = xe.transpose() * xe;
  Eigen::MatrixXd ztz(l, l);
  ztz.topLeftCorner(ke, ke) = xe_xe;
  ztz.topRightCorner(ke, mi) = xe.transpose() * zz;
  ztz.bottomLeftCorner(mi, ke) = ztz.topRightCorner(ke, mi).transpose();
  ztz.bottomRightCorner(mi, mi) = zz.transpose() * zz;
  const std::optional<Eigen::MatrixXd> ztz_inv = tl_support::linalg::lu_inverse(ztz);
  if (!ztz_inv) return tl_core::computation_error("Z'Z singular in 2SLS");
  std::optional<Eigen::MatrixXd> xe_inv;
  // Without exogenous columns xe_inv stays empty, and the loop below takes tss as the restricted
  // sum of squares.
  if (ke > 0) xe_inv = tl_support::linalg::lu_inverse(xe_xe);

  // First stage. Z·π is the projection P_Z·d, formed without the n × n matrix P_Z.
  IvResult r;
  Eigen::MatrixXd fitted(ni, kn);
  const double thr = threshold(k_endog, m);
  Eigen::VectorXd ztd(l);
  for (Eigen::Index j = 0; j < kn; ++j) {
    const Eigen::VectorXd d = endog.col(j);
    // ztd is Z'd in the same block order as Z, exogenous part first; its head is used again for
    // the restricted regression.
    ztd.head(ke) = xe.transpose() * d;
    ztd.tail(mi) = zz.transpose() * d;
    const Eigen::VectorXd pi = *ztz_inv * ztd;
    fitted.col(j) = xe * pi.head(ke) + zz * pi.tail(mi);
    const double rss_full = (d - fitted.col(j)).squaredNorm();
    const double tss = (d.array() - d.mean()).matrix().squaredNorm();
    double rss_r = tss;
    // The restricted model regresses d on x_exog alone, so rss_r - rss_full is what the
    // instruments explain beyond the exogenous columns.
    if (xe_inv) {
      const Eigen::VectorXd pi_r = *xe_inv * ztd.head(ke);
      rss_r = (d - xe * pi_r).squaredNorm();
    }
    FirstStageDiagnostics fs;
    const auto nf = static_cast<double>(n);
    const auto lf = static_cast<double>(l);
    // With n = 100, l = 5, m = 3, rss_r = 200 and rss_full = 100, F is (100 / 3) / (100 / 95),
    // about 31.67, and the partial R² is 0.5. F is NaN when no residual degrees of freedom are
    // left or the fit is perfect, as the denominator would be undefined or zero.
    fs.f_stat =
        (l < ni && rss_full > 0.0) ? ((rss_r - rss_full) / static_cast<double>(m)) / (rss_full / (nf - lf)) : kNaN;
    fs.r_squared = tss > 0.0 ? 1.0 - rss_full / tss : 0.0;
    fs.partial_r_squared = rss_r > 0.0 ? (rss_r - rss_full) / rss_r : 0.0;
    // A NaN F compares false, so an undefined statistic counts as not passing.
    fs.passes_stock_yogo_10 = fs.f_stat > thr;
    r.first_stage.push_back(fs);
  }

  // Second stage on X̂ = [x_exog | fitted].
  Eigen::MatrixXd a(k, k);
  // x_exog enters unprojected: its columns are part of Z, so projecting them onto Z would return
  // them unchanged.
  a.topLeftCorner(ke, ke) = xe_xe;
  a.topRightCorner(ke, kn) = xe.transpose() * fitted;
  a.bottomLeftCorner(kn, ke) = a.topRightCorner(ke, kn).transpose();
  a.bottomRightCorner(kn, kn) = fitted.transpose() * fitted;
  Eigen::VectorXd b(k);
  b.head(ke) = xe.transpose() * yv;
  b.tail(kn) = fitted.transpose() * yv;
  const std::optional<Eigen::MatrixXd> a_inv = tl_support::linalg::lu_inverse(a);
  if (!a_inv) return tl_core::computation_error("X'X singular in 2SLS second stage");
  const Eigen::VectorXd beta = *a_inv * b;
  // Residuals with the observed regressors.
  const Eigen::VectorXd e = yv - xe * beta.head(ke) - endog * beta.tail(kn);
  // The coefficients come from the fitted columns but e from the observed ones; residuals against
  // fitted would carry the first-stage error into the variance.
  const double rss = e.squaredNorm();
  const double sigma2 = ni > k ? rss / static_cast<double>(ni - k) : kNaN;
  r.coefficients.assign(beta.data(), beta.data() + k);
  r.se.resize(static_cast<std::size_t>(k));
  for (Eigen::Index j = 0; j < k; ++j) {
    const double v = sigma2 * (*a_inv)(j, j);
    r.se[static_cast<std::size_t>(j)] = v > 0.0 ? std::sqrt(v) : 0.0;
  }
  if (cluster_ids) {
    // The regressor matrix is stacked only for the clustered errors, in the column order of beta
    // and a_inv. The final 0 says that no fixed effects were absorbed; panel_fe_fit passes its own
    // count there.
    Eigen::MatrixXd x_hat(ni, k);
    x_hat.leftCols(ke) = xe;
    x_hat.rightCols(kn) = fitted;
    r.se_cluster =
        TL_TRY(panel::cluster_robust_se(x_hat, std::span<const double>(e.data(), n), *a_inv, *cluster_ids, 0));
  }
  r.names = names_or_generated(exog_names, k_exog, "exog");
  // Appending the endogenous names after the exogenous ones keeps names aligned with coefficients.
  // The strings moved from belong to the returned temporary, not to the caller's list.
  for (std::string& s : names_or_generated(endog_names, k_endog, "endog")) r.names.push_back(std::move(s));
  r.n_obs = n;
  r.n_instruments = m;
  return r;
}

}  // namespace tl_inference::econometrics::iv
