/*
 * Adds independent Gaussian noise to z0 in place, using the first positive setting among
 * overdispersed, relative and absolute jitter; with none, z0 and rng stay untouched.
 */
#include "inference/nuts.hpp"

namespace tl_inference::nuts::detail {

Status apply_start_jitter(const NutsConfig& config, std::span<const std::pair<double, double>> bounds,
                          const tl_prob::transforms::ParameterTransform& transform, std::span<const double> theta0,
                          std::span<double> z0, tl_support::ChaCha12Rng& rng) {
  double r = 0.0;
  double cap = 0.0;
  if (config.init_overdispersed_rel && *config.init_overdispersed_rel > 0.0) {
    r = *config.init_overdispersed_rel;
    cap = 20.0;
  } else if (config.init_jitter_rel && *config.init_jitter_rel > 0.0) {
    r = *config.init_jitter_rel;
    cap = 5.0;
  } else if (config.init_jitter > 0.0) {
    for (double& z : z0) z += config.init_jitter * rng.standard_normal();
    return {};
  } else {
    return {};
  }
  const auto& bij = transform.bijectors();
  // Coordinates beyond the shortest input keep their value and draw nothing from rng.
  const std::size_t n = std::min({z0.size(), bounds.size(), theta0.size(), bij.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const auto [lo, hi] = bounds[i];
    const bool lo_finite = std::isfinite(lo), hi_finite = std::isfinite(hi);
    // Stays 0 without a finite bound, which selects the fallback based on |z0[i]|.
    double scale = 0.0;
    if (lo_finite && hi_finite)
      scale = std::fabs(hi - lo);
    else if (lo_finite != hi_finite)
      scale = std::max(std::fabs(theta0[i]), 1.0);
    // Dividing by the slope turns a theta-sized spread into a z-sized one: bounds 0 and 10, r =
    // 0.1 and slope 2 give 1 / 2 = 0.5.
    double sd;
    if ((lo_finite || hi_finite) && r * scale > 0.0)
      sd = r * scale / std::max(std::fabs(bij[i].jacobian(z0[i])), 1e-12);
    else
      sd = r * (std::fabs(z0[i]) + 1.0);
    // A nearly flat transform makes the quotient huge, so cap limits it.
    sd = std::clamp(sd, 1e-6, cap);
    z0[i] += sd * rng.standard_normal();
  }
  return {};
}

}  // namespace tl_inference::nuts::detail
