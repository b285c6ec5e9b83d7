/*
 * Computes carried-over spend and saturating responses, checking the inputs before any arithmetic
 * so that a refusal comes back as an error with no partial output.
 */
#include "inference/ads/response.hpp"

#include <cmath>

#include "core/checks.hpp"

namespace tl_inference::ads {

using tl_core::validation_error;

tl_core::Result<std::vector<double>> adstock_geometric(std::span<const double> spend, double decay) {
  if (!std::isfinite(decay) || decay < 0.0 || decay > 1.0) {
    return validation_error("decay must be finite and inside [0, 1]");
  }
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "spend values", spend));
  std::vector<double> out(spend.size());
  // Spend of 100, 0, 0 with decay 0.5 becomes 100, 50, 25; decay 1 gives a running sum.
  for (std::size_t t = 0; t < spend.size(); ++t) out[t] = t == 0 ? spend[0] : decay * out[t - 1] + spend[t];
  return out;
}

tl_core::Result<double> hill(double x, double ec, double slope) {
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "x", x));
  if (!std::isfinite(ec) || !(ec > 0.0)) return validation_error("ec must be finite and > 0");
  if (!std::isfinite(slope) || !(slope > 0.0)) return validation_error("slope must be finite and > 0");
  if (x == 0.0) return 0.0;
  // Equals 0.5 at x = ec whatever the slope.
  return 1.0 / (std::pow(x / ec, -slope) + 1.0);
}

}  // namespace tl_inference::ads
