#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/asymptotics.hpp"

namespace {

namespace as = tl_inference::asymptotics;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Asymptotics, NormalUpperTailMatchesScipy) {
  // scipy.stats.norm.sf (SciPy 1.10)
  EXPECT_NEAR(as::normal_sf(1.0), 0.15865525393145707, 1e-16);
  EXPECT_NEAR(as::normal_sf(-2.5), 0.9937903346742238, 1e-16);
  EXPECT_NEAR(as::normal_sf(8.0) / 6.22096057427174e-16, 1.0, 1e-13);
  EXPECT_EQ(as::normal_sf(kInf), 0.0);
  EXPECT_EQ(as::normal_sf(-kInf), 1.0);
  EXPECT_TRUE(std::isnan(as::normal_sf(kNaN)));
}

TEST(Asymptotics, RatioRule) {
  struct Case {
    double clsb, clb, cls;
  } cases[] = {
      {0.02, 0.4, 0.05}, {kNaN, 0.4, 0.0},  {0.1, kInf, 0.0},   {0.0, 1e-301, 0.0},
      {1e-300, 0.0, 0.0}, {1e-299, 0.0, 1.0}, {0.6, 0.3, 1.0}, {-0.1, 0.3, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(as::cls_ratio(c.clsb, c.clb), c.cls) << c.clsb << " " << c.clb;
}

TEST(Asymptotics, OneSidedStatisticIsClamped) {
  EXPECT_EQ(as::one_sided_q(10.0, 8.0, 1.5, 1.0), 0.0);  // mu_hat above mu_test
  EXPECT_EQ(as::one_sided_q(10.0, 8.0, 1.0, 1.0), 4.0);  // equal counts as below
  EXPECT_EQ(as::one_sided_q(7.0, 8.0, 0.5, 1.0), 0.0);
  EXPECT_EQ(as::one_sided_q(kNaN, 8.0, 0.5, 1.0), 0.0);
}

TEST(Asymptotics, QtildeTailsBothBranches) {
  // References from scipy.stats.norm.sf with the transformed statistic computed by hand.
  auto t = as::qtilde_tails(2.0, 4.0);  // sqrt(q) <= sqrt(q_A)
  EXPECT_NEAR(t.teststat, -0.5857864376269049, 1e-15);
  EXPECT_NEAR(t.clsb, 0.07864960352514251, 1e-15);
  EXPECT_NEAR(t.clb, 0.7209904805873385, 1e-15);
  EXPECT_NEAR(t.cls, 0.10908549508319777, 1e-14);
  t = as::qtilde_tails(9.0, 4.0);  // (q - q_A) / (2 sqrt(q_A))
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
  EXPECT_EQ(t.cls, 0.0);
}

TEST(Asymptotics, ExpectedBand) {
  // norm.sf(1.5 + n) / norm.sf(n) for n = 2, 1, 0, -1, -2 (scipy 1.10)
  const double ref[] = {0.010225394717068596, 0.03913936142611992, 0.13361440253771614, 0.3667195167827801,
                        0.70755953403449};
  const auto band = as::expected_cls_band_from_sqrtq_a(1.5);
  for (std::size_t k = 0; k < as::kBandSize; ++k) EXPECT_NEAR(band[k], ref[k], 1e-14) << k;
  for (double v : as::expected_cls_band_from_sqrtq_a(0.0)) EXPECT_EQ(v, 1.0);
}

// Profiled one-bin discovery test with a Poisson-constrained background (aux count m = tau b,
// tau = b / sigma_b^2) on Asimov data: the profile is analytic, and q0 must equal the squared
// closed-form Asimov significance for s = 50, b = 100, sigma_b = 7 (Cowan et al., Z_A = 3.7195).
TEST(Asymptotics, AsimovDiscoverySignificance) {
  const double s = 50.0, b = 100.0, sigma = 7.0;
  const double tau = b / (sigma * sigma);
  const double n = s + b, m = tau * b;
  auto nll = [&](double mu, double gamma) {
    const double nu = mu * s + gamma * b, nu_aux = gamma * tau * b;
    return nu - n * std::log(nu) + nu_aux - m * std::log(nu_aux);
  };
  const double gamma0 = (n + m) / (b * (1.0 + tau));  // conditional MLE at mu = 0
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
  auto r = as::bracket_bisect(std::ref(f), as::LimitCurve::Observed, 200, 0.05, 0.0, 1.0, 1e-10);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NEAR(*r, std::log(20.0), 1e-9);
  ExpCurve g;
  auto r2 = as::bracket_bisect(std::ref(g), as::LimitCurve::Observed, 200, 0.05, -1.0, 1.0, 1e-10);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r, *r2);  // lo = -1 behaves as lo = 0
  EXPECT_EQ(f.calls, g.calls);
}

TEST(BracketBisect, EdgeRules) {
  ExpCurve f;
  // max_iter = 0: midpoint of the (expanded) bracket [0, 4].
  auto r = as::bracket_bisect(std::ref(f), as::LimitCurve::Observed, 0, 0.05, 0.0, 1.0, 1e-4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2.0);
  // f(hi) == alpha needs no doubling.
  auto flat = [](double mu) -> tl_core::Result<double> { return mu < 1.0 ? 1.0 : 0.5; };
  r = as::bracket_bisect(flat, as::LimitCurve::Observed, 0, 0.5, 0.0, 1.0, 1e-4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0.5);
  // Relative stopping width: with rtol 0.5 a bracket [0, 1] stops after one step.
  int calls = 0;
  auto counted = [&](double mu) -> tl_core::Result<double> {
    ++calls;
    return std::exp(-mu);
  };
  r = as::bracket_bisect(counted, as::LimitCurve::Observed, 100, 0.05, 0.0, 4.0, 0.6);
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 3);  // lo, hi, one midpoint
  EXPECT_EQ(*r, 3.0);
}

