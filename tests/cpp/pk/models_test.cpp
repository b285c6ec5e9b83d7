// The compartment and population models against the LogDensityModel checks, the exact-gradient
// table over every error model and LLOQ policy, and the ODE PK systems and parsers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "conformance/log_density.hpp"
#include "inference/pk/closed_form.hpp"
#include "inference/pk/compartment.hpp"
#include "inference/pk/nlme.hpp"
#include "inference/pk/ode_pk.hpp"

namespace {

namespace pk = tl_inference::pk;
namespace ode_pk = tl_inference::ode_pk;
using tl_conformance::NonFinite;

// Theoph subject 1 without its t = 0 row (R datasets::Theoph).
const std::vector<double> kT = {0.25, 0.57, 1.12, 2.02, 3.82, 5.1, 7.03, 9.05, 12.12, 24.37};
// With the LLOQ of 3.5 used below, the first value (2.84) and the last (3.28) fall under it and
// the other eight do not. IgnoredRowsChangeNeitherValueNorGradient relies on this when it trims
// one row from each end.
const std::vector<double> kY = {2.84, 6.57, 10.5, 9.66, 8.58, 8.36, 7.47, 6.89, 5.94, 3.28};

// Builds a model on the shared profile with dose 4.02 and bioavailability 0.9. The result of
// create is dereferenced without a check, so callers must pass arguments that create accepts.
template <class M>
M make(pk::ErrorModel em, std::optional<double> lloq, pk::LloqPolicy policy) {
  return *M::create(kT, kY, 4.02, 0.9, em, lloq, policy);
}

// One row of the conformance suite: a stateless type that supplies a model, the points to evaluate
// and the tolerances as static members. A point needs one entry per model parameter, three here.
struct OneOralRow {
  static constexpr const char* kName = "OneCompartmentOral";
  static pk::OneCompartmentOralPkModel model() {
    return make<pk::OneCompartmentOralPkModel>(pk::ErrorModel::additive(0.6), 3.5, pk::LloqPolicy::Censored);
  }
  static std::vector<std::vector<double>> points() { return {{0.04, 0.45, 1.5}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};
struct TwoIvRow {
  static constexpr const char* kName = "TwoCompartmentIv";
  static pk::TwoCompartmentIvPkModel model() {
    return make<pk::TwoCompartmentIvPkModel>(pk::ErrorModel::combined(0.3, 0.1), 3.5, pk::LloqPolicy::ReplaceHalf);
  }
  static std::vector<std::vector<double>> points() { return {{0.05, 0.4, 0.8, 0.3}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
  // Two compartments on one-compartment data: the peripheral parameters drift along a ridge.
  static constexpr bool kConvergesFromInit = false;
};
struct ThreeOralRow {
  static constexpr const char* kName = "ThreeCompartmentOral";
  static pk::ThreeCompartmentOralPkModel model() {
    return make<pk::ThreeCompartmentOralPkModel>(pk::ErrorModel::power(0.3, 0.8), 3.5, pk::LloqPolicy::Censored);
  }
  static std::vector<std::vector<double>> points() { return {{0.04, 0.3, 0.3, 0.5, 0.1, 1.0, 1.6}}; }
  static constexpr NonFinite kNonFinite = NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};
// Three subjects are declared but rows exist only for subjects 0 and 1, so the model must also
// cope with a subject without observations.
struct PopulationRow {
  static constexpr const char* kName = "Population";
  static pk::OneCompartmentOralPkNlmeModel model() {
    std::vector<double> t = kT, y = kY;
    std::vector<std::uint64_t> idx(kT.size(), 0);
    // Subject 1 repeats the first four samples scaled by 1.2. Its first value becomes 2.84 * 1.2 =
    // 3.408, still below the LLOQ of 3.5, so both observed subjects contribute a censored row.
    for (std::size_t i = 0; i < 4; ++i) {
      t.push_back(kT[i]);
      y.push_back(kY[i] * 1.2);
      idx.push_back(1);
    }
    return *pk::OneCompartmentOralPkNlmeModel::with_error_model(t, y, idx, 3, 4.02, 1.0, pk::ErrorModel::additive(0.7),
                                                                3.5, pk::LloqPolicy::Censored);
  }
  static std::vector<std::vector<double>> points() {
    return {{0.04, 0.45, 1.5, 0.3, 0.2, 0.25, 0.1, -0.2, 0.0, 0.05, 0.1, -0.1, -0.3, 0.2, 0.1}};
  }
  static constexpr NonFinite kNonFinite = NonFinite::Propagated;  // etas are not refused
  static constexpr double kGradTol = 1e-6;
  // Fifteen parameters on three short profiles: the random-effect variances drift towards 0.
  static constexpr bool kConvergesFromInit = false;
};

// Compares each component of grad_nll with a central difference of nll, so it tests that the two
// agree, not that nll itself is right. A failed ASSERT_TRUE leaves only this helper; the calling
// test goes on.
template <class M>
void expect_gradient(const M& m, std::vector<double> x) {
  std::vector<double> g(m.dim());
  ASSERT_TRUE(m.grad_nll(x, g));
  for (std::size_t k = 0; k < x.size(); ++k) {
    // The step follows the size of the parameter, with a floor that keeps it from vanishing near
    // zero: 0.04 gives 4e-8, and a size below 0.01 gives 1e-8.
    const double h = 1e-6 * std::fmax(std::fabs(x[k]), 1e-2);
    std::vector<double> a = x, b = x;
    a[k] += h;
    b[k] -= h;
    const double fd = (*m.nll(a) - *m.nll(b)) / (2 * h);
    EXPECT_NEAR(g[k], fd, 2e-5 * std::fmax(1.0, std::fabs(fd))) << k;
  }
}

TEST(CompartmentModels, ExactGradientsForEveryErrorModelAndPolicy) {
  const std::array<pk::ErrorModel, 5> models = {pk::ErrorModel::additive(0.6), pk::ErrorModel::proportional(0.15),
                                                pk::ErrorModel::combined(0.4, 0.1), pk::ErrorModel::exponential(0.2),
                                                pk::ErrorModel::power(0.3, 0.8)};
  for (const auto& em : models) {
    for (auto policy : {pk::LloqPolicy::Ignore, pk::LloqPolicy::ReplaceHalf, pk::LloqPolicy::Censored}) {
      SCOPED_TRACE(static_cast<int>(em.kind) * 10 + static_cast<int>(policy));
      expect_gradient(make<pk::OneCompartmentOralPkModel>(em, 3.5, policy), {0.04, 0.45, 1.5});
      expect_gradient(make<pk::TwoCompartmentIvPkModel>(em, 3.5, policy), {0.05, 0.4, 0.8, 0.3});
      expect_gradient(make<pk::TwoCompartmentOralPkModel>(em, 3.5, policy), {0.04, 0.35, 0.5, 0.2, 1.4});
      expect_gradient(make<pk::ThreeCompartmentIvPkModel>(em, 3.5, policy), {0.04, 0.35, 0.3, 0.5, 0.1, 1.0});
      expect_gradient(make<pk::ThreeCompartmentOralPkModel>(em, 3.5, policy), {0.04, 0.3, 0.3, 0.5, 0.1, 1.0, 1.6});
    }
  }
}

// The gradient at x (central differences of the guarded form, step 1e-7) against the exact
// gradient a little away from the meeting point. The perturbed evaluations use the unguarded
// forms, whose terms cancel to about 1e-8 of their size there, so the fallback is finite and
// of the right sign and size but only loosely accurate.
template <class M>
void expect_fallback_near_exact(const M& m, std::vector<double> x, std::size_t moved, double factor) {
  std::vector<double> g(m.dim()), near(m.dim());
  ASSERT_TRUE(m.grad_nll(x, g));
  // g must be filled before this line, because x is changed in place: g belongs to the point where
  // two exponents coincide and near to the one shifted by factor.
  x[moved] *= factor;
  ASSERT_TRUE(m.grad_nll(x, near));
  for (std::size_t k = 0; k < g.size(); ++k) {
    ASSERT_TRUE(std::isfinite(g[k]));
    EXPECT_NEAR(g[k], near[k], 0.5 * std::fmax(1.0, std::fabs(near[k]))) << k;
  }
}

TEST(CompartmentModels, CentralDifferenceFallbackWhereExponentsMeet) {
  const auto em = pk::ErrorModel::additive(0.6);
  // The last model parameter, index 4, is set to the exponent beta computed from the same four
  // values that the model receives. Changing one list without the other would move the test off
  // the meeting point.
  const auto r2 = pk::two_cpt_rates(0.05, 0.4, 0.8, 0.3);
  expect_fallback_near_exact(make<pk::TwoCompartmentOralPkModel>(em, {}, pk::LloqPolicy::Censored),
                             {0.05, 0.4, 0.8, 0.3, r2.beta}, 4, 1.001);
  const auto r3 = pk::three_cpt_rates(0.04, 0.3, 0.3, 0.5, 0.1, 1.0);
  expect_fallback_near_exact(make<pk::ThreeCompartmentOralPkModel>(em, {}, pk::LloqPolicy::Censored),
                             {0.04, 0.3, 0.3, 0.5, 0.1, 1.0, r3.l1}, 6, 1.001);
}

TEST(CompartmentModels, IgnoredRowsChangeNeitherValueNorGradient) {
  const auto em = pk::ErrorModel::additive(0.6);
  const auto with = make<pk::TwoCompartmentOralPkModel>(em, 3.5, pk::LloqPolicy::Ignore);
  // 2.84 and 3.28 lie below the LLOQ.
  const std::vector<double> t(kT.begin() + 1, kT.end() - 1), y(kY.begin() + 1, kY.end() - 1);
  const auto without = *pk::TwoCompartmentOralPkModel::create(t, y, 4.02, 0.9, em, {}, pk::LloqPolicy::Ignore);
  const std::vector<double> x = {0.04, 0.35, 0.5, 0.2, 1.4};
  // Exact comparison: both models must process the same eight rows in the same order, so an
  // ignored row may not leave even a rounding trace.
  EXPECT_EQ(*with.nll(x), *without.nll(x));
  std::vector<double> g1(5), g2(5);
  ASSERT_TRUE(with.grad_nll(x, g1) && without.grad_nll(x, g2));
  EXPECT_EQ(g1, g2);
}

TEST(CompartmentModels, ConstructionChecksInOrder) {
  const auto em = pk::ErrorModel::additive(0.1);
  const auto msg = [&](std::vector<double> t, std::vector<double> y, double dose, double f, pk::ErrorModel e,
                       std::optional<double> lloq) {
    auto r = pk::TwoCompartmentOralPkModel::create(t, y, dose, f, e, lloq, pk::LloqPolicy::Censored);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(msg({}, {}, 1, 1, em, {}), "times must be non-empty");
  EXPECT_EQ(msg({0.5, 1}, {1}, 1, 1, em, {}), "times/y length mismatch: 2 vs 1");
  // The bound has no tolerance: even -1e-300 is refused, while -0.0 in the next case compares
  // equal to 0 and passes, so there the check on y reports.
  EXPECT_EQ(msg({-1e-300}, {1}, 1, 1, em, {}), "times must be finite and >= 0");
  EXPECT_EQ(msg({-0.0}, {NAN}, 1, 1, em, {}), "y must be finite and >= 0");
  EXPECT_EQ(msg({1}, {1}, 0, 1, em, {}), "dose must be finite and > 0");
  EXPECT_EQ(msg({1}, {1}, 1, 0, em, {}), "bioavailability must be finite and > 0");
  // The reported sigma shows that a bioavailability of 1.5 got through: the earlier check wants it
  // finite and positive and sets no ceiling at 1.
  EXPECT_EQ(msg({1}, {1}, 1, 1.5, pk::ErrorModel::proportional(0), {}), "sigma_prop must be finite and > 0");
  EXPECT_EQ(msg({1}, {1}, 1, 1.5, em, -1.0), "lloq must be finite and >= 0");
  EXPECT_EQ(msg({1}, {1}, 1, 1.5, em, 0.0), "");
  // The IV models take no bioavailability.
  EXPECT_TRUE(pk::TwoCompartmentIvPkModel::create({1}, {1}, 1, 0.0, em, {}, pk::LloqPolicy::Censored));
}

TEST(OdePkSystems, RightHandSidesAndWrapper) {
  const ode_pk::MichaelisMentenPkOde mm{1, 10, 1, 10, 0, 0};
  std::vector<double> dy(1);
  // The derivative must be exactly zero for a negative amount, so a state that the integrator
  // pushes below zero is not driven further by the elimination term.
  mm.rhs(0, std::vector<double>{-5.0}, dy);
  EXPECT_EQ(dy[0], 0.0);
  const ode_pk::TmddOde tmdd{0.5, 0.1, 0.2, 1.5, 0.1, 0.05, 3.0};
  std::vector<double> d3(3);
  tmdd.rhs(0, std::vector<double>{0, 0, 0}, d3);
  EXPECT_EQ(d3, (std::vector<double>{0, 1.5, 0}));
  const ode_pk::ParameterizedTransitOde tr{1, 1, 2.0, 1.0, 10.0, 0.0, 0.0};
  const std::vector<double> rates = {0.0, 5.0};
  const ode_pk::InfusionWrapper<ode_pk::ParameterizedTransitOde> w{tr, rates};
  std::vector<double> a(2), b(2);
  tr.rhs(0, std::vector<double>{1.0, 2.0}, a);
  w.rhs(0, std::vector<double>{1.0, 2.0}, b);
  EXPECT_EQ(b[0], a[0]);
  EXPECT_EQ(b[1], a[1] + 5.0);
}

TEST(OdePkSystems, BuildAndParse) {
  // The transit count is cut to a whole number, not rounded: 2.9 gives 2 transit states plus the
  // observed one, so 3 states with the last, index 2, observed.
  const std::vector<double> p = {2.9, 1, 2, 10};
  EXPECT_EQ(ode_pk::build_ode_system("transit_1cpt", p)->ndim(), 3u);
  EXPECT_EQ(ode_pk::build_ode_system("transit_1cpt", p)->obs_compartment, 2u);
  // Negative and NaN counts collapse to no transit states, which leaves one state, whereas
  // infinity below is refused by the upper limit.
  for (double n : {-1.0, std::nan("")}) {
    const std::vector<double> q = {n, 1, 2, 10};
    EXPECT_EQ(ode_pk::build_ode_system("transit_1cpt", q)->ndim(), 1u);
  }
  const std::vector<double> big = {INFINITY, 1, 2, 10};
  EXPECT_EQ(ode_pk::build_ode_system("transit_1cpt", big).error().message(), "n_transit must be <= 1000");
  EXPECT_FALSE(ode_pk::build_ode_system("Transit_1cpt", p));
  double v = 0;
  // The whole string must be one decimal number: a sign is optional and digits may be missing on
  // one side of the point. The words for infinity and NaN are accepted as well.
  for (const char* ok : {"1", "+1.5", "-.5", "2.", "1e3", "1E-2", "inf", "-Infinity", "nan"}) {
    EXPECT_TRUE(ode_pk::parse_decimal(ok, v)) << ok;
  }
  for (const char* bad : {"", ".", " 1", "1 ", "0x10", "1e", "e5", "1.2.3", "nan(1)", "+-1"}) {
    EXPECT_FALSE(ode_pk::parse_decimal(bad, v)) << bad;
  }
  EXPECT_EQ(ode_pk::parse_dose_route_ode("infusion_2.5h")->value, 2.5);
  EXPECT_EQ(ode_pk::parse_dose_route_ode("oral_f0.8")->value, 0.8);
}

TEST(OdePkSolve, NegativeObservationTimeSeesTheZeroState) {
  const auto model = ode_pk::build_ode_system("mm_1cpt", std::vector<double>{10, 1, 10});
  const ode_pk::OdePkSolver s{model->system, 1e-8, 1e-10, 10000, 0.01, ode_pk::OdeSolverType::Rk45};
  const std::vector<ode_pk::DoseEvent> doses = {{0.0, 100.0, ode_pk::DoseRoute::iv_bolus()}};
  // The observation at -1 precedes the dose and reads 0; the one at time 0 coincides with the
  // bolus and must read the full 100, so a dose is applied before an observation at the same time.
  const auto r = s.solve(doses, std::vector<double>{-1.0, 0.0}, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->concentrations, (std::vector<double>{0.0, 100.0}));
  EXPECT_EQ(r->states[1], (std::vector<double>{100.0}));
}

using Rows = ::testing::Types<OneOralRow, TwoIvRow, ThreeOralRow, PopulationRow>;

}  // namespace

namespace tl_conformance {
// Instantiated inside tl_conformance because the googletest macro looks up the names that the
// suite's registration generated in that namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(Pk, LogDensityConformance, Rows, RowName);
}  // namespace tl_conformance
