/*
 * Draws Gaussian vectors and strings them into state and observation paths. The path loop owns one
 * generator and passes it by reference to every noise draw, so the order of calls fixes the result
 * for a seed. A failed draw ends the simulation with its error, and no partial path is returned.
 */
#include "inference/timeseries/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "support/linalg.hpp"

namespace tl_inference::timeseries::simulate {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using tl_core::computation_error;
using tl_core::non_finite_error;
using tl_core::validation_error;

tl_core::Result<VectorXd> sample_mvn_zero(tl_support::ChaCha12Rng& rng, const MatrixXd& cov) {
  if (cov.rows() == 0 || cov.rows() != cov.cols()) return validation_error("cov must be square and non-empty");
  const Eigen::Index d = cov.rows();
  MatrixXd b;
  // Either branch leaves a b with b·bᵀ = cov, up to rounding and clipped eigenvalues, so b·z has
  // covariance cov for standard normal z.
  if (auto l = tl_support::linalg::cholesky_lower(cov)) {
    b = std::move(*l);
    b.triangularView<Eigen::StrictlyUpper>().setZero();
  } else {
    const MatrixXd s = (cov + cov.transpose()) * 0.5;
    Eigen::SelfAdjointEigenSolver<MatrixXd> eig(s);
    double lambda_min = std::numeric_limits<double>::infinity();
    double largest = 0.0;
    for (Eigen::Index j = 0; j < d; ++j) {
      const double lam = eig.eigenvalues()[j];
      if (!std::isfinite(lam)) continue;
      lambda_min = std::min(lambda_min, lam);
      largest = std::max(largest, std::fabs(lam));
    }
    // Rounding may push a zero eigenvalue slightly below zero; with a largest eigenvalue of 4,
    // values down to -4e-12 pass and are clipped to zero below.
    if (eig.info() != Eigen::Success || lambda_min < -1e-12 * std::max(largest, 1.0)) {
      return computation_error("covariance not PSD (min eigenvalue < 0)");
    }
    b = eig.eigenvectors();
    for (Eigen::Index j = 0; j < d; ++j) b.col(j) *= std::sqrt(std::max(eig.eigenvalues()[j], 0.0));
  }
  VectorXd z(d);
  for (Eigen::Index i = 0; i < d; ++i) z[i] = rng.standard_normal();
  return VectorXd(b * z);
}

tl_core::Result<KalmanSimResult> kalman_simulate_with_x0(const kalman::KalmanModel& model, std::uint64_t t_max,
                                                         std::uint64_t seed, const std::optional<VectorXd>& x0) {
  if (t_max == 0) return validation_error("t_max must be > 0");
  if (t_max > kMaxSimulationSteps) return validation_error("t_max must be <= " + std::to_string(kMaxSimulationSteps));
  tl_support::ChaCha12Rng rng(seed);
  const auto n = static_cast<Eigen::Index>(model.n_state());
  VectorXd x;
  // A given x0 is used exactly and takes no draws, so its noise starts earlier in the generator's
  // stream than with a drawn start.
  if (!x0) {
    x = model.m0() + TL_TRY(sample_mvn_zero(rng, model.p0()));
  } else {
    if (x0->size() != n) {
      return validation_error("x0 has wrong length: expected " + std::to_string(n) + ", got " +
                              std::to_string(x0->size()));
    }
    if (!x0->allFinite()) return non_finite_error("x0 must contain only finite values");
    x = *x0;
  }
  KalmanSimResult out;
  out.xs.reserve(t_max);
  out.ys.reserve(t_max);
  for (std::uint64_t t = 0; t < t_max; ++t) {
    // The start is already the state at t = 0, so the transition and its noise begin at t = 1.
    if (t > 0) {
      const VectorXd w = TL_TRY(sample_mvn_zero(rng, model.q()));
      x = model.f() * x + w;
    }
    const VectorXd v = TL_TRY(sample_mvn_zero(rng, model.r()));
    out.ys.push_back(model.h() * x + v);
    out.xs.push_back(x);
  }
  return out;
}

}  // namespace tl_inference::timeseries::simulate
