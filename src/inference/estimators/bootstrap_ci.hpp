// Two-sided bootstrap confidence intervals from replicate estimates: the percentile interval
// and the bias-corrected and accelerated (BCa) interval with a jackknife acceleration. Pure
// functions over read-only spans; every quantile is taken on a private sorted copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/error.hpp"

namespace tl_inference::bootstrap_ci {

struct BcaInterval {
  double lower = 0.0;
  double upper = 0.0;
  double z0 = 0.0;
  double acceleration = 0.0;
  double alpha_low = 0.0;   // (1 − conf_level)/2
  double alpha_high = 0.0;  // 1 − alpha_low
  double alpha_low_adj = 0.0;
  double alpha_high_adj = 0.0;
  std::uint64_t n_bootstrap = 0;
  std::uint64_t n_jackknife = 0;
};

// Φ and Φ⁻¹ through erfc and its inverse; Φ⁻¹(0) = −∞, Φ⁻¹(1) = +∞.
double normal_cdf(double x);
double normal_quantile(double p);

// Linear interpolation between order statistics (type 7) of ascending values; q is clamped
// to [0, 1]. NaN for no values.
double quantile_linear_sorted(std::span<const double> values, double q);
// The same on a copy sorted by the IEEE total order (NaN of either sign at its end).
double quantile_linear(std::span<const double> values, double q);

tl_core::Result<std::pair<double, double>> percentile_interval(std::span<const double> estimates, double conf_level);

// Φ⁻¹ of the share of samples below theta_hat (ties counted half), clamped to [1e-12, 1 − 1e-12].
tl_core::Result<double> estimate_bias_correction_z0(std::span<const double> bootstrap_samples, double theta_hat);

// a = Σd³ / (6 (Σd²)^1.5) with d = mean − θ_i; 0 when all estimates are equal.
tl_core::Result<double> estimate_acceleration_from_jackknife(std::span<const double> jackknife_estimates);

tl_core::Result<BcaInterval> bca_interval(std::span<const double> bootstrap_samples, double theta_hat,
                                          std::span<const double> jackknife_estimates, double conf_level);

}  // namespace tl_inference::bootstrap_ci
