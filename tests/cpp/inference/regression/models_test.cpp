// The linear, logistic, Poisson and negative-binomial regressions and ols_fit: values and
// gradients at the reference estimates of R, the messages, and the edge rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "datasets.hpp"
#include "inference/mcmc/perf_hints.hpp"
#include "inference/regression/linear.hpp"
#include "inference/regression/logistic.hpp"
#include "inference/regression/negbin.hpp"
#include "inference/regression/ols.hpp"
#include "inference/regression/poisson.hpp"

namespace {

using namespace tl_inference::regression;
using Rows = std::vector<std::vector<double>>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Rows column(const std::vector<double>& v) {
  Rows r;
  for (double x : v) r.push_back({x});
  return r;
}

// The streamed message is evaluated only when the check fails, so s.error() is not called on a
// successful result.
template <class M>
std::vector<double> grad(const M& m, const std::vector<double>& x) {
  std::vector<double> g(m.dim(), 0.0);
  auto s = m.grad_nll(x, g);
  EXPECT_TRUE(s) << s.error().display();
  return g;
}

// The divisor is at least 1, so this is a relative error for large references and an absolute one
// for small ones. Against −1011.24, a bound of 1e-12 allows a difference of about 1e-9.
double rel(double a, double b) { return std::abs(a - b) / std::max(1.0, std::abs(b)); }

// ---- linear and OLS -------------------------------------------------------------------

// R 4.2: f <- lm(dist ~ speed, cars); coef(f); 0.5*sum(resid(f)^2)
const std::vector<double> kCarsCoef = {-17.579094890510895, 3.9324087591240855};

TEST(LinearRegression, CarsAtTheLeastSquaresEstimate) {
  auto m = LinearRegressionModel::create(column(regression_data::kCarsSpeed), regression_data::kCarsDist, true);
  ASSERT_TRUE(m);
  // The loss is half the residual sum of squares: there is no noise-variance parameter and no
  // normalising constant.
  EXPECT_NEAR(*m->nll(kCarsCoef), 5676.7605255474455, 1e-9);
  for (double g : grad(*m, kCarsCoef)) EXPECT_NEAR(g, 0.0, 1e-8);
  // The direct solve must land on the same coefficients at which the model's gradient vanishes,
  // with the intercept first in both.
  auto b = ols_fit(column(regression_data::kCarsSpeed), regression_data::kCarsDist, true);
  ASSERT_TRUE(b);
  EXPECT_NEAR((*b)[0], kCarsCoef[0], 1e-10 * 17.6);
  EXPECT_NEAR((*b)[1], kCarsCoef[1], 1e-10 * 3.9);
}

TEST(LinearRegression, NamesValuesAndChecks) {
  auto m = LinearRegressionModel::create({{1, 2}, {3, 4}, {5, 6}}, {3, 7, 11}, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dim(), 3u);
  EXPECT_EQ(m->parameter_names(), (std::vector<std::string>{"intercept", "beta1", "beta2"}));
  // y = x1 + x2 exactly: zero loss and gradient; one residual of 2 gives 2.
  EXPECT_EQ(*m->nll(std::vector<double>{0, 1, 1}), 0.0);
  // Exact equality holds because the design, the responses and the parameters are small integers,
  // so each step is free of rounding.
  for (double g : grad(*m, {0, 1, 1})) EXPECT_EQ(g, 0.0);
  EXPECT_EQ(*m->nll(std::vector<double>{0, 1, 1}), 0.0);
  auto m2 = LinearRegressionModel::create({{1, 2}, {3, 4}, {5, 6}}, {3, 7, 13}, false);
  EXPECT_EQ(m2->parameter_names(), (std::vector<std::string>{"beta1", "beta2"}));
  EXPECT_EQ(*m2->nll(std::vector<double>{1, 1}), 2.0);

  EXPECT_EQ(m->nll(std::vector<double>{0, 0, 0, 0}).error().display(),
            "Validation error: expected 3 parameters, got 4");
  // Both rules are broken here, and the length is reported: the linear model checks the length
  // before it looks at the values.
  EXPECT_EQ(m->nll(std::vector<double>{0, kNaN}).error().message(), "expected 3 parameters, got 2");
  EXPECT_EQ(m->nll(std::vector<double>{0, kNaN, 0}).error().message(), "params must contain only finite values");
  EXPECT_EQ(LinearRegressionModel::create({{1}, {2}, {3}}, {1, 2}, true).error().message(),
            "y has wrong length: expected n=3, got 2");
  EXPECT_EQ(LinearRegressionModel::create({{1}, {2}}, {1, kInf}, true).error().message(),
            "y must contain only finite values");
}

TEST(Ols, ExactFitsAndSingularDesigns) {
  // The normal equations reduce to 14·b = 28, hence exactly 2.
  auto b = ols_fit({{1}, {2}, {3}}, {2, 4, 6}, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::vector<double>{2.0});
  b = ols_fit({{1}, {2}, {3}}, {2, 4, 6}, true);
  ASSERT_TRUE(b);
  EXPECT_NEAR((*b)[0], 0.0, 1e-12);
  EXPECT_NEAR((*b)[1], 2.0, 1e-12);
  struct Case {
    Rows x;
    bool intercept;
  };
  // Each design has linearly dependent columns. The first two repeat a column, and in the third
  // the constant 2 is twice the intercept column; without the intercept that third design would
  // have a unique solution.
  for (const auto& c : std::vector<Case>{
           {{{1, 1}, {2, 2}, {3, 3}}, true}, {{{1, 1}, {2, 2}, {3, 3}}, false}, {{{2}, {2}, {2}}, true}}) {
    auto r = ols_fit(c.x, {1, 2, 3}, c.intercept);
    // Fatal on purpose: error() on the next line may only be read from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Computation error: OLS solve failed (singular XtX)");
  }
  EXPECT_EQ(ols_fit({{1}, {2}}, {1, kNaN}, true).error().message(), "y must contain only finite values");
  EXPECT_EQ(ols_fit({{1, 2}, {3}}, {1, 2}, true).error().message(),
            "X must be rectangular: row 1 has len 1, expected 2");
}

// ---- logistic ---------------------------------------------------------------------------

Rows mtcars_x() {
  // The column order, weight then horsepower, must match the coefficient order in the test below,
  // where the intercept comes first.
  Rows x;
  for (std::size_t i = 0; i < regression_data::kMtcarsWt.size(); ++i)
    x.push_back({regression_data::kMtcarsWt[i], regression_data::kMtcarsHp[i]});
  return x;
}

TEST(LogisticRegression, MtcarsAtTheMaximumLikelihoodEstimate) {
  // R 4.2: glm(am ~ wt + hp, binomial, mtcars); coef; -logLik
  const std::vector<double> coef = {18.866298717204096, -8.0834751824446283, 0.036255596082216547};
  auto m = LogisticRegressionModel::create(mtcars_x(), regression_data::kMtcarsAm, true);
  ASSERT_TRUE(m);
  EXPECT_NEAR(*m->nll(coef), 5.0295552361334934, 1e-12);
  for (double g : grad(*m, coef)) EXPECT_NEAR(g, 0.0, 1e-7);
}

TEST(LogisticRegression, ConstructionAndEdgeValues) {
  // The responses are small integers, not booleans, so a 2 can be passed in and has to be rejected
  // at construction.
  EXPECT_EQ(LogisticRegressionModel::create({{0}, {1}, {2}}, {0, 1, 2}, true).error().message(),
            "y must contain only 0/1 values");
  auto m = LogisticRegressionModel::create({{0.5}, {-1}, {2}}, {0, 1, 1}, true);
  ASSERT_TRUE(m);
  // All-zero parameters: log 2 per row, gradient Σ (0.5 − y)·[1, x].
  EXPECT_NEAR(*m->nll(std::vector<double>{0, 0}), 3 * std::numbers::ln2, 1e-15);
  const auto g = grad(*m, {0, 0});
  // Each row has probability 0.5 and y is 0, 1, 1, so the residuals are 0.5, −0.5, −0.5 and sum to
  // −0.5.
  EXPECT_DOUBLE_EQ(g[0], 0.5 - 0.5 - 0.5);
  // The same residuals weighted by x = 0.5, −1, 2 give 0.25 + 0.5 − 1 = −0.25.
  EXPECT_DOUBLE_EQ(g[1], 0.5 * 0.5 + 0.5 * 1 - 0.5 * 2);
  // η = 800 with y = 0 costs about 800 and overflows nothing.
  auto big = LogisticRegressionModel::create({{1}}, {0}, false);
  EXPECT_NEAR(*big->nll(std::vector<double>{800}), 800.0, 1e-12);
  // σ(800) rounds to exactly 1, so the gradient is (1 − 0) · 1 with no rounding left over.
  EXPECT_EQ(grad(*big, {800})[0], 1.0);
  EXPECT_EQ(m->nll(std::vector<double>{0, kInf}).error().message(), "params must contain only finite values");
}

// A design of n rows and p columns with both responses and η of either sign.
LogisticRegressionModel logistic_fixture(std::size_t n, std::size_t p, bool intercept) {
  Rows x(n, std::vector<double>(p));
  std::vector<std::uint8_t> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) x[i][j] = std::sin(0.7 * static_cast<double>(i * p + j) + 0.3);
    // 7i + 3 is divisible by 3 exactly when i is, so y runs 1, 0, 0, 1, 0, 0 and so on.
    y[i] = static_cast<std::uint8_t>((i * 7 + 3) % 3 == 0);
  }
  return *LogisticRegressionModel::create(std::move(x), std::move(y), intercept);
}

