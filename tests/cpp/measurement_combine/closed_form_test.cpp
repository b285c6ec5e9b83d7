/*
 * Checks the combination from the bottom up: the matrix helpers first, then the layout and
 * covariances that PreparedSpec::from_spec derives, then complete fits against reference numbers
 * and the order of errors. Specs come from make_spec, where a systematic is written as name,
 * magnitudes, correlation, error on error and one further number. A systematic with zero error on
 * error is fixed and joins the fixed covariance; the others get parameters of their own. Prepared
 * quantities are stored in units of shared->unit, so tests multiply by it, or by its square for
 * covariances, before comparing with input values.
 */
#include "workflows/measurement_combine/closed_form.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/prepared.hpp"
#include "workflows/measurement_combine/spectrum_counts.hpp"

namespace {

using namespace tl_inference::measurement_combine;

// The number of measurements follows y, named m0, m1 and so on. Nothing is checked here, so the
// covariance rows, magnitudes and correlations must be given in the same size unless a test wants
// the mismatch.
MeasurementCombinationSpec make_spec(std::vector<double> y, Rows stat, std::vector<SystematicSource> syst = {}) {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  for (std::size_t i = 0; i < y.size(); ++i) s.measurements.push_back({"m" + std::to_string(i), y[i]});
  s.stat_covariance = std::move(stat);
  s.systematics = std::move(syst);
  return s;
}

// Two measurements with one fully correlated normalisation systematic: a case where the
// combined value falls below both inputs.
MeasurementCombinationSpec two_below_both(double eps) {
  // With eps = 0 the total covariance is {{0.1125, 0.06}, {0.06, 0.05}}. The covariance 0.06
  // exceeds the second variance, so the weights are proportional to -0.01 and 0.0525, and the
  // result is (-0.015 + 0.0525) / 0.0425 = 0.882, below both 1.5 and 1.0.
  return make_spec({1.5, 1.0}, {{0.0225, 0.0}, {0.0, 0.01}}, {{"norm", {0.3, 0.2}, {{1, 1}, {1, 1}}, eps, 0.0}});
}

TEST(SymmetricPseudoinverse, ExactInverseSingularAndIndefinite) {
  Eigen::MatrixXd a(2, 2);
  a << 2.0, 0.5, 0.5, 1.0;
  const auto inv = symmetric_pseudoinverse(a);
  ASSERT_TRUE(inv);
  EXPECT_TRUE((*inv * a).isIdentity(1e-14));

  // All ones: rank one, the eigen pseudo-inverse is J / 4.
  const Eigen::MatrixXd ones = Eigen::MatrixXd::Ones(2, 2);
  const auto pinv = symmetric_pseudoinverse(ones);
  ASSERT_TRUE(pinv);
  EXPECT_TRUE(pinv->isApprox(ones / 4.0, 1e-12));

  Eigen::MatrixXd bad(2, 2);
  bad << 1.0, 2.0, 2.0, 1.0;  // eigenvalues 3 and -1
  const auto e = symmetric_pseudoinverse(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Validation error: matrix must be positive semidefinite");

  // Empty input is valid and gives an empty inverse, and its quadratic form is 0 rather than an
  // error.
  EXPECT_EQ(symmetric_pseudoinverse(Eigen::MatrixXd(0, 0))->size(), 0);
  EXPECT_EQ(symmetric_pseudoinverse(Eigen::MatrixXd(2, 3)).error().message(), "matrix must be square");
  EXPECT_EQ(quad_form(Eigen::MatrixXd(0, 0), Eigen::VectorXd(0)), 0.0);
}

TEST(CorrRegularizationDelta, LiftsOnlyBeyondTheCutoff) {
  struct Case {
    double lmin;
    double delta;
  };
  // The matrix is diagonal, so its smallest eigenvalue is lmin itself. A value of exactly -1e-10
  // is still tolerated; past that the lift is the full magnitude, so -2e-10 gives 2e-10 and not
  // just the excess over the cutoff.
  for (const Case c : {Case{-0.3, 0.3}, Case{-1e-10, 0.0}, Case{-2e-10, 2e-10}, Case{0.2, 0.0}}) {
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(2, 2);
    m(0, 0) = 1.0;
    m(1, 1) = c.lmin;
    const auto d = corr_regularization_delta(m);
    ASSERT_TRUE(d);
    // The tolerance has to be far below 1e-10, otherwise a lift of 0 and one of 1e-10 could not be
    // told apart.
    EXPECT_NEAR(*d, c.delta, 1e-22) << c.lmin;
  }
}

TEST(PreparedSpec, ParameterLayoutFollowsTheKeptComponents) {
  // Uncertain: rank-one (1 component), all-zero (none), identity (3); one fixed in between.
  const Rows ones = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  const Rows zero = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  const Rows ident = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const auto spec = make_spec({1, 2, 3}, ident,
                              {{"a", {0.1, 0.1, 0.1}, ones, 0.2, 0.0},
                               {"fixed", {0.5, 0.5, 0.5}, ident, 0.0, 0.0},
                               {"b", {0.1, 0.1, 0.1}, zero, 0.2, 0.0},
                               {"c", {0.1, 0.2, 0.3}, ident, 0.2, 0.0}});
  const auto p = PreparedSpec::from_spec(spec);
  ASSERT_TRUE(p);
  const PreparedSpecShared& sh = *p->shared;
  // Only the three uncertain systematics are kept here, while n_systematics still counts the fixed
  // one.
  ASSERT_EQ(sh.systematics.size(), 3u);
  EXPECT_EQ(sh.n_systematics, 4u);
  // Parameter 0 is mu. Each uncertain systematic then takes one slot per component, as a half-open
  // range, followed by one log scale: "a" has [1, 2) and scale 2, "b" has the empty range [3, 3)
  // and scale 3, "c" has [4, 7) and scale 7. That makes 8 parameters; a systematic without
  // components still keeps its scale.
  EXPECT_EQ(sh.theta_ranges, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {3, 3}, {4, 7}}));
  EXPECT_EQ(sh.log_scale_indices[0], 2u);
  EXPECT_EQ(sh.log_scale_indices[1], 3u);
  EXPECT_EQ(sh.log_scale_indices[2], 7u);
  EXPECT_EQ(sh.n_params, 8u);
  // The fixed systematic is folded into the fixed covariance, stored in units of the largest
  // total standard deviation, that of the third measurement: sqrt(1 + 0.01 + 0.25 + 0.09).
  EXPECT_DOUBLE_EQ(sh.unit, std::sqrt(1.35));
  // Statistical variance 1 plus 0.5 squared from the fixed systematic gives 1.25 on the diagonal.
  // Multiplying by unit squared, 1.35, returns the stored matrix to input units.
  EXPECT_TRUE((sh.fixed_covariance * 1.35).isApprox(1.25 * Eigen::MatrixXd::Identity(3, 3)));
  // The factor reproduces the correlation it came from.
  const Eigen::MatrixXd& f = sh.systematics[0].factor;
  // An eigenvector's sign is arbitrary, so the product is compared and not the factor itself.
  EXPECT_TRUE((f * f.transpose()).isApprox(Eigen::MatrixXd::Ones(3, 3), 1e-12));
  const auto b = p->bounds();
  ASSERT_EQ(b.size(), 8u);
  // The bounds follow the parameter order: mu, then a component at index 1, with the last log
  // scale at index 7.
  EXPECT_EQ(b[0].first, sh.mu_lower_bound);
  EXPECT_EQ(b[1], (std::pair<double, double>{-50.0, 50.0}));
  EXPECT_NEAR(b[7].second, std::log(1e6), 1e-12);
}

