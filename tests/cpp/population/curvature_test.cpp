// The closed-form eta-derivatives of the one-compartment oral fits against differences: the
// prediction's jet against long-double central differences of the closed form, the objective's
// gradient and Hessian against the difference path that every other model takes (the same
// model without jets), and the mode search and objective-value term of both paths.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "inference/population/models.hpp"
#include "inference/population/objective.hpp"

namespace foce = tl_inference::foce;
namespace pk = tl_inference::pk;
using Oral1 = foce::SingleDoseModel<foce::CompartmentModel::Oral1>;

namespace {

// The same predictions without jets: its objective takes the difference path.
struct DifferencedOral1 {
  // Held by value and used unchanged, so both objectives start from identical predictions and
  // their values can be compared with EXPECT_EQ.
  Oral1 model;
  void predict(std::span<const double> theta, std::span<const double> eta, double dose, std::span<const double> times,
               std::span<double> out) const {
    model.predict(theta, eta, dose, times, out);
  }
};

long double conc_ld(const double* theta, const long double* eta, double t) {
  using L = long double;
  return foce::conc_1cpt_oral<L>(100.0L, 0.8L, L(theta[0]) * std::exp(eta[0]), L(theta[1]) * std::exp(eta[1]),
                                 L(theta[2]) * std::exp(eta[2]), L(t));
}

// Parameters before the etas are applied. The etas of the test shift them: for cl 1, v 10, ka
// 0.1003, k rises from 0.1 to 0.135 and Ka to 0.1165, so at t = 2 the product |(Ka - k) t| is
// about 0.037.
struct JetCase {
  double cl, v, ka, t;
};

// Well apart, |(Ka - k) t| on both sides of 0.5, Ka below k (flip-flop), Ka close to k (series
// branch), and late times.
const JetCase kJetCases[] = {{2.0, 20.0, 1.2, 0.5},   {2.0, 20.0, 1.2, 8.0},  {0.04, 0.46, 1.5, 0.25},
                             {0.04, 0.46, 1.5, 24.0}, {3.0, 10.0, 0.05, 6.0}, {1.0, 10.0, 0.1003, 2.0},
                             {1.0, 10.0, 0.13, 3.0},  {2.0, 20.0, 1.2, 72.0}};

}  // namespace