// The hint is process-wide state. The destructor resets it even when an ASSERT leaves the test
// early, so it cannot leak into later cases. It stores 0 rather than the previous value, so guards
// must not be nested.
struct HintGuard {
  explicit HintGuard(std::uint64_t v) { tl_inference::perf_hints::MAMS_CHAIN_HINT.store(v); }
  ~HintGuard() { tl_inference::perf_hints::MAMS_CHAIN_HINT.store(0); }
};

// Both evaluation paths of the combined operation reproduce nll and grad_nll.
TEST(LogisticRegression, CombinedPathsAgreeWithSeparateEvaluations) {
  struct Case {
    std::size_t n, p;
    std::uint64_t hint;
    const char* env;  // nullptr: unset
    bool matvec;
  };
  // The {2, 63} row expects false with and without an intercept. With one, the design has 64
  // columns in total, so the intercept does not count towards the width that selects the matrix
  // path. A hint of 8 still permits that path and 9 turns it off.
  const std::vector<Case> cases = {
      {2, 63, 0, nullptr, false}, {2, 64, 0, nullptr, true}, {1, 64, 0, nullptr, false},  {2, 64, 8, nullptr, true},
      {2, 64, 9, nullptr, false}, {2, 64, 0, "", false},     {500, 64, 0, nullptr, true}, {1, 3, 0, nullptr, false},
      {3, 3, 0, nullptr, false},  {4, 3, 0, nullptr, false}, {5, 3, 0, nullptr, false},   {8, 3, 0, nullptr, false},
  };
  for (const auto& c : cases)
    for (bool intercept : {true, false}) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) + " hint=" + std::to_string(c.hint) +
                   " env=" + (c.env ? "set" : "unset") + " intercept=" + std::to_string(intercept));
      if (c.env) {
        ::setenv(kDisableGlmNdarrayEnv, c.env, 1);
      } else {
        ::unsetenv(kDisableGlmNdarrayEnv);
      }
      // The variable is cleared straight after construction, yet the case that sets it still
      // expects the matrix path to be off. The model therefore reads it in create and keeps the
      // answer, so it must be set before this line.
      const auto m = logistic_fixture(c.n, c.p, intercept);
      ::unsetenv(kDisableGlmNdarrayEnv);
      // Unlike the environment variable, the hint takes effect on a model that already exists, so
      // it is set after construction and must stay alive through the evaluations below.
      HintGuard hint(c.hint);
      EXPECT_EQ(m.uses_matvec_path(), c.matvec);
      std::vector<double> x(m.dim());
      for (std::size_t k = 0; k < x.size(); ++k) x[k] = 0.3 * std::cos(1.3 * static_cast<double>(k));
      const double v = *m.nll(x);
      const auto g = grad(m, x);
      std::vector<double> g2(m.dim(), 0.0);
      // The prepared state is made from this model while the hint is in force, then passed to the
      // combined call with the same model.
      auto p = tl_core::make_prepared(m);
      auto v2 = tl_core::nll_grad_prepared(m, p, x, g2);
      ASSERT_TRUE(v2);
      // The combined value is compared to within rounding, not bit for bit.
      EXPECT_LE(rel(*v2, v), 1e-12);
      for (std::size_t k = 0; k < g.size(); ++k) {
        EXPECT_LE(std::abs(g2[k] - g[k]), 1e-12 * std::max(1.0, std::abs(g[k])));
      }
    }
}

