// Linear-Gaussian state-space model, the Kalman filter with missing observations and the
// Rauch-Tung-Striebel smoother.
//
//   x_{t+1} = F x_t + w_t,  w_t ~ N(0, Q)
//   y_t     = H x_t + v_t,  v_t ~ N(0, R)
//   x_0     ~ N(m0, P0)     (the prior of the first state itself)
//
// A missing observation component is NaN; an infinite one is an error.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::timeseries::kalman {

inline constexpr double kLn2Pi = 1.8378770664093453;

// Q symmetric (within 1e-10·max(max|a|, 1)) and positive semidefinite.
tl_core::Status validate_covariance_psd(std::string_view name, const Eigen::MatrixXd& a);
// Symmetric within the same tolerance, strictly positive diagonal, Cholesky factor exists.
tl_core::Status validate_covariance_spd(std::string_view name, const Eigen::MatrixXd& a);

// Validated once at construction, never modified afterwards; the covariances are stored as
// passed in (not symmetrised).
class KalmanModel {
 public:
  static tl_core::Result<KalmanModel> create(Eigen::MatrixXd f, Eigen::MatrixXd q, Eigen::MatrixXd h, Eigen::MatrixXd r,
                                             Eigen::VectorXd m0, Eigen::MatrixXd p0);
  // AR(1) state observed with additive noise (n = m = 1).
  static tl_core::Result<KalmanModel> ar1(double phi, double q, double r, double m0, double p0);

  std::size_t n_state() const { return static_cast<std::size_t>(f_.rows()); }
  std::size_t n_obs() const { return static_cast<std::size_t>(h_.rows()); }
  bool is_scalar() const { return f_.rows() == 1 && h_.rows() == 1; }

  const Eigen::MatrixXd& f() const { return f_; }
  const Eigen::MatrixXd& q() const { return q_; }
  const Eigen::MatrixXd& h() const { return h_; }
  const Eigen::MatrixXd& r() const { return r_; }
  const Eigen::VectorXd& m0() const { return m0_; }
  const Eigen::MatrixXd& p0() const { return p0_; }

 private:
  KalmanModel() = default;
  Eigen::MatrixXd f_, q_, h_, r_;
  Eigen::VectorXd m0_;
  Eigen::MatrixXd p0_;
};

// One observation without its missing components (k >= 1 observed).
struct ReducedObservation {
  std::vector<std::size_t> observed_idx;
  Eigen::VectorXd y_obs;
  Eigen::MatrixXd h_obs;
  Eigen::MatrixXd r_obs;
};

// Nothing when every component is NaN.
tl_core::Result<std::optional<ReducedObservation>> reduce_observation(const KalmanModel& model,
                                                                      const Eigen::VectorXd& y);

struct KalmanFilterResult {
  std::vector<Eigen::VectorXd> predicted_means;
  std::vector<Eigen::MatrixXd> predicted_covs;
  std::vector<Eigen::VectorXd> filtered_means;
  std::vector<Eigen::MatrixXd> filtered_covs;
  double log_likelihood = 0.0;
};

tl_core::Result<KalmanFilterResult> kalman_filter(const KalmanModel& model, std::span<const Eigen::VectorXd> ys);

// The filter's log-likelihood without storing any array. Runs the same arithmetic as
// kalman_filter (so the value is identical to its log_likelihood); the scalar model
// (n = m = 1) allocates nothing.
struct KalmanLoglik {
  static tl_core::Result<double> run(const KalmanModel& model, std::span<const Eigen::VectorXd> ys);
  // One observation component (n_obs = 1) with observations y_t = ys[t] - shift.
  static tl_core::Result<double> scalar_series(const KalmanModel& model, std::span<const double> ys, double shift);
};

// The entries of a model with n = m = 1.
struct ScalarStateSpace {
  double f, q, h, r, m0, p0;
};

// The log-likelihood of kalman_filter for a scalar model (already validated, e.g. through
// KalmanModel::ar1's checks) over observations ys[t] - shift, without building the model.
tl_core::Result<double> scalar_loglik(const ScalarStateSpace& model, std::span<const double> ys, double shift);

// kalman_filter of a scalar model over scalar observations, each array flat (entry t of each
// is the only entry of the filter's vector or matrix t).
struct ScalarFilterArrays {
  std::vector<double> predicted_means, predicted_covs, filtered_means, filtered_covs;
  double log_likelihood = 0.0;
};
tl_core::Result<ScalarFilterArrays> scalar_filter(const ScalarStateSpace& model, std::span<const double> ys);

// smoothed_means of rts_smoother after kalman_filter for a scalar model over ys[t] - shift,
// computed on flat arrays (the same values).
tl_core::Result<std::vector<double>> scalar_smoothed_means(const ScalarStateSpace& model, std::span<const double> ys,
                                                           double shift);

struct KalmanSmootherResult {
  std::vector<Eigen::VectorXd> smoothed_means;
  std::vector<Eigen::MatrixXd> smoothed_covs;
};

tl_core::Result<KalmanSmootherResult> rts_smoother(const KalmanModel& model, const KalmanFilterResult& fr);

// Smoother gain P_f Fᵀ P_p⁻¹ through the Cholesky factor of P_p; absent when P_p has none.
std::optional<Eigen::MatrixXd> smoother_gain(const Eigen::MatrixXd& f, const Eigen::MatrixXd& p_filtered,
                                             const Eigen::MatrixXd& p_predicted_next);

}  // namespace tl_inference::timeseries::kalman
