// The regression models against the LogDensityModel checks.
#include <vector>

#include "conformance/log_density.hpp"
#include "inference/regression/linear.hpp"
#include "inference/regression/logistic.hpp"
#include "inference/regression/negbin.hpp"
#include "inference/regression/poisson.hpp"

namespace {

using tl_conformance::NonFinite;
using namespace tl_inference::regression;

// Five rows of two features, shared by the four models, so each response or offset vector below
// needs five entries. The model() functions dereference the result of create unchecked, so these
// lengths must agree.
const std::vector<std::vector<double>> kX = {{0.5, -1.0}, {1.5, 0.3}, {-0.7, 2.0}, {0.1, 0.1}, {2.2, -0.4}};

struct LinearRow {
  static constexpr const char* kName = "Linear";
  static LinearRegressionModel model() { return *LinearRegressionModel::create(kX, {1.0, 2.5, -0.3, 0.7, 3.1}, true); }
  // The slots are the intercept, then one coefficient per feature, hence three entries per point.
  static std::vector<std::vector<double>> points() { return {{0.2, 1.0, -0.5}, {-1.0, 0.3, 2.0}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

struct LogisticRow {
  static constexpr const char* kName = "Logistic";
  static LogisticRegressionModel model() { return *LogisticRegressionModel::create(kX, {1, 0, 1, 1, 0}, true); }
  static std::vector<std::vector<double>> points() { return {{0.2, 1.0, -0.5}, {-1.0, 0.3, 2.0}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

struct PoissonRow {
  static constexpr const char* kName = "Poisson";
  static PoissonRegressionModel model() {
    // The last argument is the offset: one entry per row, added to the linear predictor.
    return *PoissonRegressionModel::create(kX, {1, 4, 0, 2, 7}, true, std::vector<double>{0.1, 0, -0.2, 0.3, 0});
  }
  static std::vector<std::vector<double>> points() { return {{0.2, 1.0, -0.5}, {-1.0, 0.3, 0.4}}; }
  // A NaN coefficient yields the value 1e300 here, whereas the linear and logistic models return
  // an error for it.
  static constexpr NonFinite kNonFinite = NonFinite::Sentinel;
  static constexpr double kGradTol = 1e-6;
};

struct NegBinRow {
  static constexpr const char* kName = "NegativeBinomial";
  static NegativeBinomialRegressionModel model() {
    return *NegativeBinomialRegressionModel::create(kX, {1, 4, 0, 2, 7}, false);
  }
  // Without an intercept the slots are two coefficients and log_alpha. Both log_alpha values, 0.3
  // and −2.0, lie inside its bounds of −10 and 8, where its derivative is not held at 0.
  static std::vector<std::vector<double>> points() { return {{1.0, -0.5, 0.3}, {0.3, 0.4, -2.0}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Sentinel;
  static constexpr double kGradTol = 1e-6;
};

using Rows = ::testing::Types<LinearRow, LogisticRow, PoissonRow, NegBinRow>;
}  // namespace

namespace tl_conformance {
INSTANTIATE_TYPED_TEST_SUITE_P(Regression, LogDensityConformance, Rows, RowName);
}  // namespace tl_conformance
