// Definitions of the ranking templates; included where they are instantiated.
#pragma once

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "inference/frequentist/model_ops.hpp"
#include "inference/frequentist/ranking.hpp"
#include "support/log.hpp"
#include "support/pool.hpp"

namespace tl_inference::ranking {

namespace detail {

inline constexpr char kTarget[] = "tl_inference::mle";

// A parameter to be ranked: its position in the model's parameter vector and the centre and width
// of its constraint.
struct Ranked {
  std::size_t index;
  double center;
  double width;
};

// One prepared likelihood, shared read-only, serves every refit.
template <class M, class Prepared>
tl_core::Result<std::vector<RankingEntry>> rank(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                const Prepared& prepared, const tl_core::FitResult& nominal) {
  static_assert(model_ops::ToyModel<M>);
  const std::size_t poi = TL_TRY(tl_poi_index(model));
  const std::size_t dim = model.dim();
  // Both vectors are indexed by model parameter below, so a fit of another size is refused before
  // any refit starts.
  if (nominal.parameters.size() != dim || nominal.uncertainties.size() != dim) {
    return tl_core::validation_error("fit result does not match model: expected " + std::to_string(dim) +
                                     " parameters, got " + std::to_string(nominal.parameters.size()) +
                                     " parameters and " + std::to_string(nominal.uncertainties.size()) +
                                     " uncertainties");
  }
  const double mu_nominal = nominal.parameters[poi];
  const tl_core::Bounds bounds = model.parameter_bounds();

  std::vector<Ranked> ranked;
  for (const auto& c : tl_ranking_candidates(model)) {
    // This filter keeps the POI out of its own ranking and makes each index valid for the bounds,
    // names and fit vectors used later.
    if (c.index != poi && c.index < dim) ranked.push_back({c.index, c.center, c.width});
  }
  const std::size_t n_ranked = ranked.size();
  tl_support::log::info(kTarget, "Ranking: " + std::to_string(n_ranked) + " nuisance parameters, 2\u00d7" +
                                     std::to_string(n_ranked) + " refits");

  // Each refit is its own task (side 2r up, 2r + 1 down of parameter r), so the pool can
  // balance refits of unequal cost; each task owns its fit scratch. A parameter counts as
  // completed when its second side finishes with a result.
  std::atomic<std::size_t> completed{0};
  // Sized once and never grown, since atomics cannot be moved; each counter starts at zero.
  std::vector<std::atomic<unsigned char>> sides_done(n_ranked);
  auto sides = tl_support::pool::parallel_map(2 * n_ranked, [&](std::size_t task) -> tl_core::Result<double> {
    const std::size_t r = task / 2;
    const Ranked& rk = ranked[r];
    const std::size_t k = rk.index;
    // The shifted value stops at the parameter's bound: centre 1, width 0.2 and upper bound 1.1
    // give an up side of 1.1, not 1.2.
    const double value = task % 2 == 0 ? std::fmin(rk.center + rk.width, bounds[k].second)
                                       : std::fmax(rk.center - rk.width, bounds[k].first);
    const tl_core::Bounds b = model_ops::bounds_with_fixed(bounds, k, value);
    // Passing b rather than bounds keeps the start consistent with the refit, where parameter k is
    // held at value.
    const std::vector<double> start = conditioned_warm_start(nominal, b, k, value);
    auto scratch = model_ops::make_scratch(model);
    const auto fit = TL_TRY(model_ops::fit_minimum(mle, prepared, start, b, scratch));
    // fetch_add returns the previous count, so 1 means the other side has already finished. A
    // failed refit returns before this line, so its parameter never counts as completed and the
    // final n_ranked message appears only when no refit failed.
    if (sides_done[r].fetch_add(1, std::memory_order_acq_rel) == 1) {
      const std::size_t done = completed.fetch_add(1, std::memory_order_relaxed) + 1;
      if (done % 10 == 0 || done == n_ranked) {
        tl_support::log::info(kTarget,
                              "Ranking: " + std::to_string(done) + "/" + std::to_string(n_ranked) + " NPs completed");
      }
    }
    // Only the refitted POI is kept; the shift from the nominal value is taken after all tasks are
    // done.
    return fit.x[poi];
  });

  const std::vector<std::string> names = model.parameter_names();
  std::vector<tl_core::Result<RankingEntry>> outcomes;
  outcomes.reserve(n_ranked);
  // Results are paired by task number, so row order does not depend on which refit finished first.
  // If both sides fail, only the error of the up side is reported.
  for (std::size_t r = 0; r < n_ranked; ++r) {
    auto& up = sides[2 * r];
    auto& down = sides[2 * r + 1];
    if (!up) {
      outcomes.emplace_back(tl_core::fail(std::move(up).error()));
      continue;
    }
    if (!down) {
      outcomes.emplace_back(tl_core::fail(std::move(down).error()));
      continue;
    }
    const Ranked& rk = ranked[r];
    RankingEntry e;
    e.name = names[rk.index];
    e.delta_mu_up = *up - mu_nominal;
    e.delta_mu_down = *down - mu_nominal;
    // Pull and constraint come from the nominal fit, not from the refits, and divide by the full
    // width even where a bound shortened the shift. A fitted value of 0.5 with centre 0, width 1
    // and uncertainty 0.8 gives pull 0.5 and constraint 0.8.
    e.pull = (nominal.parameters[rk.index] - rk.center) / rk.width;
    e.constraint = nominal.uncertainties[rk.index] / rk.width;
    outcomes.emplace_back(std::move(e));
  }

  std::vector<RankingEntry> entries;
  std::size_t dropped = 0;
  // Failures are logged here, one after another in candidate order, rather than from the pool
  // tasks. They shorten the list but do not fail the ranking.
  for (auto& o : outcomes) {
    if (o) {
      entries.push_back(std::move(*o));
    } else {
      tl_support::log::warn(kTarget, "Ranking NP refit failed: " + o.error().display());
      ++dropped;
    }
  }
  if (dropped > 0) {
    tl_support::log::warn(
        kTarget, "Ranking: " + std::to_string(dropped) + " NP(s) omitted due to refit failures (see warnings above)");
  }
  // Rows are still in candidate order up to this point.
  sort_entries(entries);
  return entries;
}

}  // namespace detail

template <class M>
tl_core::Result<std::vector<RankingEntry>> ranking(const mle::MaximumLikelihoodEstimator& mle, const M& model) {
  const auto prepared = model_ops::prepare(model);
  auto scratch = model_ops::make_scratch(model);
  // This scratch serves the nominal fit only, as each refit makes its own, but the prepared
  // likelihood is reused for all of them. An error here returns before any refit is started.
  const tl_core::FitResult nominal = TL_TRY(model_ops::fit_full(mle, prepared, scratch));
  return detail::rank(mle, model, prepared, nominal);
}

template <class M>
tl_core::Result<std::vector<RankingEntry>> ranking_with_fit(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                            const tl_core::FitResult& nominal) {
  // The temporary prepared form lives until rank returns, which covers the pool tasks that refer
  // to it.
  return detail::rank(mle, model, model_ops::prepare(model), nominal);
}

}  // namespace tl_inference::ranking
