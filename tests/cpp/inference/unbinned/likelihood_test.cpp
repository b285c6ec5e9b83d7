// The extended likelihood and its gradient: reference values, the generic and fused paths,
// weights, constraints, the parallel event sums and the error table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/unbinned/model.hpp"
#include "support/pool.hpp"
#include "unbinned_models.hpp"

namespace {

using namespace tl_unbinned::test_models;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> grad_of(const UnbinnedModel& m, const std::vector<double>& x, bool mode = true) {
  auto r = m.nll_and_grad_internal_with_mode(x, true, mode);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r->grad : std::vector<double>{};
}

double nll_of(const UnbinnedModel& m, const std::vector<double>& x, bool mode = true) {
  auto r = m.nll_and_grad_internal_with_mode(x, false, mode);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? r->nll : std::nan("");
}

std::string err_of(const UnbinnedModel& m, const std::vector<double>& x) {
  auto r = m.nll(x);
  return r ? std::string("<no error>") : r.error().message();
}

void expect_rel(double got, double want, double rel) { EXPECT_NEAR(got, want, rel * std::max(1.0, std::abs(want))); }

// Reference: numpy/scipy on the same events, nll = nu_tot - sum ln(nu_s f_s + nu_b f_b) with
// scipy.stats.truncnorm and the analytic truncated exponential; gradient by analytic derivatives.
TEST(UnbinnedLikelihood, D1ValueAndGradientMatchReference) {
  const std::vector<double> want_g{5.926095524, 0.0627159363173, -48.9402290903, 19.6351318657, 2387.66314861};
  for (const bool bkg_first : {false, true}) {
    const UnbinnedModel m = d1(bkg_first);
    const auto x = m.parameter_init();
    for (const bool mode : {true, false}) {
      SCOPED_TRACE(testing::Message() << "bkg_first=" << bkg_first << " mode=" << mode);
      expect_rel(nll_of(m, x, mode), -5803.01176229401, 1e-10);
      const auto g = grad_of(m, x, mode);
      ASSERT_EQ(g.size(), 5u);
      for (std::size_t i = 0; i < 5; ++i) expect_rel(g[i], want_g[i], 1e-8);
    }
  }
}

TEST(UnbinnedLikelihood, FusedAndGenericAgreeAwayFromInit) {
  const std::vector<std::vector<double>> points{{0.3, 900, 127, 1.1, -0.001},
                                                {2.5, 10, 118, 6, -0.19},
                                                {0, 1500, 125, 2, -0.03},
                                                {1, 0, 125, 2, 0},
                                                {1, 1400, 131, 0.6, -1e-13}};
  // Three copies of the events (6000): the generic path takes them in two piece stores.
  for (const auto& [bkg_first, copies] : std::vector<std::pair<bool, std::size_t>>{{false, 1}, {true, 1}, {false, 3}}) {
    const UnbinnedModel m = d1(bkg_first, copies);
    EXPECT_EQ(m.channels()[0].pieces != nullptr, copies == 3);
    for (auto x : points) {
      x[1] *= static_cast<double>(copies);
      SCOPED_TRACE(testing::Message() << "bkg_first=" << bkg_first << " copies=" << copies << " mu=" << x[0]);
      const double fused = nll_of(m, x, true), generic = nll_of(m, x, false);
      expect_rel(fused, generic, 1e-12);
      const auto gf = grad_of(m, x, true), gg = grad_of(m, x, false);
      for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(gf[i], gg[i], 1e-12 * std::max(1.0, std::abs(gg[i])));
    }
  }
}

// Weights with zeros inside and outside the four-event blocks: masked lanes contribute
// nothing, as the generic path skips them; an impossible event at weight 0 stays harmless.
TEST(UnbinnedLikelihood, ZeroWeightsAreSkippedOnBothPaths) {
  std::vector<double> w(2000);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = (i % 7 == 3 || i == 1999) ? 0.0 : 0.5 + 0.001 * (i % 13);
  const UnbinnedModel m = d1(false, 1, w);
  // Signal yield 0 and background slope steep: an event's mixture can still be finite only
  // through the exponential; with mu = 0 every weight-0 event is skipped, never 0 * -inf.
  for (const auto& x : std::vector<std::vector<double>>{{1, 1500, 124, 2.5, -0.02}, {0, 1500, 124, 2.5, -0.02}}) {
    const double fused = nll_of(m, x, true), generic = nll_of(m, x, false);
    ASSERT_TRUE(std::isfinite(fused));
    expect_rel(fused, generic, 1e-12);
    const auto gf = grad_of(m, x, true), gg = grad_of(m, x, false);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(gf[i], gg[i], 1e-11 * std::max(1.0, std::abs(gg[i])));
  }
}

// A zero-weight event whose mixture is exactly zero (ln-sum-exp = -inf): with n_bkg = 0 and
// a peak so narrow that ln f_sig underflows to -inf away from it, 0 * (-inf) would be NaN; the
// event must add nothing, inside a four-event block or in the tail, on both paths.
TEST(UnbinnedLikelihood, ZeroWeightEventWithImpossibleMixtureAddsNothing) {
  const std::vector<double> x{1, 0, 125, 1e-160, -0.02};
  for (const std::size_t n : {4u, 7u, 8u}) {
    std::vector<double> xs(n, 125.0), w(n, 1.0);
    for (std::size_t i = 1; i < n; i += 4) {
      xs[i] = 140.0;
      w[i] = 0.0;
    }
    UnbinnedChannel ch;
    ch.name = "SR";
    ch.processes = {d1_sig(), d1_bkg()};
    ch.events = store("m", xs, {100, 150}, w);
    const UnbinnedModel z = must(UnbinnedModel::make(d1_params(), {ch}, 0));
    // Kept events only: at x = mu the truncated normal is 1 / (sigma sqrt(2 pi)).
    const double kept = static_cast<double>(n - (n + 2) / 4);
    const double want = 600.0 - kept * (std::log(600.0) - std::log(1e-160) - 0.9189385332046727);
    for (const bool mode : {true, false}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " mode=" << mode);
      const double v = nll_of(z, x, mode);
      ASSERT_TRUE(std::isfinite(v));
      expect_rel(v, want, 1e-13);
      const auto g = grad_of(z, x, mode);
      ASSERT_EQ(g.size(), 5u);
      for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(std::isfinite(g[i])) << "parameter " << i;
      EXPECT_NEAR(g[0], 600.0 - kept, 1e-9);
    }
  }
}

