/*
 * Exercises toy-based inference from the random draws up to the final CLs. Poisson toys are
 * generated from expected yields with one seed per toy, which makes each data set reproducible on
 * its own and lets later tests regenerate the data that a batch fit saw. Toy statistics are then
 * reduced either by running counts or by collecting the values for expected bands, and both routes
 * have to give identical tail fractions. The closing tests run the whole hypothesis test on
 * compiled models and compare it with an asymptotic value, with limiting cases and with its error
 * messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "inference/frequentist/toys.hpp"

namespace {

namespace toys = tl_inference::toys;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Toy i depends only on the yields and on seed + i, so toy 3 of a set started at 42 can be rebuilt
// alone with seed 45. Sharing one random stream between toys would break this.
TEST(PoissonToys, SeedOfToyIIsSeedPlusI) {
  const std::vector<double> lam = {3.0, 40.0, 0.5};
  auto set = toys::poisson_toys_from_expected(lam, 5, 42);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 5u);
  auto again = toys::poisson_toys_from_expected(lam, 5, 42);
  EXPECT_EQ(*set, *again);
  auto toy45 = toys::poisson_main_from_expected(lam, 45);
  ASSERT_TRUE(toy45);
  EXPECT_EQ((*set)[3], *toy45);
  // The first k toys of a larger set equal a set of k toys.
  auto three = toys::poisson_toys_from_expected(lam, 3, 42);
  EXPECT_EQ(std::vector(set->begin(), set->begin() + 3), *three);
  // Seeds wrap: 2^64 - 1, then 0.
  auto wrap = toys::poisson_toys_from_expected(lam, 2, UINT64_MAX);
  EXPECT_EQ((*wrap)[0], *toys::poisson_main_from_expected(lam, UINT64_MAX));
  EXPECT_EQ((*wrap)[1], *toys::poisson_main_from_expected(lam, 0));
  for (const auto& toy : *set) {
    for (double v : toy) EXPECT_EQ(v, std::floor(v));
  }
  // Asking for zero toys is a valid request that yields an empty set, not an error.
  EXPECT_TRUE(toys::poisson_toys_from_expected(lam, 0, 1)->empty());
}

TEST(PoissonToys, DegenerateBinsReadZeroAndDrawNothing) {
  const std::vector<double> plain = {7.5, 120.0};
  const auto ref = *toys::poisson_main_from_expected(plain, 9);
  // The odd bin sits between two ordinary ones. If it consumed even one random number, the last
  // bin would no longer match the second bin of the reference drawn from the same seed. An
  // infinite mean also reads as zero here, whereas a finite but huge one is an error.
  for (double odd : {0.0, -2.0, kNaN, kInf, -kInf}) {
    const std::vector<double> with = {7.5, odd, 120.0};
    auto toy = toys::poisson_main_from_expected(with, 9);
    ASSERT_TRUE(toy) << odd;
    EXPECT_EQ((*toy)[1], 0.0);
    EXPECT_EQ((*toy)[0], ref[0]);
    EXPECT_EQ((*toy)[2], ref[1]);
  }
}

TEST(PoissonToys, HugeMeanIsAValidationError) {
  const std::vector<double> huge = {1.0, 1e20};
  auto toy = toys::poisson_main_from_expected(huge, 1);
  ASSERT_FALSE(toy);
  EXPECT_EQ(toy.error().display(),
            "Validation error: expected yield too large for Poisson sampling: bin 1 has 100000000000000000000 "
            "(limit 2^53)");
  // The yields are validated even when no toys are requested, so a bad mean is not hidden by a
  // count of zero.
  EXPECT_FALSE(toys::poisson_toys_from_expected(huge, 0, 1));
  // The limit is inclusive: a mean exactly at kMaxPoissonMean is still sampled. Doubles represent
  // every integer up to 2^53, so counts around larger means could not all be exact.
  const std::vector<double> edge = {toys::kMaxPoissonMean};
  EXPECT_TRUE(toys::poisson_main_from_expected(edge, 1));
}

TEST(PoissonToys, CountsBeyondTheMemoryBoundAreRefusedBeforeAllocating) {
  // The bound applies to toys times bins. With 50 bins, 2,000,000 toys give exactly 100,000,000
  // values and pass, while one more toy gives 100,000,050 and is refused.
  EXPECT_TRUE(toys::check_toy_count(toys::kMaxToyValues / 50, 50));
  const auto over = toys::check_toy_count(toys::kMaxToyValues / 50 + 1, 50);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "Validation error: n_toys=2000001 is too large: 50 values per toy exceed the limit of 100000000 values "
            "held in memory");
  // 10^9 one-bin toys: refused without trying to allocate them.
  const std::vector<double> lam = {3.0};
  auto set = toys::poisson_toys_from_expected(lam, 1'000'000'000, 1);
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().display().find("n_toys=1000000000 is too large"), std::string::npos);
}

// Pearson chi-square of 20 000 one-bin toys against the Poisson probabilities.
double chi_square(double lambda, int lump_below, int tail_from, const std::vector<double>& probs) {
  const std::vector<double> lam = {lambda};
  // The seed is fixed, so the statistic is the same on each run and the comparison with the 0.1%
  // critical value cannot fail at random.
  auto set = toys::poisson_toys_from_expected(lam, 20000, 2024);
  std::vector<double> counts(probs.size(), 0.0);
  for (const auto& toy : *set) {
    const int k = static_cast<int>(toy[0]);
    // Cell 0 gathers counts up to lump_below and the last cell those from tail_from on; between
    // them each count has its own cell. With limits 33 and 67, a count of 34 goes to cell 1, 66 to
    // cell 33 and 70 to cell 34, so probs needs 35 entries in that order.
    std::size_t cell =
        k <= lump_below ? 0 : (k >= tail_from ? probs.size() - 1 : static_cast<std::size_t>(k - lump_below));
    counts[cell] += 1.0;
  }
  double chi2 = 0.0;
  for (std::size_t c = 0; c < probs.size(); ++c) {
    // Lumping the tails keeps the expected counts large enough for the chi-square approximation:
    // the rarest cell at mean 3.5 still expects about 20 of the 20,000 toys.
    const double e = 20000.0 * probs[c];
    chi2 += (counts[c] - e) * (counts[c] - e) / e;
  }
  return chi2;
}

TEST(PoissonToys, ChiSquareAgainstPoissonProbabilities) {
  // scipy.stats.poisson(3.5) (SciPy 1.10): cdf(0), pmf(1..10), sf(10).
  const std::vector<double> p35 = {0.0301973834223185,   0.10569084197811475,   0.18495897346170082,
                                   0.215785469038651,    0.1888122854088196,    0.13216859978617376,
                                   0.07709834987526801,  0.038549174937634004,  0.01686526403521487,
                                   0.006558713791472459, 0.0022955498270153577, 0.0010193944376170052};
  // scipy.stats.chi2.ppf(1 - 1e-3, 11)
  EXPECT_LT(chi_square(3.5, 0, 11, p35), 31.264133620239985);
  // scipy.stats.poisson(50): cdf(33), pmf(34..66), sf(66).
  const std::vector<double> p50 = {
      0.006978764561891859, 0.003802694602442404, 0.005432420860632058, 0.0075450289730998234, 0.010195985098783897,
      0.013415769866820686, 0.017199704957462716, 0.021499631196827764, 0.026219062435156166,  0.031213169565662512,
      0.03629438321588615,  0.0412436172907795,   0.045826241434197924, 0.04981113199369615,   0.05299056595073925,
      0.055198506198686846, 0.05632500632519166,  0.05632500632519166,  0.055220594436459665,  0.05309672541967335,
      0.050091250395918156, 0.04638078740362851,  0.042164352185115446, 0.0376467430224253,    0.033023458791602116,
      0.028468498958277428, 0.024125846574811403, 0.020104872145675377, 0.016479403398094884,  0.013289841450077123,
      0.010547493214346658, 0.008240229073708295, 0.006338637749006548, 0.0048019982947017205, 0.012462576633321457};
  // scipy.stats.chi2.ppf(1 - 1e-3, 34)
  EXPECT_LT(chi_square(50.0, 33, 67, p50), 65.24721746094244);
}

}  // namespace

#include "inference/frequentist/toybased.hpp"

namespace {

namespace tb = tl_inference::toybased;

TEST(ToyStatistics, TailProbabilityAndQuantile) {
  // The input must be in ascending order. The tail fraction is (reaching + 1) / (n + 1): four of
  // the five values reach 1.0, giving 5/6. An empty sample is a separate case and returns 0, not
  // the 1 this formula would give.
  const std::vector<double> v = {0.0, 1.0, 1.0, 2.0, 5.0};
  EXPECT_EQ(tb::tail_prob_sorted(v, 1.0), 5.0 / 6.0);  // ties reach x
  EXPECT_EQ(tb::tail_prob_sorted(v, 9.0), 1.0 / 6.0);  // never 0
  EXPECT_EQ(tb::tail_prob_sorted(v, -1.0), 1.0);
  EXPECT_EQ(tb::tail_prob_sorted({}, 1.0), 0.0);
  EXPECT_EQ(tb::quantile_sorted(v, 0.0), 0.0);
  EXPECT_EQ(tb::quantile_sorted(v, -0.5), 0.0);
  EXPECT_EQ(tb::quantile_sorted(v, 1.5), 5.0);
  EXPECT_EQ(tb::quantile_sorted(v, 0.5), 1.0);
  // Quantiles interpolate linearly at position p * (n - 1): 0.875 * 4 = 3.5 lies halfway between
  // the values 2 and 5, which gives 3.5.
  EXPECT_DOUBLE_EQ(tb::quantile_sorted(v, 0.875), 2.0 + 0.5 * 3.0);
  EXPECT_TRUE(std::isnan(tb::quantile_sorted({}, 0.5)));
}

// The same data set fitted from two starting points gives a statistic equal to the observed
// one up to the last bits: within 1e-9·max(1, |q_obs|) below it, a toy reaches it, in the
// counting mode and in the tail fractions of the expected-set mode alike.
TEST(ToyStatistics, NearTiesReachTheObservedValue) {
  struct Case {
    double q_obs, q;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {2.5, 2.5 * (1.0 - 4e-16), true},  // the last bit
      {2.5, 2.5 - 2e-9, true},
      {2.5, 2.5 - 3e-9, false},
      {0.3, 0.3 - 0.9e-9, true},  // below 1 the band is absolute
      {0.3, 0.3 - 1.1e-9, false},
      {4.0e4, 4.0e4 - 3.9e-5, true},  // above 1 it is relative
      {4.0e4, 4.0e4 - 4.1e-5, false},
      {0.0, -0.5e-9, true},
      {kInf, 1e308, false},
  };
  // For q_obs = 2.5 the band is 2.5e-9 wide, so a deficit of 2e-9 still reaches and 3e-9 does not.
  // An infinite q_obs must not be reached by a finite value, although a band scaled by it would be
  // infinite too.
  for (const Case& k : cases) {
    tb::ToyCounts c;
    tb::count(c, tb::ToyStat{k.q, true}, k.q_obs);
    EXPECT_EQ(c.n_ge, k.reaches ? 1u : 0u) << k.q_obs << " " << k.q;
    const std::vector<double> sorted = {k.q};
    // With a single toy the tail fraction is (1 + 1) / 2 = 1 when it reaches and (0 + 1) / 2 = 0.5
    // when it does not.
    EXPECT_EQ(tb::tail_prob_sorted(sorted, k.q_obs), k.reaches ? 1.0 : 0.5) << k.q_obs << " " << k.q;
  }
}

TEST(ToyStatistics, CollectionAndCountingAgree) {
  // A finite statistic from a fit that did not converge stays in the sample and is only tallied. A
  // failed toy and an infinite statistic both count as errors and are left out, so three values
  // remain here.
  const std::vector<tb::ToyOutcome> b_out = {tb::ToyStat{0.0, true}, tb::ToyStat{2.0, false},
                                             tl_core::validation_error("x"), tb::ToyStat{kInf, true},
                                             tb::ToyStat{0.5, true}};
  const std::vector<tb::ToyOutcome> sb_out = {tb::ToyStat{3.0, true}, tb::ToyStat{1.0, true}, tb::ToyStat{kNaN, false},
                                              tb::ToyStat{6.0, true}};
  const double q_obs = 1.0;
  tb::ToyEnsemble eb, esb;
  tb::ToyCounts cb, csb;
  for (const auto& o : b_out) {
    tb::collect(eb, o);
    tb::count(cb, o, q_obs);
  }
  for (const auto& o : sb_out) {
    tb::collect(esb, o);
    tb::count(csb, o, q_obs);
  }
  EXPECT_EQ(eb.q_values, (std::vector<double>{0.0, 2.0, 0.5}));
  EXPECT_EQ(eb.n_error, 2u);
  EXPECT_EQ(eb.n_nonconverged, 1u);
  EXPECT_EQ(esb.n_nonconverged, 1u);  // a non-finite q still counts as non-converged here
  EXPECT_EQ(cb.n_valid, 3u);
  EXPECT_EQ(cb.n_ge, 1u);
  EXPECT_EQ(cb.n_error, 2u);
  EXPECT_EQ(csb.n_nonconverged, 0u);  // ... but not in the counting mode
  tb::HypotestToysResult a, b;
  // Both reductions take the background ensemble before the signal-plus-background one. Swapping
  // them would exchange clb, here (1 + 1) / (3 + 1), with clsb, here (3 + 1) / (3 + 1).
  tb::counting_result(cb, csb, a);
  tb::expected_set_result(eb, esb, q_obs, b);
  EXPECT_EQ(a.clsb, b.clsb);
  EXPECT_EQ(a.clb, b.clb);
  EXPECT_EQ(a.cls, b.cls);
  EXPECT_EQ(a.clsb, 4.0 / 4.0);
  EXPECT_EQ(a.clb, 2.0 / 4.0);
  ASSERT_TRUE(b.expected);
  for (std::size_t k = 1; k < 5; ++k) EXPECT_LE((*b.expected)[k - 1], (*b.expected)[k]);
  // One valid toy per ensemble: five equal band values.
  tb::ToyEnsemble one_b{{0.3}, 0, 0}, one_sb{{0.7}, 0, 0};
  tb::HypotestToysResult c;
  tb::expected_set_result(one_b, one_sb, q_obs, c);
  for (double v : *c.expected) EXPECT_EQ(v, (*c.expected)[0]);
}

}  // namespace

#include "inference/frequentist/batch.hpp"
#include "inference/frequentist/hf_models.hpp"
#include "inference/frequentist/hypotest.hpp"

namespace {

using tl_inference::mle::MaximumLikelihoodEstimator;

TEST(PoissonToys, ModelToysDrawFromExpectedMainYields) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const std::vector<double> p = {1.0, 1.1, 0.9};
  auto set = toys::poisson_main_toys(model, p, 4, 11);
  ASSERT_TRUE(set);
  const auto expected = *model.expected_data_pyhf_main(p);
  // Regenerating from the model's own expected yields with the same seed must give the same toys,
  // which shows that the model overload adds no randomness of its own.
  EXPECT_EQ(*set, *toys::poisson_toys_from_expected(expected, 4, 11));
  const std::vector<double> bad = {1.0, 1.0};
  auto err = toys::poisson_main_toys(model, bad, 0, 11);
  ASSERT_FALSE(err);  // the yields are computed even for no toys
  EXPECT_EQ(err.error().display(), "Validation error: Parameter length mismatch: expected 3, got 2");
  for (double odd : {kNaN, kInf, -kInf}) {
    const std::vector<double> p_odd = {1.0, odd, 1.0};
    err = toys::poisson_main_toys(model, p_odd, 2, 11);
    ASSERT_FALSE(err) << odd;
    EXPECT_EQ(err.error().display(), "Validation error: params must contain only finite values");
  }
}

TEST(ToyFits, BatchFitsThePoissonToys) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const std::vector<double> p = {1.0, 1.0, 1.0};
  // The same parameters, count and seed go to both batch fits below, so data[i] is the toy behind
  // entry i of each result and can serve as an independent reference.
  const auto data = *toys::poisson_main_toys(model, p, 3, 7);
  const auto batch = tl_inference::batch::fit_toys_batch(model, p, 3, 7);
  const auto full = tl_inference::batch::fit_toys(MaximumLikelihoodEstimator{}, model, p, 3, 7);
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_EQ(full.size(), 3u);
  const MaximumLikelihoodEstimator mle;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(batch[i] && full[i]);
    const auto toy_model = *model.with_observed_main(data[i]);
    const auto ref = mle.fit_minimum(toy_model);
    ASSERT_TRUE(ref);
    EXPECT_NEAR(batch[i]->nll, ref->fval, 1e-6) << i;
    EXPECT_NEAR(full[i]->nll, ref->fval, 1e-6) << i;
    // The batch fit reports only the minimum: uncertainties are zero placeholders, the covariance
    // is absent and the gradient norm is NaN. Callers that need errors on the parameters have to
    // use fit_toys, whose uncertainties are filled.
    EXPECT_EQ(batch[i]->uncertainties, std::vector<double>(3, 0.0));
    EXPECT_FALSE(batch[i]->covariance);
    EXPECT_TRUE(std::isnan(batch[i]->final_grad_norm));
    EXPECT_TRUE(batch[i]->termination_reason.empty());
    EXPECT_GT(full[i]->uncertainties[0], 0.0);
  }
  EXPECT_TRUE(tl_inference::batch::fit_toys_batch(model, p, 0, 7).empty());
  const std::vector<double> bad = {1.0};
  const auto err = tl_inference::batch::fit_toys_batch(model, bad, 5, 7);
  // A failure that affects the whole batch comes back as a single error entry, so the result size
  // need not equal the requested number of toys.
  ASSERT_EQ(err.size(), 1u);
  EXPECT_FALSE(err[0]);
}

TEST(ToyBasedCls, AgreesWithAsymptoticsOnTheTwoBinModel) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const MaximumLikelihoodEstimator mle;
  auto r = tb::hypotest_qtilde_toys_impl(mle, model, 1.0, 4000, 42, false);
  ASSERT_TRUE(r) << r.error().display();
  // Asymptotic CLs of this model at mu = 1 (published): 0.052515541856109765.
  EXPECT_NEAR(r->cls, 0.052515541856109765, 0.01);
  EXPECT_EQ(r->n_toys_b, 4000u);
  EXPECT_EQ(r->n_toys_sb, 4000u);
  EXPECT_EQ(r->n_error_b + r->n_error_sb, 0u);
  EXPECT_FALSE(r->expected);
  EXPECT_EQ(r->mu_test, 1.0);
  EXPECT_GT(r->q_obs, 0.0);
}

TEST(ToyBasedCls, CountingAndExpectedSetModesAgree) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const MaximumLikelihoodEstimator mle;
  auto a = tb::hypotest_qtilde_toys_impl(mle, model, 1.5, 300, 5, false);
  auto b = tb::hypotest_qtilde_toys_impl(mle, model, 1.5, 300, 5, true);
  ASSERT_TRUE(a && b);
  // Both calls use seed 5 and so see the same toys, which is why exact equality is required
  // instead of a tolerance.
  EXPECT_EQ(a->cls, b->cls);
  EXPECT_EQ(a->clsb, b->clsb);
  EXPECT_EQ(a->clb, b->clb);
  ASSERT_TRUE(b->expected);
  for (std::size_t k = 1; k < 5; ++k) EXPECT_LE((*b->expected)[k - 1], (*b->expected)[k]);
  // At the fitted value (mu_hat = 0) every toy reaches q_obs = 0.
  auto zero = tb::hypotest_qtilde_toys_impl(mle, model, 0.0, 40, 5, false);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->q_obs, 0.0);
  // With all 40 toys reaching, the fraction is (40 + 1) / (40 + 1), exactly 1.
  EXPECT_EQ(zero->clsb, 1.0);
  EXPECT_EQ(zero->clb, 1.0);
  EXPECT_EQ(zero->cls, 1.0);
}

TEST(ToyBasedCls, AuxiliaryMeasurementsAreDrawnAroundTheGenerationPoint) {
  auto two = hf_models::compile(hf_models::kTwoBin);
  auto norm = hf_models::compile(hf_models::kOneNormsys);
  const auto tau = two.channels[0].aux_constraints[0].tau;
  // Means of many draws approach tau * gamma and the generation value of a Gaussian centre.
  const std::vector<double> gen_two = {1.0, 0.9, 1.1}, gen_norm = {1.0, 0.5};
  double aux0 = 0, aux1 = 0, centre = 0;
  const int n = 4000;
  for (int i = 0; i < n; ++i) {
    tl_support::ChaCha12Rng rng(100 + i);
    // fluctuate_auxiliary overwrites the measurements inside the model it is given, so each draw
    // starts from a fresh copy; reusing one would also alter the reference model.
    auto t = two;
    tb::fluctuate_auxiliary(t, gen_two, rng);
    const auto& obs = t.channels[0].aux_constraints[0].observed;
    EXPECT_EQ(obs[0], std::floor(obs[0]));
    aux0 += obs[0] / n;
    aux1 += obs[1] / n;
    auto m = norm;
    tb::fluctuate_auxiliary(m, gen_norm, rng);
    centre += *m.parameters[1].constraint_center / n;
  }
  // The allowed deviation is five standard errors of the mean: one Poisson draw has variance tau *
  // gamma, so the mean of n draws has sqrt(tau * gamma / n), divided here by the expected value to
  // make it relative.
  EXPECT_NEAR(aux0 / (tau[0] * 0.9), 1.0, 5 * std::sqrt(tau[0] * 0.9 / n) / (tau[0] * 0.9));
  EXPECT_NEAR(aux1 / (tau[1] * 1.1), 1.0, 5 * std::sqrt(tau[1] * 1.1 / n) / (tau[1] * 1.1));
  // Again five standard errors, for a Gaussian of width 1: 5 / sqrt(4000) is about 0.079.
  EXPECT_NEAR(centre, 0.5, 5.0 / std::sqrt(n));
  EXPECT_FALSE(norm.parameters[0].constraint_center);  // the free POI has no centre to draw
}

TEST(ToyBasedCls, ModelWithoutSignalExcludesNothing) {
  // The signal sample has zero yield, so mu has no influence on the likelihood. The test statistic
  // is then 0 for the observed data, and the toys reach it under both hypotheses.
  const auto model = hf_models::compile(
      R"({"channels":[{"name":"c","samples":[{"name":"signal","data":[0.0],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},{"name":"background","data":[5.0],"modifiers":[{"name":"u","type":"shapesys","data":[1.0]}]}]}],"observations":[{"name":"c","data":[5.0]}],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})");
  const MaximumLikelihoodEstimator mle;
  auto r = tb::hypotest_qtilde_toys_impl(mle, model, 3.0, 100, 8, false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->q_obs, 0.0);
  EXPECT_EQ(r->cls, 1.0);
}

TEST(ToyBasedCls, Errors) {
  auto model = hf_models::compile(hf_models::kTwoBin);
  const MaximumLikelihoodEstimator mle;
  // Zero toys is an error here, unlike in the generators, because a tail fraction needs at least
  // one toy.
  auto r = tb::hypotest_qtilde_toys_impl(mle, model, 1.0, 0, 42, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: n_toys must be > 0");
  // Only the POI is removed and the toy count is now valid, so the second message can come from
  // nothing but the missing POI.
  model.poi_index.reset();
  r = tb::hypotest_qtilde_toys_impl(mle, model, 1.0, 10, 42, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: No POI defined");
}

}  // namespace
