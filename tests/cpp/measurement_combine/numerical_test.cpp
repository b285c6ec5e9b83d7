/*
 * Checks the numerical fit of the combination objective and the profile interval built on it. A
 * fit takes a prepared spec, the objective over that spec and the bounds, and its best point and
 * value are then the starting data for profile_ci_mu, so the fit must come first. The same minimum
 * is tested from several sides: against reference numbers, with another square root of the
 * correlations, and in the limit of small eps. The last test covers the choice of a starting
 * vector between two already profiled points.
 */
#include "workflows/measurement_combine/numerical.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/special.hpp"

namespace {

using namespace tl_inference::measurement_combine;

// s1 correlates all three measurements, while s2 has an identity correlation and shifts each one
// independently. Only s1 takes an auxiliary mean; that of s2 stays 0.
MeasurementCombinationSpec three(double eps1, double eps2, double aux1) {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", 10.2}, {"b", 9.6}, {"c", 10.9}};
  s.stat_covariance = {{.25, .05, 0}, {.05, .16, 0}, {0, 0, .36}};
  s.systematics = {{"s1", {.3, .2, .4}, {{1, .5, .2}, {.5, 1, .3}, {.2, .3, 1}}, eps1, aux1},
                   {"s2", {.1, .25, .15}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, eps2, 0.0}};
  return s;
}

// Fully correlated errors pull the result below both measurements. With the scale at 1 the total
// covariance is {{0.1125, 0.06}, {0.06, 0.05}}, so the weights go as 0.05 - 0.06 = -0.01 and
// 0.1125 - 0.06 = 0.0525, and mu = (-0.01 * 1.5 + 0.0525 * 1.0) / 0.0425, about 0.88. The fitted
// scale moves this to the 0.865 expected below.
MeasurementCombinationSpec two_below_both(double eps) {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", 1.5}, {"b", 1.0}};
  s.stat_covariance = {{0.0225, 0.0}, {0.0, 0.01}};
  s.systematics = {{"norm", {0.3, 0.2}, {{1, 1}, {1, 1}}, eps, 0.0}};
  return s;
}

// Reference values: scipy L-BFGS-B on the same objective with brentq interval ends, confirmed
// by scales profiled in closed form and BFGS.
TEST(NumericalGvmFit, FitAndProfileIntervalMatchTheReference) {
  // A negative chi2 means that the case has no reference for it and the check is skipped; an empty
  // scales list likewise makes its loop run zero times.
  struct Case {
    const char* name;
    MeasurementCombinationSpec spec;
    double mu, lower, upper, chi2;
    std::vector<double> scales;
  };
  const Case cases[] = {
      {"three",
       three(0.3, 0.2, 0.0),
       10.103620746686778,
       9.739380901820075,
       10.466417515605999,
       2.664555270214816,
       {0.676112367237441, 0.8260205843407882}},
      {"aux_mean", three(0.3, 0.2, 0.5), 9.963752010242306, 9.600054668442564, 10.326153544053057, -1, {}},
      {"two_below_both",
       two_below_both(0.3),
       0.8646483220745161,
       0.5534756212252591,
       1.104716118742704,
       5.951618441214187,
       {}},
  };
  // A central 68% interval leaves 16% above it, so the quantile is taken at 0.84 and z is about
  // 0.994.
  const double z = tl_support::special::normal_quantile(0.5 * (1.0 + 0.68));
  for (const Case& c : cases) {
    // A failed ASSERT leaves the whole test, so the later cases do not run; the trace tells which
    // case stopped it.
    SCOPED_TRACE(c.name);
    const auto p = PreparedSpec::from_spec(c.spec);
    ASSERT_TRUE(p);
    const MeasurementCombineObjective f(*p);
    const auto bounds = p->bounds();
    const auto fit = numerical_gvm_fit(*p, f, bounds);
    ASSERT_TRUE(fit) << fit.error().display();
    EXPECT_TRUE(fit->optimization.converged) << fit->optimization.message;
    // The fit runs in the prepared input's standardised units.
    const double unit = p->shared->unit;
    EXPECT_NEAR(fit->optimization.x[0] * unit, c.mu, 2e-6);
    if (c.chi2 >= 0) {
      EXPECT_NEAR(gvm_fit_chi2(*p->shared, fit->optimization.fval), c.chi2, 1e-6 * c.chi2);
    }
    for (std::size_t s = 0; s < c.scales.size(); ++s) {
      EXPECT_NEAR(fit->state.variance_scales[s], c.scales[s], 1e-5 * c.scales[s]);
    }
    const auto ci =
        profile_ci_mu(f, bounds, fit->optimization.x, fit->optimization.fval, z * z, p->shared->sigma_total, 0.3);
    ASSERT_TRUE(ci) << ci.error().display();
    EXPECT_NEAR(ci->first * unit, c.lower, 2e-6);
    EXPECT_NEAR(ci->second * unit, c.upper, 2e-6);
  }
}

TEST(NumericalGvmFit, ResultDoesNotDependOnTheSquareRootFactor) {
  // Clearly definite correlations get a triangular factor; the eigen factor of the same
  // correlation is another square root of it and must give the same result, aux_mean included.
  const auto p = PreparedSpec::from_spec(three(0.3, 0.5, 0.4));
  ASSERT_TRUE(p);
  // The shared part is copied before it is changed, because *p must keep its triangular factors
  // for the comparison.
  auto eigen_shared = std::make_shared<PreparedSpecShared>(*p->shared);
  for (SystematicPrepared& s : eigen_shared->systematics) {
    ASSERT_TRUE(s.factor.isLowerTriangular());
    EXPECT_TRUE((s.factor * s.factor.transpose()).isApprox(s.corr_regularized, 1e-14));
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(s.corr_regularized);
    // With C = V D V^T, the product V sqrt(D) times its own transpose gives C again, but it is not
    // triangular in general. The square root needs eigenvalues that are not negative, which a
    // clearly definite correlation ensures.
    s.factor = es.eigenvectors() * es.eigenvalues().cwiseSqrt().asDiagonal();
    // The loading is derived from the factor and has to be rebuilt with it, or the prepared input
    // would mix two different square roots.
    s.loading = s.magnitudes.asDiagonal() * s.factor;
  }
  PreparedSpec rotated = *p;
  rotated.shared = eigen_shared;
  const auto a = numerical_gvm_result(*p, 0.68);
  const auto b = numerical_gvm_result(rotated, 0.68);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_NEAR(a->mu_hat, b->mu_hat, 1e-7);
  EXPECT_NEAR(a->confidence_interval.lower, b->confidence_interval.lower, 1e-7);
  EXPECT_NEAR(a->confidence_interval.upper, b->confidence_interval.upper, 1e-7);
  EXPECT_NEAR(a->goodness_of_fit.chi2, b->goodness_of_fit.chi2, 1e-8 * b->goodness_of_fit.chi2);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_NEAR(a->diagnostics.profiled_variance_scales[s], b->diagnostics.profiled_variance_scales[s], 1e-7);
    // Two square roots of one invertible matrix differ by an orthogonal matrix, which leaves
    // lengths unchanged, so the norms can be compared across factors.
    EXPECT_NEAR(a->diagnostics.theta_l2_norms[s], b->diagnostics.theta_l2_norms[s], 1e-7);
  }
}

