// Fits of the unbinned model, Poisson toys and batches of toy fits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "inference/estimators/mle.hpp"
#include "inference/unbinned/batch_toys.hpp"
#include "support/pool.hpp"
#include "support/rng.hpp"
#include "unbinned_models.hpp"

namespace {

using namespace tl_unbinned::test_models;
namespace batch = tl_inference::unbinned_batch_cpu;
using tl_inference::mle::MaximumLikelihoodEstimator;

// The D1 maximum (iminuit 2.11 MIGRAD on the same NLL) and its HESSE uncertainties. The
// convergence flag is not checked: near this minimum the slope's gradient (curvature 2.5e5)
// cannot fall below the optimizer's 1e-6 before the NLL stops changing in double precision.
const std::vector<double> kD1Best{1.0000702, 1399.958, 125.00001, 2.0003176, -0.030001004};
const std::vector<double> kD1Sigma{0.0522508, 42.2245, 0.112408, 0.102807, 0.0020114};

TEST(UnbinnedFit, D1MatchesReferenceFit) {
  const UnbinnedModel m = d1();
  const MaximumLikelihoodEstimator est;
  auto fit = est.fit_from(m, m.parameter_init());
  ASSERT_TRUE(fit.has_value()) << fit.error().message();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(fit->parameters[i], kD1Best[i], 1e-3 * kD1Sigma[i]) << "parameter " << i;
    EXPECT_NEAR(fit->uncertainties[i], kD1Sigma[i], 0.01 * kD1Sigma[i]) << "parameter " << i;
  }
  EXPECT_NEAR(fit->nll, -5854.44493796, 1e-6);
}

std::vector<double> column(const UnbinnedModel& m) {
  const auto c = m.channels()[0].events->column("m");
  return {c->begin(), c->end()};
}

TEST(UnbinnedToys, DeterministicAndOrderedByProcess) {
  const UnbinnedModel m = d1();
  const std::vector<double> at{1.0, 1400, 125, 2, -0.03};
  auto t1 = m.sample_poisson_toy(at, 7), t2 = m.sample_poisson_toy(at, 7), t3 = m.sample_poisson_toy(at, 8);
  ASSERT_TRUE(t1 && t2 && t3);
  EXPECT_EQ(column(*t1), column(*t2));
  EXPECT_NE(column(*t1), column(*t3));
  EXPECT_FALSE(t1->channels()[0].events->weights().has_value());
  EXPECT_EQ(column(m).size(), 2000u);  // the source model keeps its events

  // The same draws by hand: one generator, signal count and events, then background.
  auto by_hand = [&](std::vector<double> theta, std::uint64_t seed) {
    tl_support::ChaCha12Rng rng(seed);
    std::vector<double> xs;
    const std::vector<tl_unbinned::event_store::Bounds> support{{100, 150}};
    const double nu_s = 600 * theta[0];
    if (nu_s > 0) {
      const auto k = tl_support::poisson(rng, nu_s);
      auto s = d1_sig().pdf->sample(std::vector<double>{theta[2], theta[3]}, k, support, rng);
      const auto c = s->column("m");
      xs.insert(xs.end(), c->begin(), c->end());
    }
    const auto k = tl_support::poisson(rng, theta[1]);
    auto b = d1_bkg().pdf->sample(std::vector<double>{theta[4]}, k, support, rng);
    const auto c = b->column("m");
    xs.insert(xs.end(), c->begin(), c->end());
    return xs;
  };
  EXPECT_EQ(column(*t1), by_hand(at, 7));
  // A yield of 0 takes no draw: the background sees the untouched generator.
  auto zero = at;
  zero[0] = 0.0;
  EXPECT_EQ(column(*m.sample_poisson_toy(zero, 7)), by_hand(zero, 7));
}

TEST(UnbinnedToys, MeanCountAtTheFittedPoint) {
  const UnbinnedModel m = d1();
  double total = 0.0;
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    auto t = m.sample_poisson_toy(kD1Best, seed);
    ASSERT_TRUE(t.has_value());
    total += static_cast<double>(t->channels()[0].events->n_events());
  }
  EXPECT_NEAR(total / 2000.0, 2000.0, 4.0);
}

