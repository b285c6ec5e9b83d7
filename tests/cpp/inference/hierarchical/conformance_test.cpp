// The mixed and composed models against the LogDensityModel checks.
#include <cmath>
#include <vector>

#include "conformance/log_density.hpp"
#include "inference/hierarchical/builder.hpp"
#include "inference/hierarchical/lmm.hpp"

namespace {

using tl_conformance::NonFinite;
using tl_inference::builder::ComposedGlmModel;
using tl_inference::builder::ModelBuilder;
using tl_inference::lmm::LmmMarginalModel;

const std::vector<std::vector<double>> kX = {{0.5, -1.0}, {1.5, 0.3}, {-0.7, 2.0}, {0.1, 0.1},
                                             {2.2, -0.4}, {0.9, 0.8}, {-1.2, 0.5}, {0.4, -0.6}};
const std::vector<double> kY = {1.0, 2.5, -0.3, 0.7, 3.1, 1.9, -1.0, 0.2};
const std::vector<std::uint64_t> kGroups = {0, 1, 2, 0, 1, 2, 0, 1};

// A slope, when asked for, is on column 1 of kX. REML is a setting changed after creation, so both
// criteria share one construction path.
LmmMarginalModel lmm(bool reml, bool slope) {
  auto m = LmmMarginalModel::create(kX, kY, true, kGroups, 3,
                                    slope ? std::optional<std::uint64_t>(1) : std::optional<std::uint64_t>());
  m->set_reml(reml);
  return *m;
}

// A row type supplies the typed suite with a label, a model factory, evaluation points, the
// expected handling of non-finite input and a gradient tolerance.
struct LmmMlRow {
  static constexpr const char* kName = "LmmMlSlope";
  static LmmMarginalModel model() { return lmm(false, true); }
  static std::vector<std::vector<double>> points() {
    // Intercept, two coefficients, then the logs of sigma, tau alpha and tau u. Negative entries
    // are valid there because the scales are stored as logs.
    return {{0.2, 1.0, -0.5, 0.1, -0.3, 0.2}, {1.0, 0.3, 0.4, -0.5, 0.5, -1.0}};
  }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-7;
};

struct LmmRemlRow {
  static constexpr const char* kName = "LmmRemlIntercept";
  static LmmMarginalModel model() { return lmm(true, false); }
  // Five values, not six: without the slope there is no log tau u.
  static std::vector<std::vector<double>> points() { return {{0.2, 1.0, -0.5, 0.1, -0.3}, {1.0, 0.3, 0.4, -0.5, 0.5}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-7;
};

struct ComposedRow {
  static constexpr const char* kName = "ComposedPoissonCorrelated";
  static ComposedGlmModel model() {
    auto b = ModelBuilder::poisson_regression(kX, {1, 4, 0, 2, 7, 3, 0, 1}, true,
                                              std::vector<double>{0.1, 0, -0.2, 0.3, 0, 0.1, 0.2, -0.1});
    b = std::move(*b).with_correlated_random_intercept_slope(0, kGroups, 3);
    b = std::move(*b).with_correlated_lkj_eta(2.0);
    return *std::move(*b).build();
  }
  static std::vector<std::vector<double>> points() {
    // The scales here are on their natural scale, so 0.8 and 1.2 must stay positive and the rho of
    // 0.3 inside (-1, 1). Three coefficients and two means come before them, and six group effects
    // follow.
    return {{0.2, 0.3, -0.2, 0.1, -0.1, 0.8, 1.2, 0.3, 0.5, -0.5, 0.2, 0.1, -0.3, 0.4}};
  }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

using Rows = ::testing::Types<LmmMlRow, LmmRemlRow, ComposedRow>;

}  // namespace

namespace tl_conformance {
// The macro has to stand in the namespace where the suite is defined; Rows is still found from the
// enclosing scope.
INSTANTIATE_TYPED_TEST_SUITE_P(Hierarchical, LogDensityConformance, Rows, RowName);
}  // namespace tl_conformance
