// The CLs curve of an asymptotic hypothesis-test scan: observed CLs and the expected band at
// five standard-normal quantiles per scanned value, and the limits where the curves cross
// alpha. Band entry k of every five-entry field belongs to nsigma_order[k] = 2, 1, 0, -1, -2
// (0 is the median; +2 gives the smallest expected CLs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/frequentist/hypotest.hpp"
#include "support/json_read.hpp"

namespace tl_viz::cls {

inline constexpr std::array<std::int32_t, 5> kNsigmaOrder{2, 1, 0, -1, -2};

struct ClsCurvePoint {
  double mu = 0.0;
  double cls = 0.0;
  std::array<double, 5> expected{};

  bool operator==(const ClsCurvePoint&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<ClsCurvePoint>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("ClsCurvePoint", field("mu", &ClsCurvePoint::mu), field("cls", &ClsCurvePoint::cls),
                             field("expected", &ClsCurvePoint::expected)));
}

struct ClsCurveArtifact {
  double alpha = 0.0;
  std::array<std::int32_t, 5> nsigma_order{};
  std::vector<ClsCurvePoint> points;
  std::vector<double> mu_values;
  std::vector<double> cls_obs;
  std::array<std::vector<double>, 5> cls_exp;  // cls_exp[k][i]: quantile k at mu_values[i]
  double obs_limit = 0.0;
  std::array<double, 5> exp_limits{};

  // The curves and limits over `scan` (in the given order) at test size alpha. One pass of
  // warm-started conditional fits gives both the curves and, by linear interpolation, the
  // limits, so the limits are those of the limit scan on the same grid. Fails on fewer than
  // 2 points, with the scan's own checks (alpha in (0, 1), finite values, size) and with the
  // fits' errors.
  template <class M>
  static tl_core::Result<ClsCurveArtifact> from_scan(const tl_inference::hypotest::AsymptoticCLsContext<M>& ctx,
                                                     const tl_inference::mle::MaximumLikelihoodEstimator& mle,
                                                     std::span<const double> scan, double alpha);

  // Builds the artifact from a finished limit scan.
  static ClsCurveArtifact from_scan_result(tl_inference::hypotest::UpperLimitsScanResult&& r, double alpha);

  bool operator==(const ClsCurveArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<ClsCurveArtifact>) {
  using namespace tl_support::json_read;
  using A = ClsCurveArtifact;
  return whole_arrays(record("ClsCurveArtifact", field("alpha", &A::alpha), field("nsigma_order", &A::nsigma_order),
                             field("points", &A::points), field("mu_values", &A::mu_values),
                             field("cls_obs", &A::cls_obs), field("cls_exp", &A::cls_exp),
                             field("obs_limit", &A::obs_limit), field("exp_limits", &A::exp_limits)));
}

template <class M>
tl_core::Result<ClsCurveArtifact> ClsCurveArtifact::from_scan(
    const tl_inference::hypotest::AsymptoticCLsContext<M>& ctx,
    const tl_inference::mle::MaximumLikelihoodEstimator& mle, std::span<const double> scan, double alpha) {
  if (scan.size() < 2) return tl_core::validation_error("scan must have at least 2 points");
  auto r = TL_TRY(ctx.upper_limits_qtilde_linear_scan_result(mle, scan, alpha));
  return from_scan_result(std::move(r), alpha);
}

}  // namespace tl_viz::cls