TEST(UnbinnedToys, Errors) {
  const UnbinnedModel m = d1();
  EXPECT_EQ(m.sample_poisson_toy(std::vector<double>{1, 2}, 1).error().message(),
            "parameter length mismatch: expected 5, got 2");
  EXPECT_EQ(m.sample_poisson_toy(std::vector<double>{std::nan(""), 1400, 125, 2, -0.03}, 1).error().message(),
            "scale parameter must be finite and >=0, got NaN at index 0");
  // Billions of events for one process are refused instead of allocated.
  EXPECT_EQ(m.sample_poisson_toy(std::vector<double>{1, 3e9, 125, 2, -0.03}, 1).error().message(),
            "invalid Poisson mean for yield nu=3000000000: too many events for one sample");
  // An excluded channel is redrawn too; a channel without processes is refused.
  UnbinnedChannel none;
  none.name = "none";
  none.events = store("m", {120}, {100, 150});
  none.include_in_fit = false;
  const UnbinnedModel with_none = must(UnbinnedModel::make(d1_params(), {m.channels()[0], none}, 0));
  EXPECT_EQ(with_none.sample_poisson_toy(kD1Best, 1).error().message(), "channel 'none' has no processes");
  // Densities on observables the store or the draws lack.
  UnbinnedChannel other;
  other.name = "c";
  other.processes = {d1_sig(), d1_bkg()};
  other.processes[0].pdf = std::make_shared<tl_unbinned::pdf::gaussian::GaussianPdf>("y");
  other.events = store("m", {120}, {100, 150});
  EXPECT_EQ(must(UnbinnedModel::make(d1_params(), {other}, 0)).sample_poisson_toy(kD1Best, 1).error().message(),
            "missing bounds for observable 'y' (channel 'c')");
  other.processes = {d1_sig(), d1_bkg()};
  other.processes[1].pdf = std::make_shared<tl_unbinned::pdf::exponential::ExponentialPdf>("y");
  EXPECT_EQ(must(UnbinnedModel::make(d1_params(), {other}, 0)).sample_poisson_toy(kD1Best, 1).error().message(),
            "sampled store for process 'bkg' is missing column 'm'");
  // All yields zero: an empty, valid store the likelihood accepts.
  auto zero = kD1Best;
  zero[0] = zero[1] = 0;
  auto t = m.sample_poisson_toy(zero, 3);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->channels()[0].events->n_events(), 0u);
  EXPECT_TRUE(t->nll(zero).has_value());
}

TEST(UnbinnedBatchToys, ThreadIndependentAndUnbiased) {
  ASSERT_GT(tl_support::pool::num_threads(), 1u);
  const UnbinnedModel m = d1();
  const auto settings = batch::BatchSettings::with_max_iter(5000, false, 3);
  auto results = batch::fit_unbinned_toys_batch_cpu(m, kD1Best, 200, 42, settings, std::nullopt);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 200u);
  // The same toys one after another on this thread (as a one-thread pool runs them).
  std::vector<double> start = m.parameter_init();
  start = MaximumLikelihoodEstimator{5000, 1e-6, 0, false}.fit_minimum_from(m, start)->x;
  const auto bounds = m.parameter_bounds();
  double mean_mu = 0.0;
  for (std::size_t i = 0; i < 200; ++i) {
    const auto& r = (*results)[i];
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto seq = batch::fit_one_toy(m, kD1Best, 42, i, start, bounds, settings);
    ASSERT_TRUE(seq.has_value());
    EXPECT_EQ(r->parameters, seq->parameters) << "toy " << i;
    EXPECT_EQ(r->nll, seq->nll);
    EXPECT_EQ(r->uncertainties, std::vector<double>(5, 0.0));
    EXPECT_TRUE(std::isnan(r->final_grad_norm));
    EXPECT_FALSE(r->covariance.has_value());
    mean_mu += r->parameters[0] / 200.0;
  }
  EXPECT_NEAR(mean_mu, 1.0, 0.015);

  EXPECT_TRUE(batch::fit_unbinned_toys_batch_cpu(m, kD1Best, 0, 42, settings, std::nullopt)->empty());
  // A starting point of the wrong length fails every toy in its first fit.
  auto bad = batch::fit_unbinned_toys_batch_cpu(m, kD1Best, 3, 42, settings, std::vector<double>{1, 2});
  ASSERT_TRUE(bad.has_value());
  for (const auto& r : *bad)
    EXPECT_EQ(r.error().message(), "fit_minimum_from: initial_params length 2 != model.dim() 5");
}