TEST(SymmetricSpectrumCounts, CountsAwayFromTheThresholdOnly) {
  // diag(1, 1e-10, -0.3) rotated, so that the counts come from a full tridiagonal form.
  Eigen::MatrixXd q = Eigen::MatrixXd::Random(3, 3).householderQr().householderQ();
  const Eigen::Vector3d lam(1.0, 1e-10, -0.3);
  const Eigen::MatrixXd a = q * lam.asDiagonal() * q.transpose();
  const SymmetricSpectrumCounts counts(a);
  EXPECT_EQ(counts.below(-0.5), Eigen::Index{0});
  // This threshold lies only 2e-10 below the middle eigenvalue, yet the count must be definite:
  // just -0.3 is below it.
  EXPECT_EQ(counts.below(-1e-10), Eigen::Index{1});
  EXPECT_EQ(counts.below(0.5), Eigen::Index{2});
  EXPECT_EQ(counts.below(2.0), Eigen::Index{3});
  // An eigenvalue on the threshold is left to the eigenvalues themselves.
  EXPECT_FALSE(counts.below(1e-10).has_value());
  EXPECT_FALSE(counts.below(-0.3).has_value());
  EXPECT_EQ(SymmetricSpectrumCounts(Eigen::MatrixXd(0, 0)).below(0.0), Eigen::Index{0});
}

