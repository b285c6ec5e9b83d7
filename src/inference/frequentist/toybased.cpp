#include "inference/frequentist/toybased.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "inference/histfactory/histfactory_fit.hpp"
#include "inference/frequentist/toys.hpp"
#include "support/numtext.hpp"
#include "support/pool.hpp"
#include "support/sort.hpp"
#include "support/special.hpp"

namespace tl_inference::toybased {

void collect(ToyEnsemble& e, const ToyOutcome& outcome) {
  if (!outcome) {
    ++e.n_error;
    return;
  }
  if (std::isfinite(outcome->q)) {
    e.q_values.push_back(outcome->q);
  } else {
    ++e.n_error;
  }
  if (!outcome->converged) ++e.n_nonconverged;
}

void count(ToyCounts& c, const ToyOutcome& outcome, double q_obs) {
  if (!outcome || !std::isfinite(outcome->q)) {
    ++c.n_error;
    return;
  }
  ++c.n_valid;
  if (outcome->q >= q_obs) ++c.n_ge;
  if (!outcome->converged) ++c.n_nonconverged;
}

double tail_prob_sorted(std::span<const double> sorted, double x) {
  const std::size_t n = sorted.size();
  if (n == 0) return 0.0;
  const auto k = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
  return static_cast<double>(n - k + 1) / static_cast<double>(n + 1);
}

double quantile_sorted(std::span<const double> sorted, double p) {
  const std::size_t n = sorted.size();
  if (n == 0) return std::nan("");
  if (p <= 0.0) return sorted[0];
  if (p >= 1.0) return sorted[n - 1];
  if (std::isnan(p)) return std::nan("");
  const double pos = p * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  if (lo == hi) return sorted[lo];
  return sorted[lo] + (pos - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

void expected_set_result(const ToyEnsemble& b_only, const ToyEnsemble& sb, double q_obs, HypotestToysResult& out) {
  std::vector<double> scratch;
  std::vector<double> b_sorted = b_only.q_values;
  std::vector<double> sb_sorted = sb.q_values;
  tl_support::sort::sort_doubles(b_sorted, scratch);
  tl_support::sort::sort_doubles(sb_sorted, scratch);
  out.clsb = tail_prob_sorted(sb_sorted, q_obs);
  out.clb = tail_prob_sorted(b_sorted, q_obs);
  out.cls = asymptotics::cls_ratio(out.clsb, out.clb);
  std::vector<double> cls_values;
  cls_values.reserve(b_sorted.size());
  for (double q : b_sorted) {
    cls_values.push_back(asymptotics::cls_ratio(tail_prob_sorted(sb_sorted, q), tail_prob_sorted(b_sorted, q)));
  }
  tl_support::sort::sort_doubles(cls_values, scratch);
  // ½·erfc(x) for x = √2, 1/√2, 0, −1/√2, −√2: Φ(−2), Φ(−1), ½, Φ(1), Φ(2).
  constexpr double kX[asymptotics::kBandSize] = {1.414213562373095, 0.7071067811865475, 0.0, -0.7071067811865475,
                                                 -1.414213562373095};
  asymptotics::Band band{};
  for (std::size_t k = 0; k < asymptotics::kBandSize; ++k) {
    band[k] = quantile_sorted(cls_values, 0.5 * tl_support::special::erfc(kX[k]));
  }
  out.expected = band;
}

void counting_result(const ToyCounts& b_only, const ToyCounts& sb, HypotestToysResult& out) {
  out.clsb = static_cast<double>(sb.n_ge + 1) / static_cast<double>(sb.n_valid + 1);
  out.clb = static_cast<double>(b_only.n_ge + 1) / static_cast<double>(b_only.n_valid + 1);
  out.cls = asymptotics::cls_ratio(out.clsb, out.clb);
}

tl_core::Result<DatasetQtilde> qtilde_for_dataset(const mle::MaximumLikelihoodEstimator& mle,
                                                  const HistFactoryModel& model, std::size_t poi_index,
                                                  std::span<const double> start, double mu_test,
                                                  std::span<const std::pair<double, double>> full_bounds,
                                                  std::span<const std::pair<double, double>> fixed_bounds,
                                                  histfactory_fit::FitScratch& scratch) {
  const histfactory_fit::PreparedModel prepared = model.prepared();  // both fits see the same data
  return qtilde_for_prepared(mle, prepared, poi_index, start, mu_test, full_bounds, fixed_bounds, scratch);
}

tl_core::Result<DatasetQtilde> qtilde_for_prepared(const mle::MaximumLikelihoodEstimator& mle,
                                                   const histfactory_fit::PreparedModel& prepared,
                                                   std::size_t poi_index, std::span<const double> start,
                                                   double mu_test,
                                                   std::span<const std::pair<double, double>> full_bounds,
                                                   std::span<const std::pair<double, double>> fixed_bounds,
                                                   histfactory_fit::FitScratch& scratch) {
  namespace hff = histfactory_fit;
  const auto free_fit = TL_TRY(hff::fit_minimum_histfactory_prepared(mle, prepared, start, full_bounds, scratch));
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
  const auto fixed_fit =
      TL_TRY(hff::fit_minimum_histfactory_prepared(mle, prepared, x0, fixed_bounds, scratch));
  d.fixed_converged = fixed_fit.converged;
  d.q = asymptotics::one_sided_q(fixed_fit.fval, d.nll_hat, d.mu_hat, mu_test);
  return d;
}

void fluctuate_auxiliary(HistFactoryModel& toy, std::span<const double> gen, tl_support::ChaCha12Rng& rng) {
  using tl_translate::pyhf::model::ConstraintTerm;
  using tl_translate::pyhf::model::ShapeSys;
  for (auto& ch : toy.channels) {
    for (auto& aux : ch.aux_constraints) {
      if (aux.sample_idx >= ch.samples.size()) continue;
      const auto& mods = ch.samples[aux.sample_idx].modifiers;
      if (aux.modifier_idx >= mods.size()) continue;
      const auto* ss = std::get_if<ShapeSys>(&mods[aux.modifier_idx]);
      if (ss == nullptr) continue;
      const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t g = ss->gamma_indices[k];
        if (aux.tau[k] == 0.0 || g >= gen.size()) continue;  // a gamma without auxiliary term
        const double lam = aux.tau[k] * gen[g];
        if (!(std::isfinite(lam) && lam > 0.0)) {
          aux.observed[k] = 0.0;
        } else if (lam <= toys::kMaxPoissonMean) {
          aux.observed[k] = static_cast<double>(tl_support::poisson(rng, lam));
        } else {
          aux.observed[k] = std::fmax(lam + std::sqrt(lam) * rng.standard_normal(), 0.0);
        }
      }
    }
  }
  for (std::size_t i = 0; i < toy.parameters.size() && i < gen.size(); ++i) {
    auto& p = toy.parameters[i];
    const auto kind = p.constraint_term.kind;
    const bool gamma = kind == ConstraintTerm::Kind::Gamma && p.constraint_term.rel_uncertainty > 0.0;
    const bool gaussian = p.constrained && !gamma && kind != ConstraintTerm::Kind::Uniform &&
                          kind != ConstraintTerm::Kind::NoSys && p.constraint_center && p.constraint_width &&
                          *p.constraint_width > 0.0;
    if (gaussian) p.constraint_center = gen[i] + *p.constraint_width * rng.standard_normal();
  }
}

namespace {

// Runs every toy of an ensemble, unit by unit on the pool, and folds each unit's outcomes
// into an accumulator of type Acc with add(acc, outcome); units are combined in order.
template <class Acc, class Add>
std::vector<Acc> run_units(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec& spec, Add add) {
  const std::size_t n_units = (spec.n_toys + kToysPerUnit - 1) / kToysPerUnit;
  return tl_support::pool::parallel_map(n_units, [&](std::size_t unit) {
    const HistFactoryModel& model = *spec.model;
    auto scratch = histfactory_fit::FitScratch::for_model(model);
    // The unit's toy model and its prepared likelihood: per toy the data and auxiliary data
    // are replaced in place and the prepared form re-reads them.
    HistFactoryModel toy = model;
    histfactory_fit::PreparedModel prepared(toy);
    std::vector<double> counts(spec.yields.size());
    Acc acc{};
    const std::size_t first = unit * kToysPerUnit;
    const std::size_t last = std::min(spec.n_toys, first + kToysPerUnit);
    for (std::size_t i = first; i < last; ++i) {
      tl_support::ChaCha12Rng rng(spec.base_seed + static_cast<std::uint64_t>(i));
      toys::draw_poisson_main(spec.yields, rng, counts);
      ToyOutcome outcome = [&]() -> ToyOutcome {
        TL_TRY_VOID(toys::set_observed_main(toy, counts));
        fluctuate_auxiliary(toy, spec.start, rng);
        TL_TRY_VOID(prepared.refresh_data());
        const DatasetQtilde d = TL_TRY(qtilde_for_prepared(mle, prepared, spec.poi_index, spec.start, spec.mu_test,
                                                          spec.full_bounds, spec.fixed_bounds, scratch));
        return ToyStat{d.q, d.free_converged && d.fixed_converged};
      }();
      add(acc, outcome);
    }
    return acc;
  });
}

}  // namespace

ToyEnsemble generate_q_ensemble(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec& spec) {
  using Outcomes = std::vector<ToyOutcome>;
  const auto units = run_units<Outcomes>(mle, spec, [](Outcomes& acc, ToyOutcome& o) { acc.push_back(std::move(o)); });
  ToyEnsemble e;
  for (const auto& unit : units) {
    for (const auto& o : unit) collect(e, o);
  }
  return e;
}

ToyCounts count_q_ge_ensemble(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec& spec, double q_obs) {
  const auto units =
      run_units<ToyCounts>(mle, spec, [q_obs](ToyCounts& acc, const ToyOutcome& o) { count(acc, o, q_obs); });
  ToyCounts total;
  for (const auto& u : units) total += u;
  return total;
}

tl_core::Result<HypotestToysResult> hypotest_qtilde_toys_impl(const mle::MaximumLikelihoodEstimator& mle,
                                                              const HistFactoryModel& model, double mu_test,
                                                              std::size_t n_toys, std::uint64_t seed,
                                                              bool expected_set) {
  namespace hff = histfactory_fit;
  using tl_support::fmt_float;
  if (n_toys == 0) return tl_core::validation_error("n_toys must be > 0");
  // Held per toy: in the expected-set mode its outcome, its statistic, the sorted copy and
  // its CLs value; the counting mode keeps only per-unit counts.
  constexpr std::size_t kExpectedSetValues = sizeof(ToyOutcome) / sizeof(double) + 4;
  TL_TRY_VOID(toys::check_toy_count(n_toys, expected_set ? kExpectedSetValues : 1));
  const std::size_t poi = TL_TRY(hff::poi_of(model));
  const tl_core::Bounds bounds = model.parameter_bounds();
  const tl_core::Bounds bounds_mu = hff::bounds_with_fixed(model, poi, mu_test);
  const tl_core::Bounds bounds_0 = hff::bounds_with_fixed(model, poi, 0.0);
  auto scratch = hff::FitScratch::for_model(model);

  const std::vector<double> init = model.parameter_init();
  const hff::PreparedModel prepared = model.prepared();
  const auto free_fit = TL_TRY(hff::fit_minimum_histfactory_prepared(mle, prepared, init, bounds, scratch));
  if (!free_fit.converged) {
    return tl_core::validation_error("Observed-data free fit did not converge: " + free_fit.message);
  }
  const double mu_hat = free_fit.x[poi];
  const double nll_hat = free_fit.fval;

  // Generation point at POI = mu: the fit with the POI fixed, started from the free fit. When
  // the free fit already has its POI at mu it is that fit (a minimiser restarted exactly at
  // its minimum may stop on a failed line search and report no convergence).
  auto generation_fit = [&](double mu, const tl_core::Bounds& fixed_bounds) -> tl_core::Result<optimizer::OptimizationResult> {
    if (free_fit.x[poi] == mu) return free_fit;
    std::vector<double> start = free_fit.x;
    start[poi] = mu;
    return hff::fit_minimum_histfactory_prepared(mle, prepared, start, fixed_bounds, scratch);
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

  const std::vector<double> sb_yields = TL_TRY(model.expected_data_pyhf_main(sb_fit.x));
  const std::vector<double> b_yields = TL_TRY(model.expected_data_pyhf_main(b_fit.x));
  TL_TRY_VOID(toys::check_expected_for_sampling(sb_yields));
  TL_TRY_VOID(toys::check_expected_for_sampling(b_yields));

  const EnsembleSpec b_spec{&model, poi, b_yields, b_fit.x, mu_test, bounds, bounds_mu, n_toys, seed};
  const EnsembleSpec sb_spec{&model, poi, sb_yields, sb_fit.x, mu_test, bounds, bounds_mu, n_toys,
                             seed + 1000000000ULL};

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
