/*
 * Turns bootstrap replicates into confidence limits by reading quantiles from a sorted copy. The
 * percentile interval reads them at the nominal tail levels. The BCa interval first shifts those
 * levels, using a bias term from the share of replicates below the estimate and an acceleration
 * from the skewness of jackknife estimates. Errors from either step are passed on before any
 * quantile is taken.
 */
#include "inference/estimators/bootstrap_ci.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "support/numtext.hpp"
#include "support/sort.hpp"
#include "support/special.hpp"

namespace tl_inference::bootstrap_ci {

namespace {

// Levels of exactly 0 or 1 would map to infinite normal quantiles; these bounds keep them finite.
constexpr double kLevelLo = 1e-12;
constexpr double kLevelHi = 0.999999999999;

double clamp_level(double p) { return p < kLevelLo ? kLevelLo : (p > kLevelHi ? kLevelHi : p); }

// min/max that return the other operand when one is NaN.
double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// Signed key with the order of the IEEE total order.
std::int64_t total_order_key(double x) {
  // Read as integers, negative doubles sort backwards, since a larger magnitude has larger bits.
  // Flipping all bits but the sign reverses them: -2.0 lands below -1.0, and -0.0 gets key -1,
  // just below the 0 of +0.0.
  const auto i = std::bit_cast<std::int64_t>(x);
  return i < 0 ? i ^ std::numeric_limits<std::int64_t>::max() : i;
}

tl_core::Status check_conf_level(double conf_level) {
  // Stated as the accepted range, so a NaN level fails the test and is refused.
  if (conf_level > 0.0 && conf_level < 1.0) return {};
  return tl_core::validation_error("conf_level must be in (0,1), got " + tl_support::fmt_float(conf_level));
}

}  // namespace

double normal_cdf(double x) {
  if (std::isnan(x)) return x;
  // Using erfc directly keeps precision in the lower tail, where 1 - erf would cancel.
  return 0.5 * tl_support::special::erfc(-x / std::sqrt(2.0));
}

double normal_quantile(double p) {
  const double q = 2.0 * p;
  if (q <= 0.0) return std::numeric_limits<double>::infinity() * -1.0;
  if (q >= 2.0) return std::numeric_limits<double>::infinity();
  // Inverts normal_cdf: p = 0.5 gives q = 1, whose inverse erfc is 0.
  return -std::sqrt(2.0) * tl_support::special::erfc_inv(q);
}

double quantile_linear_sorted(std::span<const double> values, double q) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (n == 1) return values[0];
  if (!(q >= 0.0)) q = 0.0;  // NaN reads as 0
  if (q > 1.0) q = 1.0;
  // With n = 5 and q = 0.3, pos is 1.2, so the result is 0.8 · values[1] + 0.2 · values[2].
  const double pos = q * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  // A whole position needs no weights, and skipping them avoids 0 times infinity, which is NaN.
  if (lo == hi) return values[lo];
  const double w = pos - static_cast<double>(lo);
  return (1.0 - w) * values[lo] + w * values[hi];
}

