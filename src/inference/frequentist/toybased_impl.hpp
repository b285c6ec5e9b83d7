// Definitions of the toy-based CLs templates; included where they are instantiated.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inference/frequentist/model_ops.hpp"
#include "inference/frequentist/toybased.hpp"
#include "inference/frequentist/toys.hpp"
#include "support/cancel.hpp"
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

namespace detail {

// q̃μ from the free fit and, unless its POI is at or above mu_test, the fit with the POI held
// at mu_test, which fixed_fit(start) runs from the free fit's parameters with the POI set to
// mu_test.
template <class FixedFit>
tl_core::Result<DatasetQtilde> qtilde_from_free_fit(const optimizer::OptimizationResult& free_fit,
                                                    std::size_t poi_index, double mu_test, const FixedFit& fixed_fit) {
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
  const optimizer::OptimizationResult fixed = TL_TRY(fixed_fit(std::span<const double>(x0)));
  d.fixed_converged = fixed.converged;
  d.q = asymptotics::one_sided_q(fixed.fval, d.nll_hat, d.mu_hat, mu_test);
  return d;
}

}  // namespace detail

template <class Prepared, class Scratch>
tl_core::Result<DatasetQtilde> qtilde_for_prepared(const mle::MaximumLikelihoodEstimator& mle, const Prepared& prepared,
                                                   std::size_t poi_index, std::span<const double> start, double mu_test,
                                                   std::span<const std::pair<double, double>> full_bounds,
                                                   std::span<const std::pair<double, double>> fixed_bounds,
                                                   Scratch& scratch) {
  const auto free_fit = TL_TRY(model_ops::fit_minimum(mle, prepared, start, full_bounds, scratch));
  return detail::qtilde_from_free_fit(free_fit, poi_index, mu_test, [&](std::span<const double> x0) {
    return model_ops::fit_minimum(mle, prepared, x0, fixed_bounds, scratch);
  });
}

template <class M>
void fluctuate_auxiliary(M& toy, std::span<const double> gen, tl_support::ChaCha12Rng& rng) {
  model_ops::fluctuate_auxiliary(toy, gen, rng);
}

template <class M>
tl_core::Result<DatasetQtilde> qtilde_for_dataset_generic(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                          std::size_t poi_index, std::span<const double> start,
                                                          double mu_test) {
  const auto free_fit = TL_TRY(mle.fit_minimum_from(model, start));
  return detail::qtilde_from_free_fit(
      free_fit, poi_index, mu_test, [&](std::span<const double> x0) -> tl_core::Result<optimizer::OptimizationResult> {
        const M pinned = TL_TRY(tl_with_parameter_pinned(model, poi_index, mu_test));
        return mle.fit_minimum_from(pinned, x0);
      });
}

