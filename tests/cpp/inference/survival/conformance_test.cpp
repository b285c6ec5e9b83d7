// The survival models against the LogDensityModel checks: parameter lists, gradients against
// central differences (tie groups, t_L = 0 rows and floors included), wrong lengths, non-finite
// parameters and concurrent evaluation.
#include <cstdint>
#include <vector>

#include "conformance/log_density.hpp"
#include "inference/survival/cox.hpp"
#include "inference/survival/interval.hpp"
#include "inference/survival/parametric.hpp"

namespace {

using tl_conformance::NonFinite;
using namespace tl_inference::survival;
using CT = CensoringType;

const std::vector<double> kTimes = {5.0, 2.5, 2.5, 7.0, 1.0, 3.2, 9.5, 4.4, 0.6, 6.1};
const std::vector<std::uint8_t> kEvents = {1, 0, 1, 1, 1, 0, 0, 1, 1, 1};

// Every kind of row, with the t_L = 0 forms of the right- and interval-censored rows and a
// left row whose unused lower time is negative.
const std::vector<double> kLower = {2.0, 1.5, 0.0, -5.0, 0.0, 0.8, 3.0, 1.0, 0.4};
const std::vector<double> kUpper = {2.0, 0.0, 9.0, 0.7, 1.2, 2.5, 3.0, 4.0, 0.9};
const std::vector<CT> kKinds = {CT::Exact,    CT::Right, CT::Right,    CT::Left, CT::Interval,
                                CT::Interval, CT::Exact, CT::Interval, CT::Left};
const std::vector<double> kCovariates = {0.5, 1.0, -1.0, 0.0, 2.0, 1.0,  0.3, 0.0, -0.7,
                                         1.0, 1.1, 0.0,  0.0, 1.0, -0.4, 0.0, 0.9, 1.0};

struct ExponentialRow {
  static constexpr const char* kName = "Exponential";
  static ExponentialSurvivalModel model() { return *ExponentialSurvivalModel::create(kTimes, kEvents); }
  static std::vector<std::vector<double>> points() { return {{-1.2}, {0.7}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

struct WeibullRow {
  static constexpr const char* kName = "Weibull";
  static WeibullSurvivalModel model() { return *WeibullSurvivalModel::create(kTimes, kEvents); }
  static std::vector<std::vector<double>> points() { return {{0.3, 1.5}, {-0.4, 0.2}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

struct LogNormalRow {
  static constexpr const char* kName = "LogNormal";
  static LogNormalAftModel model() { return *LogNormalAftModel::create(kTimes, kEvents); }
  static std::vector<std::vector<double>> points() { return {{1.2, -0.3}, {0.5, 0.6}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

// Tied event times (three at 2.5, two at 7) exercise the Efron and Breslow tie terms.
const std::vector<double> kCoxTimes = {5.0, 2.5, 2.5, 7.0, 2.5, 3.2, 7.0, 4.4, 0.6, 6.1};
const std::vector<std::uint8_t> kCoxEvents = {1, 1, 1, 1, 1, 0, 1, 0, 1, 1};
const std::vector<std::vector<double>> kCoxX = {{0.5, 1.0}, {-1.0, 0.0}, {2.0, 1.0},  {0.3, 0.0}, {-0.7, 1.0},
                                                {1.1, 0.0}, {0.0, 1.0},  {-0.4, 0.0}, {0.9, 1.0}, {0.2, 0.0}};

template <CoxTies T>
struct CoxRow {
  static constexpr const char* kName = T == CoxTies::Efron ? "CoxEfron" : "CoxBreslow";
  static CoxPhModel model() { return *CoxPhModel::create(kCoxTimes, kCoxEvents, kCoxX, T); }
  static std::vector<std::vector<double>> points() { return {{0.4, -0.8}, {-1.1, 0.6}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

// Non-finite parameters flow into the arithmetic of the interval-censored models; what comes
// out depends on the rows (a left row's term stays finite as the rate grows without bound).
struct IcExponentialRow {
  static constexpr const char* kName = "IcExponential";
  static IntervalCensoredExponentialModel model() {
    return *IntervalCensoredExponentialModel::create(kLower, kUpper, kKinds);
  }
  static std::vector<std::vector<double>> points() { return {{-0.6}, {0.4}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
};

struct IcWeibullRow {
  static constexpr const char* kName = "IcWeibull";
  static IntervalCensoredWeibullModel model() { return *IntervalCensoredWeibullModel::create(kLower, kUpper, kKinds); }
  static std::vector<std::vector<double>> points() { return {{0.3, 0.5}, {-0.4, 1.0}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
};

struct IcLogNormalRow {
  static constexpr const char* kName = "IcLogNormal";
  static IntervalCensoredLogNormalModel model() {
    return *IntervalCensoredLogNormalModel::create(kLower, kUpper, kKinds);
  }
  static std::vector<std::vector<double>> points() { return {{0.4, -0.3}, {1.0, 0.5}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
};

struct IcWeibullAftRow {
  static constexpr const char* kName = "IcWeibullAft";
  static IntervalCensoredWeibullAftModel model() {
    return *IntervalCensoredWeibullAftModel::create(kLower, kUpper, kKinds,
                                                    tl_core::RowMajorView(kCovariates.data(), kLower.size(), 2));
  }
  static std::vector<std::vector<double>> points() { return {{0.2, 0.3, -0.5}, {-0.3, -1.0, 0.8}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
};

// Rows whose terms sit on their floors: a left row with a cumulative hazard of 1e-140 at
// time_upper and an interval row whose survival difference underflows. Their terms are -300
// and they add nothing to the gradient, which still matches the differences of the NLL.
const std::vector<double> kFloorLower = {0.0, 400.0, 1.0, 2.0};
const std::vector<double> kFloorUpper = {1e-140, 500.0, 3.0, 2.0};
const std::vector<CT> kFloorKinds = {CT::Left, CT::Interval, CT::Interval, CT::Exact};

struct FloorWeibullRow {
  static constexpr const char* kName = "FloorWeibull";
  static IntervalCensoredWeibullModel model() {
    return *IntervalCensoredWeibullModel::create(kFloorLower, kFloorUpper, kFloorKinds);
  }
  static std::vector<std::vector<double>> points() { return {{0.01, 0.02}, {-0.05, 0.1}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
  // Rows on their floors leave the likelihood without a minimum the search can reach from init.
  static constexpr bool kConvergesFromInit = false;
};

struct FloorExponentialRow {
  static constexpr const char* kName = "FloorExponential";
  static IntervalCensoredExponentialModel model() {
    return *IntervalCensoredExponentialModel::create(kFloorLower, kFloorUpper, kFloorKinds);
  }
  static std::vector<std::vector<double>> points() { return {{0.01}, {-0.05}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Own;
  static constexpr double kGradTol = 1e-6;
};

using Rows = ::testing::Types<ExponentialRow, WeibullRow, LogNormalRow, CoxRow<CoxTies::Efron>,
                              CoxRow<CoxTies::Breslow>, IcExponentialRow, IcWeibullRow, IcLogNormalRow, IcWeibullAftRow,
                              FloorWeibullRow, FloorExponentialRow>;

}  // namespace

namespace tl_conformance {
INSTANTIATE_TYPED_TEST_SUITE_P(Survival, LogDensityConformance, Rows, RowName);
}  // namespace tl_conformance
