// The reference models against the LogDensityModel checks.
#include <vector>

#include "conformance/log_density.hpp"
#include "inference/reference/eight_schools.hpp"
#include "inference/reference/reference.hpp"

namespace {

using tl_conformance::NonFinite;
using namespace tl_inference::reference;
using tl_inference::eight_schools::EightSchoolsModel;

// Each row type bundles what one instantiation of LogDensityConformance works with: a name, a
// model factory, evaluation points and two constants. The factory dereferences the result of
// create without a check, so its arguments must be ones that create accepts. Each point needs
// exactly as many entries as the model has parameters, three here.
struct StdNormalRow {
  static constexpr const char* kName = "StdNormal";
  static StdNormalModel model() { return *StdNormalModel::create(3); }
  static std::vector<std::vector<double>> points() { return {{1.0, 2.0, 2.0}, {-0.3, 1e-8, 7.5}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

struct GaussianMeanRow {
  static constexpr const char* kName = "GaussianMean";
  static GaussianMeanModel model() { return *GaussianMeanModel::create({1.0, 2.0, 3.0}, 2.0); }
  // The data mean is 2, where the gradient vanishes, and these points lie on both sides of it. At
  // 0 the gradient is -(1 + 2 + 3) / 2^2 = -1.5.
  static std::vector<std::vector<double>> points() { return {{0.0}, {-4.5}, {12.0}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

struct FunnelRow {
  static constexpr const char* kName = "Funnel";
  static FunnelModel model() { return *FunnelModel::create(5); }
  static std::vector<std::vector<double>> points() {
    // Entry 0 is y and sets the spread exp(y/2) of the rest. At y = -4 that is about 0.135, and
    // the x entries of the third point stay below it in size.
    return {{-0.7, 0.3, -1.2, 2.5, 0.1}, {2.0, -3.0, 0.0, 1.0, 4.0}, {-4.0, 0.05, -0.1, 0.02, 0.0}};
  }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

struct FunnelNcpRow {
  static constexpr const char* kName = "FunnelNcp";
  static FunnelNcpModel model() { return *FunnelNcpModel::create(4); }
  static std::vector<std::vector<double>> points() { return {{0.4, -1.0, 2.0, 0.5}, {-6.0, 3.0, -0.2, 1.1}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

// nll refuses only a non-finite tau; the other entries propagate.
struct EightSchoolsRow {
  static constexpr const char* kName = "EightSchools";
  static EightSchoolsModel model() {
    return *EightSchoolsModel::create({28, 8, -3, 7, -1, 1, 18, 12}, {15, 10, 16, 11, 9, 11, 10, 18}, 5.0, 5.0);
  }
  // Ten entries: mu, tau, then one theta_raw for each of the eight schools. Tau must stay above 0,
  // or nll returns an error.
  static std::vector<std::vector<double>> points() {
    return {{4.0, 3.2, 0.1, -0.5, 0.3, 1.2, -1.0, 0.0, 0.7, -0.2},
            {-2.0, 0.05, 1.5, 2.0, -1.5, 0.0, 0.3, -0.8, 1.0, 2.2}};
  }
  static constexpr NonFinite kNonFinite = NonFinite::Propagated;
  static constexpr double kGradTol = 1e-6;
};

using Rows = ::testing::Types<StdNormalRow, GaussianMeanRow, FunnelRow, FunnelNcpRow, EightSchoolsRow>;
}  // namespace

namespace tl_conformance {
INSTANTIATE_TYPED_TEST_SUITE_P(Reference, LogDensityConformance, Rows, RowName);
}  // namespace tl_conformance
