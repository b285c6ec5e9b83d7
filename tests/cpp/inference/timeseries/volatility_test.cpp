#include "inference/timeseries/volatility.hpp"

#include <gtest/gtest.h>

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
    std::vector<double> g(4, 7.0);
    ASSERT_TRUE(garch.gradient(x, g));
    for (double v : g) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(*garch.eval(x), vol::kPenalty);
  }
  std::vector<double> g5(5, 7.0);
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

}  // namespace
