/*
 * Checks three volatility models on simulated returns. Some tests call the objectives directly and
 * compare their analytic gradients with central differences of their own eval, or probe the
 * penalty plateau, wrong parameter counts and a clamped start. The last test runs the fitters on
 * one series in several units, maps the results back, and rebuilds an objective on the scaled data
 * to check the final gradient that the optimizer reports. Random sources are seeded with
 * constants, so repeated runs see the same data and points.
 */
#include "inference/timeseries/volatility.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "support/rng.hpp"

namespace {

namespace vol = tl_inference::timeseries::volatility;

// GARCH(1,1) returns with leverage, enough structure for every recursion branch.
std::vector<double> returns(std::size_t n, std::uint64_t seed) {
  tl_support::ChaCha12Rng rng(seed);
  std::vector<double> y(n);
  double h = 0.5, e = 0.0;
  for (auto& v : y) {
    // The variance uses the previous shock, so h must be updated before e is redrawn. The first
    // pass gives 0.05 + 0.85 × 0.5 = 0.475; later, a shock of -1 adds 0.15 where +1 adds 0.1.
    h = 0.05 + 0.1 * e * e + (e < 0 ? 0.05 * e * e : 0.0) + 0.85 * h;
    e = std::sqrt(h) * rng.standard_normal();
    v = 0.02 + e;
  }
  return y;
}

// Central differences with a step suited to each coordinate, on the objective itself.
std::vector<double> numeric_gradient(const tl_inference::optimizer::ObjectiveFunction& f, std::vector<double> x) {
  std::vector<double> g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The step is relative with a floor: a coordinate of 2 moves by 2e-6 and one at 0 by 1e-8, so
    // the divisor below cannot be zero.
    const double s = 1e-6 * std::max(std::fabs(x[i]), 1e-2);
    const double x0 = x[i];
    x[i] = x0 + s;
    const double fp = *f.eval(x);
    x[i] = x0 - s;
    const double fm = *f.eval(x);
    x[i] = x0;
    g[i] = (fp - fm) / (2 * s);
  }
  return g;
}

void expect_gradient_matches(const tl_inference::optimizer::ObjectiveFunction& f, const std::vector<double>& x) {
  std::vector<double> g(x.size());
  ASSERT_TRUE(f.gradient(x, g));
  const std::vector<double> num = numeric_gradient(f, x);
  double scale = 0.0;
  for (double v : num) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The allowance follows the largest numeric slope, so small entries beside a large one are
    // held to an absolute error: a largest slope of 300 allows 3e-4.
    EXPECT_NEAR(g[i], num[i], 1e-6 * std::max(scale, 1.0)) << "coordinate " << i;
  }
}

TEST(VolatilityGradient, AnalyticMatchesCentralDifferencesAtInteriorPoints) {
  const std::vector<double> y = returns(400, 7);
  const vol::Garch11Objective garch(y, 0.999, 1e-18);
  const vol::GjrGarch11Objective gjr(y, 0.999, 1e-18);
  const vol::Egarch11Objective egarch(y);
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int k = 0; k < 25; ++k) {
    const double mu = 0.2 * (u(gen) - 0.5), omega = 0.01 + 0.2 * u(gen);
    const double alpha = 0.3 * u(gen), gamma = 0.2 * u(gen);
    // alpha stays below 0.3 and gamma / 2 below 0.1, so the bracket is above 0.55 and beta is not
    // negative, while alpha + gamma / 2 + beta stays under 0.95.
    const double beta = (0.95 - alpha - gamma / 2) * u(gen);
    SCOPED_TRACE(k);
    expect_gradient_matches(garch, {mu, omega, alpha, beta});
    expect_gradient_matches(gjr, {mu, omega, alpha, gamma, beta});
    expect_gradient_matches(egarch, {mu, -0.5 + u(gen), 0.4 * u(gen), 0.4 * (u(gen) - 0.5), 1.8 * (u(gen) - 0.5)});
  }
}

TEST(VolatilityGradient, OutsideTheValidRegionTheGradientIsFiniteDifferences) {
  const std::vector<double> y = returns(200, 3);
  const vol::Garch11Objective garch(y, 0.999, 1e-18);
  const vol::GjrGarch11Objective gjr(y, 0.999, 1e-18);
  // Deep inside the penalty plateau (alpha + beta far above the limit, omega < 0): flat.
  for (const std::vector<double>& x :
       {std::vector<double>{0.0, 0.1, 0.6, 0.6}, std::vector<double>{0.0, -1.0, 0.1, 0.5}}) {
    // Starting from 7 makes an output that was left untouched fail the zero check.
    std::vector<double> g(4, 7.0);
    ASSERT_TRUE(garch.gradient(x, g));
    for (double v : g) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(*garch.eval(x), vol::kPenalty);
  }
  std::vector<double> g5(5, 7.0);
  // Here alpha + gamma / 2 + beta = 0.5 + 0.2 + 0.5 = 1.2, past the 0.999 given to the objective.
  ASSERT_TRUE(gjr.gradient(std::vector<double>{0.0, 0.1, 0.5, 0.4, 0.5}, g5));
  for (double v : g5) EXPECT_EQ(v, 0.0);
  // Wrong lengths are the only errors.
  std::vector<double> g3(3);
  EXPECT_EQ(garch.gradient(std::vector<double>{1, 2, 3}, g3).error().message(),
            "expected 4 params (mu, omega, alpha, beta)");
  EXPECT_EQ(gjr.eval(std::vector<double>{1, 2, 3}).error().message(),
            "expected 5 params (mu, omega, alpha, gamma, beta)");
}