namespace detail {

// Runs toys first .. last - 1 of one ensemble as one work unit: the unit makes its state with
// units.make(), computes toy i's outcome with units.toy(state, i) and folds it into an
// accumulator of type Acc with add(acc, outcome). (Named function objects rather than closures
// keep the task types short enough for the thread sanitizer's symbolizer, whose suppressions
// match on them.)
template <class Acc, class Units, class Add>
Acc run_unit(const Units& units, std::size_t first, std::size_t last, const Add& add) {
  auto state = units.make();
  Acc acc{};
  for (std::size_t i = first; i < last; ++i) {
    if (tl_support::cancel::requested()) break;
    ToyOutcome outcome = units.toy(state, i);
    add(acc, outcome);
  }
  return acc;
}

inline std::size_t units_of(std::size_t n_toys) { return (n_toys + kToysPerUnit - 1) / kToysPerUnit; }

// Runs toys 0 .. n_toys - 1 unit by unit on the pool; the units' accumulators come back in
// unit order.
template <class Acc, class Units, class Add>
std::vector<Acc> run_units(std::size_t n_toys, const Units& units, const Add& add) {
  return tl_support::pool::parallel_map(units_of(n_toys), [&](std::size_t unit) {
    const std::size_t first = unit * kToysPerUnit;
    return run_unit<Acc>(units, first, std::min(n_toys, first + kToysPerUnit), add);
  });
}

// The units of two ensembles of n_toys each, background-only first, as one loop on the pool:
// the pool then waits once for its slowest unit instead of once per ensemble. The units'
// accumulators come back in unit order, the first ensemble's before the second's.
template <class Acc, class Units, class Add>
std::vector<Acc> run_unit_pair(std::size_t n_toys, const Units& b_only, const Units& sb, const Add& add) {
  const std::size_t n_units = units_of(n_toys);
  return tl_support::pool::parallel_map(2 * n_units, [&](std::size_t k) {
    const bool second = k >= n_units;
    const std::size_t first = (second ? k - n_units : k) * kToysPerUnit;
    return run_unit<Acc>(second ? sb : b_only, first, std::min(n_toys, first + kToysPerUnit), add);
  });
}

struct KeepOutcome {
  void operator()(std::vector<ToyOutcome>& acc, ToyOutcome& o) const { acc.push_back(std::move(o)); }
};
struct CountOutcome {
  double q_obs;
  void operator()(ToyCounts& acc, const ToyOutcome& o) const { count(acc, o, q_obs); }
};

// The outcomes of consecutive units, in toy order, collected into an ensemble.
inline ToyEnsemble collect_units(std::span<const std::vector<ToyOutcome>> units) {
  ToyEnsemble e;
  for (const auto& unit : units) {
    for (const auto& o : unit) collect(e, o);
  }
  return e;
}

inline ToyCounts sum_units(std::span<const ToyCounts> units) {
  ToyCounts total;
  for (const auto& u : units) total += u;
  return total;
}

// Every outcome, in toy order, collected into an ensemble.
template <class Units>
ToyEnsemble ensemble_of(std::size_t n_toys, const Units& units) {
  return collect_units(run_units<std::vector<ToyOutcome>>(n_toys, units, KeepOutcome{}));
}

template <class Units>
ToyCounts counts_of(std::size_t n_toys, const Units& units, double q_obs) {
  return sum_units(run_units<ToyCounts>(n_toys, units, CountOutcome{q_obs}));
}

// Both ensembles (background-only first) from one loop.
template <class Units>
std::pair<ToyEnsemble, ToyEnsemble> ensemble_pair(std::size_t n_toys, const Units& b_only, const Units& sb) {
  const auto all = run_unit_pair<std::vector<ToyOutcome>>(n_toys, b_only, sb, KeepOutcome{});
  const std::span<const std::vector<ToyOutcome>> units(all);
  const std::size_t half = all.size() / 2;
  return {collect_units(units.first(half)), collect_units(units.subspan(half))};
}

template <class Units>
std::pair<ToyCounts, ToyCounts> counts_pair(std::size_t n_toys, const Units& b_only, const Units& sb, double q_obs) {
  const auto all = run_unit_pair<ToyCounts>(n_toys, b_only, sb, CountOutcome{q_obs});
  const std::span<const ToyCounts> units(all);
  const std::size_t half = all.size() / 2;
  return {sum_units(units.first(half)), sum_units(units.subspan(half))};
}

// The toys of a HistFactory-like ensemble. A unit has its own fit scratch and one toy model
// with its prepared likelihood, whose data and auxiliary data each toy replaces in place.
template <class M>
struct HistfactoryUnits {
  const mle::MaximumLikelihoodEstimator& mle;
  const EnsembleSpec<M>& spec;

  struct Unit {
    decltype(model_ops::make_scratch(std::declval<const M&>())) scratch;
    std::unique_ptr<M> model;  // where the prepared form finds it
    decltype(model_ops::prepare(std::declval<const M&>())) prepared;
    std::vector<double> counts;
  };

  Unit make() const {
    auto model = std::make_unique<M>(*spec.model);
    auto prepared = model_ops::prepare(*model);
    return Unit{model_ops::make_scratch(*spec.model), std::move(model), std::move(prepared),
                std::vector<double>(spec.yields.size())};
  }

