// Definitions of the toy-based CLs templates; included where they are instantiated.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

#include "inference/frequentist/model_ops.hpp"
#include "inference/frequentist/toybased.hpp"
#include "inference/frequentist/toys.hpp"
#include "support/numtext.hpp"
#include "support/pool.hpp"

namespace tl_inference::toybased {

template <class M, class Scratch>
tl_core::Result<DatasetQtilde> qtilde_for_dataset(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                  std::size_t poi_index, std::span<const double> start, double mu_test,
                                                  std::span<const std::pair<double, double>> full_bounds,
                                                  std::span<const std::pair<double, double>> fixed_bounds,
                                                  Scratch& scratch) {
  const auto prepared = model_ops::prepare(model);  // both fits see the same data
  return qtilde_for_prepared(mle, prepared, poi_index, start, mu_test, full_bounds, fixed_bounds, scratch);
}

template <class Prepared, class Scratch>
tl_core::Result<DatasetQtilde> qtilde_for_prepared(const mle::MaximumLikelihoodEstimator& mle, const Prepared& prepared,
                                                   std::size_t poi_index, std::span<const double> start, double mu_test,
                                                   std::span<const std::pair<double, double>> full_bounds,
                                                   std::span<const std::pair<double, double>> fixed_bounds,
                                                   Scratch& scratch) {
  const auto free_fit = TL_TRY(model_ops::fit_minimum(mle, prepared, start, full_bounds, scratch));
  DatasetQtilde d;
  d.mu_hat = free_fit.x[poi_index];
  d.nll_hat = free_fit.fval;
  d.free_converged = free_fit.converged;
  if (d.mu_hat >= mu_test) {
    d.q = 0.0;
    d.fixed_converged = true;
    return d;
  }
  std::vector<double> x0 = free_fit.x;
  x0[poi_index] = mu_test;
  const auto fixed_fit = TL_TRY(model_ops::fit_minimum(mle, prepared, x0, fixed_bounds, scratch));
  d.fixed_converged = fixed_fit.converged;
  d.q = asymptotics::one_sided_q(fixed_fit.fval, d.nll_hat, d.mu_hat, mu_test);
  return d;
}

template <class M>
void fluctuate_auxiliary(M& toy, std::span<const double> gen, tl_support::ChaCha12Rng& rng) {
  model_ops::fluctuate_auxiliary(toy, gen, rng);
}

namespace detail {

// Runs every toy of an ensemble, unit by unit on the pool, and folds each unit's outcomes
// into an accumulator of type Acc with add(acc, outcome); units are combined in order.
template <class Acc, class M, class Add>
std::vector<Acc> run_units(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec<M>& spec, Add add) {
  const std::size_t n_units = (spec.n_toys + kToysPerUnit - 1) / kToysPerUnit;
  return tl_support::pool::parallel_map(n_units, [&](std::size_t unit) {
    const M& model = *spec.model;
    auto scratch = model_ops::make_scratch(model);
    // The unit's toy model and its prepared likelihood: per toy the data and auxiliary data
    // are replaced in place and the prepared form re-reads them.
    M toy = model;
    auto prepared = model_ops::prepare(toy);
    std::vector<double> counts(spec.yields.size());
    Acc acc{};
    const std::size_t first = unit * kToysPerUnit;
    const std::size_t last = std::min(spec.n_toys, first + kToysPerUnit);
    for (std::size_t i = first; i < last; ++i) {
      tl_support::ChaCha12Rng rng(spec.base_seed + static_cast<std::uint64_t>(i));
      ToyOutcome outcome = [&]() -> ToyOutcome {
        TL_TRY_VOID(model_ops::draw_toy_main(toy, spec.yields, rng, counts));
        model_ops::fluctuate_auxiliary(toy, spec.start, rng);
        TL_TRY_VOID(model_ops::refresh(prepared));
        const DatasetQtilde d = TL_TRY(qtilde_for_prepared(mle, prepared, spec.poi_index, spec.start, spec.mu_test,
                                                           spec.full_bounds, spec.fixed_bounds, scratch));
        return ToyStat{d.q, d.free_converged && d.fixed_converged};
      }();
      add(acc, outcome);
    }
    return acc;
  });
}

}  // namespace detail

template <class M>
ToyEnsemble generate_q_ensemble(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec<M>& spec) {
  using Outcomes = std::vector<ToyOutcome>;
  const auto units =
      detail::run_units<Outcomes>(mle, spec, [](Outcomes& acc, ToyOutcome& o) { acc.push_back(std::move(o)); });
  ToyEnsemble e;
  for (const auto& unit : units) {
    for (const auto& o : unit) collect(e, o);
  }
  return e;
}

template <class M>
ToyCounts count_q_ge_ensemble(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec<M>& spec, double q_obs) {
  const auto units =
      detail::run_units<ToyCounts>(mle, spec, [q_obs](ToyCounts& acc, const ToyOutcome& o) { count(acc, o, q_obs); });
  ToyCounts total;
  for (const auto& u : units) total += u;
  return total;
}

template <class M>
tl_core::Result<HypotestToysResult> hypotest_qtilde_toys_impl(const mle::MaximumLikelihoodEstimator& mle,
                                                              const M& model, double mu_test, std::size_t n_toys,
                                                              std::uint64_t seed, bool expected_set) {
  static_assert(model_ops::ToyModel<M>);
  using tl_support::fmt_float;
  if (n_toys == 0) return tl_core::validation_error("n_toys must be > 0");
  // Held per toy: in the expected-set mode its outcome, its statistic, the sorted copy and
  // its CLs value; the counting mode keeps only per-unit counts.
  constexpr std::size_t kExpectedSetValues = sizeof(ToyOutcome) / sizeof(double) + 4;
  TL_TRY_VOID(toys::check_toy_count(n_toys, expected_set ? kExpectedSetValues : 1));
  const std::size_t poi = TL_TRY(tl_poi_index(model));
  const tl_core::Bounds bounds = model.parameter_bounds();
  const tl_core::Bounds bounds_mu = model_ops::bounds_with_fixed(bounds, poi, mu_test);
  const tl_core::Bounds bounds_0 = model_ops::bounds_with_fixed(bounds, poi, 0.0);
  auto scratch = model_ops::make_scratch(model);

  const std::vector<double> init = model.parameter_init();
  const auto prepared = model_ops::prepare(model);
  const auto free_fit = TL_TRY(model_ops::fit_minimum(mle, prepared, init, bounds, scratch));
  if (!free_fit.converged) {
    return tl_core::validation_error("Observed-data free fit did not converge: " + free_fit.message);
  }
  const double mu_hat = free_fit.x[poi];
  const double nll_hat = free_fit.fval;

  // Generation point at POI = mu: the fit with the POI fixed, started from the free fit. When
  // the free fit already has its POI at mu it is that fit (a minimiser restarted exactly at
  // its minimum may stop on a failed line search and report no convergence).
  auto generation_fit = [&](double mu,
                            const tl_core::Bounds& fixed_bounds) -> tl_core::Result<optimizer::OptimizationResult> {
    if (free_fit.x[poi] == mu) return free_fit;
    std::vector<double> start = free_fit.x;
    start[poi] = mu;
    return model_ops::fit_minimum(mle, prepared, start, fixed_bounds, scratch);
  };
  const auto sb_fit = TL_TRY(generation_fit(mu_test, bounds_mu));
  if (!sb_fit.converged) {
    return tl_core::validation_error("Failed to fit generation point at mu=" + fmt_float(mu_test) + ": " +
                                     sb_fit.message);
  }
  const auto b_fit = TL_TRY(generation_fit(0.0, bounds_0));
  if (!b_fit.converged) {
    return tl_core::validation_error("Failed to fit generation point at mu=0: " + b_fit.message);
  }
  const double q_obs = asymptotics::one_sided_q(sb_fit.fval, nll_hat, mu_hat, mu_test);

  const std::vector<double> sb_yields = TL_TRY(tl_expected_main(model, sb_fit.x));
  const std::vector<double> b_yields = TL_TRY(tl_expected_main(model, b_fit.x));
  TL_TRY_VOID(toys::check_expected_for_sampling(sb_yields));
  TL_TRY_VOID(toys::check_expected_for_sampling(b_yields));

  const EnsembleSpec<M> b_spec{&model, poi, b_yields, b_fit.x, mu_test, bounds, bounds_mu, n_toys, seed};
  const EnsembleSpec<M> sb_spec{&model,    poi,    sb_yields,           sb_fit.x, mu_test, bounds,
                                bounds_mu, n_toys, seed + 1000000000ULL};

  HypotestToysResult out;
  out.mu_test = mu_test;
  out.q_obs = q_obs;
  out.mu_hat = mu_hat;
  out.n_toys_b = n_toys;
  out.n_toys_sb = n_toys;
  if (expected_set) {
    const ToyEnsemble b = generate_q_ensemble(mle, b_spec);
    const ToyEnsemble sb = generate_q_ensemble(mle, sb_spec);
    if (b.q_values.empty() || sb.q_values.empty()) {
      return tl_core::validation_error("Toy ensembles are empty after filtering errors: b_only=" +
                                       std::to_string(b.q_values.size()) + " sb=" + std::to_string(sb.q_values.size()));
    }
    expected_set_result(b, sb, q_obs, out);
    out.n_error_b = b.n_error;
    out.n_error_sb = sb.n_error;
    out.n_nonconverged_b = b.n_nonconverged;
    out.n_nonconverged_sb = sb.n_nonconverged;
  } else {
    const ToyCounts b = count_q_ge_ensemble(mle, b_spec, q_obs);
    const ToyCounts sb = count_q_ge_ensemble(mle, sb_spec, q_obs);
    if (b.n_valid == 0 || sb.n_valid == 0) {
      return tl_core::validation_error("All toys failed: b_only_valid=" + std::to_string(b.n_valid) +
                                       " sb_valid=" + std::to_string(sb.n_valid));
    }
    counting_result(b, sb, out);
    out.n_error_b = b.n_error;
    out.n_error_sb = sb.n_error;
    out.n_nonconverged_b = b.n_nonconverged;
    out.n_nonconverged_sb = sb.n_nonconverged;
  }
  return out;
}

}  // namespace tl_inference::toybased
