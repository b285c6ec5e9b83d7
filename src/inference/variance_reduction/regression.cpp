/*
 * Fits y on the columns of x by least squares through singular values, falling back to a ridge
 * penalty when the design is rank deficient or too ill-conditioned. The matrix entry points go
 * through decompose, while the one-column entry point fills the same Decomposition from two sums;
 * both hand it to solve, which picks the method and reports it with the rank. No intercept is
 * added, so x and y must arrive centred if the fit is to allow for one.
 */
#include "inference/variance_reduction/regression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "support/linalg.hpp"

namespace tl_inference::variance_reduction {

std::string_view solver_text(RegressionSolver s) noexcept { return s == RegressionSolver::Svd ? "svd" : "ridge"; }

namespace {

constexpr double kEps = 2.220446049250313e-16;
// Compared with singular values, not variances: a lone column holding 1e-13 and -1e-13 has σ of
// about 1.4e-13 and is refused.
constexpr double kZeroVariance = 1e-12;
constexpr double kConditionLimit = 1e8;
constexpr double kRidgeBase = 1e-8;
constexpr int kRidgeAttempts = 6;

// What the solve needs of X = U·diag(σ)·Vᵀ: σ, Uᵀy and V, and for the ridge fallback XᵀX and Xᵀy.
struct Decomposition {
  Eigen::VectorXd sigma;
  Eigen::VectorXd uty;
  Eigen::MatrixXd v;
  Eigen::MatrixXd xtx;
  Eigen::VectorXd xty;
};

// With at least as many rows as columns, x is overwritten by the QR factors and y by Qᵀy; a wide
// design leaves both unchanged.
Decomposition decompose(Eigen::Ref<Eigen::MatrixXd> x, Eigen::Ref<Eigen::VectorXd> y) {
  Decomposition d;
  const Eigen::Index p = x.cols();
  if (x.rows() >= p) {
    // Tall design: X = Q·R in place, then R = Ur·Σ·Vᵀ (p×p), so U = Q·Ur and Uᵀy = Urᵀ·(Qᵀy)
    // without forming the n×p factor U; XᵀX = RᵀR and Xᵀy = Rᵀ·(Qᵀy).
    Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(x);
    y.applyOnTheLeft(qr.householderQ().adjoint());
    const Eigen::MatrixXd r = qr.matrixQR().topRows(p).triangularView<Eigen::Upper>();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
    d.sigma = svd.singularValues();
    d.uty = svd.matrixU().transpose() * y.head(p);
    d.v = svd.matrixV();
    d.xtx = r.transpose() * r;
    d.xty = r.transpose() * y.head(p);
  } else {
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(x, Eigen::ComputeThinU | Eigen::ComputeThinV);
    d.sigma = svd.singularValues();
    d.uty = svd.matrixU().transpose() * y;
    d.v = svd.matrixV();
    d.xtx = x.transpose() * x;
    d.xty = x.transpose() * y;
  }
  return d;
}

// Declared early for the entry points below; the later unnamed namespace block is the same
// namespace, so this is the function defined there.
tl_core::Result<RegressionSolution> solve(const Decomposition& svd, std::size_t n, std::size_t p);

}  // namespace

tl_core::Result<RegressionSolution> solve_regression_with_guardrails(const Eigen::MatrixXd& x,
                                                                     const Eigen::VectorXd& y) {
  // The in-place solve may destroy its arguments, so it works on copies to keep the caller's x and
  // y intact.
  Eigen::MatrixXd xc = x;
  Eigen::VectorXd yc = y;
  return solve_regression_with_guardrails_in_place(xc, yc);
}

tl_core::Result<RegressionSolution> solve_regression_with_guardrails_in_place(Eigen::Ref<Eigen::MatrixXd> x,
                                                                              Eigen::Ref<Eigen::VectorXd> y) {
  if (y.size() != x.rows()) {
    return tl_core::validation_error("regression response length (" + std::to_string(y.size()) +
                                     ") must match design rows (" + std::to_string(x.rows()) + ")");
  }
  const std::size_t n = static_cast<std::size_t>(x.rows());
  const std::size_t p = static_cast<std::size_t>(x.cols());
  if (n == 0 || p == 0) return tl_core::validation_error("pre-treatment covariates have zero pooled variance");

  return solve(decompose(x, y), n, p);
}

// Takes the sums of squares and cross products instead of the column. With sxx = 4 and sxy = 6, σ
// is 2 and Uᵀy is 3, so theta is 3 / 2 = 1.5, which equals sxy / sxx.
tl_core::Result<RegressionSolution> solve_single_column(double sxx, double sxy, std::size_t n) {
  // x = u·σ·1 with σ = ‖x‖ and u = x/σ: the thin decomposition of one column, so Uᵀy = xᵀy/σ.
  Decomposition d;
  const double sigma = std::sqrt(sxx);
  d.sigma = Eigen::VectorXd::Constant(1, sigma);
  d.uty = Eigen::VectorXd::Constant(1, sigma > 0.0 ? sxy / sigma : 0.0);
  d.v = Eigen::MatrixXd::Identity(1, 1);
  d.xtx = Eigen::MatrixXd::Constant(1, 1, sxx);
  d.xty = Eigen::VectorXd::Constant(1, sxy);
  if (n == 0) return tl_core::validation_error("pre-treatment covariates have zero pooled variance");
  return solve(d, n, 1);
}

namespace {

tl_core::Result<RegressionSolution> solve(const Decomposition& svd, std::size_t n, std::size_t p) {
  double smax = 0.0;
  for (Eigen::Index j = 0; j < svd.sigma.size(); ++j) smax = std::max(smax, svd.sigma[j]);
  if (svd.sigma.size() == 0 || !(smax > kZeroVariance)) {
    return tl_core::validation_error("pre-treatment covariates have zero pooled variance");
  }
  // The cutoff scales with the size and largest singular value but has a floor. For n = 100, p = 3
  // and smax = 10 it is about 3.6e-12; for smax = 0.1 the floor of 1e-12 applies.
  const double tol = std::max(16.0 * static_cast<double>(std::max(n, p)) * kEps * smax, kZeroVariance);
  std::size_t rank = 0;
  double smin = std::numeric_limits<double>::infinity();
  for (Eigen::Index j = 0; j < svd.sigma.size(); ++j) {
    if (svd.sigma[j] > tol) {
      ++rank;
      smin = std::min(smin, svd.sigma[j]);
    }
  }

  RegressionSolution out;
  // Only values above the cutoff enter this ratio. Singular values 10, 5 and 1e-13 with n = 100
  // give a condition number of 2 but rank 2 of 3, so the rank needs its own test below.
  if (std::isfinite(smin) && smin > 0.0) out.condition_number = smax / smin;
  out.rank = rank;
  // A design with fewer rows than columns has fewer than p singular values, so it cannot pass and
  // goes to ridge.
  if (rank >= p && out.condition_number && *out.condition_number <= kConditionLimit) {
    Eigen::VectorXd c = svd.uty;
    for (Eigen::Index j = 0; j < c.size(); ++j) c[j] = svd.sigma[j] > tol ? c[j] / svd.sigma[j] : 0.0;
    const Eigen::VectorXd theta = svd.v * c;
    if (theta.allFinite()) {
      out.theta.assign(theta.data(), theta.data() + theta.size());
      out.solver = RegressionSolver::Svd;
      return out;
    }
  }

  // The penalty follows the scale of XᵀX, whose largest eigenvalue is smax². For smax = 100 it
  // starts at 1e-4 and, growing tenfold per attempt, ends at 10 on the sixth.
  double lambda = std::max(smax * smax, 1.0) * kRidgeBase;
  for (int attempt = 0; attempt < kRidgeAttempts; ++attempt, lambda *= 10.0) {
    Eigen::MatrixXd a = svd.xtx;
    a.diagonal().array() += lambda;
    const auto l = tl_support::linalg::cholesky_lower(a);
    // A failed factorisation is not final: continue still runs the loop's step, so the next
    // attempt has a larger diagonal.
    if (!l) continue;
    Eigen::VectorXd theta = svd.xty;
    tl_support::linalg::cholesky_solve_in_place(*l, theta);
    if (!theta.allFinite()) continue;
    out.theta.assign(theta.data(), theta.data() + theta.size());
    // Records the penalty that worked; rank and condition number still describe the design without
    // it.
    out.ridge_lambda = lambda;
    out.solver = RegressionSolver::Ridge;
    return out;
  }
  return tl_core::computation_error("failed to solve CURE regression after ridge fallback");
}

}  // namespace

}  // namespace tl_inference::variance_reduction
