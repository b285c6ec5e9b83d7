// The unbinned model and the hybrid likelihood against the LogDensityModel checks.
#include <vector>

#include "conformance/log_density.hpp"
#include "inference/histfactory/hf_test_models.hpp"
#include "inference/unbinned/hybrid.hpp"
#include "unbinned_models.hpp"

namespace {

using tl_conformance::NonFinite;
namespace tm = tl_unbinned::test_models;

// The row's members are static, so the suite can use it through its type alone. Each point lists
// five values in the parameter order of d1().
struct UnbinnedFusedRow {
  static constexpr const char* kName = "UnbinnedGaussExp";
  static tm::UnbinnedModel model() { return tm::d1(); }
  static std::vector<std::vector<double>> points() {
    return {{0.8, 1300, 125.5, 2.2, -0.028}, {1.5, 1600, 123, 3.0, -0.01}, {0.2, 1900, 130, 0.9, -0.15}};
  }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

struct UnbinnedGenericRow {
  static constexpr const char* kName = "UnbinnedDoubleCrystalBallChebyshev";
  static tm::UnbinnedModel model() { return tm::m2(); }
  static std::vector<std::vector<double>> points() {
    return {{1.1, 320, 5.2, 0.9, 1.3, 3.5, 1.7, 4.5, -0.15, 0.12, 0.4, -0.6},
            {0.7, 280, 4.8, 1.4, 0.8, 2.2, 2.5, 7.0, 0.1, -0.05, -1.2, 1.4}};
  }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

using Hybrid = tl_inference::hybrid::HybridLikelihood<hf_test::HistFactoryModel>;

// The points hold the shared parameter once: the first is d1's {0.8, 1300, 125.5, 2.2, -0.028}
// with the binned model's 1.1 and 0.9 inserted after 0.8. A change to either model's parameter
// order or to the merge means reordering them.
struct HybridRow {
  static constexpr const char* kName = "HybridTwoBinWithGaussExp";
  static Hybrid model() {
    const auto a = hf_test::hello_model();
    const auto b = tm::d1();
    const auto na = a.parameter_names(), nb = b.parameter_names();
    auto map = tl_inference::hybrid::SharedParameterMap::build(
        na, a.parameter_init(), a.parameter_bounds(), a.poi_index, nb, b.parameter_init(), b.parameter_bounds(),
        b.poi_index(), tl_inference::hybrid::PoiFrom::Binned);
    // The map was built for the pair (a, b), so the models must be passed in that same order.
    return Hybrid(a, b, *map);
  }
  static std::vector<std::vector<double>> points() {
    return {{0.8, 1.1, 0.9, 1300, 125.5, 2.2, -0.028}, {1.5, 0.95, 1.05, 1600, 123, 3.0, -0.01}};
  }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

using Rows = ::testing::Types<UnbinnedFusedRow, UnbinnedGenericRow, HybridRow>;
}  // namespace

namespace tl_conformance {
// The macro refers to names generated beside the suite's definition, so it has to stand in this
// namespace. Rows is still found, because the unnamed namespace is visible from here.
INSTANTIATE_TYPED_TEST_SUITE_P(Unbinned, LogDensityConformance, Rows, RowName);
}  // namespace tl_conformance
