/*
 * Turns replicate values into a confidence interval, either the plain percentile one or one whose
 * quantile levels are shifted by a bias correction z0. The plain one also serves when the estimate
 * lies outside all replicates, which raises the caller's flag, and when z0 is nearly 0, which does
 * not.
 */
#include <algorithm>
#include <cmath>

#include "inference/estimators/bootstrap_ci.hpp"
#include "inference/population/saem_bootstrap.hpp"
#include "support/special.hpp"

namespace tl_inference::saem {

tl_core::Result<std::pair<double, double>> compute_ci(std::span<const double> values, double theta_hat,
                                                      double conf_level, bool bca, bool* percentile_fallback) {
  if (percentile_fallback != nullptr) *percentile_fallback = false;
  if (!bca) return bootstrap_ci::percentile_interval(values, conf_level);
  // An estimate beyond every replicate has an infinite bias correction, which would put
  // both ends on the extreme replicate: the percentile interval stands in.
  if (std::isfinite(theta_hat) && !values.empty() &&
      (std::ranges::all_of(values, [&](double v) { return v > theta_hat; }) ||
       std::ranges::all_of(values, [&](double v) { return v < theta_hat; }))) {
    if (percentile_fallback != nullptr) *percentile_fallback = true;
    return bootstrap_ci::percentile_interval(values, conf_level);
  }
  const double z0 = TL_TRY(bootstrap_ci::estimate_bias_correction_z0(values, theta_hat));
  // At z0 = 0 the levels below reduce to alpha and 1 - alpha, the percentile levels.
  if (std::fabs(z0) < 1e-6) return bootstrap_ci::percentile_interval(values, conf_level);
  const auto clamp = [](double x) { return std::fmin(std::fmax(x, 1e-12), 0.999999999999); };
  const double alpha = clamp((1.0 - conf_level) / 2.0);
  const double z_lo = tl_support::special::normal_quantile(alpha);
  const double z_hi = tl_support::special::normal_quantile(clamp(1.0 - alpha));
  // With conf_level 0.95 and z0 = 0.1, z_lo = -1.96 and z_hi = 1.96 become -1.76 and 2.16, so the
  // levels move up from 0.025 and 0.975 to about 0.039 and 0.985.
  const double a1 = clamp(tl_support::special::normal_cdf(2.0 * z0 + z_lo));
  const double a2 = clamp(tl_support::special::normal_cdf(2.0 * z0 + z_hi));
  const double q1 = bootstrap_ci::quantile_linear(values, a1);
  const double q2 = bootstrap_ci::quantile_linear(values, a2);
  return std::pair{std::fmin(q1, q2), std::fmax(q1, q2)};
}

}  // namespace tl_inference::saem
