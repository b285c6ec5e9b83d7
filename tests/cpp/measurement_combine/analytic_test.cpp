#include "workflows/measurement_combine/analytic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "measurement_combine/wide_spec.hpp"

namespace {

using namespace tl_inference::measurement_combine;

MeasurementCombinationSpec one(double y, double var, double m, double eps) {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", y}};
  s.stat_covariance = {{var}};
  s.systematics = {{"s", {m}, {{1.0}}, eps, 0.0}};
  return s;
}

MeasurementCombinationSpec fully_correlated_pair(double eps) {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", 1.5}, {"b", 1.0}};
  s.stat_covariance = {{0.0225, 0.0}, {0.0, 0.01}};
  s.systematics = {{"norm", {0.3, 0.2}, {{1, 1}, {1, 1}}, eps, 0.0}};
  return s;
}

TEST(AnalyticProfile, OneMeasurementInClosedForm) {
  // W = [1/var], C^+ = [1]: theta = m w r0 / (m^2 w + 1) at unit scale, then the scale
  // (1 + 2 eps^2 theta^2) / (1 + 2 eps^2) and theta = m w r0 / (m^2 w + 1 / tau).
  const double y = 2.0, var = 0.5, m = 0.8, eps = 0.3, mu = 0.7;
  const auto p = PreparedSpec::from_spec(one(y, var, m, eps));
  ASSERT_TRUE(p);
  const AnalyticPerturbativeSolver solver(*p);
  // mu in the prepared input's standardised units; the components and scales carry no unit.
  const auto pt = solver.profile_at_mu_raw(mu / p->shared->unit);
  ASSERT_TRUE(pt) << pt.error().display();
  const double w = 1.0 / var, r0 = y - mu, e2 = eps * eps;
  const double th1 = m * w * r0 / (m * m * w + 1.0);
  const double tau1 = (1.0 + 2.0 * e2 * th1 * th1) / (1.0 + 2.0 * e2);
  const double th2 = m * w * r0 / (m * m * w + 1.0 / tau1);
  const double tau2 = (1.0 + 2.0 * e2 * th2 * th2) / (1.0 + 2.0 * e2);
  EXPECT_NEAR(pt->state.thetas[0][0], th2, 1e-14);
  EXPECT_NEAR(pt->state.variance_scales[0], tau2, 1e-14);
  const double r = r0 - m * th2;
  EXPECT_NEAR(pt->value, 0.5 * w * r * r + 0.5 * (0.5 / e2 + 1.0) * std::log1p(2.0 * e2 * th2 * th2), 1e-14);
}

TEST(AnalyticProfile, DenseAndMeasurementSpacePathsAgree) {
  // n*K = 128 is solved densely and 129 in measurement space by default; each is checked
  // against the other path forced, full rank and with a rank-deficient correlation centred
  // away from zero (its free directions then stay at aux_mean in both).
  struct Case {
    std::size_t n, k;
    bool singular;
  };
  for (const Case& c : {Case{64, 2, false}, Case{64, 2, true}, Case{43, 3, false}, Case{43, 3, true}}) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.k << (c.singular ? " singular" : ""));
    const auto p = PreparedSpec::from_spec(tl_test::wide_spec(c.n, c.k, c.singular, 0.4));
    ASSERT_TRUE(p) << p.error().display();
    const AnalyticPerturbativeSolver chosen(*p);
    const AnalyticPerturbativeSolver dense(*p, 1, 100000);
    const AnalyticPerturbativeSolver woodbury(*p, 1, 0);
    EXPECT_EQ(chosen.measurement_space(), c.n * c.k > 128);
    for (double mu : {0.9, 1.1}) {
      const auto a = dense.profile_at_mu_raw(mu);
      const auto b = woodbury.profile_at_mu_raw(mu);
      ASSERT_TRUE(a) << a.error().display();
      ASSERT_TRUE(b) << b.error().display();
      EXPECT_NEAR(a->value, b->value, 1e-10 * std::abs(a->value));
      for (std::size_t s = 0; s < c.k; ++s) {
        EXPECT_LT((a->state.thetas[s] - b->state.thetas[s]).cwiseAbs().maxCoeff(), 1e-10);
        EXPECT_NEAR(a->state.variance_scales[s], b->state.variance_scales[s], 1e-10);
      }
      const auto d = chosen.profile_at_mu_raw(mu);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->value, (c.n * c.k > 128 ? b : a)->value);
    }
  }
}

