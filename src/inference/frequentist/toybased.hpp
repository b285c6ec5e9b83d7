// Toy-based CLs with the q̃μ statistic: the distributions of the statistic under the
// signal-plus-background and background-only hypotheses come from Poisson pseudo-
// experiments. Each ensemble runs on the pool; toys are seeded per index, so results do
// not depend on the number of threads. The templates are defined in toybased_impl.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/frequentist/asymptotics.hpp"
#include "support/json_read.hpp"
#include "support/rng.hpp"

namespace tl_inference::toybased {

// The outcome of one toy: its statistic and whether both of its fits converged.
struct ToyStat {
  double q = 0.0;
  bool converged = true;
};
using ToyOutcome = tl_core::Result<ToyStat>;

// Expected-set mode: every finite statistic, in toy order.
struct ToyEnsemble {
  std::vector<double> q_values;
  std::size_t n_error = 0;
  std::size_t n_nonconverged = 0;
};

// Counting mode. Partial counts combine by field-wise addition.
struct ToyCounts {
  std::size_t n_ge = 0;
  std::size_t n_valid = 0;
  std::size_t n_error = 0;
  std::size_t n_nonconverged = 0;

  ToyCounts& operator+=(const ToyCounts& o) {
    n_ge += o.n_ge;
    n_valid += o.n_valid;
    n_error += o.n_error;
    n_nonconverged += o.n_nonconverged;
    return *this;
  }
};

struct HypotestToysResult {
  double mu_test = 0.0;
  double cls = 0.0;
  double clsb = 0.0;
  double clb = 0.0;
  double q_obs = 0.0;
  double mu_hat = 0.0;
  std::uint64_t n_toys_b = 0;
  std::uint64_t n_toys_sb = 0;
  std::uint64_t n_error_b = 0;
  std::uint64_t n_error_sb = 0;
  std::uint64_t n_nonconverged_b = 0;
  std::uint64_t n_nonconverged_sb = 0;
  std::optional<asymptotics::Band> expected;
};

// The expected band appears only when it was computed.
constexpr auto json_record(tl_support::json_read::tag<HypotestToysResult>) {
  namespace jr = tl_support::json_read;
  using R = HypotestToysResult;
  return jr::record(
      "HypotestToysResult", jr::field("mu_test", &R::mu_test), jr::field("cls", &R::cls), jr::field("clsb", &R::clsb),
      jr::field("clb", &R::clb), jr::field("q_obs", &R::q_obs), jr::field("mu_hat", &R::mu_hat),
      jr::field("n_toys_b", &R::n_toys_b), jr::field("n_toys_sb", &R::n_toys_sb), jr::field("n_error_b", &R::n_error_b),
      jr::field("n_error_sb", &R::n_error_sb), jr::field("n_nonconverged_b", &R::n_nonconverged_b),
      jr::field("n_nonconverged_sb", &R::n_nonconverged_sb), jr::field("expected", &R::expected, jr::omit_empty));
}

// The statistic of one data set.
struct DatasetQtilde {
  double q = 0.0;
  double mu_hat = 0.0;
  double nll_hat = 0.0;
  bool free_converged = false;
  bool fixed_converged = false;
};

// Toys per work unit of an ensemble; each unit owns one fit scratch.
inline constexpr std::size_t kToysPerUnit = 16;

// Toy-based CLs at mu_test: observed free fit, the signal-plus-background (POI = mu_test) and
// background-only (POI = 0) generation points, then one ensemble per hypothesis of q̃μ at
// mu_test, background-only toys seeded seed + i and signal-plus-background toys seed + 10^9
// + i. expected_set keeps every toy statistic and adds the expected CLs band.
template <class M>
tl_core::Result<HypotestToysResult> hypotest_qtilde_toys_impl(const mle::MaximumLikelihoodEstimator& mle,
                                                              const M& model, double mu_test, std::size_t n_toys,
                                                              std::uint64_t seed, bool expected_set);

// The same test for a model that draws its own toys: sampler(model, generation parameters,
// seed) gives the model carrying that toy's data, or an error. Every fit is the estimator's
// generic minimum fit within the model's own bounds; the POI is held at v by a copy of the
// model, tl_with_parameter_pinned(model, poi, v) -> Result<M> (init and both bounds at v),
// found by argument-dependent lookup like tl_poi_index(model). mu_test and 0 must
// lie within the POI's bounds.
template <class M, class Sampler>
tl_core::Result<HypotestToysResult> hypotest_qtilde_toys_with_sampler_impl(const mle::MaximumLikelihoodEstimator& mle,
                                                                           const M& model, double mu_test,
                                                                           std::size_t n_toys, std::uint64_t seed,
                                                                           bool expected_set, const Sampler& sampler);

// q̃μ of the data carried by `model`: a free fit from `start`, then (unless the fitted POI is
// at or above mu_test) a fit with the POI fixed at mu_test, on the caller's scratch.
template <class M, class Scratch>
tl_core::Result<DatasetQtilde> qtilde_for_dataset(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                  std::size_t poi_index, std::span<const double> start, double mu_test,
                                                  std::span<const std::pair<double, double>> full_bounds,
                                                  std::span<const std::pair<double, double>> fixed_bounds,
                                                  Scratch& scratch);

// The same on data already prepared (the caller's toy loop refreshes one prepared form).
template <class Prepared, class Scratch>
tl_core::Result<DatasetQtilde> qtilde_for_prepared(const mle::MaximumLikelihoodEstimator& mle, const Prepared& prepared,
                                                   std::size_t poi_index, std::span<const double> start, double mu_test,
                                                   std::span<const std::pair<double, double>> full_bounds,
                                                   std::span<const std::pair<double, double>> fixed_bounds,
                                                   Scratch& scratch);

// The same with generic fits: the second fit runs on a copy of `model` with the POI pinned.
template <class M>
tl_core::Result<DatasetQtilde> qtilde_for_dataset_generic(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                          std::size_t poi_index, std::span<const double> start,
                                                          double mu_test);

// Draws the auxiliary measurements of a toy around the generation point `gen`, continuing
// the toy's generator after its main bins (nothing for a model without auxiliary data).
template <class M>
void fluctuate_auxiliary(M& toy, std::span<const double> gen, tl_support::ChaCha12Rng& rng);

// What every toy of one ensemble shares.
template <class M>
struct EnsembleSpec {
  const M* model = nullptr;
  std::size_t poi_index = 0;
  std::span<const double> yields;  // expected main-bin yields the toys are drawn from
  std::span<const double> start;   // generation point, also the start of every toy fit
  double mu_test = 0.0;
  std::span<const std::pair<double, double>> full_bounds;
  std::span<const std::pair<double, double>> fixed_bounds;
  std::size_t n_toys = 0;
  std::uint64_t base_seed = 0;
};

// What every toy of one ensemble of the sampler form shares: toy i is the sampler's model
// for (generation point, base_seed + i), and the generation point starts both of its fits.
template <class M, class Sampler>
struct GenericEnsembleSpec {
  const M* model = nullptr;
  const Sampler* sampler = nullptr;
  std::size_t poi_index = 0;
  std::span<const double> generation;
  double mu_test = 0.0;
  std::size_t n_toys = 0;
  std::uint64_t base_seed = 0;
};

// The ensemble in both modes; toys run on the pool in units of kToysPerUnit.
template <class M>
ToyEnsemble generate_q_ensemble(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec<M>& spec);
template <class M>
ToyCounts count_q_ge_ensemble(const mle::MaximumLikelihoodEstimator& mle, const EnsembleSpec<M>& spec, double q_obs);
template <class M, class Sampler>
ToyEnsemble generate_q_ensemble_generic(const mle::MaximumLikelihoodEstimator& mle,
                                        const GenericEnsembleSpec<M, Sampler>& spec);
template <class M, class Sampler>
ToyCounts count_q_ge_ensemble_generic(const mle::MaximumLikelihoodEstimator& mle,
                                      const GenericEnsembleSpec<M, Sampler>& spec, double q_obs);

// Adds one toy outcome to an ensemble or to counts (q ≥ q_obs counts, ties included: a q
// within 1e-9·max(1, |q_obs|) below q_obs is a tie).
void collect(ToyEnsemble& e, const ToyOutcome& outcome);
void count(ToyCounts& c, const ToyOutcome& outcome, double q_obs);

// (1 + number of entries ≥ x) / (n + 1) for an ascending slice, with ties as in count(); 0
// when it is empty.
double tail_prob_sorted(std::span<const double> sorted, double x);
// Linear interpolation at p·(n − 1); p ≤ 0 gives the first entry, p ≥ 1 the last, an empty
// slice NaN.
double quantile_sorted(std::span<const double> sorted, double p);

// CLs+b, CLb, CLs and the expected band of the expected-set mode from the two ensembles
// (both non-empty); fills those fields of `out`.
void expected_set_result(const ToyEnsemble& b_only, const ToyEnsemble& sb, double q_obs, HypotestToysResult& out);
// CLs+b = (n_ge + 1) / (n_valid + 1) of each ensemble, and CLs.
void counting_result(const ToyCounts& b_only, const ToyCounts& sb, HypotestToysResult& out);

}  // namespace tl_inference::toybased
