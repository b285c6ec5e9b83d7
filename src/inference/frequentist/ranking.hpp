// Nuisance-parameter ranking: for every constrained nuisance parameter, the shift of the
// fitted parameter of interest when that parameter is fixed one constraint width above and
// below its centre and the model refitted, with its pull and post-fit constraint. Refits run
// on the pool, warm-started from the nominal fit conditioned on the shifted parameter. The
// templates are defined in ranking_impl.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "inference/estimators/mle.hpp"
#include "support/json_read.hpp"

namespace tl_inference::ranking {

struct RankingEntry {
  std::string name;
  double delta_mu_up = 0.0;
  double delta_mu_down = 0.0;
  double pull = 0.0;
  double constraint = 0.0;
};

constexpr auto json_record(tl_support::json_read::tag<RankingEntry>) {
  namespace jr = tl_support::json_read;
  return jr::record("RankingEntry", jr::field("name", &RankingEntry::name),
                    jr::field("delta_mu_up", &RankingEntry::delta_mu_up),
                    jr::field("delta_mu_down", &RankingEntry::delta_mu_down), jr::field("pull", &RankingEntry::pull),
                    jr::field("constraint", &RankingEntry::constraint));
}

// Nominal full fit from the model's inits, then ranking_with_fit.
template <class M>
tl_core::Result<std::vector<RankingEntry>> ranking(const mle::MaximumLikelihoodEstimator& mle, const M& model);

// Ranks every parameter other than the POI with a constraint width or a Poisson width, in
// order of impact max(|Δμ up|, |Δμ down|), ties by name bytewise. A refit that fails drops
// its parameter with a warning. The fit must belong to the model.
template <class M>
tl_core::Result<std::vector<RankingEntry>> ranking_with_fit(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                            const tl_core::FitResult& nominal);

// Start of the refit with parameter k at x: the nominal parameters, k set to x and every
// other parameter moved by δ·C_ik/C_kk (the Gaussian conditional mean), clamped to its bounds.
std::vector<double> conditioned_warm_start(const tl_core::FitResult& nominal,
                                           std::span<const std::pair<double, double>> bounds, std::size_t k, double x);

// Stable order of rows: impact descending, then name ascending (bytes).
void sort_entries(std::vector<RankingEntry>& entries);

}  // namespace tl_inference::ranking
