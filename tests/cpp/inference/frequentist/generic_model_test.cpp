// The procedures on a model that brings no fast fit and no auxiliary data: the estimator's
// generic fits serve, and the results agree with the HistFactory fast path on the same data.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "inference/frequentist/batch_impl.hpp"
#include "inference/frequentist/hf_models.hpp"
#include "inference/frequentist/hypotest_impl.hpp"
#include "inference/frequentist/profile_scan_impl.hpp"
#include "inference/frequentist/ranking_impl.hpp"
#include "inference/frequentist/toybased_impl.hpp"
#include "inference/histfactory/toy_ops.hpp"

namespace plain {

using hf_models::HistFactoryModel;

// A HistFactory model seen only through the log-density interface and the required operations.
struct PlainModel {
  // Held by value, so a copy of the wrapper has its own model and changing its observed data
  // leaves the source as it was.
  HistFactoryModel hf;

  std::size_t dim() const { return hf.dim(); }
  std::vector<std::string> parameter_names() const { return hf.parameter_names(); }
  tl_core::Bounds parameter_bounds() const { return hf.parameter_bounds(); }
  std::vector<double> parameter_init() const { return hf.parameter_init(); }
  tl_core::Result<double> nll(std::span<const double> x) const { return hf.nll(x); }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const { return hf.grad_nll(x, g); }
};

// These free functions are found by argument-dependent lookup, so they must stay in the namespace
// of PlainModel. The inner call on m.hf picks the HistFactory overload in the same way.
tl_core::Result<std::size_t> tl_poi_index(const PlainModel& m) { return tl_poi_index(m.hf); }
// Wraps the fixed model in a new PlainModel, so later fits of it still take the generic path.
PlainModel tl_with_parameter_fixed(const PlainModel& m, std::size_t i, double v) {
  return {tl_with_parameter_fixed(m.hf, i, v)};
}
tl_core::Result<PlainModel> tl_asimov(const PlainModel& m, std::span<const double> x) {
  // TL_TRY unwraps the inner result, since a Result of the HistFactory type has to be turned into
  // a Result of the wrapper.
  return PlainModel{TL_TRY(tl_asimov(m.hf, x))};
}
tl_core::Result<std::vector<double>> tl_expected_main(const PlainModel& m, std::span<const double> x) {
  return tl_expected_main(m.hf, x);
}
// Takes the model by non-const reference and changes the wrapped model in place, unlike the
// operations above that return a new one.
tl_core::Status tl_set_observed_main(PlainModel& m, std::span<const double> x) { return tl_set_observed_main(m.hf, x); }
auto tl_ranking_candidates(const PlainModel& m) { return tl_ranking_candidates(m.hf); }

}  // namespace plain

