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
constexpr double kZeroVariance = 1e-12;
constexpr double kConditionLimit = 1e8;
constexpr double kRidgeBase = 1e-8;
constexpr int kRidgeAttempts = 6;

bool all_finite(const Eigen::VectorXd& v) { return v.allFinite(); }

// Singular values of X, Uᵀy and V of a thin decomposition X = U·diag(σ)·Vᵀ.
struct ThinSvd {
  Eigen::VectorXd sigma;
  Eigen::VectorXd uty;
  Eigen::MatrixXd v;
};

ThinSvd thin_svd(const Eigen::MatrixXd& x, const Eigen::VectorXd& y) {
  ThinSvd out;
  if (x.rows() >= x.cols()) {
    // Tall design: X = Q·R, so the decomposition of the p×p factor R = Ur·Σ·Vᵀ gives
    // U = Q·Ur and Uᵀy = Urᵀ·(Qᵀy); the n×p factor U is never formed.
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(x);
    Eigen::VectorXd qty = y;
    qty.applyOnTheLeft(qr.householderQ().adjoint());
    const Eigen::Index p = x.cols();
    const Eigen::MatrixXd r = qr.matrixQR().topRows(p).triangularView<Eigen::Upper>();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
    out.sigma = svd.singularValues();
    out.uty = svd.matrixU().transpose() * qty.head(p);
    out.v = svd.matrixV();
  } else {
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(x, Eigen::ComputeThinU | Eigen::ComputeThinV);
    out.sigma = svd.singularValues();
    out.uty = svd.matrixU().transpose() * y;
    out.v = svd.matrixV();
  }
  return out;
}

}  // namespace

tl_core::Result<RegressionSolution> solve_regression_with_guardrails(const Eigen::MatrixXd& x,
                                                                     const Eigen::VectorXd& y) {
  if (y.size() != x.rows()) {
    return tl_core::validation_error("regression response length (" + std::to_string(y.size()) +
                                     ") must match design rows (" + std::to_string(x.rows()) + ")");
  }
  const std::size_t n = static_cast<std::size_t>(x.rows());
  const std::size_t p = static_cast<std::size_t>(x.cols());
  if (n == 0 || p == 0) return tl_core::validation_error("pre-treatment covariates have zero pooled variance");

  const ThinSvd svd = thin_svd(x, y);
  double smax = 0.0;
  for (Eigen::Index j = 0; j < svd.sigma.size(); ++j) smax = std::max(smax, svd.sigma[j]);
  if (svd.sigma.size() == 0 || !(smax > kZeroVariance)) {
    return tl_core::validation_error("pre-treatment covariates have zero pooled variance");
  }
  const double tol = std::max(16.0 * static_cast<double>(std::max(n, p)) * kEps * smax, kZeroVariance);
  std::size_t rank = 0;
  double smin = std::numeric_limits<double>::infinity();
  for (Eigen::Index j = 0; j < svd.sigma.size(); ++j) {
    if (svd.sigma[j] > tol) {
      ++rank;
      smin = std::min(smin, svd.sigma[j]);
    }
  }
  std::optional<double> condition;
  if (std::isfinite(smin) && smin > 0.0) condition = smax / smin;

  RegressionSolution out;
  out.condition_number = condition;
  out.rank = rank;
  if (rank >= p && condition && *condition <= kConditionLimit) {
    Eigen::VectorXd c = svd.uty;
    for (Eigen::Index j = 0; j < c.size(); ++j) c[j] = svd.sigma[j] > tol ? c[j] / svd.sigma[j] : 0.0;
    const Eigen::VectorXd theta = svd.v * c;
    if (all_finite(theta)) {
      out.theta.assign(theta.data(), theta.data() + theta.size());
      out.solver = RegressionSolver::Svd;
      return out;
    }
  }

  const Eigen::MatrixXd a0 = x.transpose() * x;
  const Eigen::VectorXd b = x.transpose() * y;
  double lambda = std::max(smax * smax, 1.0) * kRidgeBase;
  for (int attempt = 0; attempt < kRidgeAttempts; ++attempt, lambda *= 10.0) {
    Eigen::MatrixXd a = a0;
    a.diagonal().array() += lambda;
    const auto l = tl_support::linalg::cholesky_lower(a);
    if (!l) continue;
    Eigen::VectorXd theta = b;
    tl_support::linalg::cholesky_solve_in_place(*l, theta);
    if (!all_finite(theta)) continue;
    out.theta.assign(theta.data(), theta.data() + theta.size());
    out.ridge_lambda = lambda;
    out.solver = RegressionSolver::Ridge;
    return out;
  }
  return tl_core::computation_error("failed to solve CURE regression after ridge fallback");
}

}  // namespace tl_inference::variance_reduction