  ToyOutcome toy(Unit& u, std::size_t i) const {
    tl_support::ChaCha12Rng rng(spec.base_seed + static_cast<std::uint64_t>(i));
    TL_TRY_VOID(model_ops::draw_toy_main(*u.model, spec.yields, rng, u.counts));
    model_ops::fluctuate_auxiliary(*u.model, spec.start, rng);
    TL_TRY_VOID(model_ops::refresh(u.prepared));
    const DatasetQtilde d = TL_TRY(qtilde_for_prepared(mle, u.prepared, spec.poi_index, spec.start, spec.mu_test,
                                                       spec.full_bounds, spec.fixed_bounds, u.scratch));
    return ToyStat{d.q, d.free_converged && d.fixed_converged};
  }
};

// The toys of an ensemble of the sampler form: each is a new model from the sampler, so a
// unit holds nothing.
template <class M, class Sampler>
struct SamplerUnits {
  const mle::MaximumLikelihoodEstimator& mle;
  const GenericEnsembleSpec<M, Sampler>& spec;

  struct Unit {};

  Unit make() const { return {}; }

  ToyOutcome toy(Unit&, std::size_t i) const {
    const M drawn =
        TL_TRY((*spec.sampler)(*spec.model, spec.generation, spec.base_seed + static_cast<std::uint64_t>(i)));
    const DatasetQtilde d =
        TL_TRY(qtilde_for_dataset_generic(mle, drawn, spec.poi_index, spec.generation, spec.mu_test));
    return ToyStat{d.q, d.free_converged && d.fixed_converged};
  }
};

// The observed stage of both forms: the free fit, then the generation points at POI =
// mu_test and at POI = 0, each fitted with fit_at(mu, start) from the free fit with its POI
// set to mu. When the free fit already has its POI at mu it is that fit (a minimiser
// restarted exactly at its minimum may stop on a failed line search and report no
// convergence).
struct ObservedStage {
  optimizer::OptimizationResult free_fit, sb_fit, b_fit;
  double q_obs = 0.0;
};

template <class FitAt>
tl_core::Result<ObservedStage> observed_stage(optimizer::OptimizationResult free_fit, std::size_t poi, double mu_test,
                                              const FitAt& fit_at) {
  using tl_support::fmt_float;
  if (!free_fit.converged) {
    return tl_core::validation_error("Observed-data free fit did not converge: " + free_fit.message);
  }
  auto generation_fit = [&](double mu) -> tl_core::Result<optimizer::OptimizationResult> {
    if (free_fit.x[poi] == mu) return free_fit;
    std::vector<double> start = free_fit.x;
    start[poi] = mu;
    return fit_at(mu, std::span<const double>(start));
  };
  ObservedStage out;
  out.sb_fit = TL_TRY(generation_fit(mu_test));
  if (!out.sb_fit.converged) {
    return tl_core::validation_error("Failed to fit generation point at mu=" + fmt_float(mu_test) + ": " +
                                     out.sb_fit.message);
  }
  out.b_fit = TL_TRY(generation_fit(0.0));
  if (!out.b_fit.converged) {
    return tl_core::validation_error("Failed to fit generation point at mu=0: " + out.b_fit.message);
  }
  out.q_obs = asymptotics::one_sided_q(out.sb_fit.fval, free_fit.fval, free_fit.x[poi], mu_test);
  out.free_fit = std::move(free_fit);
  return out;
}

// The result of both forms from the observed stage and the two ensembles, each pair
// background-only first: ensembles() in the expected-set mode, counts(q_obs) in the counting
// mode.
template <class Ensembles, class Counts>
tl_core::Result<HypotestToysResult> toys_result(const ObservedStage& obs, std::size_t poi, double mu_test,
                                                std::size_t n_toys, bool expected_set, const Ensembles& ensembles,
                                                const Counts& counts) {
  HypotestToysResult out;
  out.mu_test = mu_test;
  out.q_obs = obs.q_obs;
  out.mu_hat = obs.free_fit.x[poi];
  out.n_toys_b = n_toys;
  out.n_toys_sb = n_toys;
  auto fill_counts = [&out](const auto& b, const auto& sb) {
    out.n_error_b = b.n_error;
    out.n_error_sb = sb.n_error;
    out.n_nonconverged_b = b.n_nonconverged;
    out.n_nonconverged_sb = sb.n_nonconverged;
  };
  if (expected_set) {
    const auto [b, sb] = ensembles();
    if (b.q_values.empty() || sb.q_values.empty()) {
      return tl_core::validation_error("Toy ensembles are empty after filtering errors: b_only=" +
                                       std::to_string(b.q_values.size()) + " sb=" + std::to_string(sb.q_values.size()));
    }
    expected_set_result(b, sb, obs.q_obs, out);
    fill_counts(b, sb);
  } else {
    const auto [b, sb] = counts(obs.q_obs);
    if (b.n_valid == 0 || sb.n_valid == 0) {
      return tl_core::validation_error("All toys failed: b_only_valid=" + std::to_string(b.n_valid) +
                                       " sb_valid=" + std::to_string(sb.n_valid));
    }
    counting_result(b, sb, out);
    fill_counts(b, sb);
  }
  return out;
}

// Held per toy in the expected-set mode: its outcome, its statistic, the sorted copy and its
// CLs value; the counting mode keeps only per-unit counts.
inline tl_core::Status check_toys(std::size_t n_toys, bool expected_set) {
  if (n_toys == 0) return tl_core::validation_error("n_toys must be > 0");
  constexpr std::size_t kExpectedSetValues = sizeof(ToyOutcome) / sizeof(double) + 4;
  return toys::check_toy_count(n_toys, expected_set ? kExpectedSetValues : 1);
}

}  // namespace detail

