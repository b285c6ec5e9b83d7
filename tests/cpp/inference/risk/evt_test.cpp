// The extreme-value models: the LogDensityModel checks (gradients at interior points of both
// branches), start values, the support and scale sentinels, return levels and quantiles.
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "conformance/log_density.hpp"
#include "inference/risk/evt.hpp"

namespace {

using tl_conformance::NonFinite;
using tl_inference::evt::GevModel;
using tl_inference::evt::GpdModel;

// Exercises two extreme-value models in two ways. The row structs hand a model, interior parameter
// points and a gradient tolerance to the shared typed conformance suite; the tests after them pin
// messages, start values, support limits and return levels directly. Parameters are ordered mu,
// log sigma, xi for GevModel and log sigma, xi for GpdModel. An unusable point is not an error:
// nll returns this largest finite double and grad_nll writes zeros.
constexpr double kHuge = std::numeric_limits<double>::max();

const std::vector<double> kMaxima = {4.03, 3.83, 3.65, 3.88, 4.01, 4.08, 4.18, 3.80, 4.36, 3.96, 3.98, 4.69};
const std::vector<double> kExcess = {0.4, 1.3, 0.05, 2.7, 0.9, 5.2, 0.3, 1.1, 0.7, 3.4};

// xi = 0 takes the Gumbel limit (xi derivative by differences of the general branch).
struct GevRow {
  static constexpr const char* kName = "Gev";
  static GevModel model() { return *GevModel::create(kMaxima); }
  // Every point must keep all maxima inside the support. At xi = -0.1 the upper end is 3.9 +
  // e^-1.5 / 0.1 = 6.13, above the largest value 4.69; at xi = 0.2 the lower end is 2.29, below
  // 3.65.
  static std::vector<std::vector<double>> points() {
    return {{3.9, -1.5, -0.1}, {3.8, -1.2, 0.2}, {3.95, -1.6, 0.0}, {3.9, -1.5, 1e-8}};
  }
  // Away from xi = 0, where the gradient of the general branch loses digits a few steps off it.
  static std::vector<std::vector<double>> hessian_points() { return {{3.9, -1.5, -0.1}, {3.8, -1.2, 0.2}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
};

// The same data rule applies here: at xi = -0.1 the support ends at e^0.1 / 0.1 = 11.05, beyond
// the largest excess 5.2. The points at xi = 0 and 1e-8 sit on and just beside the exponential
// limit.
struct GpdRow {
  static constexpr const char* kName = "Gpd";
  static GpdModel model() { return *GpdModel::create(kExcess); }
  static std::vector<std::vector<double>> points() { return {{0.3, 0.2}, {0.1, -0.1}, {0.2, 0.0}, {0.4, 1e-8}}; }
  static std::vector<std::vector<double>> hessian_points() { return {{0.3, 0.2}, {0.1, -0.1}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
};

using Rows = ::testing::Types<GevRow, GpdRow>;

}  // namespace

namespace tl_conformance {
// The macro builds on names generated from the suite name, so it must be expanded in the namespace
// where the suite is registered.
INSTANTIATE_TYPED_TEST_SUITE_P(Evt, LogDensityConformance, Rows, RowName);
}

namespace {

TEST(Evt, ConstructionMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(GevModel::create({}).error().display(), "Validation error: data must be non-empty");
  EXPECT_EQ(GevModel::create({1.0, nan}).error().display(), "Validation error: data must be finite");
  EXPECT_EQ(GpdModel::create({}).error().display(), "Validation error: exceedances must be non-empty");
  for (double bad : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(GpdModel::create({1.0, bad}).error().display(),
              "Validation error: exceedances must be strictly positive and finite");
}

TEST(Evt, StartValues) {
  const auto m = *GevModel::create({3.0});
  // A single observation has no spread, so the scale start rests on a floor of 1e-10 for the
  // standard deviation, times sqrt(6) / pi. The comparison is exact, so the order of the
  // arithmetic matters.
  const double s0 = 1e-10 * 2.449489742783178 / std::numbers::pi;
  EXPECT_EQ(m.parameter_init(), (std::vector<double>{3.0 - 0.5772 * s0, std::log(s0), 0.1}));
  const auto g = *GpdModel::create({1.0, 3.0});
  // The scale starts at the mean excess, (1 + 3) / 2 = 2, stored as its logarithm.
  EXPECT_EQ(g.parameter_init(), (std::vector<double>{std::log(2.0), 0.1}));
}

TEST(Evt, OutsideSupportAndUnusableScale) {
  const auto m = *GevModel::create({1.0, 2.0});
  // Filled with ones so that the zeros expected later prove that the gradient was written.
  std::vector<double> g(3, 1.0);
  // xi = -1: the support ends at mu + sigma = 1; the observation 2 lies beyond it.
  EXPECT_EQ(m.nll(std::vector<double>{0.0, 0.0, -1.0}).value(), kHuge);
  ASSERT_TRUE(m.grad_nll(std::vector<double>{0.0, 0.0, -1.0}, g));
  EXPECT_EQ(g, std::vector<double>(3, 0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(m.nll(std::vector<double>{0.0, nan, 0.1}).value(), kHuge);
  const auto p = *GpdModel::create({1.0, 2.0});
  EXPECT_EQ(p.nll(std::vector<double>{0.0, -0.6}).value(), kHuge);  // 1 + xi·y/sigma < 0 at y = 2
  std::vector<double> g2(2, 1.0);
  ASSERT_TRUE(p.grad_nll(std::vector<double>{0.0, -0.6}, g2));
  EXPECT_EQ(g2, std::vector<double>(2, 0.0));
}

TEST(Evt, ClampedScaleKeepsRawLogSigmaTerm) {
  const auto p = *GpdModel::create({1.0});
  // Exponential branch: n·log_sigma + y / exp(700).
  EXPECT_DOUBLE_EQ(p.nll(std::vector<double>{800.0, 0.0}).value(), 800.0 + 1.0 / std::exp(700.0));
}

TEST(Evt, ReturnLevelAndQuantile) {
  // Gumbel limit: mu − sigma·ln(−ln(0.99)).
  EXPECT_DOUBLE_EQ(GevModel::return_level(std::vector<double>{1.0, 0.0, 0.0}, 100.0).value(),
                   1.0 - std::log(-std::log(0.99)));
  // The period 1.0 is invalid too, so the length of the parameters is checked first.
  EXPECT_EQ(GevModel::return_level(std::vector<double>{1.0, 0.0}, 1.0).error().display(),
            "Validation error: params must have length 3");
  EXPECT_EQ(GevModel::return_level(std::vector<double>{1.0, 0.0, 0.1}, 1.0).error().display(),
            "Validation error: return_period must be > 1");
  // At xi = 0 and sigma = 1 the quantile is −ln(1 − p), which is ln 2 at p = 0.5.
  EXPECT_DOUBLE_EQ(GpdModel::quantile(std::vector<double>{0.0, 0.0}, 0.5).value(), std::log(2.0));
  // NaN compares false with both bounds, so the range check must be phrased to refuse it
  // explicitly.
  for (double p : {0.0, 1.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(GpdModel::quantile(std::vector<double>{0.0, 0.1}, p).error().display(),
              "Validation error: p must be in (0, 1)");
  EXPECT_EQ(GpdModel::quantile(std::vector<double>{0.0}, 0.5).error().display(),
            "Validation error: params must have length 2");
  const auto m = *GevModel::create({1.0});
  EXPECT_EQ(m.nll(std::vector<double>{0, 0, 0, 0}).error().display(), "Validation error: params length mismatch");
}

}  // namespace