TEST(PredictionJet, ValueMatchesTheClosedFormAndDerivativesMatchDifferences) {
  for (const JetCase& c : kJetCases) {
    const double theta[3] = {c.cl, c.v, c.ka};
    const double eta[3] = {0.1, -0.2, 0.15};
    const double cl = c.cl * std::exp(eta[0]), v = c.v * std::exp(eta[1]), ka = c.ka * std::exp(eta[2]);
    // The jet takes parameters that already include the etas, yet its derivatives are with respect
    // to the etas, which is what the differences in e below measure.
    const foce::PredictionJet j = foce::conc_1cpt_oral_jet(100.0, 0.8, cl, v, ka, c.t);
    EXPECT_EQ(j.value, foce::conc_1cpt_oral(100.0, 0.8, cl, v, ka, c.t));
    // Long-double central differences, step 1e-5: truncation and rounding near 1e-11 of the
    // largest entry.
    const long double h = 1e-5L;
    long double e[3] = {eta[0], eta[1], eta[2]};
    const long double c0 = conc_ld(theta, e, c.t);
    // The tolerance is relative to the largest of the value, gradient and Hessian entries, so an
    // entry that nearly cancels is not held to its own tiny size.
    double scale = std::fabs(j.value);
    for (const double g : j.grad) scale = std::fmax(scale, std::fabs(g));
    for (const double g : j.hess) scale = std::fmax(scale, std::fabs(g));
    // q runs through the packed lower triangle of the Hessian row by row: (0,0), (1,0), (1,1),
    // (2,0), (2,1), (2,2), so i = 2 with m = 1 is entry 4.
    for (int i = 0, q = 0; i < 3; ++i) {
      e[i] += h;
      const long double cp = conc_ld(theta, e, c.t);
      e[i] -= 2 * h;
      const long double cm = conc_ld(theta, e, c.t);
      e[i] += h;
      EXPECT_NEAR(j.grad[i], static_cast<double>((cp - cm) / (2 * h)), 1e-7 * scale) << c.t << " " << i;
      for (int m = 0; m <= i; ++m, ++q) {
        long double second;
        if (m == i) {
          second = (cp - 2 * c0 + cm) / (h * h);
        } else {
          long double s[4];
          int k = 0;
          // Fills s in the order (+,+), (+,-), (-,+), (-,-), which the signs of the mixed
          // difference below depend on. Each shift is undone before the next.
          for (const long double a : {h, -h}) {
            for (const long double b : {h, -h}) {
              e[i] += a;
              e[m] += b;
              s[k++] = conc_ld(theta, e, c.t);
              e[i] -= a;
              e[m] -= b;
            }
          }
          second = (s[0] - s[1] - s[2] + s[3]) / (4 * h * h);
        }
        EXPECT_NEAR(j.hess[q], static_cast<double>(second), 1e-7 * scale) << c.t << " " << i << m;
      }
    }
  }
  // Ka equal to k: the limit form t e^(-kt) and derivatives continuous with a neighbour.
  const foce::PredictionJet at = foce::conc_1cpt_oral_jet(100.0, 1.0, 1.0, 10.0, 0.1, 4.0);
  // At the previous point k = 1 / 10 equals Ka, where a formula that divides by Ka - k would break
  // down. This neighbour is off by one part in a billion, so its derivatives should differ by far
  // less than the tolerance.
  const foce::PredictionJet near = foce::conc_1cpt_oral_jet(100.0, 1.0, 1.0, 10.0, 0.1 * (1 + 1e-9), 4.0);
  EXPECT_EQ(at.value, foce::conc_1cpt_oral(100.0, 1.0, 1.0, 10.0, 0.1, 4.0));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(at.grad[i], near.grad[i], 1e-7 * at.value);
  for (int q = 0; q < 6; ++q) EXPECT_NEAR(at.hess[q], near.hess[q], 1e-7 * at.value);
}

namespace {

struct ObjectiveCase {
  const char* name;
  pk::ErrorModel em;
  std::optional<double> lloq;
};

// One subject of eight samples, the last below the LLOQ in the censored cases.
const foce::SubjectObservations kSubject{{0.25, 0.5, 1, 2, 4, 8, 12, 24}, {1.1, 2.1, 3.4, 4.6, 4.2, 2.9, 1.8, 0.4}};
const std::vector<double> kTheta = {2.0, 20.0, 1.2};

// Five cases without an LLOQ run through the five error models; three repeat a model with an LLOQ
// of 0.5, which censors only the last sample, 0.4.
std::vector<ObjectiveCase> objective_cases() {
  return {{"additive", pk::ErrorModel::additive(0.3), std::nullopt},
          {"proportional", pk::ErrorModel::proportional(0.15), std::nullopt},
          {"combined", pk::ErrorModel::combined(0.1, 0.12), std::nullopt},
          {"power", pk::ErrorModel::power(0.2, 0.7), std::nullopt},
          {"exponential", pk::ErrorModel::exponential(0.2), std::nullopt},
          {"additive censored", pk::ErrorModel::additive(0.3), 0.5},
          {"proportional censored", pk::ErrorModel::proportional(0.15), 0.5},
          {"exponential censored", pk::ErrorModel::exponential(0.2), 0.5}};
}

}  // namespace