TEST(AnalyticProfile, RankDeficientCorrelationMovesOnlyItsSpan) {
  // All-ones correlation: the nuisance vector stays a multiple of (1, 1) (plus aux_mean in the
  // free direction), so it cannot absorb the difference of the two measurements.
  for (double aux : {0.0, 0.5}) {
    auto s = fully_correlated_pair(0.1);
    s.systematics[0].aux_mean = aux;
    const auto p = PreparedSpec::from_spec(s);
    ASSERT_TRUE(p);
    const auto pt = AnalyticPerturbativeSolver(*p).profile_at_mu_raw(0.9);
    ASSERT_TRUE(pt);
    const Eigen::VectorXd& th = pt->state.thetas[0];
    EXPECT_NEAR(th[0], th[1], 1e-14) << aux;
    // One component: the scale counts one degree of freedom, not two.
    const double q = (th.array() - aux).matrix().dot(p->shared->systematics[0].corr_pinv * (th.array() - aux).matrix());
    EXPECT_NEAR(pt->state.variance_scales[0], (1.0 + 2.0 * 0.01 * q) / (1.0 + 2.0 * 0.01), 1e-14);
  }
}

TEST(AnalyticProfile, Refusals) {
  auto s = one(1.0, 1.0, 0.5, 0.0);
  const auto fixed = PreparedSpec::from_spec(s);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(AnalyticPerturbativeSolver(*fixed).profile_at_mu_raw(1.0).error().display(),
            "Validation error: analytic perturbative solver requires at least one uncertain systematic");
  EXPECT_EQ(analytic_perturbative_gvm_result(*fixed, 0.68).error().display(),
            "Validation error: analytic perturbative solver requires at least one uncertain systematic");
  const auto p = PreparedSpec::from_spec(one(1.0, 1.0, 0.5, 0.3));
  ASSERT_TRUE(p);
  EXPECT_EQ(minimize_analytic_profile(*p, 3.0, 3.0).error().display(),
            "Validation error: invalid mu bounds for analytic perturbative solve");
  // A pull far beyond the radius.
  const auto pt = AnalyticPerturbativeSolver(*p).profile_at_mu(-40.0);
  ASSERT_FALSE(pt);
  EXPECT_TRUE(is_outside_validity_radius(pt.error()));
}

TEST(AnalyticBound, KnownMinimumAndLastPointChangeNothing) {
  // The attempt passes L(mu_hat) in and checks validity on the search's last point instead of
  // evaluating both again: the ends, and the state at each end, must be those of the plain
  // search and of a fresh evaluation, bit for bit (dense and measurement-space solves).
  for (const auto& spec : {fully_correlated_pair(0.1), tl_test::wide_spec(43, 3, false, 0.2)}) {
    const auto p = PreparedSpec::from_spec(spec);
    ASSERT_TRUE(p) << p.error().display();
    const AnalyticPerturbativeSolver solver(*p);
    const auto min = minimize_analytic_profile(solver, p->shared->mu_lower_bound, p->shared->mu_upper_bound);
    ASSERT_TRUE(min) << min.error().display();
    const double target = min->value + 0.5;
    const double step = std::max(p->shared->sigma_total, 0.001);
    for (double direction : {-1.0, 1.0}) {
      const auto plain = find_analytic_profile_bound(solver, min->mu, direction, step, target);
      AnalyticProfilePoint last;
      const auto handed = find_analytic_profile_bound(solver, min->mu, direction, step, target, min->value, &last);
      ASSERT_TRUE(plain && handed);
      EXPECT_EQ(*plain, *handed);
      ASSERT_EQ(last.mu, *handed);
      const auto fresh = solver.profile_at_mu_raw(*handed);
      ASSERT_TRUE(fresh);
      EXPECT_EQ(last.value, fresh->value);
      ASSERT_EQ(last.state.thetas.size(), fresh->state.thetas.size());
      for (std::size_t s = 0; s < last.state.thetas.size(); ++s) {
        EXPECT_EQ(last.state.thetas[s], fresh->state.thetas[s]);
      }
    }
  }
}

TEST(AnalyticAttempt, SuccessOrFallbackWithAWarmStart) {
  // Error on error 0.1: inside the radius. 0.3: the minimum is inside, the lower interval end
  // is not, so the fallback carries the minimum as a start vector without interval seeds.
  const auto inside = PreparedSpec::from_spec(fully_correlated_pair(0.1));
  ASSERT_TRUE(inside);
  const auto a = analytic_perturbative_attempt(*inside, 0.68);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MeasurementCombinationResult>>(*a));
  // Transcription of the analytic profile (tests/data/measurement_combine/make_reference.py).
  EXPECT_NEAR(std::get<1>(*a)->mu_hat, 0.8807245192245963, 2e-6);

  const auto outside = PreparedSpec::from_spec(fully_correlated_pair(0.3));
  ASSERT_TRUE(outside);
  const auto b = analytic_perturbative_attempt(*outside, 0.68);
  ASSERT_TRUE(b) << b.error().display();
  const auto* fb = std::get_if<AnalyticFallback>(&*b);
  ASSERT_NE(fb, nullptr);
  ASSERT_TRUE(fb->warm_start);
  EXPECT_EQ(fb->warm_start->start_params.size(), 4u);  // mu, two components, one log scale
  EXPECT_NEAR(fb->warm_start->start_params[0] * outside->shared->unit, 0.8646518965414103, 2e-6);
  EXPECT_FALSE(fb->warm_start->lower_seed);
  EXPECT_FALSE(fb->warm_start->upper_seed);
}

}  // namespace
