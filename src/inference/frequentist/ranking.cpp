#include "inference/frequentist/ranking.hpp"

#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "inference/histfactory/histfactory_fit.hpp"
#include "support/log.hpp"
#include "support/pool.hpp"
#include "support/sort.hpp"

namespace tl_inference::ranking {

namespace {

constexpr char kTarget[] = "tl_inference::mle";

struct Ranked {
  std::size_t index;
  double center;
  double width;
};

}  // namespace

std::vector<double> conditioned_warm_start(const tl_core::FitResult& nominal,
                                           std::span<const std::pair<double, double>> bounds, std::size_t k,
                                           double x) {
  std::vector<double> start = nominal.parameters;
  const std::size_t n = start.size();
  if (k >= n) return start;
  start[k] = x;
  if (!nominal.covariance || nominal.covariance->size() != n * n) return start;
  const std::vector<double>& c = *nominal.covariance;  // column by column: C(i, k) = c[k * n + i]
  const double c_kk = c[k * n + k];
  const double delta = x - nominal.parameters[k];
  if (!(std::isfinite(c_kk) && c_kk > 0.0) || !std::isfinite(delta)) return start;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == k) continue;
    const double c_ik = c[k * n + i];
    if (!std::isfinite(c_ik)) continue;
    double v = nominal.parameters[i] + delta * c_ik / c_kk;
    if (i < bounds.size()) v = std::fmax(bounds[i].first, std::fmin(bounds[i].second, v));
    start[i] = v;
  }
  return start;
}

void sort_entries(std::vector<RankingEntry>& entries) {
  auto impact = [](const RankingEntry& e) { return std::fmax(std::abs(e.delta_mu_up), std::abs(e.delta_mu_down)); };
  tl_support::sort::stable_sort(std::span<RankingEntry>(entries), [&](const RankingEntry& a, const RankingEntry& b) {
    const double ka = impact(a), kb = impact(b);
    if (ka > kb) return true;
    if (ka < kb) return false;
    return a.name < b.name;
  });
}

namespace {

tl_core::Result<std::vector<RankingEntry>> rank(const mle::MaximumLikelihoodEstimator& mle,
                                                const histfactory_fit::PreparedModel& prepared,
                                                const tl_core::FitResult& nominal);

}  // namespace

tl_core::Result<std::vector<RankingEntry>> ranking(const mle::MaximumLikelihoodEstimator& mle,
                                                   const tl_translate::pyhf::model::HistFactoryModel& model) {
  // One prepared likelihood serves the nominal fit and every refit.
  const histfactory_fit::PreparedModel prepared = model.prepared();
  auto scratch = histfactory_fit::FitScratch::for_model(model);
  const tl_core::FitResult nominal = TL_TRY(histfactory_fit::fit_histfactory_prepared(mle, prepared, scratch));
  return rank(mle, prepared, nominal);
}

tl_core::Result<std::vector<RankingEntry>> ranking_with_fit(const mle::MaximumLikelihoodEstimator& mle,
                                                            const tl_translate::pyhf::model::HistFactoryModel& model,
                                                            const tl_core::FitResult& nominal) {
  return rank(mle, model.prepared(), nominal);
}

