/*
 * Fits an exponential delay rate to bucketed lags and uses it to scale up counts seen after a
 * limited window. The fit validates the buckets, searches the log rate on successively finer
 * grids, and takes a standard error from the curvature at the best point. That error is optional,
 * and correct treats a missing one as zero, leaving only the count's own noise in its result.
 */
#include "inference/ads/delay_correction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/checks.hpp"

namespace tl_inference::ads {

using tl_core::validation_error;

tl_core::Result<DelayCorrectionModel> DelayCorrectionModel::create(double lambda, std::optional<double> lambda_se) {
  if (!std::isfinite(lambda) || !(lambda > 0.0)) return validation_error("lambda must be finite and > 0");
  if (lambda_se && (!std::isfinite(*lambda_se) || *lambda_se < 0.0)) {
    return validation_error("lambda_se must be finite and >= 0");
  }
  return DelayCorrectionModel(lambda, lambda_se);
}

namespace {

// Negative log-likelihood of interval-censored exponential delays at θ = ln λ.
double delay_nll(std::span<const LagBucket> buckets, double theta) {
  const double lambda = std::exp(theta);
  double f = 0.0;
  double lower = 0.0;
  for (const LagBucket& b : buckets) {
    if (b.weight > 0.0) {
      // Probability of a delay between the two bounds, as a difference of survival values. Far in
      // the tail both can round to the same number, so the floor keeps the logarithm finite.
      const double mass = std::exp(-lambda * lower) - std::exp(-lambda * b.upper);
      f -= b.weight * std::log(std::max(mass, 1e-12));
    }
    // Moves on for a zero-weight bucket too, otherwise the next bucket would start at the wrong
    // bound.
    lower = b.upper;
  }
  return f;
}

}  // namespace

tl_core::Result<DelayCorrectionModel> DelayCorrectionModel::fit_from_weighted_lag_buckets(
    std::span<const LagBucket> buckets) {
  if (buckets.empty()) return validation_error("lag buckets must be non-empty");
  double previous = 0.0;
  double total = 0.0;
  for (std::size_t k = 0; k < buckets.size(); ++k) {
    const LagBucket& b = buckets[k];
    // Since previous starts at 0, the first bound must be positive; increasing bounds also keep
    // each bucket's mass from going negative.
    if (!std::isfinite(b.upper) || !(b.upper > previous)) {
      return validation_error("bucket " + std::to_string(k) + " upper bound must be finite and strictly increasing");
    }
    if (!std::isfinite(b.weight) || b.weight < 0.0) {
      return validation_error("bucket " + std::to_string(k) + " weight must be finite and >= 0");
    }
    previous = b.upper;
    total += b.weight;
  }
  if (!(total > 0.0)) return validation_error("lag buckets must contain at least one observation");

  // Four 256-point grids over θ, each spanning two steps of the previous one around its best
  // point. A point wins only when strictly better, so ties keep the earlier point.
  constexpr int kPoints = 256;
  double best_theta = 0.0;
  double best = std::numeric_limits<double>::infinity();
  // The first grid runs from θ = -12 to 6, so λ from about 6e-6 to 403.
  double h = 18.0 / 255.0;
  for (int j = 0; j < kPoints; ++j) {
    const double theta = static_cast<double>(j) * h - 12.0;
    const double f = delay_nll(buckets, theta);
    if (f < best) {
      best = f;
      best_theta = theta;
    }
  }
  for (int stage = 1; stage < 4; ++stage) {
    const double c = best_theta;
    const double a = c - h;
    // The numerator is 2h, so each stage shrinks the spacing 127.5 times: about 0.07, 5.5e-4,
    // 4.3e-6, then 3.4e-8. The window is centred on the best point so far, and may reach slightly
    // past the first grid's ends.
    const double step = (h + c - a) / 255.0;
    for (int i = 0; i < kPoints; ++i) {
      const double theta = a + step * static_cast<double>(i);
      const double f = delay_nll(buckets, theta);
      if (f < best) {
        best = f;
        best_theta = theta;
      }
    }
    h = step;
  }
  // Still at its starting infinity if no grid point gave a finite value.
  if (!std::isfinite(best)) return tl_core::computation_error("failed to fit delay correction model from lag buckets");

  constexpr double kStep = 0.001;
  // Second derivative in θ by central differences; the divisor is kStep squared.
  const double curvature =
      (delay_nll(buckets, best_theta - kStep) - 2.0 * best + delay_nll(buckets, best_theta + kStep)) / 1e-6;
  const double lambda = std::exp(best_theta);
  if (!std::isfinite(lambda) || lambda == 0.0) return validation_error("lambda must be finite and > 0");
  std::optional<double> se;
  // The error of θ is 1/sqrt(curvature), and multiplying by λ converts it to λ's scale because
  // dλ/dθ = λ. With λ = 0.2 and curvature 100 this gives 0.02. A flat or downward curve gives no
  // error estimate.
  if (curvature > 1e-12 && std::isfinite(curvature)) se = lambda * std::sqrt(1.0 / curvature);
  return create(lambda, se);
}

tl_core::Result<double> DelayCorrectionModel::observed_fraction(double window_days) const {
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "window_days", window_days));
  if (window_days == 0.0) return 0.0;
  return std::clamp(1.0 - std::exp(-lambda_ * window_days), 0.0, 1.0);
}

tl_core::Result<std::pair<double, double>> DelayCorrectionModel::correct(double observed_count,
                                                                         double window_days) const {
  if (!std::isfinite(observed_count) || observed_count < 0.0) {
    return validation_error("observed_count must be finite and >= 0");
  }
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "window_days", window_days));
  constexpr const char* kNoFraction = "window_days must be > 0 so that an observed fraction exists";
  if (window_days == 0.0) return validation_error(kNoFraction);
  const double decay = std::exp(-lambda_ * window_days);
  const double f = std::clamp(1.0 - decay, 0.0, 1.0);
  // A positive window can still give zero here: when λ * window_days is around 1e-17, decay rounds
  // to 1 and the division below would fail.
  if (!(f > 0.0)) return validation_error(kNoFraction);
  const double corrected = observed_count / f;
  // Derivative of the corrected count with respect to λ, which carries λ's error into the total. A
  // count of 50 at f = 0.5 corrects to 100, with error sqrt(200), about 14.1, if λ has none.
  const double g = observed_count * (-(decay * window_days) / (f * f));
  const double s = lambda_se_.value_or(0.0);
  return std::pair{corrected, std::sqrt(observed_count / (f * f) + g * g * s * s)};
}

}  // namespace tl_inference::ads
