/*
 * Turns a sampled CLs curve into a limit by finding where it crosses a target value. The curve's
 * two end values set its direction and settle the case of no crossing, then the segments are
 * searched from the left for the first one that brackets the target. Two weaker searches follow
 * for curves where that fails, so non-empty input of matching lengths gives a value and not an
 * error.
 */
#include "inference/frequentist/hypotest.hpp"

#include <cmath>
#include <string>

#include "support/log.hpp"
#include "support/numtext.hpp"

namespace tl_inference::hypotest {

namespace {

constexpr char kTarget[] = "tl_inference::hypotest";

// Needs ys[j] and ys[j + 1] to differ. With xs 1 and 2, ys 0.10 and 0.02 and y0 0.05 the result is
// 1 + (-0.05 / -0.08) * 1 = 1.625.
double lerp_at(std::span<const double> xs, std::span<const double> ys, std::size_t j, double y0) {
  return xs[j] + (y0 - ys[j]) / (ys[j + 1] - ys[j]) * (xs[j + 1] - xs[j]);
}

}  // namespace

tl_core::Result<double> interp_limit(std::span<const double> xs, std::span<const double> ys, double y0) {
  if (xs.size() != ys.size()) return tl_core::validation_error("interp input length mismatch");
  const std::size_t n = xs.size();
  if (n == 0) return tl_core::validation_error("interp input must not be empty");
  const std::size_t last = n - 1;
  // Equal ends count as falling; one of the two end tests then returns, so a single point never
  // reaches the segment loop.
  const bool falling = ys[0] >= ys[last];
  // A curve that stays on one side of y0 gives a grid end, which is not a crossing: the
  // caller's grid does not reach the limit.
  auto end_point = [&](std::size_t k) {
    if (ys[k] != y0) {
      tl_support::log::warn(kTarget, "hypotest: CLs scan does not cross " + tl_support::fmt_float(y0) + " between " +
                                         tl_support::fmt_float(xs[0]) + " and " + tl_support::fmt_float(xs[last]) +
                                         "; using the scan end " + tl_support::fmt_float(xs[k]));
    }
    return xs[k];
  };
  if (falling) {
    if (ys[0] <= y0) return end_point(0);
    if (ys[last] >= y0) return end_point(last);
  } else {
    if (ys[0] >= y0) return end_point(0);
    if (ys[last] <= y0) return end_point(last);
  }
  for (std::size_t j = 0; j + 1 < n; ++j) {
    if (std::abs(ys[j] - y0) < 1e-18) return xs[j];
    const bool brackets = falling ? (ys[j] >= y0 && y0 >= ys[j + 1]) : (ys[j] <= y0 && y0 <= ys[j + 1]);
    // The height test keeps a flat segment from dividing by almost zero.
    if (brackets && std::abs(ys[j + 1] - ys[j]) >= 1e-18) return lerp_at(xs, ys, j, y0);
  }
  // A NaN inside the curve can lead here, since comparisons with it are false and no segment
  // brackets y0.
  tl_support::log::warn(kTarget, "hypotest: non-monotonic CLs scan; using first sign-change fallback");
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const double d0 = ys[j] - y0;
    const double d1 = ys[j + 1] - y0;
    if (d0 == 0.0) return xs[j];
    if ((d0 < 0.0 && d1 > 0.0) || (d0 > 0.0 && d1 < 0.0)) {
      if (std::abs(ys[j + 1] - ys[j]) < 1e-18) return xs[j];
      return lerp_at(xs, ys, j, y0);
    }
  }
  std::size_t best = 0;
  double best_d = std::abs(ys[0] - y0);
  for (std::size_t k = 1; k < n; ++k) {
    const double d = std::abs(ys[k] - y0);
    // A NaN first distance would win against everything, so the first real number replaces it. For
    // ys 0.10, NaN, 0.02 and y0 0.05 the distances are 0.05, NaN, 0.03 and the third point is
    // taken.
    if (d < best_d || (std::isnan(best_d) && !std::isnan(d))) {
      best = k;
      best_d = d;
    }
  }
  return xs[best];
}

}  // namespace tl_inference::hypotest