TEST(PreparedSpec, WithoutFactorsKeepsEverythingButTheBasis) {
  // Full rank, rank one, zero, indefinite (lifted by 0.3) and a just-positive smallest
  // eigenvalue far below the Cholesky ratio: the ranks and layout must not depend on whether
  // the eigenvectors were computed.
  const Rows ones = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  const Rows zero = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  const Rows kms = {{1, 0.5, 0.25}, {0.5, 1, 0.5}, {0.25, 0.5, 1}};
  const Rows indefinite = {{1, 0.9, -0.9}, {0.9, 1, 0.9}, {-0.9, 0.9, 1}};
  // The eigenvalues are 1 + 2c, close to 3, and 1 - c = 1e-11 twice. The two tiny ones are
  // positive but count as null, which gives rank 1 in the list below.
  const double c = 1.0 - 1e-11;
  const Rows near_singular = {{1, c, c}, {c, 1, c}, {c, c, 1}};
  const auto spec = make_spec({1, 2, 3}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                              {{"kms", {0.1, 0.2, 0.3}, kms, 0.2, 0.0},
                               {"ones", {0.1, 0.1, 0.1}, ones, 0.3, 0.5},
                               {"zero", {0.1, 0.1, 0.1}, zero, 0.2, 0.0},
                               {"indefinite", {0.1, 0.1, 0.1}, indefinite, 0.1, 0.0},
                               {"near", {0.2, 0.1, 0.1}, near_singular, 0.4, 0.0}});
  // The flag decides whether the factors are computed; everything else compared below must come
  // out the same.
  const auto with = PreparedSpec::from_spec(spec, true);
  const auto without = PreparedSpec::from_spec(spec, false);
  ASSERT_TRUE(with);
  ASSERT_TRUE(without);
  const PreparedSpecShared& a = *with->shared;
  const PreparedSpecShared& b = *without->shared;
  EXPECT_EQ(a.corr_regularization_deltas, b.corr_regularization_deltas);
  // Flipping the sign of one variable turns every off-diagonal entry into -0.9, so the eigenvalues
  // are 1 - 2 * 0.9 = -0.8 and 1.9 twice. Lifting by 0.8 brings the lowest to zero and leaves two
  // positive ones, hence rank 2.
  EXPECT_NEAR(a.corr_regularization_deltas[3], 0.8, 1e-12);
  EXPECT_EQ(a.theta_ranges, b.theta_ranges);
  EXPECT_EQ(a.log_scale_indices, b.log_scale_indices);
  EXPECT_EQ(a.n_params, b.n_params);
  ASSERT_EQ(b.systematics.size(), 5u);
  const std::vector<std::size_t> ranks = {3, 1, 0, 2, 1};
  for (std::size_t s = 0; s < 5; ++s) {
    EXPECT_EQ(a.systematics[s].rank, ranks[s]) << s;
    EXPECT_EQ(b.systematics[s].rank, ranks[s]) << s;
    // A factor has one column per kept component. Without factors the matrix is empty, so code
    // that needs the component count must take it from rank and not from the columns.
    EXPECT_EQ(a.systematics[s].factor.cols(), static_cast<Eigen::Index>(ranks[s])) << s;
    EXPECT_EQ(b.systematics[s].factor.size(), 0) << s;
    // The comparison is exact, not approximate: skipping the factors must not send the
    // pseudo-inverse through different arithmetic.
    EXPECT_EQ(a.systematics[s].corr_pinv, b.systematics[s].corr_pinv) << s;
    EXPECT_EQ(a.systematics[s].corr_regularized, b.systematics[s].corr_regularized) << s;
  }
  EXPECT_EQ(a.fixed_precision, b.fixed_precision);
  EXPECT_EQ(a.sigma_total, b.sigma_total);
}