namespace {

tl_core::Result<std::vector<RankingEntry>> rank(const mle::MaximumLikelihoodEstimator& mle,
                                                const histfactory_fit::PreparedModel& prepared,
                                                const tl_core::FitResult& nominal) {
  namespace hff = histfactory_fit;
  const tl_translate::pyhf::model::HistFactoryModel& model = prepared.model();
  const std::size_t poi = TL_TRY(hff::poi_of(model));
  const std::size_t dim = model.dim();
  if (nominal.parameters.size() != dim || nominal.uncertainties.size() != dim) {
    return tl_core::validation_error("fit result does not match model: expected " + std::to_string(dim) +
                                     " parameters, got " + std::to_string(nominal.parameters.size()) +
                                     " parameters and " + std::to_string(nominal.uncertainties.size()) +
                                     " uncertainties");
  }
  const double mu_nominal = nominal.parameters[poi];
  const tl_core::Bounds bounds = model.parameter_bounds();
  const std::map<std::size_t, double> poisson_widths = model.poisson_constraint_sigmas();

  std::set<std::size_t> indices;
  for (std::size_t i = 0; i < dim; ++i) {
    if (i != poi && model.parameters[i].constraint_width) indices.insert(i);
  }
  for (const auto& [i, w] : poisson_widths) {
    if (i != poi && i < dim) indices.insert(i);
  }
  std::vector<Ranked> ranked;
  ranked.reserve(indices.size());
  for (std::size_t i : indices) {
    const auto& p = model.parameters[i];
    const double center = p.constraint_center.value_or(p.init);
    const double width = p.constraint_width ? *p.constraint_width : poisson_widths.at(i);
    ranked.push_back({i, center, width});
  }
  const std::size_t n_ranked = ranked.size();
  tl_support::log::info(kTarget, "Ranking: " + std::to_string(n_ranked) + " nuisance parameters, 2\u00d7" +
                                     std::to_string(n_ranked) + " refits");

  // The prepared likelihood is shared read-only by every refit.
  // Each refit is its own task (side 2r up, 2r + 1 down of parameter r), so the pool can
  // balance refits of unequal cost; each task owns its fit scratch. A parameter counts as
  // completed when its second side finishes with a result.
  std::atomic<std::size_t> completed{0};
  std::vector<std::atomic<unsigned char>> sides_done(n_ranked);
  auto sides = tl_support::pool::parallel_map(2 * n_ranked, [&](std::size_t task) -> tl_core::Result<double> {
    const std::size_t r = task / 2;
    const Ranked& rk = ranked[r];
    const std::size_t k = rk.index;
    const double value = task % 2 == 0 ? std::fmin(rk.center + rk.width, bounds[k].second)
                                       : std::fmax(rk.center - rk.width, bounds[k].first);
    const tl_core::Bounds b = hff::bounds_with_fixed(bounds, k, value);
    const std::vector<double> start = conditioned_warm_start(nominal, b, k, value);
    auto scratch = hff::FitScratch::for_model(model);
    const auto fit = TL_TRY(hff::fit_minimum_histfactory_prepared(mle, prepared, start, b, scratch));
    if (sides_done[r].fetch_add(1, std::memory_order_acq_rel) == 1) {
      const std::size_t done = completed.fetch_add(1, std::memory_order_relaxed) + 1;
      if (done % 10 == 0 || done == n_ranked) {
        tl_support::log::info(kTarget, "Ranking: " + std::to_string(done) + "/" + std::to_string(n_ranked) +
                                           " NPs completed");
      }
    }
    return fit.x[poi];
  });

  std::vector<tl_core::Result<RankingEntry>> outcomes;
  outcomes.reserve(n_ranked);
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
    e.name = model.parameters[rk.index].name;
    e.delta_mu_up = *up - mu_nominal;
    e.delta_mu_down = *down - mu_nominal;
    e.pull = (nominal.parameters[rk.index] - rk.center) / rk.width;
    e.constraint = nominal.uncertainties[rk.index] / rk.width;
    outcomes.emplace_back(std::move(e));
  }

  std::vector<RankingEntry> entries;
  std::size_t dropped = 0;
  for (auto& o : outcomes) {
    if (o) {
      entries.push_back(std::move(*o));
    } else {
      tl_support::log::warn(kTarget, "Ranking NP refit failed: " + o.error().display());
      ++dropped;
    }
  }
  if (dropped > 0) {
    tl_support::log::warn(kTarget, "Ranking: " + std::to_string(dropped) +
                                       " NP(s) omitted due to refit failures (see warnings above)");
  }
  sort_entries(entries);
  return entries;
}

}  // namespace

}  // namespace tl_inference::ranking
