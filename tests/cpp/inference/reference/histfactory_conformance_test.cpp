// HistFactory models against the LogDensityModel checks.
#include <vector>

#include "conformance/log_density.hpp"
#include "inference/histfactory/hf_test_models.hpp"

namespace {

using tl_conformance::NonFinite;

struct HistFactoryHelloRow {
  static constexpr const char* kName = "HistFactoryTwoBin";
  static hf_test::HistFactoryModel model() { return hf_test::hello_model(); }
  static std::vector<std::vector<double>> points() { return {{0.5, 1.1, 0.9}, {3.0, 0.8, 1.3}, {0.01, 1.02, 0.97}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

// Every modifier kind, away from the kinks of the interpolation codes at |alpha| = 0 and 1.
struct HistFactoryRichRow {
  static constexpr const char* kName = "HistFactoryEveryModifier";
  static hf_test::HistFactoryModel model() {
    return hf_test::rich_model(hf_test::kNormsysCode4, hf_test::kHistosysCode4p);
  }
  // The arguments 0.4 and -0.6 fall inside (-1, 1) on either side of 0, while 1.5 falls beyond 1.
  // None is closer than 0.4 to a kink; a new argument should keep a similar distance.
  static std::vector<std::vector<double>> points() {
    return {hf_test::rich_point(0.4), hf_test::rich_point(-0.6), hf_test::rich_point(1.5)};
  }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

using Rows = ::testing::Types<HistFactoryHelloRow, HistFactoryRichRow>;
}  // namespace

namespace tl_conformance {
// The macro pastes the suite name into identifiers, so it cannot take a qualified name and has to
// sit in the namespace of the suite. The prefix HistFactory tells these tests apart from other
// instantiations of the same suite.
INSTANTIATE_TYPED_TEST_SUITE_P(HistFactory, LogDensityConformance, Rows, RowName);
}  // namespace tl_conformance