TEST(PreparedSpec, FixedPrecisionHoldsDirectionsWithoutFixedVariance) {
  // A measurement without fixed variance keeps a variance of 1e-5 of its total one instead of
  // being dropped; a direction the total covariance lacks too is dropped; negative fails.
  const Eigen::Matrix2d v = Eigen::Vector2d(0.0, 0.16).asDiagonal();
  // The first measurement has no fixed variance but a total of 0.09, so it is held at 1e-5 * 0.09
  // = 9e-7. The second keeps its own 0.16; the total of 0.2 does not replace it.
  const auto held = fixed_precision_keeping_null_directions(v, Eigen::Vector2d(0.09, 0.2).asDiagonal());
  ASSERT_TRUE(held);
  EXPECT_NEAR(held->precision(0, 0), 1.0 / (1e-5 * 0.09), 1e-7);
  EXPECT_NEAR(held->precision(1, 1), 1.0 / 0.16, 1e-12);
  EXPECT_NEAR(held->precision(0, 1), 0.0, 1e-9);
  EXPECT_TRUE((held->precision * held->covariance).isApprox(Eigen::Matrix2d::Identity(), 1e-12));
  const auto dropped = fixed_precision_keeping_null_directions(v, v);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->precision(0, 0), 0.0);
  EXPECT_EQ(dropped->covariance.size(), 0);  // nothing floored: the covariance is v itself
  // No fixed variance at all and one fully correlated systematic: only its direction is held,
  // whatever basis the eigenvectors of the zero matrix come in.
  const Eigen::Vector2d m(0.3, 0.2), across(0.2, -0.3);
  const auto along = fixed_precision_keeping_null_directions(Eigen::Matrix2d::Zero(), m * m.transpose());
  ASSERT_TRUE(along);
  // The held covariance is 1e-5 * m * m^T. The quadratic form of its pseudo-inverse with m is 1 /
  // 1e-5 whatever the length of m.
  EXPECT_NEAR(m.dot(along->precision * m), 1.0 / 1e-5, 1e-4);
  EXPECT_NEAR(across.dot(along->precision * across), 0.0, 1e-3);
  const Eigen::Matrix2d full = Eigen::Vector2d(0.25, 0.16).asDiagonal();
  // With nothing to hold, the result must equal the plain pseudo-inverse exactly.
  EXPECT_EQ(fixed_precision_keeping_null_directions(full, full)->precision, *symmetric_pseudoinverse(full));
  EXPECT_EQ(fixed_precision_keeping_null_directions(Eigen::Vector2d(-1.0, 1.0).asDiagonal(), full).error().display(),
            "Validation error: matrix must be positive semidefinite");
}

TEST(PreparedSpec, MuBoxUsesAtLeastTheMeasurementUnit) {
  // Equal measurements with standard deviation 0.1: the box is 50 of those units either side
  // (stored in them), whatever units the input has.
  for (double k : {1.0, 1e-9, 1e6}) {
    // For k = 1 both values are 4 and the standard deviation is 0.1, so the box runs from 4 - 50 *
    // 0.1 = -1 to 9. The tolerances below scale with k, since an absolute one would mean nothing
    // at 1e-9. Without systematics mu is the only parameter.
    const auto p = PreparedSpec::from_spec(make_spec({4.0 * k, 4.0 * k}, {{0.01 * k * k, 0.0}, {0.0, 0.01 * k * k}}));
    ASSERT_TRUE(p);
    const double unit = p->shared->unit;
    EXPECT_NEAR(unit, 0.1 * k, 1e-15 * k);
    EXPECT_NEAR(p->shared->mu_lower_bound * unit, -1.0 * k, 1e-13 * k);
    EXPECT_NEAR(p->shared->mu_upper_bound * unit, 9.0 * k, 1e-13 * k);
    EXPECT_EQ(p->shared->n_params, 1u);
  }
}

