/*
 * Extends a filtered state into the future by repeating the model's prediction step, then turns
 * the predicted observations into normal intervals. kalman_forecast picks the last filtered mean
 * and covariance and hands them to kalman_forecast_from_last, which can also be called directly
 * with a stored state. kalman_forecast_intervals works from that result alone and does not need
 * the model. Bad arguments give validation errors, numeric trouble in the intervals a computation
 * error.
 */
#include "inference/timeseries/forecast.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "support/special.hpp"

namespace tl_inference::timeseries::forecast {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using tl_core::computation_error;
using tl_core::validation_error;

tl_core::Result<KalmanForecastResult> kalman_forecast(const kalman::KalmanModel& model,
                                                      const kalman::KalmanFilterResult& filter_result,
                                                      std::uint64_t steps) {
  const std::size_t t_len = filter_result.filtered_means.size();
  if (t_len == 0) return validation_error("filter result must be non-empty");
  if (filter_result.filtered_covs.size() != t_len) return validation_error("filter result has inconsistent lengths");
  // The last filtered entry carries all the past the recursion needs; earlier entries are not
  // read.
  return kalman_forecast_from_last(model, filter_result.filtered_means[t_len - 1],
                                   filter_result.filtered_covs[t_len - 1], steps);
}

tl_core::Result<KalmanForecastResult> kalman_forecast_from_last(const kalman::KalmanModel& model,
                                                                const VectorXd& m_last, const MatrixXd& p_last,
                                                                std::uint64_t steps) {
  const auto n = static_cast<Eigen::Index>(model.n_state());
  if (steps == 0) return validation_error("steps must be > 0");
  if (m_last.size() != n) return validation_error("m_last has wrong length");
  if (p_last.rows() != n || p_last.cols() != n) return validation_error("p_last has wrong shape");
  // Every step appends four arrays: a count from outside input must not size them unbounded.
  if (steps > kMaxForecastSteps) return validation_error("steps must be <= " + std::to_string(kMaxForecastSteps));
  KalmanForecastResult out;
  out.state_means.reserve(steps);
  out.state_covs.reserve(steps);
  out.obs_means.reserve(steps);
  out.obs_covs.reserve(steps);
  VectorXd x = m_last;
  MatrixXd p = p_last;
  for (std::uint64_t h = 0; h < steps; ++h) {
    // The state advances before it is stored, so the first entry is one step ahead. With F = 0.5,
    // Q = H = R = 1, mean 4 and variance 1, it has state mean 2, state variance 1.25 and
    // observation variance 2.25.
    x = model.f() * x;
    const MatrixXd pp = model.f() * p * model.f().transpose() + model.q();
    // Averaging with the transpose removes the asymmetry left by rounding, which would otherwise
    // be carried into later steps.
    p = (pp + pp.transpose()) * 0.5;
    VectorXd y = model.h() * x;
    // R enters the observation covariance but is not fed back into p, since observation noise does
    // not move the state.
    const MatrixXd s = model.h() * p * model.h().transpose() + model.r();
    out.state_means.push_back(x);
    out.state_covs.push_back(p);
    out.obs_means.push_back(std::move(y));
    out.obs_covs.push_back((s + s.transpose()) * 0.5);
  }
  return out;
}

// Each interval covers its own component with probability 1 - alpha. Off-diagonal covariances are
// ignored, so the intervals are not a joint region.
tl_core::Result<KalmanForecastIntervals> kalman_forecast_intervals(const KalmanForecastResult& forecast, double alpha) {
  if (!std::isfinite(alpha) || !(alpha > 0.0 && alpha < 1.0)) return validation_error("alpha must be in (0, 1)");
  if (forecast.obs_means.size() != forecast.obs_covs.size()) {
    return validation_error("forecast result has inconsistent lengths");
  }
  if (forecast.obs_means.empty()) return validation_error("forecast result must be non-empty");
  const Eigen::Index d = forecast.obs_means[0].size();
  // All shapes are compared with the first entry up front, so the indexing in the later loop stays
  // in range.
  for (std::size_t j = 0; j < forecast.obs_means.size(); ++j) {
    if (forecast.obs_means[j].size() != d) {
      return validation_error("obs_means[" + std::to_string(j) + "] has inconsistent length");
    }
    if (forecast.obs_covs[j].rows() != d || forecast.obs_covs[j].cols() != d) {
      return validation_error("obs_covs[" + std::to_string(j) + "] has wrong shape");
    }
  }
  // The p-quantile is -√2·erfc_inv(2p) with p = 1 - alpha/2: alpha = 0.05 gives p = 0.975,
  // argument 1.95 and z ≈ 1.96.
  const double z = -std::numbers::sqrt2 * tl_support::special::erfc_inv(2.0 * (1.0 - alpha / 2.0));
  // A tiny alpha such as 1e-17 passes the range check, but 1 - alpha/2 rounds to 1, where no
  // finite quantile exists.
  if (!std::isfinite(z) || !(z > 0.0)) return computation_error("invalid z for alpha");
  KalmanForecastIntervals out;
  out.alpha = alpha;
  out.z = z;
  out.obs_lower.reserve(forecast.obs_means.size());
  out.obs_upper.reserve(forecast.obs_means.size());
  for (std::size_t j = 0; j < forecast.obs_means.size(); ++j) {
    VectorXd lo(d), hi(d);
    for (Eigen::Index i = 0; i < d; ++i) {
      const double mean = forecast.obs_means[j][i];
      const double var = forecast.obs_covs[j](i, i);
      if (!std::isfinite(mean) || !std::isfinite(var)) {
        return computation_error("forecast intervals failed: non-finite mean/variance");
      }
      // A variance of exactly 0 is accepted and gives an interval of zero width; a negative one
      // would make the square root NaN.
      if (var < 0.0) return computation_error("forecast intervals failed: negative marginal variance");
      const double half = z * std::sqrt(var);
      lo[i] = mean - half;
      hi[i] = mean + half;
    }
    out.obs_lower.push_back(std::move(lo));
    out.obs_upper.push_back(std::move(hi));
  }
  return out;
}

}  // namespace tl_inference::timeseries::forecast
