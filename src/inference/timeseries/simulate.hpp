// Reproducible sample paths of a state-space model: one ChaCha12 generator per call, drawn
// in a fixed order (start state, then v_0, then w_t and v_t for each later step), so a
// shorter path is a prefix of a longer one with the same seed.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "inference/timeseries/kalman.hpp"
#include "support/rng.hpp"

namespace tl_inference::timeseries::simulate {

// Longest path one call simulates (the result holds two arrays per step).
inline constexpr std::uint64_t kMaxSimulationSteps = 10'000'000;

struct KalmanSimResult {
  std::vector<Eigen::VectorXd> xs;
  std::vector<Eigen::VectorXd> ys;
};

// One draw from N(0, cov); a semidefinite cov goes through its eigendecomposition. Always
// consumes cov.rows() standard normal draws.
tl_core::Result<Eigen::VectorXd> sample_mvn_zero(tl_support::ChaCha12Rng& rng, const Eigen::MatrixXd& cov);

tl_core::Result<KalmanSimResult> kalman_simulate_with_x0(const kalman::KalmanModel& model, std::uint64_t t_max,
                                                         std::uint64_t seed, const std::optional<Eigen::VectorXd>& x0);

}  // namespace tl_inference::timeseries::simulate
