/*
 * Turns a finished upper-limit scan into a plottable CLs curve, holding the same numbers twice: as
 * one record per scanned value and as one column per quantile.
 */
#include "viz/cls.hpp"

#include <utility>

namespace tl_viz::cls {

ClsCurveArtifact ClsCurveArtifact::from_scan_result(tl_inference::hypotest::UpperLimitsScanResult&& r, double alpha) {
  ClsCurveArtifact a;
  a.alpha = alpha;
  a.nsigma_order = kNsigmaOrder;
  const std::size_t n = r.mu_values.size();
  a.points.reserve(n);
  for (auto& column : a.cls_exp) column.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& band = r.cls_exp[i];
    a.points.push_back({r.mu_values[i], r.cls_obs[i], band});
    for (std::size_t k = 0; k < band.size(); ++k) a.cls_exp[k].push_back(band[k]);
  }
  // The moves come last because the loop above still reads both vectors.
  a.mu_values = std::move(r.mu_values);
  a.cls_obs = std::move(r.cls_obs);
  a.obs_limit = r.obs_limit;
  a.exp_limits = r.exp_limits;
  return a;
}

}  // namespace tl_viz::cls
