/*
 * Checks the Gamma and Tweedie log-link regressions in two ways: against fixed numbers and
 * messages, and through the shared LogDensityModel checks. The direct tests build a model with
 * create, then compare nll and grad_nll at reference optima, at NaN parameters and far out on the
 * linear predictor. Parameters are laid out as the optional intercept, the coefficients, then one
 * log scale, which is log_alpha for Gamma and log_phi for Tweedie. The row structs at the end hand
 * a small model and some points to the typed suite.
 */
#include "inference/regression/gamma_tweedie.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "conformance/log_density.hpp"

namespace {

using tl_inference::tweedie::GammaRegressionModel;
using tl_inference::tweedie::TweedieRegressionModel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// Turns a result into a comparable string, so a call that should fail but succeeds shows up as
// "<ok>" against the expected message, and error() is not touched on success.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

std::vector<std::vector<double>> column(const std::vector<double>& v) {
  std::vector<std::vector<double>> rows;
  for (double e : v) rows.push_back({e});
  return rows;
}

// The caller owns the gradient buffer and must size it to dim(). The check is an EXPECT because a
// fatal ASSERT cannot be used in a function that returns a value.
template <class M>
std::vector<double> grad(const M& m, const std::vector<double>& x) {
  std::vector<double> g(m.dim(), 0.0);
  auto s = m.grad_nll(x, g);
  EXPECT_TRUE(s) << err(s);
  return g;
}

// Clotting times against log concentration.
// R 4.2: f <- glm(y ~ log(u), family = Gamma(link = "log")); a <- MASS::gamma.shape(f)$alpha;
// -sum(dgamma(y, shape = a, rate = a / fitted(f), log = TRUE)); the joint optimum of the full
// likelihood (checked by scipy minimisation) gives log_alpha and nll below.
TEST(GammaRegression, ClottingReference) {
  std::vector<double> x;
  for (double u : {5, 10, 15, 20, 30, 40, 60, 80, 100}) x.push_back(std::log(u));
  auto m = GammaRegressionModel::create(column(x), {118, 58, 42, 35, 27, 25, 21, 19, 18}, true);
  ASSERT_TRUE(m) << err(m);
  // Order is intercept, slope, log_alpha; the last one means a shape of about exp(4.017) = 55.5.
  const std::vector<double> opt{5.5032252845822134, -0.60191617825970867, 4.0166333053359775};
  EXPECT_NEAR(*m->nll(opt), 26.240807784266508, 1e-8 * 26.24);
  // Close to an optimum the value is off only by the square of the distance, but the gradient by
  // the distance itself. That is why the value is held to 1e-8 relative and the gradient only to
  // 2e-3.
  for (double g : grad(*m, opt)) EXPECT_NEAR(g, 0.0, 2e-3);
}

// R 4.2: glm(y ~ x, family = statmod::tweedie(var.power = 1.5, link.power = 0));
// log_phi = log(deviance / #{y > 0}), the maximum of the saddlepoint likelihood in φ.
TEST(TweedieRegression, Reference) {
  // Five of the twelve responses are zero. A zero response carries no ½·log φ term, so the
  // likelihood in φ peaks at the deviance divided by the seven positive responses, not by twelve.
  auto m = TweedieRegressionModel::create(column({0.1, 0.4, 0.5, 0.9, 1.2, 1.5, 1.9, 2.2, 2.5, 2.8, 3.1, 3.5}),
                                          {0, 0, 1.3, 0, 2.1, 0.7, 0, 3.9, 2.2, 5.1, 0, 6.4}, true, 1.5);
  ASSERT_TRUE(m) << err(m);
  const std::vector<double> opt{-1.1726815115569136, 0.81792364711946075, 1.2851815349634073};
  EXPECT_NEAR(*m->nll(opt), 19.142654436445071, 1e-8 * 19.14);
  for (double g : grad(*m, opt)) EXPECT_NEAR(g, 0.0, 1e-7);
}

// Some rows break two rules at once and so pin the order of the checks. "p = 1" also has a
// negative y and must report the power; "y before x" has a ragged, NaN-bearing X and must report
// y.
TEST(GammaTweedie, ConstructionErrors) {
  struct Case {
    const char* what;
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    bool intercept;
    double p;  // 0: the Gamma model
    std::string message;
  };
  const std::string gamma_y = "Validation error: Gamma GLM: y must be strictly positive and finite";
  const std::string tweedie_y = "Validation error: Tweedie GLM: y must be non-negative and finite";
  const std::string power = "Validation error: Tweedie power p must be in (1, 2)";
  const std::vector<Case> cases{
      {"gamma zero y", {{1.0}}, {0.0}, true, 0, gamma_y},
      {"gamma negative y", {{1.0}}, {-1.0}, true, 0, gamma_y},
      {"gamma NaN y", {{1.0}}, {kNaN}, true, 0, gamma_y},
      {"gamma inf y", {{1.0}}, {kInf}, true, 0, gamma_y},
      {"y before x", {{1.0}, {1.0, kNaN}}, {1.0, 0.0}, true, 0, gamma_y},
      {"tweedie negative y", {{1.0}}, {-0.5}, true, 1.5, tweedie_y},
      {"tweedie inf y", {{1.0}}, {kInf}, true, 1.5, tweedie_y},
      {"p = 1", {{1.0}}, {-1.0}, true, 1.0, power},
      {"p = 2", {{1.0}}, {1.0}, true, 2.0, power},
      {"p NaN", {{1.0}}, {kNaN}, true, kNaN, power},
      {"no rows", {}, {}, true, 0, "Validation error: X/y must be non-empty"},
      {"no rows, no intercept", {}, {}, false, 1.5, "Validation error: X/y must be non-empty"},
      {"empty rows, no intercept",
       {{}, {}},
       {1.0, 2.0},
       false,
       0,
       "Validation error: X must have at least 1 feature column"},
      {"y length", {{1.0}, {2.0}}, {1.0}, true, 1.5, "Validation error: y has wrong length: expected n=2, got 1"},
      // The prepended intercept column counts in the row lengths.
      {"ragged",
       {{1.0}, {1.0, 2.0}},
       {1.0, 2.0},
       true,
       0,
       "Validation error: X must be rectangular: row 1 has len 3, expected 2"},
      {"non-finite x", {{1.0}, {kInf}}, {1.0, 2.0}, false, 1.5, "Validation error: X must contain only finite values"},
  };
  for (const auto& c : cases) {
    // The 0 marker selects Gamma. A NaN power compares unequal to 0, so the "p NaN" row still
    // reaches the Tweedie model.
    if (c.p == 0) {
      EXPECT_EQ(err(GammaRegressionModel::create(c.x, c.y, c.intercept)), c.message) << c.what;
    } else {
      EXPECT_EQ(err(TweedieRegressionModel::create(c.x, c.y, c.intercept, c.p)), c.message) << c.what;
    }
  }
  // Zeros, −0.0 included, are Tweedie data.
  EXPECT_TRUE(TweedieRegressionModel::create({{1.0}, {2.0}}, {0.0, -0.0}, true, 1.5));
}

TEST(GammaTweedie, NamesBoundsAndInit) {
  const std::vector<std::vector<double>> x2{{1.0, 2.0}, {3.0, 4.0}};
  auto gi = *GammaRegressionModel::create(x2, {3.0, 5.0}, true);
  EXPECT_EQ(gi.parameter_names(), (std::vector<std::string>{"intercept", "beta_0", "beta_1", "log_alpha"}));
  EXPECT_EQ(gi.parameter_bounds(), (tl_core::Bounds{{-20, 20}, {-20, 20}, {-20, 20}, {-10, 10}}));
  // The intercept starts at the log of the mean response, (3 + 5) / 2 = 4. The slopes start at 0
  // and log_alpha at 0, a shape of 1.
  EXPECT_EQ(gi.parameter_init(), (std::vector<double>{std::log(4.0), 0.0, 0.0, 0.0}));
  auto tn = *TweedieRegressionModel::create(x2, {0.0, 5.0}, false, 1.2);
  EXPECT_EQ(tn.parameter_names(), (std::vector<std::string>{"beta_0", "beta_1", "log_phi"}));
  // With no intercept there is no slot for the mean, so the whole start is zero.
  EXPECT_EQ(tn.parameter_init(), (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(tn.power(), 1.2);
  // The Tweedie intercept starts at the log mean of the positive responses, or 0 without any.
  auto tp = *TweedieRegressionModel::create(x2, {0.0, 5.0}, true, 1.5);
  // The responses are 0 and 5: the zero is left out of the mean, giving log 5 and not log 2.5.
  EXPECT_EQ(tp.parameter_init()[0], std::log(5.0));
  auto tz = *TweedieRegressionModel::create(x2, {0.0, 0.0}, true, 1.5);
  EXPECT_EQ(tz.parameter_init()[0], 0.0);
  // Rows of length 0 with the intercept: an intercept-only model.
  auto io = *GammaRegressionModel::create({{}, {}}, {1.0, 2.0}, true);
  EXPECT_EQ(io.parameter_names(), (std::vector<std::string>{"intercept", "log_alpha"}));
}

TEST(GammaTweedie, NonFiniteAndLengthRules) {
  auto g = *GammaRegressionModel::create({{1.0}, {2.0}}, {1.0, 3.0}, true);
  auto t = *TweedieRegressionModel::create({{1.0}, {2.0}}, {0.0, 3.0}, true, 1.5);
  // Sized to the models' three parameters, so in the calls below only the params length is wrong:
  // 2 is one too few and 4 one too many.
  std::vector<double> buf(3);
  for (const std::vector<double>& bad : {std::vector<double>{0.1, 0.2}, std::vector<double>{0.1, 0.2, 0.3, 0.4}}) {
    EXPECT_EQ(err(g.nll(bad)), "Validation error: params length mismatch");
    EXPECT_EQ(err(t.nll(bad)), "Validation error: params length mismatch");
    EXPECT_EQ(err(g.grad_nll(bad, buf)), "Validation error: params length mismatch");
    EXPECT_EQ(err(t.grad_nll(bad, buf)), "Validation error: params length mismatch");
  }
  // A NaN scale or a NaN coefficient: the largest finite double and an all-zero gradient.
  for (const std::vector<double>& x : {std::vector<double>{0.1, 0.2, kNaN}, std::vector<double>{kNaN, 0.2, 0.3}}) {
    // A NaN parameter of the right length is not an error: the call succeeds with a finite value,
    // whereas a wrong length is refused.
    EXPECT_EQ(*g.nll(x), kMax);
    EXPECT_EQ(*t.nll(x), kMax);
    EXPECT_EQ(grad(g, x), std::vector<double>(3, 0.0));
    EXPECT_EQ(grad(t, x), std::vector<double>(3, 0.0));
  }
}

// μ saturates at exp(±700) while the Gamma linear term keeps the unclamped η; the Tweedie
// zero-response term is μ^(2−p)/(φ(2−p)).
TEST(GammaTweedie, ClampAndZeroTerm) {
  auto g = *GammaRegressionModel::create({{1.0}}, {1.0}, false);
  // α = 1: lnΓ(1) + y/μ + η − 0 − 0 with η = 800.
  EXPECT_NEAR(*g.nll(std::vector<double>{800.0, 0.0}), 800.0, 1e-12);
  // Unclamped, exp(800) would overflow to infinity. At the clamp the value is about 2.0e304, where
  // neighbouring doubles lie so far apart that the −800 vanishes in rounding; the 1e290 tolerance
  // is about 5e-15 relative.
  auto g2 = *GammaRegressionModel::create({{1.0}}, {2.0}, false);
  // η = −800: y/μ = 2·exp(700), the linear term −800.
  EXPECT_NEAR(*g2.nll(std::vector<double>{-800.0, 0.0}), 2.0 * std::exp(700.0) - 800.0 - 0.0, 1e290);
  EXPECT_TRUE(std::isfinite(*g2.nll(std::vector<double>{-800.0, 0.0})));

  // One row of length 0 plus the intercept leaves two parameters, the intercept and log_phi.
  auto t = *TweedieRegressionModel::create({{}}, {0.0}, true, 1.5);
  // μ = 1, φ = 1 and 2 − p = 0.5, so the zero-response term is 1 / (1 · 0.5) = 2.
  EXPECT_DOUBLE_EQ(*t.nll(std::vector<double>{0.0, 0.0}), 2.0);
  // The derivative in η is μ^(2−p)/φ = 1. The term scales as 1/φ, so its derivative in log_phi is
  // minus itself, −2.
  EXPECT_EQ(grad(t, {0.0, 0.0}), (std::vector<double>{1.0, -2.0}));
}

struct GammaRow {
  static constexpr const char* kName = "GammaRegression";
  static GammaRegressionModel model() {
    return *GammaRegressionModel::create({{0.2, 1.0}, {-0.5, 0.3}, {1.1, -0.7}, {0.4, 0.0}, {-1.0, 0.8}},
                                         {1.3, 0.6, 2.2, 0.9, 3.1}, true);
  }
  // Four slots: intercept, two coefficients and the log scale.
  static std::vector<std::vector<double>> points() {
    return {{0.1, 0.3, -0.2, 1.0}, {-0.5, 1.0, 0.4, -1.5}, {1.0, -0.8, 0.6, 2.5}};
  }
  // For this model a NaN parameter gives the largest finite double and a zero gradient, not an
  // error.
  static constexpr tl_conformance::NonFinite kNonFinite = tl_conformance::NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
};

// Two of the five responses are zero, so both the zero-response term and the positive-response
// density enter the value and gradient.
struct TweedieRow {
  static constexpr const char* kName = "TweedieRegression";
  static TweedieRegressionModel model() {
    return *TweedieRegressionModel::create({{0.2, 1.0}, {-0.5, 0.3}, {1.1, -0.7}, {0.4, 0.0}, {-1.0, 0.8}},
                                           {1.3, 0.0, 2.2, 0.0, 3.1}, true, 1.4);
  }
  // The Gamma points fit because both models have four parameters; the last slot is read as
  // log_phi here.
  static std::vector<std::vector<double>> points() { return GammaRow::points(); }
  static constexpr tl_conformance::NonFinite kNonFinite = tl_conformance::NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
};

using GammaTweedieRows = ::testing::Types<GammaRow, TweedieRow>;

}  // namespace

namespace tl_conformance {
// The macro names the suite's generated symbols unqualified, so it has to be expanded in the
// namespace that declares the suite.
INSTANTIATE_TYPED_TEST_SUITE_P(GammaTweedie, LogDensityConformance, GammaTweedieRows, RowName);
}  // namespace tl_conformance
