// Definitions of the toy-fit templates; included where they are instantiated.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "inference/frequentist/batch.hpp"
#include "inference/frequentist/model_ops.hpp"
#include "inference/frequentist/toys.hpp"
#include "support/cancel.hpp"
#include "support/pool.hpp"

namespace tl_inference::batch {

namespace detail {

// Draws and fits every toy on the pool; units of a few toys share one fit scratch. The unit size
// depends only on n_toys, never on the thread count.
template <class M, class Fit>
std::vector<ToyFitOutcome> run_toys(const M& model, std::span<const double> params, std::size_t n_toys,
                                    std::uint64_t seed, Fit fit) {
  // Checked here as well as in the instantiation macro, so a model lacking an operation fails on
  // the concept and not deep inside the lambda below.
  static_assert(model_ops::ToyModel<M>);
  auto yields = tl_expected_main(model, params);
  if (!yields) return {tl_core::fail(std::move(yields).error())};
  if (auto ok = toys::check_expected_for_sampling(*yields); !ok) return {tl_core::fail(std::move(ok).error())};
  if (auto ok = toys::check_toy_count(n_toys, yields->size()); !ok) return {tl_core::fail(std::move(ok).error())};
  // The unit size grows with the run and is held between 1 and 16. For 1000 toys it is 1000 / 64 =
  // 15, giving (1000 + 14) / 15 = 67 units, the last holding toys 990 to 999. Zero toys give zero
  // units and an empty result.
  const std::size_t per_unit = std::clamp<std::size_t>(n_toys / 64, 1, 16);
  const std::size_t n_units = (n_toys + per_unit - 1) / per_unit;
  auto units = tl_support::pool::parallel_map(n_units, [&](std::size_t unit) {
    auto scratch = model_ops::make_scratch(model);
    // The unit's toy model and its prepared likelihood: observations replaced in place per toy.
    M toy = model;
    // The generic prepared form keeps a pointer to toy, so toy has to stay in place and outlive
    // it; both belong to this unit alone.
    auto prepared = model_ops::prepare(toy);
    std::vector<double> counts(yields->size());
    std::vector<ToyFitOutcome> out;
    const std::size_t first = unit * per_unit;
    const std::size_t last = std::min(n_toys, first + per_unit);
    for (std::size_t i = first; i < last; ++i) {
      // A cancelled run keeps the toys already fitted, so the result can then hold fewer than
      // n_toys entries.
      if (tl_support::cancel::requested()) break;
      // Each toy has its own generator seeded from its index (seed 42, toy 3 gives 45), so its
      // data depend neither on the unit it falls in nor on the thread that runs it.
      tl_support::ChaCha12Rng rng(seed + static_cast<std::uint64_t>(i));
      auto set = model_ops::draw_toy_main(toy, *yields, rng, counts);
      // The prepared form was built before the counts changed and must re-read them before the
      // fit. A failed draw or refresh becomes this toy's entry and the loop goes on.
      if (set) set = model_ops::refresh(prepared);
      out.push_back(set ? fit(prepared, scratch) : ToyFitOutcome(tl_core::fail(std::move(set).error())));
    }
    return out;
  });
  std::vector<ToyFitOutcome> outcomes;
  outcomes.reserve(n_toys);
  for (auto& unit : units) {
    for (auto& o : unit) outcomes.push_back(std::move(o));
  }
  return outcomes;
}

}  // namespace detail

template <class M>
std::vector<ToyFitOutcome> fit_toys(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                    std::span<const double> params, std::size_t n_toys, std::uint64_t seed) {
  return detail::run_toys(model, params, n_toys, seed,
                          [&](const auto& toy, auto& scratch) { return model_ops::fit_full(mle, toy, scratch); });
}

template <class M>
std::vector<ToyFitOutcome> fit_toys_batch(const M& model, std::span<const double> params, std::size_t n_toys,
                                          std::uint64_t seed, std::optional<mle::MaximumLikelihoodEstimator> settings) {
  const mle::MaximumLikelihoodEstimator mle = settings.value_or(mle::MaximumLikelihoodEstimator{});
  // Read once and captured by reference by all units: toys differ from the model in their observed
  // counts, not in start point or bounds.
  const std::vector<double> init = model.parameter_init();
  const tl_core::Bounds bounds = model.parameter_bounds();
  return detail::run_toys(model, params, n_toys, seed, [&](const auto& toy, auto& scratch) -> ToyFitOutcome {
    auto opt = TL_TRY(model_ops::fit_minimum(mle, toy, init, bounds, scratch));
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    tl_core::FitResult r;
    // Sized from opt.x, so this has to come before the next line moves opt.x away.
    r.uncertainties.assign(opt.x.size(), 0.0);
    r.parameters = std::move(opt.x);
    r.nll = opt.fval;
    r.converged = opt.converged;
    r.n_iter = opt.n_iter;
    r.n_fev = opt.n_fev;
    r.n_gev = opt.n_gev;
    r.final_grad_norm = kNaN;
    r.initial_nll = kNaN;
    // A constant, not a count: bounds touched by the minimum are not looked for here.
    r.n_active_bounds = 0;
    r.edm = kNaN;
    return r;
  });
}

}  // namespace tl_inference::batch