TEST(VolatilityGradient, EgarchClampedStartHasZeroStartDerivatives) {
  // omega = 100, beta = 0: g_0 clamps at 50, and so does every later raw value near it.
  const std::vector<double> y = returns(50, 5);
  const vol::Egarch11Objective egarch(y);
  std::vector<double> g(5);
  ASSERT_TRUE(egarch.gradient(std::vector<double>{0.0, 100.0, 0.1, 0.0, 0.0}, g));
  // Only mu enters directly (through e_t / h_t); the clamped recursion contributes nothing.
  EXPECT_EQ(g[1], 0.0);
  EXPECT_EQ(g[2], 0.0);
  EXPECT_EQ(g[3], 0.0);
  EXPECT_EQ(g[4], 0.0);
}

// A series in other units (× k), started from the same point in those units, gives the fit
// mapped: mu·k and omega·k² (EGARCH: omega + 2 ln k·(1 − beta)), the log-likelihood − n ln k.
// The reported final gradient is the data-unit objective's gradient at the reported point.
TEST(VolatilityUnits, GivenStartInOtherUnitsGivesTheMappedFit) {
  const std::vector<double> y = returns(1500, 11);
  for (double k : {1e-3, 1e4}) {
    std::vector<double> yk(y.size());
    for (std::size_t t = 0; t < y.size(); ++t) yk[t] = y[t] * k;
    // Scaling by k divides the density of an observation by k. For k = 1e4 the 1500 observations
    // lower the log-likelihood by 1500 × 9.2103, about 13815.5, which is added back below.
    const double shift = static_cast<double>(y.size()) * std::log(k);
    const double k2 = k * k;

    vol::Garch11Config g;
    g.init = std::array<double, 4>{0.01, 0.04, 0.08, 0.85};
    vol::Garch11Config gk = g;
    gk.init = std::array<double, 4>{0.01 * k, 0.04 * k2, 0.08, 0.85};
    const vol::Garch11Fit a = *vol::garch11_fit(y, g);
    const vol::Garch11Fit b = *vol::garch11_fit(yk, gk);
    EXPECT_NEAR(b.mu / k, a.mu, 1e-7);
    EXPECT_NEAR(b.omega / k2, a.omega, 1e-7);
    EXPECT_NEAR(b.alpha, a.alpha, 1e-7);
    EXPECT_NEAR(b.beta, a.beta, 1e-7);
    EXPECT_NEAR(b.log_likelihood + shift, a.log_likelihood, 1e-7);
    // fval is the negated log-likelihood in the data's own units, so no shift belongs here.
    EXPECT_DOUBLE_EQ(b.optimization.fval, -b.log_likelihood);
    ASSERT_TRUE(b.optimization.final_gradient.has_value());
    const vol::Garch11Objective objective(yk, 0.999, 1e-18);
    std::vector<double> grad(4);
    ASSERT_TRUE(objective.gradient(b.optimization.x, grad));
    for (std::size_t i = 0; i < 4; ++i) {
      // The slope along omega scales as 1 / k², hence the floor: 1e-6 × 1e6 = 1 at k = 1e-3, and
      // 1e-14 at k = 1e4.
      EXPECT_NEAR((*b.optimization.final_gradient)[i], grad[i], 1e-6 * std::max(std::fabs(grad[i]), 1.0 / k2))
          << "k " << k << " coordinate " << i;
    }

    vol::Egarch11Config e;
    e.init = std::array<double, 5>{0.01, -0.1, 0.2, -0.05, 0.9};
    vol::Egarch11Config ek = e;
    // The literal 0.1 is 1 - beta for the starting beta of 0.9 and must change with it. At k = 1e4
    // omega starts at -0.1 + 2 × 9.2103 × 0.1, about 1.742.
    ek.init = std::array<double, 5>{0.01 * k, -0.1 + 2.0 * std::log(k) * 0.1, 0.2, -0.05, 0.9};
    const vol::Egarch11Fit c = *vol::egarch11_fit(y, e);
    const vol::Egarch11Fit d = *vol::egarch11_fit(yk, ek);
    EXPECT_NEAR(d.mu / k, c.mu, 1e-7);
    EXPECT_NEAR(d.omega - 2.0 * std::log(k) * (1.0 - d.beta), c.omega, 1e-7);
    EXPECT_NEAR(d.alpha, c.alpha, 1e-7);
    EXPECT_NEAR(d.gamma, c.gamma, 1e-7);
    EXPECT_NEAR(d.beta, c.beta, 1e-7);
    EXPECT_NEAR(d.log_likelihood + shift, c.log_likelihood, 1e-7);
    const vol::Egarch11Objective eobjective(yk);
    std::vector<double> egrad(5);
    ASSERT_TRUE(eobjective.gradient(d.optimization.x, egrad));
    ASSERT_TRUE(d.optimization.final_gradient.has_value());
    for (std::size_t i = 0; i < 5; ++i) {
      // The recursion is in log variance, so omega has no scale factor and mu alone brings in 1 /
      // k, not 1 / k².
      EXPECT_NEAR((*d.optimization.final_gradient)[i], egrad[i], 1e-6 * std::max(std::fabs(egrad[i]), 1.0 / k))
          << "k " << k << " coordinate " << i;
    }
  }
}

}  // namespace
