// Forecasts of a state-space model from its last filtered state, with normal intervals for
// each observation component.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "inference/timeseries/kalman.hpp"

namespace tl_inference::timeseries::forecast {

// Largest forecast horizon (the result holds four arrays per step).
inline constexpr std::uint64_t kMaxForecastSteps = 1'000'000;

// Entry h-1 of each list is the forecast h steps after the last observation.
struct KalmanForecastResult {
  std::vector<Eigen::VectorXd> state_means;
  std::vector<Eigen::MatrixXd> state_covs;
  std::vector<Eigen::VectorXd> obs_means;
  std::vector<Eigen::MatrixXd> obs_covs;
};

struct KalmanForecastIntervals {
  std::vector<Eigen::VectorXd> obs_lower;
  std::vector<Eigen::VectorXd> obs_upper;
  double alpha = 0.0;
  double z = 0.0;  // standard normal quantile at 1 - alpha/2
};

tl_core::Result<KalmanForecastResult> kalman_forecast(const kalman::KalmanModel& model,
                                                      const kalman::KalmanFilterResult& filter_result,
                                                      std::uint64_t steps);
tl_core::Result<KalmanForecastResult> kalman_forecast_from_last(const kalman::KalmanModel& model,
                                                                const Eigen::VectorXd& m_last,
                                                                const Eigen::MatrixXd& p_last, std::uint64_t steps);
tl_core::Result<KalmanForecastIntervals> kalman_forecast_intervals(const KalmanForecastResult& forecast, double alpha);

}  // namespace tl_inference::timeseries::forecast
