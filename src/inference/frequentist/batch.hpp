// Toy fits: Poisson toys of a model's main bins at a parameter point, each fitted on the
// pool, one outcome per toy in toy order. Toy i is the data set that poisson_toys returns
// for the same model, parameters and seed. Defined in batch_impl.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "inference/estimators/mle.hpp"

namespace tl_inference::batch {

using ToyFitOutcome = tl_core::Result<tl_core::FitResult>;

// Full fits (Hessian, uncertainties, covariance) with the caller's estimator. An error
// before the toys (the expected yields) is returned as the only entry.
template <class M>
std::vector<ToyFitOutcome> fit_toys(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                    std::span<const double> params, std::size_t n_toys, std::uint64_t seed);

// Minimum-only fits: uncertainties 0, no covariance, NaN diagnostics. Without settings
// the estimator defaults apply (1000 iterations, tolerance 1e-6).
template <class M>
std::vector<ToyFitOutcome> fit_toys_batch(const M& model, std::span<const double> params, std::size_t n_toys,
                                          std::uint64_t seed,
                                          std::optional<mle::MaximumLikelihoodEstimator> settings = std::nullopt);

}  // namespace tl_inference::batch