double quantile_linear(std::span<const double> values, double q) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> sorted(values.begin(), values.end());
  // Plain < is no valid ordering once NaN occurs; the integer keys order every bit pattern.
  tl_support::sort::stable_sort(std::span<double>(sorted),
                                [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return quantile_linear_sorted(sorted, q);
}

tl_core::Result<std::pair<double, double>> percentile_interval(std::span<const double> estimates, double conf_level) {
  if (estimates.size() < 2) return tl_core::validation_error("percentile_interval requires at least 2 samples");
  TL_TRY_VOID(check_conf_level(conf_level));
  // A level of 0.95 leaves 0.025 in each tail.
  const double alpha = (1.0 - conf_level) / 2.0;
  const double a = quantile_linear(estimates, alpha);
  const double b = quantile_linear(estimates, 1.0 - alpha);
  return std::pair<double, double>{nan_min(a, b), nan_max(a, b)};
}

tl_core::Result<double> estimate_bias_correction_z0(std::span<const double> bootstrap_samples, double theta_hat) {
  if (bootstrap_samples.empty()) {
    return tl_core::validation_error("estimate_bias_correction_z0 requires non-empty bootstrap_samples");
  }
  if (!std::isfinite(theta_hat)) return tl_core::validation_error("theta_hat must be finite");
  std::size_t below = 0;
  std::size_t ties = 0;
  for (double s : bootstrap_samples) {
    if (!std::isfinite(s)) return tl_core::non_finite_error("bootstrap_samples must contain only finite values");
    if (s < theta_hat) ++below;
    if (s == theta_hat) ++ties;
  }
  // With 4 of 10 samples below and 2 ties, p = (4 + 1) / 10 = 0.5 and z0 is 0. If all samples lie
  // on one side, p is 0 or 1 and the clamp keeps z0 finite.
  const double p =
      (static_cast<double>(below) + static_cast<double>(ties) / 2.0) / static_cast<double>(bootstrap_samples.size());
  return normal_quantile(clamp_level(p));
}

tl_core::Result<double> estimate_acceleration_from_jackknife(std::span<const double> jackknife_estimates) {
  if (jackknife_estimates.size() < 3) {
    return tl_core::validation_error("estimate_acceleration_from_jackknife requires at least 3 jackknife estimates");
  }
  double sum = 0.0;
  for (double v : jackknife_estimates) {
    if (!std::isfinite(v)) return tl_core::non_finite_error("jackknife_estimates must contain only finite values");
    sum += v;
  }
  const double m = sum / static_cast<double>(jackknife_estimates.size());
  double s2 = 0.0;
  double s3 = 0.0;
  for (double v : jackknife_estimates) {
    // The sign matters for the cubes: estimates 1, 2, 6 have mean 3 and d = 2, 1, -3, so s2 = 14,
    // s3 = -18 and a is about -0.057.
    const double d = m - v;
    s2 += d * d;
    s3 += d * d * d;
  }
  if (!(s2 > 0.0 && std::isfinite(s2))) return 0.0;
  const double a = s3 / (6.0 * std::pow(s2, 1.5));
  if (!std::isfinite(a)) return tl_core::computation_error("acceleration estimate is non-finite");
  return a;
}

tl_core::Result<BcaInterval> bca_interval(std::span<const double> bootstrap_samples, double theta_hat,
                                          std::span<const double> jackknife_estimates, double conf_level) {
  TL_TRY_VOID(check_conf_level(conf_level));
  if (bootstrap_samples.size() < 2)
    return tl_core::validation_error("bca_interval requires at least 2 bootstrap samples");
  const double z0 = TL_TRY(estimate_bias_correction_z0(bootstrap_samples, theta_hat));
  const double a = TL_TRY(estimate_acceleration_from_jackknife(jackknife_estimates));
  const double alpha = (1.0 - conf_level) / 2.0;
  // Maps a nominal level to the BCa level. With z0 = 0 and a = 0 it returns the level itself,
  // giving the percentile interval. With z0 = 0.1 and a = 0, level 0.025 has z = -1.96 and becomes
  // Φ(-1.76), about 0.039.
  auto adjusted = [&](double p) {
    const double z = normal_quantile(clamp_level(p));
    const double t = z0 + z;
    const double d = 1.0 - a * t;
    if (!std::isfinite(d) || std::fabs(d) < 1e-12) return std::signbit(d) ? kLevelLo : kLevelHi;
    return clamp_level(normal_cdf(z0 + t / d));
  };
  BcaInterval out;
  out.alpha_low_adj = adjusted(alpha);
  out.alpha_high_adj = adjusted(1.0 - alpha);
  const double qlo = quantile_linear(bootstrap_samples, out.alpha_low_adj);
  const double qhi = quantile_linear(bootstrap_samples, out.alpha_high_adj);
  // The adjusted levels need not keep their order, so the limits are sorted here to hold lower <=
  // upper.
  out.lower = nan_min(qlo, qhi);
  out.upper = nan_max(qlo, qhi);
  out.z0 = z0;
  out.acceleration = a;
  out.alpha_low = alpha;
  out.alpha_high = 1.0 - alpha;
  out.n_bootstrap = bootstrap_samples.size();
  out.n_jackknife = jackknife_estimates.size();
  return out;
}

}  // namespace tl_inference::bootstrap_ci
