#include "workflows/measurement_combine/gvm_objective.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "inference/optimizer/optimizer.hpp"

namespace {

using namespace tl_inference::measurement_combine;

MeasurementCombinationSpec three_measurements(double aux_mean, Rows corr1) {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", 10.2}, {"b", 9.6}, {"c", 10.9}};
  s.stat_covariance = {{.25, .05, 0}, {.05, .16, 0}, {0, 0, .36}};
  s.systematics = {{"s1", {.3, .2, .4}, std::move(corr1), 0.3, aux_mean},
                   {"s2", {.1, .25, .15}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.2, 0.0}};
  return s;
}

TEST(GvmObjective, GradientMatchesCentralDifferences) {
  const Rows full = {{1, .5, .2}, {.5, 1, .3}, {.2, .3, 1}};
  const Rows singular = {{1, 1, 0}, {1, 1, 0}, {0, 0, 1}};
  for (const auto& [aux, corr] : {std::pair{0.5, full}, {-0.7, singular}}) {
    const auto p = PreparedSpec::from_spec(three_measurements(aux, corr));
    ASSERT_TRUE(p);
    const MeasurementCombineObjective f(*p);
    std::vector<double> x(p->shared->n_params);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3 * std::sin(1.0 + static_cast<double>(i));
    x[0] = 10.0;
    std::vector<double> g(x.size()), num(x.size());
    ASSERT_TRUE(f.gradient(x, g));
    ASSERT_TRUE(tl_inference::optimizer::central_difference_gradient(f, x, num));
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(g[i], num[i], 1e-6) << i;
  }
}

TEST(GvmObjective, PenaltyAtTheCentreAndTheLengthCheck) {
  // One component (all-ones correlation) with eps 0.3: at theta = centre and v = 1 the
  // systematic adds nothing to the value (its penalty is measured from there) and
  // k/2 + 1/(4 eps^2) - 1/(4 eps^2) = 1/2 to the log-scale derivative.
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", 1.0}, {"b", 1.0}};
  s.stat_covariance = {{1, 0}, {0, 1}};
  s.systematics = {{"n", {0.2, 0.2}, {{1, 1}, {1, 1}}, 0.3, 0.4}};
  const auto p = PreparedSpec::from_spec(s);
  ASSERT_TRUE(p);
  const MeasurementCombineObjective f(*p);
  ASSERT_EQ(p->shared->n_params, 3u);
  const double c = f.centre(0)[0];
  // The centre reproduces aux_mean in every measurement.
  EXPECT_NEAR((p->shared->systematics[0].factor * f.centre(0))[0], 0.4, 1e-12);
  // mu = 1 in the prepared input's standardised units; the value carries no unit.
  std::vector<double> x = {1.0 / p->shared->unit, c, 0.0};
  std::vector<double> g(3);
  const auto v = f.compute_value_and_gradient(x, g);
  ASSERT_TRUE(v);
  const double r = -0.2 * (p->shared->systematics[0].factor(0, 0) * c);  // both residuals equal
  EXPECT_NEAR(*v, r * r, 1e-12);
  EXPECT_NEAR(g[2], 0.5, 1e-12);

  std::vector<double> short_x = {1.0, 0.0};
  const auto e = f.eval(short_x);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Validation error: objective parameter length mismatch: got=2 expected=3");
}

TEST(GvmObjective, CacheServesTheExactPointOnly) {
  const auto p = PreparedSpec::from_spec(three_measurements(0.0, {{1, .5, .2}, {.5, 1, .3}, {.2, .3, 1}}));
  ASSERT_TRUE(p);
  const MeasurementCombineObjective f(*p);
  std::vector<double> x(p->shared->n_params, 0.1);
  std::vector<double> g(x.size());
  ASSERT_TRUE(f.eval(x));
  ASSERT_TRUE(f.gradient(x, g));
  EXPECT_EQ(f.n_computations(), 1u);
  x.back() = std::nextafter(x.back(), 1.0);
  ASSERT_TRUE(f.gradient(x, g));
  EXPECT_EQ(f.n_computations(), 2u);
}

TEST(GvmObjective, InterleavedThreadsEachKeepTheirLastPoint) {
  // Two threads ask for the value of a point each, then for the gradients, in lockstep: each
  // pair costs one computation, as it does on one thread, and each gradient is its own point's.
  const auto p = PreparedSpec::from_spec(three_measurements(0.0, {{1, .5, .2}, {.5, 1, .3}, {.2, .3, 1}}));
  ASSERT_TRUE(p);
  const MeasurementCombineObjective f(*p);
  const std::size_t np = p->shared->n_params;
  std::vector<double> xs[2] = {std::vector<double>(np, 0.1), std::vector<double>(np, -0.2)};
  std::vector<double> want[2] = {std::vector<double>(np), std::vector<double>(np)};
  for (int t = 0; t < 2; ++t) ASSERT_TRUE(f.compute_value_and_gradient(xs[t], want[t]));
  std::vector<double> got[2] = {std::vector<double>(np), std::vector<double>(np)};
  std::atomic<int> step{0};
  auto turn = [&](int k) {
    while (step.load() != k) std::this_thread::yield();
  };
  auto worker = [&](int t) {
    turn(t);
    EXPECT_TRUE(f.eval(xs[t]));
    step.fetch_add(1);
    turn(2 + t);
    EXPECT_TRUE(f.gradient(xs[t], got[t]));
    step.fetch_add(1);
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(f.n_computations(), 2u);
  for (int t = 0; t < 2; ++t) EXPECT_EQ(got[t], want[t]) << t;
}

TEST(GvmObjective, PenaltyFloorIsTheMinimumOverTheScale) {
  // Minimising q/(2v) + 1/(4 eps^2 v) + (k/2 + 1/(4 eps^2)) ln v - 1/(4 eps^2) at q = 0 over v;
  // at eps 1e-6 the direct form has lost its digits (its terms are 2.5e11), the floor keeps
  // them: about -k^2 eps^2 / 2.
  for (const auto& [k, eps] : {std::pair<std::size_t, double>{1, 0.3}, {3, 0.2}, {0, 0.5}}) {
    const double kk = static_cast<double>(k), e2 = eps * eps;
    const double v = 1.0 / (1.0 + 2.0 * kk * e2);
    const double direct = 0.25 / (e2 * v) + (0.5 * kk + 0.25 / e2) * std::log(v) - 0.25 / e2;
    EXPECT_NEAR(gvm_penalty_floor(k, eps), direct, 1e-12);
  }
  EXPECT_NEAR(gvm_penalty_floor(2, 1e-6), -2e-12, 1e-15);
}

}  // namespace

#include "workflows/measurement_combine/validity.hpp"

namespace {

TEST(PerturbativeValidity, StrictThresholdPerSystematic) {
  using namespace tl_inference::measurement_combine;
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", 1.0}, {"b", 2.0}};
  s.stat_covariance = {{1, 0}, {0, 1}};
  s.systematics = {{"first", {0.1, 0.1}, {{1, 0}, {0, 1}}, 0.5, 0.0},
                   {"second", {0.1, 0.1}, {{1, 0}, {0, 1}}, 0.5, 0.0}};
  const auto p = PreparedSpec::from_spec(s);
  ASSERT_TRUE(p);
  // c = 2 eps^2 |theta|^2 with identity correlation: 0 for the first, exactly 1 for the second.
  std::vector<Eigen::VectorXd> th = {Eigen::VectorXd::Zero(2), Eigen::Vector2d(std::sqrt(2.0), 0.0)};
  th[1][0] = std::sqrt(2.0);
  const auto d = compute_perturbative_validity(*p->shared, th);
  EXPECT_EQ(d.systematic_names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(d.within_threshold[0], true);
  EXPECT_NEAR(d.condition_values[1], 1.0, 1e-15);
  th[1][0] = 1.0 / 0.5;  // c = 2 * 0.25 * 4 = 2
  EXPECT_EQ(compute_perturbative_validity(*p->shared, th).within_threshold[1], false);
  EXPECT_EQ(ensure_perturbative_validity(*p->shared, th).error().display(),
            "Computation error: analytic perturbative path is outside the Eq. (29)/(60) validity radius");
  th[1][0] = std::nan("");
  EXPECT_FALSE(compute_perturbative_validity(*p->shared, th).within_threshold[1]);
  th[1][0] = 0.0;
  EXPECT_TRUE(ensure_perturbative_validity(*p->shared, th));
}

}  // namespace