TEST(NumericalGvmFit, SmallErrorOnErrorApproachesTheClosedForm) {
  // As eps goes to 0 the penalty holds the scales at 1 and the problem becomes ordinary
  // generalised least squares. At 1e-3 a small distance from that limit remains, which the
  // tolerances below have to allow for.
  const auto p = PreparedSpec::from_spec(three(1e-3, 1e-3, 0.0));
  ASSERT_TRUE(p);
  const MeasurementCombineObjective f(*p);
  const auto bounds = p->bounds();
  const auto fit = numerical_gvm_fit(*p, f, bounds);
  ASSERT_TRUE(fit);
  // Closed form of the same spec (numpy generalised least squares).
  EXPECT_NEAR(fit->optimization.x[0] * p->shared->unit, 10.097274333135264, 1e-5);
  EXPECT_NEAR(gvm_fit_chi2(*p->shared, fit->optimization.fval), 2.433560101702179, 1e-4);
  for (double v : fit->state.variance_scales) EXPECT_NEAR(v, 1.0, 1e-4);
}

TEST(NumericalGvmFit, ComponentFreeSystematicFitsScaleOne) {
  // An all-zero correlation keeps no component; at q = 0 the scale minimises at 1.
  auto s = two_below_both(0.3);
  s.systematics[0].corr = {{0, 0}, {0, 0}};
  const auto p = PreparedSpec::from_spec(s);
  ASSERT_TRUE(p);
  const MeasurementCombineObjective f(*p);
  const auto fit = numerical_gvm_fit(*p, f, p->bounds());
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->state.variance_scales[0], 1.0, 1e-6);
  // With no component there is nothing to sum, so the norm is exactly 0 and needs no tolerance.
  EXPECT_EQ(fit->state.theta_l2_norms[0], 0.0);
}

TEST(InterpolateProfileSeed, PicksOrBlendsTheBracketSeeds) {
  const std::vector<double> a = {0.0, 1.0}, b = {1.0, 3.0};
  EXPECT_EQ(interpolate_profile_seed(a, b, 0.05, 0.0, 1.0, 1.0, 0.3), a);  // u <= 0.1
  EXPECT_EQ(interpolate_profile_seed(a, b, 0.95, 0.0, 1.0, 1.0, 0.3), b);  // u >= 0.9
  // The place in the bracket is u = (0.5 - 0.0) / (1.0 - 0.0) = 0.5, so each entry is the
  // midpoint: (0 + 1) / 2 = 0.5 and (1 + 3) / 2 = 2.
  EXPECT_EQ(interpolate_profile_seed(a, b, 0.5, 0.0, 1.0, 1.0, 0.3), (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(interpolate_profile_seed(a, b, 0.7, 0.0, 1.0, 0.1, 0.3), b);  // too wide: nearer seed
  // The point 2.0 lies nearer to b, yet a is returned, so being outside the bracket takes
  // precedence over both the u >= 0.9 rule and the nearer-seed rule.
  EXPECT_EQ(interpolate_profile_seed(a, b, 2.0, 0.0, 1.0, 1.0, 0.3), a);  // outside the bracket
}

}  // namespace