// ---- Poisson and negative binomial -----------------------------------------------------

Rows insect_x() {
  Rows x;
  for (int s : regression_data::kInsectSpray) {
    // Spray 0 is the baseline and keeps an all-zero row; sprays 1 to 5 set column s − 1. A sixth
    // indicator column would make the columns sum to the intercept and leave the coefficients
    // undetermined.
    std::vector<double> r(5, 0.0);
    // The guard also keeps s − 1 from becoming −1, which the cast would turn into a huge index.
    if (s > 0) r[static_cast<std::size_t>(s - 1)] = 1.0;
    x.push_back(r);
  }
  return x;
}

TEST(PoissonRegression, InsectSpraysAtTheMaximumLikelihoodEstimate) {
  // R 4.2: p <- glm(count ~ spray, poisson, InsectSprays); -logLik(p) - sum(lgamma(count + 1))
  const std::vector<double> coef = {2.6741486494265354,  0.055880458394453852, -1.9401794743455398,
                                    -1.0815178553088116, -1.4213856809311627,  0.13926206733350499};
  auto m = PoissonRegressionModel::create(insect_x(), regression_data::kInsectCount, true);
  ASSERT_TRUE(m);
  // The model leaves out the constant Σ ln(y!), so its value can be negative, and the reference
  // has the same constant removed.
  EXPECT_LE(rel(*m->nll(coef), -1011.2398550980405), 1e-12);
  for (double g : grad(*m, coef)) EXPECT_NEAR(g, 0.0, 1e-8);
}