template <class M>
ToyEnsemble generate_q_ensemble(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec<M>& spec) {
  return detail::ensemble_of(spec.n_toys, detail::HistfactoryUnits<M>{mle, spec});
}

template <class M>
ToyCounts count_q_ge_ensemble(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec<M>& spec, double q_obs) {
  return detail::counts_of(spec.n_toys, detail::HistfactoryUnits<M>{mle, spec}, q_obs);
}

template <class M, class Sampler>
ToyEnsemble generate_q_ensemble_generic(const mle::MaximumLikelihoodEstimator& mle,
                                        const GenericEnsembleSpec<M, Sampler>& spec) {
  return detail::ensemble_of(spec.n_toys, detail::SamplerUnits<M, Sampler>{mle, spec});
}

template <class M, class Sampler>
ToyCounts count_q_ge_ensemble_generic(const mle::MaximumLikelihoodEstimator& mle,
                                      const GenericEnsembleSpec<M, Sampler>& spec, double q_obs) {
  return detail::counts_of(spec.n_toys, detail::SamplerUnits<M, Sampler>{mle, spec}, q_obs);
}

template <class M>
tl_core::Result<HypotestToysResult> hypotest_qtilde_toys_impl(const mle::MaximumLikelihoodEstimator& mle,
                                                              const M& model, double mu_test, std::size_t n_toys,
                                                              std::uint64_t seed, bool expected_set) {
  static_assert(model_ops::ToyModel<M>);
  TL_TRY_VOID(detail::check_toys(n_toys, expected_set));
  const std::size_t poi = TL_TRY(tl_poi_index(model));
  const tl_core::Bounds bounds = model.parameter_bounds();
  const tl_core::Bounds bounds_mu = model_ops::bounds_with_fixed(bounds, poi, mu_test);
  auto scratch = model_ops::make_scratch(model);

  const std::vector<double> init = model.parameter_init();
  const auto prepared = model_ops::prepare(model);
  auto free_fit = TL_TRY(model_ops::fit_minimum(mle, prepared, init, bounds, scratch));
  const detail::ObservedStage obs =
      TL_TRY(detail::observed_stage(std::move(free_fit), poi, mu_test, [&](double mu, std::span<const double> start) {
        return model_ops::fit_minimum(mle, prepared, start, model_ops::bounds_with_fixed(bounds, poi, mu), scratch);
      }));

  const std::vector<double> sb_yields = TL_TRY(tl_expected_main(model, obs.sb_fit.x));
  const std::vector<double> b_yields = TL_TRY(tl_expected_main(model, obs.b_fit.x));
  TL_TRY_VOID(toys::check_expected_for_sampling(sb_yields));
  TL_TRY_VOID(toys::check_expected_for_sampling(b_yields));

  const EnsembleSpec<M> b_spec{&model, poi, b_yields, obs.b_fit.x, mu_test, bounds, bounds_mu, n_toys, seed};
  const EnsembleSpec<M> sb_spec{&model, poi,       sb_yields, obs.sb_fit.x,        mu_test,
                                bounds, bounds_mu, n_toys,    seed + 1000000000ULL};
  const detail::HistfactoryUnits<M> b_units{mle, b_spec}, sb_units{mle, sb_spec};
  return detail::toys_result(
      obs, poi, mu_test, n_toys, expected_set, [&] { return detail::ensemble_pair(n_toys, b_units, sb_units); },
      [&](double q_obs) { return detail::counts_pair(n_toys, b_units, sb_units, q_obs); });
}

