// Maximum-likelihood fits of the marginal mixed model that do not end with a variance
// component at zero when the likelihood is lower away from it.
//
// A log standard deviation has no bound, and towards −∞ its gradient vanishes: a run that
// heads that way can stop far below an optimum with a small but clearly positive component.
// After the optimizer stops, every component that ended far below its moment-sized start is
// set back towards that value; when the likelihood is lower there, the fit starts again from
// that point and the lower of the two optima is the result.
#pragma once

#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/types.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/hierarchical/lmm.hpp"

namespace tl_inference::lmm {

// The full fit (covariance included) from `init`, or from the model's own start when absent.
Result<tl_core::FitResult> fit(const LmmMarginalModel& model, const mle::MaximumLikelihoodEstimator& mle,
                               std::optional<std::span<const double>> init = std::nullopt);

// The minimum alone, with the same check.
Result<optimizer::OptimizationResult> fit_minimum(const LmmMarginalModel& model,
                                                  const mle::MaximumLikelihoodEstimator& mle,
                                                  std::optional<std::span<const double>> init = std::nullopt);

// The start a fit that ended at `x` with value `nll` should be restarted from, if any: `x`
// with one variance component that lies far below its moment-sized value `moment` moved back
// towards it, where that lowers the criterion.
std::optional<std::vector<double>> boundary_restart(const LmmMarginalModel& model, std::span<const double> x,
                                                    double nll, std::span<const double> moment);

}  // namespace tl_inference::lmm