TEST(NegativeBinomialRegression, QuineAtTheMaximumLikelihoodEstimate) {
  // R 4.2, MASS 7.3: nb <- glm.nb(Days ~ Eth + Sex + Age + Lrn, quine); coef; -log(theta);
  // -logLik(nb) - sum(lgamma(Days + 1))
  const std::vector<double> x = {2.8945800169205236,   -0.56937170339902909, 0.082320264103728710,
                                 -0.44842814859017832, 0.088080139714913852, 0.35690094776278314,
                                 0.29210914282785372,  -0.24286197570150903};
  // Eight parameters: the intercept, six coefficients and log_alpha. The last is −log(theta), so
  // −0.2429 corresponds to a theta of about 1.27.
  auto m = NegativeBinomialRegressionModel::create(regression_data::kQuineX, regression_data::kQuineDays, true);
  ASSERT_TRUE(m);
  EXPECT_LE(rel(*m->nll(x), -5111.9118837432425), 1e-12);
  for (double g : grad(*m, x)) EXPECT_NEAR(g, 0.0, 1e-5);
}

TEST(CountRegression, StartValues) {
  struct Case {
    std::vector<std::uint64_t> y;
    double intercept, log_alpha;
  };
  // The dispersion start is (variance − mean) / mean², with the variance divided by n. For 1, 2,
  // 3, 10 the mean is 4 and the variance 50 / 4 = 12.5, so (12.5 − 4) / 16 = 0.53125. All-zero
  // counts have no usable mean and start at an intercept of 0 and an alpha of 0.2.
  const std::vector<Case> cases = {
      {{1, 2, 3, 10}, std::log(4.0), std::log(0.53125)},
      {{0, 0, 0, 0}, 0.0, std::log(0.2)},
      {{2, 2, 2, 2}, std::log(2.0), -10.0},  // under-dispersed: ln 1e-6 clamped
  };
  for (const auto& c : cases) {
    const Rows x = {{0.1}, {0.2}, {0.3}, {0.4}};
    auto po = PoissonRegressionModel::create(x, c.y, true);
    // The offset of 5 must not move the start: the expected intercept is the same as for the
    // Poisson model, which has no offset.
    auto nb = NegativeBinomialRegressionModel::create(x, c.y, true, std::vector<double>{5, 5, 5, 5});
    EXPECT_EQ(po->parameter_init(), (std::vector<double>{c.intercept, 0.0}));
    EXPECT_EQ(nb->parameter_init(), (std::vector<double>{c.intercept, 0.0, c.log_alpha}));
  }
  auto nb = NegativeBinomialRegressionModel::create({{1}}, {3}, false);
  EXPECT_EQ(nb->parameter_names(), (std::vector<std::string>{"beta1", "log_alpha"}));
  EXPECT_EQ(nb->parameter_bounds().back(), (std::pair<double, double>{-10.0, 8.0}));
}