template <class M, class Sampler>
tl_core::Result<HypotestToysResult> hypotest_qtilde_toys_with_sampler_impl(const mle::MaximumLikelihoodEstimator& mle,
                                                                           const M& model, double mu_test,
                                                                           std::size_t n_toys, std::uint64_t seed,
                                                                           bool expected_set, const Sampler& sampler) {
  using tl_support::fmt_float;
  TL_TRY_VOID(detail::check_toys(n_toys, expected_set));
  const std::size_t poi = TL_TRY(tl_poi_index(model));
  const tl_core::Bounds bounds = model.parameter_bounds();
  if (poi >= bounds.size()) {
    return tl_core::validation_error("POI index out of bounds: poi=" + std::to_string(poi) +
                                     " bounds_len=" + std::to_string(bounds.size()));
  }
  const auto [lo, hi] = bounds[poi];
  if (mu_test < lo || mu_test > hi) {
    return tl_core::validation_error("mu_test out of POI bounds: mu_test=" + fmt_float(mu_test) + " not in [" +
                                     fmt_float(lo) + ", " + fmt_float(hi) + "]");
  }
  if (!(lo <= 0.0 && 0.0 <= hi)) {
    return tl_core::validation_error("toy-based CLs requires mu=0 within POI bounds, got POI bounds [" + fmt_float(lo) +
                                     ", " + fmt_float(hi) + "]");
  }
  auto free_fit = TL_TRY(mle.fit_minimum_from(model, model.parameter_init()));
  const detail::ObservedStage obs = TL_TRY(detail::observed_stage(
      std::move(free_fit), poi, mu_test,
      [&](double mu, std::span<const double> start) -> tl_core::Result<optimizer::OptimizationResult> {
        const M pinned = TL_TRY(tl_with_parameter_pinned(model, poi, mu));
        return mle.fit_minimum_from(pinned, start);
      }));

  const GenericEnsembleSpec<M, Sampler> b_spec{&model, &sampler, poi, obs.b_fit.x, mu_test, n_toys, seed};
  const GenericEnsembleSpec<M, Sampler> sb_spec{
      &model, &sampler, poi, obs.sb_fit.x, mu_test, n_toys, seed + 1000000000ULL};
  const detail::SamplerUnits<M, Sampler> b_units{mle, b_spec}, sb_units{mle, sb_spec};
  return detail::toys_result(
      obs, poi, mu_test, n_toys, expected_set, [&] { return detail::ensemble_pair(n_toys, b_units, sb_units); },
      [&](double q_obs) { return detail::counts_pair(n_toys, b_units, sb_units, q_obs); });
}

}  // namespace tl_inference::toybased
