// Expectation-maximisation fit of a state-space model: the filter and smoother under the
// current model give the smoothed moments, the M-step replaces Q and R (and, for a scalar
// model, F and H) by their closed-form maximisers. m0 and P0 are never changed.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "inference/timeseries/kalman.hpp"

namespace tl_inference::timeseries::em {

struct KalmanEmConfig {
  std::uint64_t max_iter = 50;
  double tol = 1e-6;  // converged: the projected remaining parameter change, relative, below tol
  double min_diag = 1e-12;
  bool estimate_q = true;
  bool estimate_r = true;
  bool estimate_f = false;  // n_state = n_obs = 1 only
  bool estimate_h = false;  // n_state = n_obs = 1 only, with Q fixed
};

struct KalmanEmResult {
  kalman::KalmanModel model;
  std::vector<double> loglik_trace;  // one entry per model visited, the input first
  std::uint64_t n_iter = 0;
  bool converged = false;
};

// E[x xᵀ] = P + m mᵀ.
Eigen::MatrixXd e_xx(const Eigen::VectorXd& m, const Eigen::MatrixXd& p);
// E[x_{t+1} x_tᵀ] = P_{t+1} Jᵀ + m_{t+1} m_tᵀ with J the smoother gain of step t.
Eigen::MatrixXd e_xnext_x(const Eigen::VectorXd& m_next, const Eigen::VectorXd& m, const Eigen::MatrixXd& p_next,
                          const Eigen::MatrixXd& j);

// Symmetrised, diagonal raised to min_diag, and jittered (base·10^k, k < 20) until it has a
// Cholesky factor. name ("Q" or "R") appears only in the large-jitter warning.
tl_core::Result<Eigen::MatrixXd> ensure_spd(std::string_view name, const Eigen::MatrixXd& a, double min_diag);

tl_core::Result<KalmanEmResult> kalman_em(const kalman::KalmanModel& model, std::span<const Eigen::VectorXd> ys,
                                          const KalmanEmConfig& config);

}  // namespace tl_inference::timeseries::em