TEST(CountRegression, OffsetsAndConstructionErrors) {
  const Rows x = {{0.5}, {1.0}, {-0.5}};
  const std::vector<std::uint64_t> y = {1, 4, 0};
  auto plain = PoissonRegressionModel::create(x, y, true);
  auto zero = PoissonRegressionModel::create(x, y, true, std::vector<double>{0, 0, 0});
  auto shifted = PoissonRegressionModel::create(x, y, true, std::vector<double>{0.25, 0.25, 0.25});
  const std::vector<double> c = {0.1, 0.7};
  // A zero offset must match no offset exactly, not just to within a tolerance.
  EXPECT_EQ(*plain->nll(c), *zero->nll(c));
  // An offset of 0.25 on every row is an intercept shift of 0.25.
  EXPECT_NEAR(*shifted->nll(c), *plain->nll(std::vector<double>{0.35, 0.7}), 1e-14);
  EXPECT_EQ(PoissonRegressionModel::create(x, y, true, std::vector<double>{0, 0}).error().message(),
            "offset has wrong length: expected n=3, got 2");
  EXPECT_EQ(NegativeBinomialRegressionModel::create(x, y, true, std::vector<double>{0, kInf, 0}).error().message(),
            "offset must contain only finite values");
  EXPECT_EQ(PoissonRegressionModel::create({{1, 2}, {1}}, {1, 2}, true).error().message(),
            "X must be rectangular: row 1 has len 1, expected 2");
}

TEST(CountRegression, NonFiniteParametersAndClamps) {
  auto po = PoissonRegressionModel::create({{1.0}}, {3}, false);
  auto nb = NegativeBinomialRegressionModel::create({{1.0}}, {3}, false);
  EXPECT_EQ(*po->nll(std::vector<double>{kNaN}), 1e300);
  // Poisson tests the length first, the negative binomial the values first.
  EXPECT_EQ(po->nll(std::vector<double>{kNaN, 0, 0}).error().message(), "expected 1 parameters, got 3");
  EXPECT_EQ(*nb->nll(std::vector<double>{kNaN, 0, 0}), 1e300);
  EXPECT_EQ(nb->nll(std::vector<double>{0, 0, 0}).error().message(), "expected 2 parameters, got 3");
  // η beyond ±50 is evaluated at the clamp, and the gradient keeps its clamp value.
  EXPECT_DOUBLE_EQ(*po->nll(std::vector<double>{60}), std::exp(50.0) - 3 * 50.0);
  // The value is μ − y·η, both taken at the clamp: exp(−50) − 3 · (−50).
  EXPECT_DOUBLE_EQ(*po->nll(std::vector<double>{-60}), std::exp(-50.0) + 3 * 50.0);
  // This is μ − y at η = 50. The clamped loss is flat beyond the limit and has a true slope of 0,
  // so a finite difference taken out here would not match this gradient.
  EXPECT_DOUBLE_EQ(grad(*po, {60})[0], std::exp(50.0) - 3);
  // The log_alpha derivative is 0 at and beyond the bounds, not just inside them.
  for (double la : {8.0, -10.0, 9.0, -11.0}) EXPECT_EQ(grad(*nb, {0.2, la})[1], 0.0) << la;
  // Just inside the upper bound the derivative is nonzero, so the switch to 0 happens at the bound
  // itself.
  EXPECT_NE(grad(*nb, {0.2, 7.999})[1], 0.0);
}

TEST(CountRegression, NegativeBinomialTendsToPoisson) {
  const Rows x = {{0.5}, {1.0}, {-0.5}, {0.0}};
  const std::vector<std::uint64_t> y = {1, 4, 0, 2};
  auto po = PoissonRegressionModel::create(x, y, true);
  auto nb = NegativeBinomialRegressionModel::create(x, y, true);
  // A log_alpha of −10 is the lower bound, an alpha of about 4.5e-5. The small dispersion left
  // over explains the loose 1e-3. The values compare directly because both models drop the same
  // ln(y!) constant.
  EXPECT_NEAR(*nb->nll(std::vector<double>{0.3, 0.8, -10}), *po->nll(std::vector<double>{0.3, 0.8}), 1e-3);
}

}  // namespace