TEST(FixedVarianceResult, MatchesGeneralisedLeastSquares) {
  // Reference values: numpy generalised least squares, chi2 tail from scipy.stats.chi2.sf.
  struct Case {
    MeasurementCombinationSpec spec;
    double ci;
    double mu, sigma, chi2, p, lower;
  };
  // The second case can be followed by hand: the mean of 1 and 3 is 2 with variance 1/2, chi2 is 1
  // + 1 = 2, and the lower limit uses the two-sided 95% normal quantile 1.96. In the first, chi2
  // is 0.5^2 / (0.1125 + 0.05 - 2 * 0.06) = 5.88.
  const Case cases[] = {
      {two_below_both(0.0), 0.68, 0.8823529411764707, 0.21828206253269972, 5.882352941176471, 0.015293371030198899,
       0.665280623327543},
      {make_spec({1.0, 3.0}, {{1, 0}, {0, 1}}), 0.95, 2.0, std::sqrt(0.5), 2.0, 0.15729920705028513,
       2.0 - 1.959963984540054 * std::sqrt(0.5)},
      {make_spec({10.2, 9.6, 10.9}, {{.25, .05, 0}, {.05, .16, 0}, {0, 0, .36}},
                 {{"s1", {.3, .2, .4}, {{1, .5, .2}, {.5, 1, .3}, {.2, .3, 1}}, 0.0, 0.0},
                  {"s2", {.1, .25, .15}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.0, 0.0}}),
       0.68, 10.097274333135262, 0.38614483580723946, 2.433560101702179, 0.296182325176641, 9.713269557106017},
  };
  for (const Case& c : cases) {
    // All systematics here are fixed, so Auto ends in the closed form, as the method name below
    // confirms.
    const auto r = combine_measurements_with_solver(c.spec, c.ci, MeasurementCombinationSolverMode::Auto);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_NEAR(r->mu_hat, c.mu, 1e-12);
    EXPECT_NEAR(r->confidence_interval.sigma, c.sigma, 1e-12);
    EXPECT_NEAR(r->confidence_interval.lower, c.lower, 1e-12);
    EXPECT_NEAR(r->goodness_of_fit.chi2, c.chi2, 1e-11);
    ASSERT_TRUE(r->goodness_of_fit.p_value);
    EXPECT_NEAR(*r->goodness_of_fit.p_value, c.p, 1e-12);
    // One degree of freedom goes to the fitted mu.
    EXPECT_EQ(r->goodness_of_fit.df, c.spec.measurements.size() - 1);
    EXPECT_EQ(r->optimizer.method, "closed_form_blue");
    // Fixed systematics still get an entry each, although no scale was fitted for them.
    EXPECT_EQ(r->diagnostics.profiled_variance_scales.size(), c.spec.systematics.size());
    EXPECT_FALSE(r->diagnostics.requested_solver);
  }
}

TEST(FixedVarianceResult, SingleMeasurementHasNoPValue) {
  // The level is the one-sigma probability, so the upper limit is 2.5 + sqrt(0.04) = 2.7. One
  // measurement leaves no degrees of freedom: chi2 is exactly 0 and the p-value is absent rather
  // than 0 or 1.
  const auto r = combine_measurements_with_solver(make_spec({2.5}, {{0.04}}), 0.6826894921370859,
                                                  MeasurementCombinationSolverMode::Numerical);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->goodness_of_fit.df, 0u);
  EXPECT_EQ(r->goodness_of_fit.chi2, 0.0);
  EXPECT_FALSE(r->goodness_of_fit.p_value);
  EXPECT_NEAR(r->confidence_interval.upper, 2.7, 1e-12);
}

TEST(CombineMeasurements, ErrorsInOrder) {
  auto bad_poi = two_below_both(0.0);
  bad_poi.poi = "";
  // The spec is validated before ci_level.
  EXPECT_EQ(combine_measurements_with_solver(bad_poi, 2.0, MeasurementCombinationSolverMode::Auto).error().display(),
            "Validation error: poi must be non-empty");
  // Both ends of the range are excluded. NaN compares false with everything, so a check written as
  // "ci <= 0 or ci >= 1" would let it through; the condition has to be the negation of the valid
  // range.
  for (const auto& [ci, text] : {std::pair{1.0, "1"}, {0.0, "0"}, {std::nan(""), "NaN"}}) {
    EXPECT_EQ(combine_measurements_with_solver(two_below_both(0.0), ci, MeasurementCombinationSolverMode::Auto)
                  .error()
                  .display(),
              std::string("Validation error: ci_level must satisfy 0 < ci_level < 1, got=") + text);
  }
  // Solver names are case-sensitive, so "AUTO" is unknown even though "auto" is offered.
  EXPECT_EQ(measurement_combine_solver_mode("AUTO").error().message(),
            "Unknown solver 'AUTO'. Use 'numerical', 'numerical-paper', 'analytic-perturbative', or 'auto'.");
  EXPECT_EQ(*measurement_combine_solver_mode("numerical-paper"), MeasurementCombinationSolverMode::NumericalPaper);
}

}  // namespace