namespace {

using plain::PlainModel;
using tl_inference::mle::MaximumLikelihoodEstimator;
namespace ops = tl_inference::model_ops;

// Guards the purpose of the tests at compile time: if PlainModel gained a fast fit, the
// comparisons below would set the fast path against itself and prove nothing.
static_assert(ops::ToyModel<PlainModel> && !ops::HasFastFit<PlainModel> && !ops::HasAuxiliaryData<PlainModel>);
static_assert(ops::ToyModel<hf_models::HistFactoryModel> && ops::HasFastFit<hf_models::HistFactoryModel>);

TEST(GenericModel, ToyFitsScanAndRankingMatchTheFastPath) {
  const MaximumLikelihoodEstimator mle;
  const auto hf = hf_models::compile(hf_models::kOneNormsys);
  const PlainModel plain{hf};
  const std::vector<double> gen = {1.0, 0.3};

  const auto fast = tl_inference::batch::fit_toys_batch(hf, gen, 6, 17);
  // The same generating point and seed 17 as above make toy i the same data set in both batches,
  // which is what allows a comparison entry by entry.
  const auto generic = tl_inference::batch::fit_toys_batch(plain, gen, 6, 17);
  ASSERT_EQ(generic.size(), fast.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    ASSERT_TRUE(fast[i] && generic[i]);
    EXPECT_TRUE(generic[i]->converged);
    EXPECT_NEAR(generic[i]->nll, fast[i]->nll, 1e-7);  // same toy data, same minimum
    // The tolerance is much wider than for the NLL because the NLL is flat at its minimum: a
    // parameter error d changes it by an amount of order d squared.
    EXPECT_NEAR(generic[i]->parameters[0], fast[i]->parameters[0], 1e-3);
  }

  const std::vector<double> mus = {0.5, 1.5, 3.0};
  const auto scan_fast = tl_inference::profile_likelihood::scan_impl(mle, hf, mus, false, false);
  const auto scan_generic = tl_inference::profile_likelihood::scan_impl(mle, plain, mus, false, false);
  ASSERT_TRUE(scan_fast && scan_generic);
  for (std::size_t i = 0; i < mus.size(); ++i) {
    EXPECT_NEAR(scan_generic->points[i].q_mu, scan_fast->points[i].q_mu, 1e-6);
  }

  const auto rank_fast = tl_inference::ranking::ranking(mle, hf);
  const auto rank_generic = tl_inference::ranking::ranking(mle, plain);
  ASSERT_TRUE(rank_fast && rank_generic);
  // The model has two parameters and mu is the POI, which leaves bkg_norm as the one entry to
  // rank.
  ASSERT_EQ(rank_generic->size(), 1u);
  EXPECT_EQ((*rank_generic)[0].name, "bkg_norm");
  EXPECT_NEAR((*rank_generic)[0].delta_mu_up, (*rank_fast)[0].delta_mu_up, 1e-4);
  EXPECT_NEAR((*rank_generic)[0].delta_mu_down, (*rank_fast)[0].delta_mu_down, 1e-4);
  EXPECT_NEAR((*rank_generic)[0].pull, (*rank_fast)[0].pull, 1e-4);
}

TEST(GenericModel, AsymptoticAndToyCLsMatchTheFastPath) {
  const MaximumLikelihoodEstimator mle;
  // No constrained parameter: the HistFactory toys draw no auxiliary data either, so both
  // ensembles hold the same data sets.
  const auto hf = hf_models::compile(hf_models::kSingleBin);
  const PlainModel plain{hf};

  auto ctx_fast = tl_inference::hypotest::AsymptoticCLsContext<hf_models::HistFactoryModel>::build(mle, hf);
  auto ctx_generic = tl_inference::hypotest::AsymptoticCLsContext<PlainModel>::build(mle, plain);
  ASSERT_TRUE(ctx_fast && ctx_generic);
  // The tested value 3 lies above the fitted value 2, so q is positive; at or below 2 the
  // one-sided statistic would be 0 and the comparison would say little.
  const auto a = ctx_fast->hypotest_qtilde(mle, 3.0);
  const auto b = ctx_generic->hypotest_qtilde(mle, 3.0);
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(b->cls, a->cls, 1e-6);
  EXPECT_NEAR(b->q_mu_a, a->q_mu_a, 1e-6);

  const auto toys_fast = tl_inference::toybased::hypotest_qtilde_toys_impl(mle, hf, 3.0, 200, 9, false);
  // Same 200 toys and seed 9 as the fast run. Exact equality of CLs is possible because it is a
  // ratio of counts, which small differences in q leave unchanged unless a toy changes sides of
  // q_obs.
  const auto toys_generic = tl_inference::toybased::hypotest_qtilde_toys_impl(mle, plain, 3.0, 200, 9, false);
  ASSERT_TRUE(toys_fast && toys_generic);
  EXPECT_NEAR(toys_generic->q_obs, toys_fast->q_obs, 1e-6);
  EXPECT_EQ(toys_generic->cls, toys_fast->cls);  // counts of q >= q_obs over identical toys
  // Both counts are unsigned, so a zero sum means that neither ensemble had a failed fit.
  EXPECT_EQ(toys_generic->n_error_b + toys_generic->n_error_sb, 0u);
}

}  // namespace
