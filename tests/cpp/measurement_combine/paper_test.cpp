/*
 * Checks PaperMeasurementCombineObjective, whose parameter vector holds mu first and then, for
 * each systematic, its thetas followed by the log of its variance scale. The early tests pin this
 * layout, the bounds, the value, the derivatives and the reuse of the last computed point. The
 * later ones follow the path of a full run: a start vector is made from a profiled state, a warm
 * start supplies seeds, a fit finds the minimum, and the bound search starts from that fit.
 * Positions of mu are in the prepared input's standardised units.
 */
#include "workflows/measurement_combine/paper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "inference/optimizer/optimizer.hpp"
#include "support/special.hpp"

namespace {

using namespace tl_inference::measurement_combine;

// The correlation of s1 is left to the caller, so a definite and a singular matrix can be tried
// with the rest of the spec unchanged.
MeasurementCombinationSpec three(double aux_mean, Rows corr1) {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", 10.2}, {"b", 9.6}, {"c", 10.9}};
  s.stat_covariance = {{.25, .05, 0}, {.05, .16, 0}, {0, 0, .36}};
  s.systematics = {{"s1", {.3, .2, .4}, std::move(corr1), 0.3, aux_mean},
                   {"s2", {.1, .25, .15}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.2, 0.0}};
  return s;
}

const Rows kFull = {{1, .5, .2}, {.5, 1, .3}, {.2, .3, 1}};
// The first two rows are equal, so the rank is 2: a and b share one component and c has its own.
const Rows kSingular = {{1, 1, 0}, {1, 1, 0}, {0, 0, 1}};

TEST(PaperObjective, LayoutBoundsAndPenaltyAtTheCentre) {
  const auto p = PreparedSpec::from_spec(three(0.0, kFull));
  ASSERT_TRUE(p);
  const PaperMeasurementCombineObjective f(*p);
  ASSERT_EQ(f.n_params(), 9u);
  // With three measurements, index 0 is mu, 1 to 3 are the thetas of s1, 4 is its log scale, 5 to
  // 7 are the thetas of s2 and 8 is its log scale, so 1 + 2 * (3 + 1) = 9. The ranges are half
  // open: {5, 8} stops before the log scale.
  EXPECT_EQ(f.theta_ranges()[1], (std::pair<std::size_t, std::size_t>{5, 8}));
  EXPECT_EQ(f.log_scale_indices(), (std::vector<std::size_t>{4, 8}));
  const auto b = f.bounds();
  EXPECT_EQ(b[3], (Bound{-50.0, 50.0}));
  // This is ln(1e6), so a fitted scale stays between 1e-6 and 1e6.
  EXPECT_EQ(b[8], (Bound{-13.815510557964274, 13.815510557964274}));
  EXPECT_EQ(b[0], (Bound{p->shared->mu_lower_bound, p->shared->mu_upper_bound}));

  // theta = aux_mean and lambda = 0: the data term only (each penalty is measured from there)
  // and a log-scale derivative of n/2.
  std::vector<double> x(9, 0.0), g(9);
  // Any mu would do here, since the expected value below is worked out from the same prepared
  // observations.
  x[0] = 10.0;
  const auto v = f.compute_value_and_gradient(x, g);
  ASSERT_TRUE(v);
  const Eigen::VectorXd r = p->observations.array() - 10.0;
  EXPECT_NEAR(*v, 0.5 * r.dot(p->shared->fixed_precision * r), 1e-12);
  EXPECT_NEAR(g[4], 1.5, 1e-12);
  EXPECT_NEAR(g[8], 1.5, 1e-12);

  x.pop_back();
  EXPECT_EQ(f.eval(x).error().display(),
            "Validation error: paper objective parameter length mismatch: got=8 expected=9");
}

TEST(PaperObjective, GradientMatchesCentralDifferences) {
  // The auxiliary means are not zero, so the penalty is centred away from the origin and a
  // gradient that left the centre out would fail.
  for (const auto& [aux, corr] : {std::pair{0.5, kFull}, {-0.7, kSingular}}) {
    const auto p = PreparedSpec::from_spec(three(aux, corr));
    ASSERT_TRUE(p);
    const PaperMeasurementCombineObjective f(*p);
    std::vector<double> x(f.n_params());
    // The sine gives entries that differ from each other and from zero, so swapped or dropped
    // terms show up in the comparison.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3 * std::sin(1.0 + static_cast<double>(i));
    x[0] = 10.0;
    std::vector<double> g(x.size()), num(x.size());
    ASSERT_TRUE(f.gradient(x, g));
    ASSERT_TRUE(tl_inference::optimizer::central_difference_gradient(f, x, num));
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(g[i], num[i], 1e-6) << aux << " " << i;
  }
}

TEST(PaperObjective, DirectionsOutsideASingularCorrelationAreInert) {
  // (1, -1, 0) is outside the span of kSingular: moving the components along it changes
  // neither the shifts nor the penalty, so it cannot absorb a measurement difference.
  const auto p = PreparedSpec::from_spec(three(0.2, kSingular));
  ASSERT_TRUE(p);
  const PaperMeasurementCombineObjective f(*p);
  std::vector<double> x = {10.0, 0.4, -0.1, 0.3, 0.2, 0.1, 0.2, 0.3, -0.1};
  std::vector<double> y = x;
  // The two entries move in opposite directions and their sum stays the same: 0.4 - 0.1 = 0.3
  // before and 1.9 - 1.6 = 0.3 after.
  y[1] += 1.5;
  y[2] -= 1.5;
  const double fx = *f.eval(x), fy = *f.eval(y);
  EXPECT_NEAR(fx, fy, 1e-12);
  const Eigen::VectorXd a = f.effective_theta(0, x), b = f.effective_theta(0, y);
  EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_NEAR(a[0], a[1], 1e-14);  // both measurements share the shift of their common component
}

TEST(PaperObjective, CacheServesTheExactPointOnly) {
  const auto p = PreparedSpec::from_spec(three(0.0, kFull));
  ASSERT_TRUE(p);
  const PaperMeasurementCombineObjective f(*p);
  std::vector<double> x(f.n_params(), 0.1), g(f.n_params());
  ASSERT_TRUE(f.eval(x));
  ASSERT_TRUE(f.gradient(x, g));
  // The value call has already computed this point, so the gradient call is served without a
  // second computation.
  EXPECT_EQ(f.n_computations(), 1u);
  // This is the smallest possible change of one entry; a cache that compared points with a
  // tolerance would hand back the old value.
  x[3] = std::nextafter(x[3], 1.0);
  ASSERT_TRUE(f.eval(x));
  EXPECT_EQ(f.n_computations(), 2u);
}

TEST(PaperObjective, StartVectorFromAProfiledState) {
  const auto p = PreparedSpec::from_spec(three(0.0, kFull));
  ASSERT_TRUE(p);
  const PaperMeasurementCombineObjective f(*p);
  ProfiledGvmState st;
  // 75 lies outside the theta bound of 50 and both scales lie outside 1e-6 to 1e6, so the checks
  // below show each being pulled to its nearest bound. The mu of 1e9 is treated the same way,
  // while the NaN theta passes through unchanged.
  st.thetas = {Eigen::Vector3d(75.0, -0.5, std::nan("")), Eigen::Vector3d(0.1, 0.2, 0.3)};
  st.variance_scales = {1e-9, 1e9};
  const auto x = f.init_params_from_profiled_state(st, 1e9);
  ASSERT_TRUE(x) << x.error().display();
  EXPECT_EQ((*x)[0], p->shared->mu_upper_bound);
  EXPECT_EQ((*x)[1], 50.0);
  EXPECT_TRUE(std::isnan((*x)[3]));
  EXPECT_EQ((*x)[4], std::log(1e-6));
  EXPECT_EQ((*x)[8], std::log(1e6));
  // Unlike a NaN theta, a NaN scale does not stay NaN: it comes out as the log of 1e-12.
  st.variance_scales[0] = std::nan("");
  EXPECT_EQ((*f.init_params_from_profiled_state(st, 10.0))[4], std::log(1e-12));

  st.thetas[1] = Eigen::Vector2d(0.1, 0.2);
  EXPECT_EQ(f.init_params_from_profiled_state(st, 10.0).error().display(),
            "Validation error: paper warm-start theta length mismatch for systematic 's2': got=2 expected=3");
  // With one theta vector for two systematics, the fault belongs to no single systematic, so the
  // message names none.
  st.thetas.pop_back();
  EXPECT_EQ(f.init_params_from_profiled_state(st, 10.0).error().display(),
            "Validation error: paper warm-start state does not match the prepared systematics layout");
}

// The two sizes sit on either side of the limit: 23 * 89 = 2047 gets a guide and 32 * 64 = 2048
// does not.
TEST(PaperWarmStart, DefaultGuideOnlyForSmallProblems) {
  // n * (all systematics) below 2048 gets the analytic guide, with seeds inside the radius;
  // at 2048 there is none. Fixed systematics count but cost nothing.
  for (const auto& [n, n_sys] : {std::pair<std::size_t, std::size_t>{23, 89}, {32, 64}}) {
    MeasurementCombinationSpec s;
    s.schema_version = std::string(kSpecSchemaVersion);
    s.poi = "mu";
    s.stat_covariance.assign(n, std::vector<double>(n, 0.0));
    Rows identity(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
      s.measurements.push_back({"m" + std::to_string(i), 1.0 + 0.01 * static_cast<double>(i % 3)});
      s.stat_covariance[i][i] = 0.04;
      identity[i][i] = 1.0;
    }
    // Only the first systematic has a non-zero eps; the others are fixed but still count towards
    // the product.
    for (std::size_t j = 0; j < n_sys; ++j) {
      s.systematics.push_back(
          {"s" + std::to_string(j), std::vector<double>(n, 0.01), identity, j == 0 ? 0.2 : 0.0, 0.0});
    }
    const auto p = PreparedSpec::from_spec(s);
    ASSERT_TRUE(p);
    const PaperMeasurementCombineObjective f(*p);
    const auto guide = default_numerical_paper_warm_start(f, 0.68);
    if (n * n_sys < 2048) {
      ASSERT_TRUE(guide);
      EXPECT_EQ(guide->start_params.size(), f.n_params());
      ASSERT_TRUE(guide->lower_seed && guide->upper_seed);
      // The second member of a seed is its mu, and each seed has to lie on its own side of the
      // starting mu to be of use to the bound search.
      EXPECT_LT(guide->lower_seed->second, guide->start_params[0]);
      EXPECT_GT(guide->upper_seed->second, guide->start_params[0]);
    } else {
      EXPECT_FALSE(guide);
    }
    // A level of 1 would need an unbounded interval, so no guide is given for either size.
    EXPECT_FALSE(default_numerical_paper_warm_start(f, 1.0));
  }
}

TEST(PaperProfileBound, SeedsOnlyShortenTheSearch) {
  const auto p = PreparedSpec::from_spec(three(0.0, kFull));
  ASSERT_TRUE(p);
  const PaperMeasurementCombineObjective f(*p);
  const auto bounds = f.bounds();
  const auto guide = default_numerical_paper_warm_start(f, 0.68);
  ASSERT_TRUE(guide && guide->upper_seed);
  const auto fit = numerical_paper_gvm_fit(*p->shared, f, bounds, &*guide);
  ASSERT_TRUE(fit) << fit.error().display();
  const double mu_hat = fit->optimization.x[0], f_hat = fit->optimization.fval;
  const double z = tl_support::special::normal_quantile(0.84);
  // The objective is half a chi-square, so the interval ends where the profiled value has risen by
  // z * z / 2, about 0.494, above the minimum.
  const double target = f_hat + 0.5 * z * z;
  const double step = p->shared->sigma_total;
  auto upper = [&](const std::optional<std::pair<std::vector<double>, double>>& seed) {
    // The 1 sends the search upwards from mu_hat.
    return find_profile_bound_paper(f, bounds, paper_bracket_optimizer(), paper_refine_optimizer(), fit->optimization.x,
                                    mu_hat, f_hat, 1, step, target, seed);
  };
  const auto plain = upper(std::nullopt);
  const auto seeded = upper(guide->upper_seed);
  // A seed below mu_hat is on the wrong side and ignored.
  const auto wrong = upper(std::pair{guide->upper_seed->first, mu_hat - 1.0});
  ASSERT_TRUE(plain && seeded && wrong);
  // Reference: scipy L-BFGS-B and brentq (tests/data/measurement_combine/make_reference.py).
  // The search runs in the prepared input's standardised units.
  const double unit = p->shared->unit;
  // This is also the upper end expected of numerical_gvm_fit for the same spec: both objectives
  // lead to the same interval.
  EXPECT_NEAR(plain->bound * unit, 10.466417515605999, 2e-6);
  EXPECT_NEAR(seeded->bound * unit, 10.466417515605999, 2e-6);
  // Ignoring the seed leaves exactly the unseeded search, so the two bounds are equal to the last
  // bit. A seed that is used changes the path, and its bound agrees only within a tolerance.
  EXPECT_EQ(wrong->bound, plain->bound);
}

}  // namespace