TEST(ClosedFormCurvature, AgreesWithTheDifferencePath) {
  // The off-diagonal covariances give the prior mixed second derivatives, which a diagonal matrix
  // would leave untested.
  const auto omega =
      *foce::OmegaMatrix::from_covariance({{0.09, 0.02, 0.0}, {0.02, 0.0625, -0.01}, {0.0, -0.01, 0.16}});
  const Oral1 model{0.9};
  const DifferencedOral1 plain{model};
  const std::vector<double> eta = {0.2, -0.1, 0.3};
  // The temporary vector lives until the loop ends, which keeps the address of c.em held by pt
  // valid.
  for (const ObjectiveCase& c : objective_cases()) {
    SCOPED_TRACE(c.name);
    const foce::PopulationPoint pt{kTheta, &omega, &c.em, c.lloq};
    foce::SubjectObjective<Oral1> fast(model, kSubject, pt, 100.0);
    foce::SubjectObjective<DifferencedOral1> slow(plain, kSubject, pt, 100.0);
    ASSERT_TRUE(fast.analytic(eta));
    foce::EtaCurvature cur;
    fast.full_curvature(eta, cur);
    EXPECT_EQ(cur.f, slow.full(eta));
    const foce::Matrix hf = foce::full_hessian(slow, eta);
    double scale = 1.0;
    for (const auto& row : hf) {
      for (const double v : row) scale = std::fmax(scale, std::fabs(v));
    }
    std::vector<double> e = eta;
    for (std::size_t i = 0; i < 3; ++i) {
      e[i] = eta[i] + 1e-6;
      const double fp = slow.full(e);
      e[i] = eta[i] - 1e-6;
      const double fm = slow.full(e);
      e[i] = eta[i];
      EXPECT_NEAR(cur.grad[i], (fp - fm) / 2e-6, 1e-6 * scale);
      // cur.hess is a full 3 by 3 matrix stored by rows, unlike the packed triangle of the jet;
      // entry (2, 1) sits at 7.
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(cur.hess[i * 3 + j], hf[i][j], 1e-5 * scale);
    }
    const foce::Matrix hr = foce::reduced_hessian(slow, eta);
    const foce::Matrix hr_fast = foce::reduced_hessian(fast, eta);
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(hr_fast[i][j], hr[i][j], 1e-5 * scale);
    }
  }
}

TEST(ClosedFormCurvature, ModeSearchAndObjectiveTermAgreeWithTheDifferencePath) {
  const auto omega = *foce::OmegaMatrix::from_diagonal(std::vector<double>{0.3, 0.25, 0.4});
  const Oral1 model{1.0};
  const DifferencedOral1 plain{model};
  const std::vector<double> start = {0.0, 0.0, 0.0};
  for (const ObjectiveCase& c : objective_cases()) {
    SCOPED_TRACE(c.name);
    const foce::PopulationPoint pt{kTheta, &omega, &c.em, c.lloq};
    foce::SubjectObjective<Oral1> fast(model, kSubject, pt, 100.0);
    foce::SubjectObjective<DifferencedOral1> slow(plain, kSubject, pt, 100.0);
    foce::EtaCurvature at_mode;
    // The search also hands back the curvature at the point it returns. The checks below require
    // it to be marked valid and its value to match a fresh evaluation there, so it must not be
    // left over from an earlier iterate.
    const std::vector<double> a = foce::optimize_eta(fast, start, 50, &at_mode);
    const std::vector<double> b = foce::optimize_eta(slow, start, 50);
    ASSERT_TRUE(at_mode.valid);
    EXPECT_EQ(at_mode.f, fast.full(a));
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(a[j], b[j], 1e-6);
    for (const bool interaction : {true, false}) {
      const double ld = omega.log_det();
      // Passing the saved curvature may only save work: the term must equal exactly the one
      // computed without it. The difference path gets a tolerance, as its Hessian carries
      // truncation and rounding error.
      const double with_mode = foce::ofv_term(fast, a, ld, interaction, &at_mode);
      EXPECT_EQ(with_mode, foce::ofv_term(fast, a, ld, interaction));
      EXPECT_NEAR(with_mode, foce::ofv_term(slow, a, ld, interaction), 1e-5);
    }
  }
  // No iterations: the start comes back and no curvature is claimed.
  const pk::ErrorModel em = pk::ErrorModel::additive(0.3);
  const foce::PopulationPoint pt{kTheta, &omega, &em, std::nullopt};
  foce::SubjectObjective<Oral1> fast(model, kSubject, pt, 100.0);
  foce::EtaCurvature none;
  EXPECT_EQ(foce::optimize_eta(fast, std::vector<double>{0.1, 0.2, 0.3}, 0, &none),
            (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_FALSE(none.valid);
}