// Reference: numpy/scipy, quad normaliser of the double-sided Crystal Ball, analytic
// Chebyshev normaliser, weighted sum; gradient by analytic derivatives.
TEST(UnbinnedLikelihood, M2GenericPathMatchesReference) {
  const UnbinnedModel m = m2();
  const std::vector<double> x{1.1, 320, 5.2, 0.9, 1.3, 3.5, 1.7, 4.5, -0.15, 0.12, 0.4, -0.6};
  const std::vector<double> want_g{62.6704502,  -0.1235055715, -3.724955502, -61.11655169, 14.67847143, 1.084519714,
                                   8.513556402, 0.4563203397,  -19.60948852, -56.52486798, 1.76514352,  6.113721611};
  expect_rel(nll_of(m, x), -1402.71269865536, 1e-10);
  const auto g = grad_of(m, x);
  ASSERT_EQ(g.size(), want_g.size());
  for (std::size_t i = 0; i < g.size(); ++i) expect_rel(g[i], want_g[i], 1e-6);
}

TEST(UnbinnedLikelihood, GradientMatchesCentralDifferences) {
  const UnbinnedModel m = m2();
  const std::vector<double> x{0.8, 250, 4.7, 1.2, 0.9, 2.5, 2.2, 6, 0.1, -0.2, -1.3, 0.7};
  const auto g = grad_of(m, x);
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double h = 1e-6 * std::max(1.0, std::abs(x[j]));
    auto up = x, dn = x;
    up[j] += h;
    dn[j] -= h;
    const double num = (nll_of(m, up) - nll_of(m, dn)) / (2 * h);
    EXPECT_NEAR(g[j], num, 1e-5 * std::max(1.0, std::abs(num))) << "parameter " << j;
  }
}