TEST(BracketBisect, Errors) {
  auto one = [](double) -> tl_core::Result<double> { return 1.0; };
  auto low = [](double) -> tl_core::Result<double> { return 0.01; };
  auto bad = [](double mu) -> tl_core::Result<double> {
    if (mu > 1.5) return tl_core::computation_error("boom");
    return 1.0;
  };
  struct Case {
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
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.msg;
    EXPECT_EQ(c.r.error().display(), c.msg);
  }
}

}  // namespace

#include "inference/hypotest.hpp"
#include "support/log.hpp"

namespace {

namespace ht = tl_inference::hypotest;

TEST(InterpLimit, MonotoneCurves) {
  const std::vector<double> xs = {0.0, 1.0, 2.0, 3.0};
  const std::vector<double> falling = {1.0, 0.5, 0.1, 0.01};
  EXPECT_DOUBLE_EQ(*ht::interp_limit(xs, falling, 0.05), 2.0 + (0.05 - 0.1) / (0.01 - 0.1));
  EXPECT_EQ(*ht::interp_limit(xs, falling, 0.5), 1.0);   // a point exactly at y0
  EXPECT_EQ(*ht::interp_limit(xs, falling, 1e-3), 3.0);  // never reaches y0: last value
  EXPECT_EQ(*ht::interp_limit(xs, falling, 2.0), 0.0);   // starts at or below y0: first value
  const std::vector<double> rising = {0.01, 0.1, 0.5, 1.0};
  EXPECT_DOUBLE_EQ(*ht::interp_limit(xs, rising, 0.3), 1.5);
  EXPECT_EQ(*ht::interp_limit(xs, rising, 0.001), 0.0);
  EXPECT_EQ(*ht::interp_limit(xs, rising, 3.0), 3.0);
  // A flat bracketing segment is passed over.
  const std::vector<double> step = {1.0, 0.05, 0.05, 0.01};
  EXPECT_EQ(*ht::interp_limit(xs, step, 0.05), 1.0);
}

TEST(InterpLimit, FallbackAndErrors) {
  const std::vector<double> xs = {0.0, 1.0, 2.0, 3.0};
  const std::vector<double> nan_curve = {1.0, std::nan(""), 0.02, 0.01};
  tl_support::log::Capture capture;
  EXPECT_EQ(*ht::interp_limit(xs, nan_curve, 0.05), 2.0);  // closest point, no sign change around NaN
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tl_inference::hypotest");
  EXPECT_EQ(records[0].message, "hypotest: non-monotonic CLs scan; using first sign-change fallback");
  // No falling crossing survives the NaNs: the first sign change (here a rising one) is used.
  const std::vector<double> xs6 = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<double> bumpy = {0.1, std::nan(""), 0.01, 0.3, std::nan(""), 0.02};
  EXPECT_DOUBLE_EQ(*ht::interp_limit(xs6, bumpy, 0.05), 2.0 + (0.05 - 0.01) / (0.3 - 0.01));
  const std::vector<double> short_ys = {1.0};
  auto r = ht::interp_limit(xs, short_ys, 0.05);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: interp input length mismatch");
}

}  // namespace