TEST(UnbinnedBatchToys, WithHessianTheResultsAreFullFits) {
  const UnbinnedModel m = d1();
  const auto settings = batch::BatchSettings::with_max_iter(5000, true, 3);
  auto results = batch::fit_unbinned_toys_batch_cpu(m, kD1Best, 4, 5, settings, kD1Best);
  ASSERT_TRUE(results.has_value());
  for (const auto& r : *results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_GT(r->uncertainties[0], 0.0);
    EXPECT_TRUE(r->covariance.has_value());
  }
}

// Fits capped at one iteration never converge, so every retry runs: the results equal the
// retries replayed by hand (jitter stream (seed + i) xor 0xDEADBEEF, the last of several
// retries with smooth bounds, the lower NLL kept).
TEST(UnbinnedBatchToys, RetriesFollowTheirSchedule) {
  const UnbinnedModel m = d1();
  const std::vector<double> start = kD1Best;
  const auto bounds = m.parameter_bounds();
  const MaximumLikelihoodEstimator main{1, 1e-6, 0, false}, smooth{1, 1e-6, 0, true};
  const std::uint64_t seed = 11;
  const auto toy = *m.sample_poisson_toy(kD1Best, seed);
  auto fit = [&](const MaximumLikelihoodEstimator& e, const std::vector<double>& x) {
    auto r = e.fit_minimum_from(toy, x);
    EXPECT_TRUE(r.has_value());
    return batch::fit_result_from_opt(*r);
  };
  for (const std::uint64_t retries : {0u, 1u, 3u}) {
    const auto settings = batch::BatchSettings::with_max_iter(1, false, retries);
    const auto got = batch::fit_one_toy(m, kD1Best, seed, 0, start, bounds, settings);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->converged);
    auto best = fit(main, start);
    tl_support::ChaCha12Rng rng(seed ^ 0xDEADBEEFull);
    for (std::uint64_t r = 1; r <= retries; ++r) {
      const auto x = batch::jitter_params(start, bounds, rng, 0.1);
      const auto next = fit(r == retries && retries > 1 ? smooth : main, x);
      if (!(best.nll <= next.nll)) best = next;
    }
    SCOPED_TRACE(testing::Message() << "max_retries=" << retries);
    EXPECT_EQ(got->parameters, best.parameters);
    EXPECT_EQ(got->nll, best.nll);
  }
}

TEST(UnbinnedBatchToys, JitterStaysInsideItsBounds) {
  tl_support::ChaCha12Rng rng(3);
  const double inf = std::numeric_limits<double>::infinity();
  const tl_core::Bounds b{{0, 1}, {-inf, inf}, {2, 2}, {0, 10}};
  for (int k = 0; k < 1000; ++k) {
    const auto j = batch::jitter_params(std::vector<double>{0.05, 3, 2, 5, 9}, b, rng, 0.1);
    ASSERT_EQ(j.size(), 4u);
    EXPECT_GE(j[0], 0.0);
    EXPECT_LE(j[0], 0.15);
    EXPECT_EQ(j[1], 3.0);
    EXPECT_EQ(j[2], 2.0);
    EXPECT_LE(std::abs(j[3] - 5.0), 1.0);
  }
  // Parameters that are not jittered take no draw.
  tl_support::ChaCha12Rng a(9), c(9);
  const auto ja = batch::jitter_params(std::vector<double>{0.5, 0.5}, tl_core::Bounds{{-inf, inf}, {0, 1}}, a, 0.1);
  const auto jc = batch::jitter_params(std::vector<double>{0.5}, tl_core::Bounds{{0, 1}}, c, 0.1);
  EXPECT_EQ(ja[1], jc[0]);
}

}  // namespace