TEST(UnbinnedLikelihood, OperationsShareOneEvaluation) {
  const UnbinnedModel m = d1();
  const auto x = m.parameter_init();
  auto prepared = tl_core::make_prepared(m);
  std::vector<double> g1(5), g2(5);
  const auto v = tl_core::nll_grad_prepared(m, prepared, x, g1);
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(m.grad_nll(x, g2).has_value());
  EXPECT_EQ(*v, *m.nll(x));
  EXPECT_EQ(g1, g2);
}

// D1 at 10^5 events: the pool's sum against the sequential one, and the same evaluation
// inside a pool task, which must not split again (it equals the sequential sum bit for bit).
TEST(UnbinnedLikelihood, ParallelSumAgreesAndNestedCallsStaySequential) {
  ASSERT_GT(tl_support::pool::num_threads(), 1u);
  for (const bool bkg_first : {false, true}) {
    const UnbinnedModel m = d1(bkg_first, 50);
    const auto x = m.parameter_init();
    for (const bool mode : {true, false}) {
      const double par = nll_of(m, x, mode);
      const auto gpar = grad_of(m, x, mode);
      double seq = 0.0;
      std::vector<double> gseq;
      tl_support::pool::parallel_for_index(1, [&](std::size_t) {
        seq = nll_of(m, x, mode);
        gseq = grad_of(m, x, mode);
      });
      expect_rel(par, seq, 1e-12);
      for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(gpar[i], gseq[i], 1e-12 * std::max(1.0, std::abs(gseq[i])));
      // Sequential evaluations are reproducible bit for bit, wherever they run.
      double again = 0.0;
      tl_support::pool::parallel_for_index(1, [&](std::size_t) { again = nll_of(m, x, mode); });
      EXPECT_EQ(seq, again);
    }
  }
}

TEST(UnbinnedLikelihood, ConstraintTermsKeepTheirConstants) {
  auto ps = d1_params();
  ps[2].constraint = GaussianConstraint{124.0, 2.0};
  UnbinnedChannel ch;
  ch.name = "SR";
  ch.processes = {d1_sig(), d1_bkg()};
  ch.events = store("m", d1_events(), {100, 150});
  const UnbinnedModel c = must(UnbinnedModel::make(ps, {ch}, 0));
  const UnbinnedModel plain = d1();
  auto x = c.parameter_init();
  expect_rel(nll_of(c, x) - nll_of(plain, x), std::log(2.0) + 0.9189385332046727, 1e-12);
  x[2] = 127.0;
  const double z = 1.5;
  expect_rel(nll_of(c, x) - nll_of(plain, x), std::log(2.0) + 0.9189385332046727 + 0.5 * z * z, 1e-9);
  EXPECT_NEAR(grad_of(c, x)[2] - grad_of(plain, x)[2], z / 2.0, 1e-9);
}

