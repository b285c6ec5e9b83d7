// What the frequentist procedures need of a model, and how they reach it. A model family
// provides these as free functions next to its model type (found by argument-dependent
// lookup), so the procedures are written once and instantiated per family:
//   tl_poi_index(m)                   -> Result<size_t>: the parameter of interest
//   tl_with_parameter_fixed(m, i, v)  -> M: a copy with parameter i held at v (init and bounds)
//   tl_asimov(m, theta)               -> Result<M>: the model carrying the expected data at theta
//   tl_expected_main(m, theta)        -> Result<vector<double>>: the expected counts a toy draws
//   tl_set_observed_main(m&, counts)  -> Status: the observed counts replaced in place (toys
//                                        are drawn in one place, draw_toy_main below)
//   tl_ranking_candidates(m)          -> range of {index, center, width}: constrained parameters
// and optionally
//   tl_fluctuate_auxiliary(m&, theta, rng): auxiliary data of a toy drawn around theta
//   tl_fit_prepare / tl_fit_scratch / tl_fit_refresh / tl_fit_minimum / tl_fit_full: a fast
//     minimisation on a prepared form with a reusable scratch; without them the estimator's
//     generic fits serve.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "core/types.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/frequentist/toys.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "support/rng.hpp"

namespace tl_inference::model_ops {

template <class M>
concept ToyModel = tl_core::LogDensityModel<M> && std::copy_constructible<M> &&
                   requires(const M& m, M& mut, std::span<const double> x, std::size_t i, double v) {
                     { tl_poi_index(m) } -> std::same_as<tl_core::Result<std::size_t>>;
                     { tl_with_parameter_fixed(m, i, v) } -> std::same_as<M>;
                     { tl_asimov(m, x) } -> std::same_as<tl_core::Result<M>>;
                     { tl_expected_main(m, x) } -> std::same_as<tl_core::Result<std::vector<double>>>;
                     { tl_set_observed_main(mut, x) } -> std::same_as<tl_core::Status>;
                     tl_ranking_candidates(m);
                   };

namespace detail {
template <class M>
using FastPrepared = decltype(tl_fit_prepare(std::declval<const M&>()));
template <class M>
using FastScratch = decltype(tl_fit_scratch(std::declval<const M&>()));
}  // namespace detail

// A model with its own fast fits brings all of them.
template <class M>
concept HasFastFit =
    requires(const M& m) {
      tl_fit_prepare(m);
      tl_fit_scratch(m);
    } && requires(detail::FastPrepared<M>& p, detail::FastScratch<M>& s, const mle::MaximumLikelihoodEstimator& mle,
                  std::span<const double> x, std::span<const optimizer::Bound> b) {
      { tl_fit_refresh(p) } -> std::same_as<tl_core::Status>;
      {
        tl_fit_minimum(mle, std::as_const(p), x, b, s)
      } -> std::same_as<tl_core::Result<optimizer::OptimizationResult>>;
      { tl_fit_full(mle, std::as_const(p), s) } -> std::same_as<tl_core::Result<tl_core::FitResult>>;
    };

template <class M>
concept HasAuxiliaryData =
    requires(M& m, std::span<const double> x, tl_support::ChaCha12Rng& rng) { tl_fluctuate_auxiliary(m, x, rng); };

// The generic prepared form: the model itself, evaluated through the estimator's fits.
template <class M>
struct GenericPrepared {
  const M* model = nullptr;
};
struct NoScratch {};

template <ToyModel M>
auto prepare(const M& m) {
  if constexpr (HasFastFit<M>) {
    return tl_fit_prepare(m);
  } else {
    return GenericPrepared<M>{&m};
  }
}

template <ToyModel M>
auto make_scratch(const M& m) {
  if constexpr (HasFastFit<M>) {
    return tl_fit_scratch(m);
  } else {
    return NoScratch{};
  }
}

// The prepared form of a model whose data changed in place re-reads them.
template <class P>
tl_core::Status refresh(P& prepared) {
  if constexpr (requires { tl_fit_refresh(prepared); }) {
    return tl_fit_refresh(prepared);
  } else {
    return {};
  }
}

// Minimum from init within bounds.
template <class P, class S>
tl_core::Result<optimizer::OptimizationResult> fit_minimum(const mle::MaximumLikelihoodEstimator& mle,
                                                           const P& prepared, std::span<const double> init,
                                                           std::span<const optimizer::Bound> bounds, S& scratch) {
  if constexpr (requires { tl_fit_minimum(mle, prepared, init, bounds, scratch); }) {
    return tl_fit_minimum(mle, prepared, init, bounds, scratch);
  } else {
    const auto& model = *prepared.model;
    if (init.size() != model.dim() || bounds.size() != model.dim()) {
      return tl_core::validation_error("fit_minimum: initial_params length " + std::to_string(init.size()) +
                                       " or bounds length " + std::to_string(bounds.size()) + " != model.dim() " +
                                       std::to_string(model.dim()));
    }
    const mle::CachedObjective<std::remove_cvref_t<decltype(model)>> objective(model);
    return mle.optimizer().minimize(objective, init, bounds);
  }
}

// Full fit (uncertainties, covariance) from the model's inits.
template <class P, class S>
tl_core::Result<tl_core::FitResult> fit_full(const mle::MaximumLikelihoodEstimator& mle, const P& prepared,
                                             S& scratch) {
  if constexpr (requires { tl_fit_full(mle, prepared, scratch); }) {
    return tl_fit_full(mle, prepared, scratch);
  } else {
    return mle.fit(*prepared.model);
  }
}

// A toy's main data: Poisson counts of the expected yields from the toy's generator, set as
// the toy model's observations. The one place a toy data set is drawn.
template <ToyModel M>
tl_core::Status draw_toy_main(M& toy, std::span<const double> yields, tl_support::ChaCha12Rng& rng,
                              std::span<double> counts) {
  toys::draw_poisson_main(yields, rng, counts);
  return tl_set_observed_main(toy, counts);
}

template <ToyModel M>
void fluctuate_auxiliary(M& toy, std::span<const double> gen, tl_support::ChaCha12Rng& rng) {
  if constexpr (HasAuxiliaryData<M>) tl_fluctuate_auxiliary(toy, gen, rng);
}

// The bounds with the pair of parameter `index` replaced by (value, value).
inline tl_core::Bounds bounds_with_fixed(tl_core::Bounds bounds, std::size_t index, double value) {
  if (index < bounds.size()) bounds[index] = {value, value};
  return bounds;
}

}  // namespace tl_inference::model_ops
