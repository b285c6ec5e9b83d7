// Visual predictive check: quantiles of the observations in equal-width time bins beside the
// prediction intervals of the same quantiles over replicates simulated from the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/omega.hpp"
#include "workflows/pharmacometrics/conc_model.hpp"

namespace tl_inference::vpc {

struct VpcConfig {
  std::vector<double> quantiles{0.05, 0.5, 0.95};
  std::size_t n_sim = 200;
  std::size_t n_bins = 10;
  std::uint64_t seed = 42;
  double pi_level = 0.90;
};

// The value of every quantile of a bin without observations.
inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

struct VpcBin {
  double time = 0.0;  // midpoint
  std::size_t n_obs = 0;
  // One value per quantile; kMissing throughout when n_obs is 0.
  std::vector<double> obs_quantiles;
  std::vector<double> sim_pi_lower;
  std::vector<double> sim_pi_median;
  std::vector<double> sim_pi_upper;
};

struct VpcResult {
  std::vector<VpcBin> bins;
  std::vector<double> quantiles;
  std::size_t n_sim = 0;
};

// Linear interpolation between the order statistics at ranks floor(h) and ceil(h),
// h = p (n - 1); 0 for no values.
double percentile(std::span<const double> values, double p);
// The same over values already sorted ascending.
double percentile_sorted(std::span<const double> sorted, double p);

// One generator for the call; each replicate draws every subject's eta (subject by subject),
// then one residual per observation in input order.
tl_core::Result<VpcResult> vpc_pk(PkModelKind kind, std::span<const double> times, std::span<const double> y,
                                  std::span<const std::uint64_t> subject_idx, std::size_t n_subjects,
                                  std::span<const double> doses, double f, std::span<const double> theta,
                                  const foce::OmegaMatrix& omega, const pk::ErrorModel& em, const VpcConfig& config);

// Largest n_bins x quantiles x (n_sim + 1) working set (values) a check accepts.
inline constexpr std::size_t kMaxVpcValues = std::size_t{1} << 28;

}  // namespace tl_inference::vpc