TEST(UnbinnedLikelihood, ChannelEdgeCases) {
  // An unweighted channel without events contributes nu_tot and d nu / d theta.
  UnbinnedChannel empty;
  empty.name = "empty";
  empty.processes = {d1_sig(), d1_bkg()};
  empty.events = store("m", {}, {100, 150});
  const UnbinnedModel e = must(UnbinnedModel::make(d1_params(), {empty}, 0));
  const auto x = e.parameter_init();
  EXPECT_DOUBLE_EQ(nll_of(e, x), 600 + 1500);
  const auto g = grad_of(e, x);
  EXPECT_DOUBLE_EQ(g[0], 600);
  EXPECT_DOUBLE_EQ(g[1], 1);
  EXPECT_DOUBLE_EQ(g[2], 0);

  // A channel left out of the fit is not even checked.
  UnbinnedChannel bad;
  bad.name = "bad";
  bad.processes = {d1_sig()};
  bad.events = store("m", {120, 130}, {100, 150}, std::vector<double>{0, 0});
  bad.include_in_fit = false;
  UnbinnedChannel good = empty;
  const UnbinnedModel skip = must(UnbinnedModel::make(d1_params(), {good, bad}, 0));
  EXPECT_DOUBLE_EQ(nll_of(skip, x), 2100);

  // A single process of yield 0: every event impossible, nll = +inf.
  UnbinnedChannel zero;
  zero.name = "z";
  zero.processes = {
      {"sig", {2, 3}, YieldExpr::fixed(0), std::make_shared<tl_unbinned::pdf::gaussian::GaussianPdf>("m")}};
  zero.events = store("m", {120, 130}, {100, 150});
  const UnbinnedModel z = must(UnbinnedModel::make(d1_params(), {zero}, 0));
  EXPECT_EQ(nll_of(z, x), kInf);

  // Two processes with equal densities: per event ln((a + b) f).
  UnbinnedChannel twin;
  twin.name = "twin";
  auto flat = std::make_shared<tl_unbinned::pdf::exponential::ExponentialPdf>("m");
  twin.processes = {{"a", {4}, YieldExpr::fixed(3), flat}, {"b", {4}, YieldExpr::fixed(5), flat}};
  twin.events = store("m", {110, 140}, {100, 150});
  const UnbinnedModel t = must(UnbinnedModel::make(d1_params(), {twin}, 0));
  auto x0 = x;
  x0[4] = 0.0;
  expect_rel(nll_of(t, x0), 8 - 2 * std::log(8.0 / 50.0), 1e-14);
}

TEST(UnbinnedLikelihood, Errors) {
  auto with_weights = [](std::vector<double> xs, std::optional<std::vector<double>> w) {
    UnbinnedChannel ch;
    ch.name = "c";
    ch.processes = {d1_sig(), d1_bkg()};
    ch.events = store("m", std::move(xs), {100, 150}, std::move(w));
    return must(UnbinnedModel::make(d1_params(), {ch}, 0));
  };
  const auto x = d1().parameter_init();
  struct Case {
    UnbinnedModel m;
    std::vector<double> x;
    std::string msg;
  };
  std::vector<Case> cases;
  cases.push_back({d1(), {1, 2, 3}, "parameter length mismatch: expected 5, got 3"});
  cases.push_back({with_weights({}, std::vector<double>{}), x,
                   "channel 'c' has all-zero event weights (sum(weights) must be > 0)"});
  cases.push_back({with_weights({110, 120, 130}, std::vector<double>{0, 0, -0.0}), x,
                   "channel 'c' has all-zero event weights (sum(weights) must be > 0)"});
  cases.push_back(
      {d1(), {1, 1500, 124, 0, -0.02}, "GaussianPdf parameters must be finite with sigma > 0, got mu=124, sigma=0"});
  cases.push_back({d1(true),
                   {1, 1500, std::nan(""), 2, -0.02},
                   "GaussianPdf parameters must be finite with sigma > 0, got mu=NaN, sigma=2"});
  cases.push_back({d1(), {1, 1500, 124, 2, kInf}, "ExponentialPdf parameter must be finite, got lambda=inf"});
  cases.push_back({d1(), {-1, 1500, 124, 2, -0.02}, "scale parameter must be finite and >=0, got -1 at index 0"});
  UnbinnedChannel none;
  none.name = "none";
  none.events = store("m", {120}, {100, 150});
  cases.push_back({must(UnbinnedModel::make(d1_params(), {none}, 0)), x, "channel 'none' has no processes"});
  for (const auto& c : cases) {
    EXPECT_EQ(err_of(c.m, c.x), c.msg);
    auto r = c.m.nll_and_grad_internal_with_mode(c.x, true, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.msg);
    EXPECT_EQ(r.error().kind(), tl_core::ErrorKind::Validation);
  }
}

}  // namespace
