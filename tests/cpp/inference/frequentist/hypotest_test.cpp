/*
 * Checks the asymptotic CLs machinery from the bottom up: tail probabilities, the one-sided
 * statistic, the limit search and interpolation, then hypothesis tests and fits on compiled
 * models. The context is built once from a free fit and a background-only Asimov model, and then
 * serves tests at many values of mu. A statistic comes from a conditional and a free NLL, the
 * tails turn it into CLs, and a limit is the mu where CLs falls to alpha. Expected numbers come
 * from closed forms, reference calculations or hand-traced steps, and warnings are checked through
 * a log capture that must exist before the call that logs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "inference/frequentist/asymptotics.hpp"

namespace {

namespace as = tl_inference::asymptotics;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Asymptotics, NormalUpperTailMatchesScipy) {
  // scipy.stats.norm.sf (SciPy 1.10)
  EXPECT_NEAR(as::normal_sf(1.0), 0.15865525393145707, 1e-16);
  EXPECT_NEAR(as::normal_sf(-2.5), 0.9937903346742238, 1e-16);
  // Compared as a ratio because the value itself is about 6e-16: an absolute tolerance of 1e-13
  // would accept 0. Computing the tail as 1 minus the CDF would lose nearly all digits here.
  EXPECT_NEAR(as::normal_sf(8.0) / 6.22096057427174e-16, 1.0, 1e-13);
  EXPECT_EQ(as::normal_sf(kInf), 0.0);
  EXPECT_EQ(as::normal_sf(-kInf), 1.0);
  EXPECT_TRUE(std::isnan(as::normal_sf(kNaN)));
}

// The ratio is clamped to [0, 1] and a non-finite input gives 0: 0.02 / 0.4 = 0.05, 0.6 / 0.3 = 2
// becomes 1, and -0.1 / 0.3 becomes 0. With clb = 0 the size of clsb decides: 1e-300 counts as
// zero and gives 0, while 1e-299 gives 1.
TEST(Asymptotics, RatioRule) {
  struct Case {
    double clsb, clb, cls;
  } cases[] = {
      {0.02, 0.4, 0.05},  {kNaN, 0.4, 0.0},   {0.1, kInf, 0.0}, {0.0, 1e-301, 0.0},
      {1e-300, 0.0, 0.0}, {1e-299, 0.0, 1.0}, {0.6, 0.3, 1.0},  {-0.1, 0.3, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(as::cls_ratio(c.clsb, c.clb), c.cls) << c.clsb << " " << c.clb;
}

TEST(Asymptotics, OneSidedStatisticIsClamped) {
  EXPECT_EQ(as::one_sided_q(10.0, 8.0, 1.5, 1.0), 0.0);  // mu_hat above mu_test
  EXPECT_EQ(as::one_sided_q(10.0, 8.0, 1.0, 1.0), 0.0);  // the free fit is feasible at mu_test
  // q = 2 (10 - 8) = 4. The arguments are the conditional NLL, the free NLL, the fitted mu and the
  // tested mu.
  EXPECT_EQ(as::one_sided_q(10.0, 8.0, 0.5, 1.0), 4.0);
  // A conditional NLL below the free one would give q = -2, which is clamped so that its square
  // root stays defined.
  EXPECT_EQ(as::one_sided_q(7.0, 8.0, 0.5, 1.0), 0.0);
  EXPECT_EQ(as::one_sided_q(kNaN, 8.0, 0.5, 1.0), 0.0);
}

// Two fits of the same minimum differ by rounding, and a tiny positive q would be read as
// sensitivity. The cutoff has an absolute part and one that scales with the NLL: at 1e6, q = 8e-7
// is under 1e-12 * 1e6 = 1e-6 and becomes 0, while 2e-5 survives.
TEST(Asymptotics, StatisticBelowFitResolutionIsZero) {
  struct Case {
    double nll_mu, nll_hat, q;
  } cases[] = {
      {4.272011781887062, 4.272011781887046, 0.0},  // rounding of two fits of a POI-free model
      {8.0 + 4e-9, 8.0, 0.0},                       // q = 8e-9: below 1e-8
      {8.0 + 1e-8, 8.0, 2e-8},
      {1e6 + 4e-7, 1e6, 0.0},  // below 1e-12 of the NLL scale
      {1e6 + 1e-5, 1e6, 2e-5},
  };
  for (const auto& c : cases) {
    // For q = 0 the tolerance is 0 as well, so the zero must be exact. For the others it leaves
    // room for cancellation: doubles near 1e6 are about 1.2e-10 apart, which matters for a
    // difference of 1e-5.
    EXPECT_NEAR(as::one_sided_q(c.nll_mu, c.nll_hat, 0.5, 1.0), c.q, 1e-5 * c.q) << c.nll_mu << " " << c.nll_hat;
  }
  // With both statistics at 0 there is no sensitivity and nothing is excluded.
  EXPECT_EQ(as::qtilde_tails(as::one_sided_q(4.272011781887062, 4.272011781887046, 1.0, 2.0), 0.0).cls, 1.0);
}

TEST(Asymptotics, QtildeTailsBothBranches) {
  // References from scipy.stats.norm.sf with the transformed statistic computed by hand.
  auto t = as::qtilde_tails(2.0, 4.0);  // sqrt(q) <= sqrt(q_A)
  // sqrt(2) - sqrt(4) = -0.586. clb is the upper tail at this value, and clsb the tail at the
  // value plus sqrt(q_A), here sf(1.414) = 0.0786.
  EXPECT_NEAR(t.teststat, -0.5857864376269049, 1e-15);
  EXPECT_NEAR(t.clsb, 0.07864960352514251, 1e-15);
  EXPECT_NEAR(t.clb, 0.7209904805873385, 1e-15);
  EXPECT_NEAR(t.cls, 0.10908549508319777, 1e-14);
  t = as::qtilde_tails(9.0, 4.0);  // (q - q_A) / (2 sqrt(q_A))
  // sqrt(9) exceeds sqrt(4), so the second form applies: (9 - 4) / (2 * 2) = 1.25. The tails are
  // then sf(3.25) for clsb and sf(1.25) for clb.
  EXPECT_NEAR(t.teststat, 1.25, 1e-15);
  EXPECT_NEAR(t.clsb, 0.0005770250423907659, 1e-17);
  EXPECT_NEAR(t.clb, 0.10564977366685535, 1e-15);
  EXPECT_NEAR(t.cls, 0.005461677979645226, 1e-14);
}

TEST(Asymptotics, QtildeTailsEdgeCases) {
  // q = 0 (tested value below the fitted one): teststat = -s_A, cls = 0.5 / Phi_c(-s_A).
  auto t = as::qtilde_tails(0.0, 4.0);
  EXPECT_DOUBLE_EQ(t.teststat, -2.0);
  EXPECT_DOUBLE_EQ(t.cls, 0.5 / as::normal_sf(-2.0));
  t = as::qtilde_tails(0.0, 0.0);
  // With q and q_A both 0 the formula must not turn into 0 / 0: the statistic is 0, both tails are
  // one half and CLs is 1.
  EXPECT_EQ(t.teststat, 0.0);
  EXPECT_EQ(t.clsb, 0.5);
  EXPECT_EQ(t.clb, 0.5);
  EXPECT_EQ(t.cls, 1.0);
  t = as::qtilde_tails(1.0, 0.0);  // q / 2e-16: both tails vanish
  EXPECT_DOUBLE_EQ(t.teststat, 0.5e16);
  EXPECT_EQ(t.clsb, 0.0);
  EXPECT_EQ(t.clb, 0.0);
  EXPECT_EQ(t.cls, 0.0);
  t = as::qtilde_tails(kNaN, 1.0);
  EXPECT_TRUE(std::isnan(t.clsb));
  EXPECT_TRUE(std::isnan(t.clb));
  // The NaN stays visible in both tails, but the ratio rule turns it into CLs = 0.
  EXPECT_EQ(t.cls, 0.0);
}

TEST(Asymptotics, ExpectedBand) {
  // norm.sf(1.5 + n) / norm.sf(n) for n = 2, 1, 0, -1, -2 (scipy 1.10)
  const double ref[] = {0.010225394717068596, 0.03913936142611992, 0.13361440253771614, 0.3667195167827801,
                        0.70755953403449};
  const auto band = as::expected_cls_band_from_sqrtq_a(1.5);
  // Entry k belongs to n = 2 - k, so index 2 is the median: sf(1.5) / sf(0) = 0.0668 / 0.5 =
  // 0.1336.
  for (std::size_t k = 0; k < as::kBandSize; ++k) EXPECT_NEAR(band[k], ref[k], 1e-14) << k;
  // At zero sensitivity numerator and denominator are the same tail, so the whole band is exactly
  // 1.
  for (double v : as::expected_cls_band_from_sqrtq_a(0.0)) EXPECT_EQ(v, 1.0);
}

// Profiled one-bin discovery test with a Poisson-constrained background (aux count m = tau b,
// tau = b / sigma_b^2) on Asimov data: the profile is analytic, and q0 must equal the squared
// closed-form Asimov significance for s = 50, b = 100, sigma_b = 7 (Cowan et al., Z_A = 3.7195).
TEST(Asymptotics, AsimovDiscoverySignificance) {
  const double s = 50.0, b = 100.0, sigma = 7.0;
  // tau = 100 / 49 = 2.04, which makes the auxiliary count m = 204.08. A Poisson count of that
  // size constrains b = 100 to an uncertainty of 7.
  const double tau = b / (sigma * sigma);
  const double n = s + b, m = tau * b;
  auto nll = [&](double mu, double gamma) {
    const double nu = mu * s + gamma * b, nu_aux = gamma * tau * b;
    // The log-factorial terms depend on the data alone and cancel in the difference of two NLLs,
    // so they are left out.
    return nu - n * std::log(nu) + nu_aux - m * std::log(nu_aux);
  };
  // Setting the gamma derivative to zero at mu = 0 gives (150 + 204.08) / (100 * 3.04) = 1.164:
  // the background is pulled up to absorb part of the signal.
  const double gamma0 = (n + m) / (b * (1.0 + tau));  // conditional MLE at mu = 0
  // On Asimov data the free fit is exactly (1, 1). The last two arguments are passed as 0 and 1,
  // not as the fitted 1 and tested 0, because a fitted value at or above the tested one would
  // clamp the statistic to 0.
  const double q0 = as::one_sided_q(nll(0.0, gamma0), nll(1.0, 1.0), 0.0, 1.0);
  // Z_A^2 from the closed form, evaluated with numpy: 3.719532576436747^2
  EXPECT_NEAR(q0, 13.834922587174184, 1e-9);
}

// A smooth decreasing curve with a known crossing: exp(-mu) = 0.05 at mu = ln 20.
struct ExpCurve {
  int calls = 0;
  tl_core::Result<double> operator()(double mu) {
    ++calls;
    return std::exp(-mu);
  }
};

TEST(BracketBisect, FindsCrossingAndExpandsBracket) {
  ExpCurve f;
  // The crossing at ln 20 = 2.996 lies outside [0, 1], so hi has to double to 2 and then 4 before
  // bisection starts. std::ref makes the calls count in f itself, not in a copy.
  auto r = as::bracket_bisect(std::ref(f), as::LimitCurve::Observed, 200, 0.05, 0.0, 1.0, 1e-10);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NEAR(*r, std::log(20.0), 1e-9);
  ExpCurve g;
  auto r2 = as::bracket_bisect(std::ref(g), as::LimitCurve::Observed, 200, 0.05, -1.0, 1.0, 1e-10);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r, *r2);  // lo = -1 behaves as lo = 0
  // Equal call counts show that the negative lower end is replaced before the first evaluation,
  // not merely corrected later.
  EXPECT_EQ(f.calls, g.calls);
}

TEST(BracketBisect, EdgeRules) {
  ExpCurve f;
  // max_iter = 0: midpoint of the (expanded) bracket [0, 4].
  auto r = as::bracket_bisect(std::ref(f), as::LimitCurve::Observed, 0, 0.05, 0.0, 1.0, 1e-4);
  ASSERT_TRUE(r);
  // exp(-2) = 0.135 is still above 0.05 and exp(-4) = 0.018 is below it, so doubling ends at hi =
  // 4.
  EXPECT_EQ(*r, 2.0);
  // f(hi) == alpha needs no doubling.
  auto flat = [](double mu) -> tl_core::Result<double> { return mu < 1.0 ? 1.0 : 0.5; };
  r = as::bracket_bisect(flat, as::LimitCurve::Observed, 0, 0.5, 0.0, 1.0, 1e-4);
  ASSERT_TRUE(r);
  // The curve equals alpha at hi = 1, so the bracket stays [0, 1] and its midpoint is returned.
  EXPECT_EQ(*r, 0.5);
  // Relative stopping width: with rtol 0.5 a bracket [0, 1] stops after one step.
  int calls = 0;
  auto counted = [&](double mu) -> tl_core::Result<double> {
    ++calls;
    return std::exp(-mu);
  };
  // The midpoint 2 gives 0.135, above alpha, so the bracket becomes [2, 4]. Its width over the
  // upper end is 2 / 4 = 0.5, below the 0.6 asked for, and the search stops with midpoint 3.
  r = as::bracket_bisect(counted, as::LimitCurve::Observed, 100, 0.05, 0.0, 4.0, 0.6);
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 3);  // lo, hi, one midpoint
  EXPECT_EQ(*r, 3.0);
}

TEST(BracketBisect, StopsWhenTheBracketCannotShrink) {
  // rtol 0 and a huge step limit: the search ends once lo and hi are adjacent doubles.
  int calls = 0;
  auto step = [&](double mu) -> tl_core::Result<double> {
    ++calls;
    return mu < 0.3 ? 1.0 : 0.0;
  };
  // With rtol 0 the width test cannot end the search, and 2^62 steps would not finish. Halving [0,
  // 1] down to neighbouring doubles near 0.3 takes about 54 steps, which is why fewer than 70
  // calls are expected.
  auto r = as::bracket_bisect(step, as::LimitCurve::Observed, std::size_t{1} << 62, 0.05, 0.0, 1.0, 0.0);
  ASSERT_TRUE(r);
  EXPECT_NEAR(*r, 0.3, 1e-15);
  EXPECT_LT(calls, 70);
  // A step limit reached before the bracket is narrow enough is logged.
  tl_support::log::Capture capture;
  r = as::bracket_bisect(step, as::LimitCurve::Observed, 3, 0.05, 0.0, 1.0, 1e-4);
  ASSERT_TRUE(r);
  // The midpoints 0.5, 0.25 and 0.375 narrow the bracket to [0, 0.5], [0.25, 0.5] and [0.25,
  // 0.375], whose midpoint is 0.3125.
  EXPECT_EQ(*r, 0.3125);
  // Reading the records also empties the capture; the check for no records further down depends on
  // that.
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tl_inference::hypotest");
  EXPECT_EQ(records[0].message,
            "upper limit: bisection did not reach rtol=0.0001 in 3 steps; returning the midpoint of [0.25, 0.375]");
  // A limit of zero steps is a request for the bare midpoint, so it must not produce the warning.
  ASSERT_TRUE(as::bracket_bisect(step, as::LimitCurve::Observed, 0, 0.05, 0.0, 1.0, 1e-4));  // no steps asked
  EXPECT_TRUE(capture.records().empty());
  // lo = -inf is lo = 0.
  ExpCurve f, g;
  EXPECT_EQ(*as::bracket_bisect(std::ref(f), as::LimitCurve::Observed, 80, 0.05, -kInf, 1.0, 1e-6),
            *as::bracket_bisect(std::ref(g), as::LimitCurve::Observed, 80, 0.05, 0.0, 1.0, 1e-6));
}

TEST(BracketBisect, Errors) {
  auto one = [](double) -> tl_core::Result<double> { return 1.0; };
  auto low = [](double) -> tl_core::Result<double> { return 0.01; };
  // Fails above 1.5, so the evaluations at 0 and 1 succeed and the error arises at the first
  // doubling, hi = 2. It must come through unchanged, not as a failure to bracket.
  auto bad = [](double mu) -> tl_core::Result<double> {
    if (mu > 1.5) return tl_core::computation_error("boom");
    return 1.0;
  };
  struct Case {
    // The searches run while the table is being built, so the loop below just compares finished
    // results. The curve kind changes the wording for some failures: Observed names CLs and its
    // values, Expected speaks of f or gives a shorter text.
    tl_core::Result<double> r;
    const char* msg;
  } cases[] = {
      {as::bracket_bisect(one, as::LimitCurve::Observed, 10, 1.0, 0.0, 1.0, 1e-4),
       "Validation error: alpha must be in (0,1), got 1"},
      {as::bracket_bisect(one, as::LimitCurve::Observed, 10, kNaN, 0.0, 1.0, 1e-4),
       "Validation error: alpha must be in (0,1), got NaN"},
      {as::bracket_bisect(one, as::LimitCurve::Observed, 10, 0.05, 0.0, 0.0, 1e-4),
       "Validation error: Invalid bracket: lo=0 hi=0"},
      {as::bracket_bisect(one, as::LimitCurve::Expected, 10, 0.05, -3.0, -1.0, 1e-4),
       "Validation error: Invalid bracket: lo=0 hi=-1"},
      {as::bracket_bisect(one, as::LimitCurve::Observed, 10, 0.05, 0.0, kNaN, 1e-4),
       "Validation error: Invalid bracket: lo=0 hi=NaN"},
      {as::bracket_bisect(low, as::LimitCurve::Observed, 10, 0.05, 0.5, 1.0, 1e-4),
       "Validation error: Lower bracket does not satisfy CLs(lo) >= alpha: CLs(0.5)=0.01 < 0.05"},
      {as::bracket_bisect(low, as::LimitCurve::Expected, 10, 0.05, 0.5, 1.0, 1e-4),
       "Validation error: Lower bracket does not satisfy f(lo) >= alpha: f(0.5)=0.01 < 0.05"},
      {as::bracket_bisect(one, as::LimitCurve::Observed, 10, 0.05, 0.0, 1.0, 1e-4),
       "Validation error: Failed to bracket limit: CLs(hi)=1 still > alpha=0.05 after expansions"},
      {as::bracket_bisect(one, as::LimitCurve::Expected, 10, 0.05, 0.0, 1.0, 1e-4),
       "Validation error: Failed to bracket limit after expansions"},
      {as::bracket_bisect(bad, as::LimitCurve::Observed, 10, 0.05, 0.0, 1.0, 1e-4), "Computation error: boom"},
      {as::bracket_bisect(one, as::LimitCurve::Observed, 10, 0.05, 0.0, 1.0, kNaN),
       "Validation error: rtol must be >= 0, got NaN"},
      {as::bracket_bisect(one, as::LimitCurve::Observed, 10, 0.05, 0.0, 1.0, -1e-4),
       "Validation error: rtol must be >= 0, got -0.0001"},
      {as::bracket_bisect(one, as::LimitCurve::Observed, 10, 0.05, 0.0, kInf, 1e-4),
       "Validation error: Invalid bracket: lo=0 hi=inf"},
      // Doubling stops before hi overflows to infinity.
      {as::bracket_bisect(one, as::LimitCurve::Observed, 10, 0.05, 0.0, 1e300, 1e-4),
       "Validation error: Failed to bracket limit: CLs(hi)=1 still > alpha=0.05 after expansions"},
  };
  // The bracket messages show the lower end after it was raised to 0: for lo = -3 and hi = -1 the
  // text reads lo=0 hi=-1.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.msg;
    EXPECT_EQ(c.r.error().display(), c.msg);
  }
}

}  // namespace

#include "inference/frequentist/hypotest.hpp"
#include "support/log.hpp"

namespace {

namespace ht = tl_inference::hypotest;

TEST(InterpLimit, MonotoneCurves) {
  const std::vector<double> xs = {0.0, 1.0, 2.0, 3.0};
  const std::vector<double> falling = {1.0, 0.5, 0.1, 0.01};
  // The crossing lies between the values 0.1 at x = 2 and 0.01 at x = 3, so the limit is 2 + 0.05
  // / 0.09 = 2.556.
  EXPECT_DOUBLE_EQ(*ht::interp_limit(xs, falling, 0.05), 2.0 + (0.05 - 0.1) / (0.01 - 0.1));
  EXPECT_EQ(*ht::interp_limit(xs, falling, 0.5), 1.0);  // a point exactly at y0
  // Created after the first two lookups and before the exact hit at the first point, which must be
  // treated as a crossing and log nothing.
  tl_support::log::Capture capture;
  EXPECT_EQ(*ht::interp_limit(xs, falling, 1.0), 0.0);  // the first point exactly at y0: a crossing
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(*ht::interp_limit(xs, falling, 1e-3), 3.0);  // never reaches y0: last value
  EXPECT_EQ(*ht::interp_limit(xs, falling, 2.0), 0.0);   // starts below y0: first value
  const std::vector<double> rising = {0.01, 0.1, 0.5, 1.0};
  // 0.3 is halfway between 0.1 at x = 1 and 0.5 at x = 2. On a rising curve the ends swap roles: a
  // level below the curve gives the first x, one above it the last.
  EXPECT_DOUBLE_EQ(*ht::interp_limit(xs, rising, 0.3), 1.5);
  EXPECT_EQ(*ht::interp_limit(xs, rising, 0.001), 0.0);
  EXPECT_EQ(*ht::interp_limit(xs, rising, 3.0), 3.0);
  std::vector<std::string> messages;
  for (const auto& r : capture.records()) messages.push_back(r.message);
  // One message per lookup whose level is out of reach, in call order; the lookups that found a
  // crossing add none.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "hypotest: CLs scan does not cross 0.001 between 0 and 3; using the scan end 3",
                          "hypotest: CLs scan does not cross 2 between 0 and 3; using the scan end 0",
                          "hypotest: CLs scan does not cross 0.001 between 0 and 3; using the scan end 0",
                          "hypotest: CLs scan does not cross 3 between 0 and 3; using the scan end 3",
                      }));
  // A flat bracketing segment is passed over.
  const std::vector<double> step = {1.0, 0.05, 0.05, 0.01};
  EXPECT_EQ(*ht::interp_limit(xs, step, 0.05), 1.0);
}

TEST(InterpLimit, FallbackAndErrors) {
  const std::vector<double> xs = {0.0, 1.0, 2.0, 3.0};
  const std::vector<double> nan_curve = {1.0, std::nan(""), 0.02, 0.01};
  tl_support::log::Capture capture;
  // The pairs next to the NaN cannot show a crossing, and 0.02 and 0.01 are both below 0.05. The
  // nearest value is 0.02, 0.03 away, so x = 2 is returned.
  EXPECT_EQ(*ht::interp_limit(xs, nan_curve, 0.05), 2.0);  // closest point, no sign change around NaN
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tl_inference::hypotest");
  EXPECT_EQ(records[0].message, "hypotest: non-monotonic CLs scan; using first sign-change fallback");
  // No falling crossing survives the NaNs: the first sign change (here a rising one) is used.
  const std::vector<double> xs6 = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<double> bumpy = {0.1, std::nan(""), 0.01, 0.3, std::nan(""), 0.02};
  // The NaNs hide both falling crossings, which leaves the rise from 0.01 at x = 2 to 0.3 at x =
  // 3: 2 + 0.04 / 0.29 = 2.138.
  EXPECT_DOUBLE_EQ(*ht::interp_limit(xs6, bumpy, 0.05), 2.0 + (0.05 - 0.01) / (0.3 - 0.01));
  const std::vector<double> short_ys = {1.0};
  auto r = ht::interp_limit(xs, short_ys, 0.05);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: interp input length mismatch");
}

}  // namespace

#include "inference/frequentist/hf_models.hpp"

namespace {

using tl_inference::mle::MaximumLikelihoodEstimator;

TEST(AsymptoticHypotest, TwoBinModelMatchesPublishedValues) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const MaximumLikelihoodEstimator mle;
  auto ctx = ht::AsymptoticCLsContext<hf_models::HistFactoryModel>::build(mle, model);
  ASSERT_TRUE(ctx) << ctx.error().display();
  auto r = ctx->hypotest_qtilde(mle, 1.0);
  ASSERT_TRUE(r) << r.error().display();
  // Published values for this model (mu = 1, asymptotic qtilde).
  EXPECT_NEAR(r->cls, 0.052515541856109765, 2e-5);
  EXPECT_NEAR(r->clsb, 0.023324961200974572, 2e-5);
  EXPECT_NEAR(r->clb, 0.44415349012077077, 2e-5);
  EXPECT_EQ(r->mu_test, 1.0);
  EXPECT_EQ(r->mu_hat, ctx->mu_hat);
  // At the fitted value (mu_hat = 0 at its bound) both statistics are exactly 0: CLs = 1.
  ASSERT_EQ(ctx->mu_hat, 0.0);
  auto at_zero = ctx->hypotest_qtilde(mle, 0.0);
  ASSERT_TRUE(at_zero);
  EXPECT_EQ(at_zero->q_mu, 0.0);
  EXPECT_EQ(at_zero->cls, 1.0);
  auto band = ctx->expected_cls_band(mle, 1.0);
  ASSERT_TRUE(band);
  // Index 2 of the band is the median, following the order n = 2, 1, 0, -1, -2 in which CLs
  // increases.
  EXPECT_NEAR((*band)[2], 0.06445521290832805, 2e-5);  // published median expected CLs
  // Full band from an independent exact-profiling computation of the same formulae.
  const double ref[] = {0.0026064, 0.0138206, 0.0644552, 0.2352609, 0.5730417};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR((*band)[k], ref[k], 2e-5) << k;
}

// The conditional fits hold the POI through the bounds rather than a copy of the model: the
// same minimum, bit for bit, as fitting the copy with the POI fixed; the Asimov model, changed
// in place after one copy, evaluates as the one built through the copying steps.
TEST(AsymptoticHypotest, FixedFitsWithoutModelCopies) {
  const MaximumLikelihoodEstimator mle;
  for (const char* json : {hf_models::kTwoBin, hf_models::kOneNormsys}) {
    const auto model = hf_models::compile(json);
    const std::size_t poi = *model.poi_index;
    for (double mu : {0.0, 0.5, 1.0, 2.5}) {
      // The free NLL and fitted mu are passed as 0 because the test looks at the conditional fit
      // alone; the resulting q has no meaning here.
      auto q = ht::qmu_like_with_free(mle, model, poi, 0.0, 0.0, mu);
      ASSERT_TRUE(q) << q.error().display();
      auto copy = mle.fit_minimum(ht::with_parameter_fixed(model, poi, mu));
      ASSERT_TRUE(copy);
      EXPECT_EQ(q->nll_mu, copy->fval) << mu;
      // Equal iteration counts show that the two fits take the same path, not merely that they end
      // at the same value.
      EXPECT_EQ(q->n_iter, copy->n_iter) << mu;
    }
    auto ctx = ht::AsymptoticCLsContext<hf_models::HistFactoryModel>::build(mle, model);
    ASSERT_TRUE(ctx) << ctx.error().display();
    auto bkg = mle.fit_minimum(ht::with_parameter_fixed(model, poi, 0.0));
    ASSERT_TRUE(bkg);
    std::vector<double> expected = *model.expected_data(bkg->x);
    // Expected counts serve as observed data for a Poisson term and so must not be negative. fmax
    // also turns a NaN into 0.
    for (double& v : expected) v = std::fmax(v, 0.0);
    // The Asimov data set covers more than the main bins: constraint centres and auxiliary counts
    // also move to the background-only fit. Otherwise the constraint terms would pull away from
    // the point that generated the data.
    const auto chained =
        model.with_observed_main(expected)->with_constraint_centers(bkg->x)->with_shapesys_aux_observed_from_params(
            bkg->x);
    ASSERT_TRUE(chained);
    // Evaluated at the initial point and at the background fit, so a difference that happens to
    // vanish at one point can still show at the other.
    for (const auto& at : {model.parameter_init(), bkg->x}) {
      EXPECT_EQ(*ctx->asimov_model.nll(at), *chained->nll(at));
    }
  }
}

TEST(AsymptoticHypotest, TwoBinLimits) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const MaximumLikelihoodEstimator mle;
  auto ctx = ht::AsymptoticCLsContext<hf_models::HistFactoryModel>::build(mle, model);
  ASSERT_TRUE(ctx);
  // Reference limits from exact profiling of the same model (independent script).
  auto obs = ctx->upper_limit_qtilde(mle, 80, 0.05, 0.0, 10.0, 1e-4);
  ASSERT_TRUE(obs) << obs.error().display();
  EXPECT_NEAR(*obs, 1.01154, 5e-4);
  auto all = ctx->upper_limits_qtilde_bisection(mle, 80, 0.05, 0.0, 10.0, 1e-4);
  ASSERT_TRUE(all) << all.error().display();
  // The tolerance is wider than for the single search above, where the same observed limit is held
  // to 5e-4.
  EXPECT_NEAR(all->obs_limit, 1.01154, 1e-3);
  // The limits increase with the index, as the CLs band does: a curve with larger CLs falls to
  // alpha at a larger mu.
  const double exp_ref[] = {0.55988, 0.75703, 1.06236, 1.50120, 2.05086};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(all->exp_limits[k], exp_ref[k], 1e-3) << k;
  std::vector<double> grid;
  for (int i = 0; i < 50; ++i) grid.push_back(0.1 + i * 0.1);
  auto scan = ctx->upper_limits_qtilde_linear_scan_result(mle, grid, 0.05);
  ASSERT_TRUE(scan) << scan.error().display();
  // Interpolating linearly between grid points 0.1 apart gives 1.01357 where bisection finds
  // 1.01154, so the scan has its own reference values.
  EXPECT_NEAR(scan->obs_limit, 1.01357, 2e-3);
  EXPECT_NEAR(scan->exp_limits[2], 1.06642, 2e-3);
  EXPECT_EQ(scan->mu_values, grid);
  ASSERT_EQ(scan->cls_obs.size(), grid.size());
  ASSERT_EQ(scan->cls_exp.size(), grid.size());
  // Index 9 is 0.1 + 9 * 0.1 = 1.0, the point whose CLs is also checked in the published-values
  // test.
  EXPECT_NEAR(scan->cls_obs[9], 0.052515541856109765, 2e-5);  // mu = 1.0
  // A curve that never drops to alpha gives the last grid value.
  const std::vector<double> low_grid = {0.1, 0.2, 0.3};
  auto low = ctx->upper_limits_qtilde_linear_scan_result(mle, low_grid, 0.05);
  ASSERT_TRUE(low);
  // The limit is near 1.01, so CLs is still above 0.05 at 0.3, the end of this short grid.
  EXPECT_EQ(low->obs_limit, 0.3);
  struct Bad {
    std::vector<double> grid;
    const char* msg;
  } bad_grids[] = {
      {{1.0}, "Validation error: scan must have at least 2 points"},
      {{0.5, kNaN}, "Validation error: scan must contain only finite values"},
      {{0.5, kInf}, "Validation error: scan must contain only finite values"},
      {std::vector<double>(ht::kMaxScanPoints + 1, 1.0),
       "Validation error: scan must have at most 10000 points, got 10001"},
  };
  for (const auto& b : bad_grids) {
    auto bad = ctx->upper_limits_qtilde_linear_scan_result(mle, b.grid, 0.05);
    ASSERT_FALSE(bad) << b.msg;
    EXPECT_EQ(bad.error().display(), b.msg);
  }
}

TEST(AsymptoticHypotest, ModelWithoutSignalExcludesNothing) {
  // The signal sample is empty, so the likelihood does not depend on the POI.
  const auto model = hf_models::compile(
      R"({"channels":[{"name":"c","samples":[{"name":"signal","data":[0.0],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},{"name":"background","data":[5.0],"modifiers":[{"name":"u","type":"shapesys","data":[1.0]}]}]}],"observations":[{"name":"c","data":[5.0]}],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})");
  const MaximumLikelihoodEstimator mle;
  auto ctx = ht::AsymptoticCLsContext<hf_models::HistFactoryModel>::build(mle, model);
  ASSERT_TRUE(ctx) << ctx.error().display();
  // With a signal yield of 0, mu * 0 is 0 at every mu, and the two fits differ by rounding at
  // most. The exact zeros below depend on the cutoff that sets a statistic below the fit
  // resolution to 0.
  for (double mu : {0.5, 2.0, 5.0, 100.0}) {
    auto r = ctx->hypotest_qtilde(mle, mu);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->q_mu, 0.0) << mu;
    EXPECT_EQ(r->q_mu_a, 0.0) << mu;
    EXPECT_EQ(r->cls, 1.0) << mu;
  }
  auto limit = ctx->upper_limit_qtilde(mle, 80, 0.05, 0.0, 10.0, 1e-4);
  // CLs stays at 1 however far hi is doubled, so there is no limit to report. The search must
  // return an error, not the last hi.
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().display(),
            "Validation error: Failed to bracket limit: CLs(hi)=1 still > alpha=0.05 after expansions");
}

TEST(AsymptoticHypotest, SingleBinAnalyticCase) {
  // s = 10, b = 50, n = 70: closed-form CLs(mu = 3) and the 95 % CLs limit.
  const auto model = hf_models::compile(hf_models::kSingleBin);
  const MaximumLikelihoodEstimator mle;
  auto ctx = ht::AsymptoticCLsContext<hf_models::HistFactoryModel>::build(mle, model);
  ASSERT_TRUE(ctx) << ctx.error().display();
  EXPECT_NEAR(ctx->mu_hat, 2.0, 1e-5);
  auto r = ctx->hypotest_qtilde(mle, 3.0);
  ASSERT_TRUE(r);
  // By hand: q = 1.306 for 70 events against a mean of 80, and q_A = 13.000 for the Asimov count
  // 50. Then CLs = sf(1.143) / sf(-2.463) = 0.1266 / 0.9931 = 0.1275.
  EXPECT_NEAR(r->cls, 0.12747445521014614, 1e-5);
  auto lim = ctx->upper_limit_qtilde(mle, 80, 0.05, 0.0, 10.0, 1e-4);
  ASSERT_TRUE(lim);
  EXPECT_NEAR(*lim, 3.471212976625323, 5e-4);
  // Below the fitted value q = 0: CLs = 0.5 / Phi_c(-sqrt(q_A)).
  auto below = ctx->hypotest_qtilde(mle, 1.0);
  ASSERT_TRUE(below);
  // mu = 1 is below the fitted 2, and the one-sided statistic does not count an excess against a
  // smaller signal.
  EXPECT_EQ(below->q_mu, 0.0);
  EXPECT_NEAR(below->cls, 0.5 / as::normal_sf(-std::sqrt(below->q_mu_a)), 1e-12);
}

TEST(AsymptoticHypotest, ErrorsAndWarnings) {
  auto model = hf_models::compile(hf_models::kTwoBin);
  const MaximumLikelihoodEstimator mle;
  // The POI is cleared on a copy because the second half of the test still needs the intact model.
  auto no_poi = model;
  no_poi.poi_index.reset();
  auto ctx = ht::AsymptoticCLsContext<hf_models::HistFactoryModel>::build(mle, no_poi);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().display(), "Validation error: No POI defined");
  // A conditional fit stopped after one iteration logs once and still yields a statistic.
  MaximumLikelihoodEstimator short_mle;
  short_mle.max_iter = 1;
  tl_support::log::Capture capture;
  // The capture above has to be alive before this call, which is the one that logs. The free NLL 0
  // and fitted mu 0.5 are supplied by hand, so no free fit adds a record of its own.
  auto q = ht::qmu_like_with_free(short_mle, model, 0, 0.0, 0.5, 2.0);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->converged);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tl_inference::hypotest");
  // The start and end of the message are compared and the middle is left open, since that part
  // carries the optimizer's own account of why it stopped.
  EXPECT_TRUE(records[0].message.starts_with("hypotest: fixed fit did not converge for mu_test=2: "));
  EXPECT_TRUE(records[0].message.ends_with(" (continuing with best-found)"));
}

}  // namespace

#include "inference/histfactory/histfactory_fit.hpp"

namespace {

namespace hff = tl_inference::histfactory_fit;

TEST(HistFactoryFit, FullFitOfSingleBinModel) {
  const auto model = hf_models::compile(hf_models::kSingleBin);
  const MaximumLikelihoodEstimator mle;
  auto scratch = hff::FitScratch::for_model(model);
  auto fit = hff::fit_histfactory_with_tape(mle, model, scratch);
  ASSERT_TRUE(fit) << fit.error().display();
  // Closed form: mu_hat = (70 - 50) / 10, sigma = sqrt(70) / 10, NLL = -log Pois(70 | 70).
  EXPECT_NEAR(fit->parameters[0], 2.0, 1e-5);
  // The curvature at the minimum is s^2 n / nu^2 = 100 * 70 / 4900 = 1 / 0.7, so sigma = sqrt(0.7)
  // = 0.837, the same as sqrt(70) / 10.
  EXPECT_NEAR(fit->uncertainties[0] / (std::sqrt(70.0) / 10.0), 1.0, 1e-3);
  EXPECT_NEAR(fit->nll, 3.044376622321778, 1e-9);
  EXPECT_TRUE(fit->converged);
  EXPECT_TRUE(fit->warnings.empty());
  ASSERT_TRUE(fit->covariance);
  EXPECT_EQ(fit->covariance->size(), 1u);
}

TEST(HistFactoryFit, FixedParameterHasNoUncertainty) {
  const auto base = hf_models::compile(hf_models::kOneNormsys);
  const auto model = ht::with_parameter_fixed(base, 1, 0.5);  // bkg_norm held at 0.5
  const MaximumLikelihoodEstimator mle;
  auto scratch = hff::FitScratch::for_model(model);
  auto fit = hff::fit_histfactory_with_tape(mle, model, scratch);
  ASSERT_TRUE(fit) << fit.error().display();
  EXPECT_EQ(fit->parameters[1], 0.5);
  // A held parameter has no freedom, so its uncertainty and its variance are exactly 0, while mu
  // keeps a positive uncertainty.
  EXPECT_EQ(fit->uncertainties[1], 0.0);
  EXPECT_GT(fit->uncertainties[0], 0.0);
  // The held parameter sits at its bounds and is counted as active.
  EXPECT_EQ(fit->n_active_bounds, 1u);
  ASSERT_TRUE(fit->covariance);
  // The covariance is a flat array of 2 * 2 entries; row 1, column 1 is at index 3, the variance
  // of the held parameter.
  EXPECT_EQ((*fit->covariance)[1 * 2 + 1], 0.0);
}

TEST(HistFactoryFit, LargeModelHessianMatchesGenericFit) {
  // 40 normsys on one background: the Hessian columns are differenced on the pool.
  std::string mods;
  for (int k = 0; k < 40; ++k) {
    // The hi factor grows from 1.02 to 1.098 with k, so the nuisance parameters have different
    // effects and a column stored under the wrong index would change the result. The comma goes
    // before each entry but the first, which keeps the JSON valid.
    mods += std::string(k ? "," : "") + R"({"name":"ns)" + std::to_string(k) + R"(","type":"normsys","data":{"hi":)" +
            std::to_string(1.02 + 0.002 * k) + R"(,"lo":0.97}})";
  }
  const std::string ws =
      R"({"channels":[{"name":"c","samples":[{"name":"signal","data":[5.0,8.0,3.0],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},{"name":"background","data":[40.0,30.0,20.0],"modifiers":[)" +
      mods +
      R"(]}]}],"observations":[{"name":"c","data":[50.0,41.0,22.0]}],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})";
  const auto model = hf_models::compile(ws);
  // 40 nuisance parameters plus mu. The size is asserted because a smaller model might not
  // exercise the pooled Hessian at all.
  ASSERT_EQ(model.dim(), 41u);
  const MaximumLikelihoodEstimator mle;
  auto scratch = hff::FitScratch::for_model(model);
  auto fit = hff::fit_histfactory_with_tape(mle, model, scratch);
  auto generic = mle.fit(model);
  ASSERT_TRUE(fit && generic);
  for (std::size_t i = 0; i < model.dim(); ++i) {
    // The tolerance is relative, one part in 10^4, so it suits mu and the nuisance parameters
    // alike whatever their scale.
    EXPECT_NEAR(fit->uncertainties[i], generic->uncertainties[i], 1e-4 * generic->uncertainties[i]) << i;
  }
}

TEST(HistFactoryFit, LengthChecksAndScratchReuse) {
  const auto model = hf_models::compile(hf_models::kTwoBin);
  const MaximumLikelihoodEstimator mle;
  auto scratch = hff::FitScratch::for_model(model);
  const std::vector<double> short_init = {1.0, 1.0};
  const tl_core::Bounds short_bounds = {{0, 10}};
  auto r = hff::fit_minimum_histfactory_from_with_tape(mle, model, short_init, scratch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Validation error: fit_minimum_histfactory_from_with_tape: initial_params length 2 != model.dim() 3");
  // Both inputs have the wrong length here, and the message names initial_params: that check comes
  // before the one on the bounds.
  r = hff::fit_minimum_histfactory_from_with_bounds_with_tape(mle, model, short_init, short_bounds, scratch);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().display(),
      "Validation error: fit_minimum_histfactory_from_with_bounds_reuse: initial_params length 2 != model.dim() 3");
  const std::vector<double> init = model.parameter_init();
  // A start of the right length lets the call get as far as the bounds check.
  r = hff::fit_minimum_histfactory_from_with_bounds_with_tape(mle, model, init, short_bounds, scratch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Validation error: fit_minimum_histfactory_from_with_bounds_reuse: bounds length 1 != model.dim() 3");
  // Inverted bounds fail inside the optimizer; the scratch stays usable.
  tl_core::Bounds inverted = model.parameter_bounds();
  inverted[1] = {2.0, 1.0};
  EXPECT_FALSE(hff::fit_minimum_histfactory_from_with_bounds_with_tape(mle, model, init, inverted, scratch));
  // Reuses the scratch after four failed calls; agreement with the generic minimum shows that they
  // left nothing behind that affects a later fit.
  auto a = hff::fit_minimum_histfactory_with_tape(mle, model, scratch);
  auto generic = mle.fit_minimum(model);
  ASSERT_TRUE(a && generic);
  EXPECT_NEAR(a->fval, generic->fval, 1e-9);
}

TEST(HistFactoryFit, DiscoveryLossMatchesClosedForm) {
  auto model = hf_models::compile(hf_models::kDiscovery);
  const MaximumLikelihoodEstimator mle;
  const std::vector<double> nominal = {50.0};
  // Sets the signal to the value it already has, 50, so the observed 150 = 50 + 100 remains Asimov
  // data with a fitted mu of 1.
  ASSERT_TRUE(model.set_sample_nominal(0, 0, nominal));
  auto q0 = hff::q0_like_loss_and_grad_sample_nominal(mle, model, 0, 0);
  ASSERT_TRUE(q0) << q0.error().display();
  // Closed-form Asimov significance with a background uncertainty (Cowan et al.):
  // s = 50, b = 100, sigma_b = 7 gives Z_A = 3.719532576436747.
  EXPECT_NEAR(q0->first, 13.834922587173878, 1e-6);
  ASSERT_EQ(q0->second.size(), 1u);
  // Gradient against central differences of q0 on a two-bin model with an excess.
  const std::vector<double> excess = {70.0, 60.0};
  // With its own data this model fits mu = 0, which makes q0 and its gradient zero. The raised
  // counts give an excess, and the check that q0 exceeds 1 keeps the gradient comparison
  // meaningful.
  const auto two = *hf_models::compile(hf_models::kTwoBin).with_observed_main(excess);
  auto g = hff::q0_like_loss_and_grad_sample_nominal(mle, two, 0, 0);
  ASSERT_TRUE(g) << g.error().display();
  ASSERT_GT(g->first, 1.0);
  for (std::size_t b = 0; b < 2; ++b) {
    auto q_at = [&](double delta) {
      // A fresh copy for each shift, so that the +h and -h changes and those of the other bin do
      // not add up.
      auto m = two;
      std::vector<double> v = {12.0, 11.0};
      v[b] += delta;
      EXPECT_TRUE(m.set_sample_nominal(0, 0, v));
      return hff::q0_like_loss_and_grad_sample_nominal(mle, m, 0, 0)->first;
    };
    const double h = 1e-3;
    // Both evaluations refit the model, so the difference quotient includes the response of the
    // fitted parameters, which the returned gradient has to account for as well. The quotient
    // itself has an error of order h^2.
    const double fd = (q_at(h) - q_at(-h)) / (2 * h);
    // Relative for large slopes, but with a floor of 1e-4 so that a slope near zero does not ask
    // for more than the fits can resolve.
    EXPECT_NEAR(g->second[b], fd, 1e-4 * std::fmax(1.0, std::abs(fd))) << b;
  }
  // q_mu above the fitted value; zero with a zero gradient below it.
  auto qmu = hff::qmu_like_loss_and_grad_sample_nominal(mle, model, 0, 0, 2.0);
  ASSERT_TRUE(qmu);
  EXPECT_GT(qmu->first, 0.0);
  // 0.5 is below the fitted mu = 1, so the clamp applies. The gradient must then be exactly zero
  // too, or an optimizer following it would move although the loss is flat.
  auto qmu0 = hff::qmu_like_loss_and_grad_sample_nominal(mle, model, 0, 0, 0.5);
  ASSERT_TRUE(qmu0);
  EXPECT_EQ(qmu0->first, 0.0);
  EXPECT_EQ(qmu0->second, std::vector<double>{0.0});
  auto no_poi = model;
  no_poi.poi_index.reset();
  auto err = hff::q0_like_loss_and_grad_sample_nominal(mle, no_poi, 0, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "Validation error: No POI defined");
}

}  // namespace
