// Poisson-type constraint terms in their cancellation-free form, and the widths the fits
// search in.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inference/histfactory/hf_test_models.hpp"
#include "inference/histfactory/internal.hpp"

namespace {

using namespace hf_test;
namespace d = tl_translate::pyhf::model::detail;

TEST(HfConstraints, PoissonConstantAndDeviation) {
  // c(a) = a - a ln a + lnGamma(a + 1), with mpmath at 50 digits.
  struct Case {
    double a, c;
  };
  for (const Case& k : {Case{1.0, 1.0}, Case{9.5, 2.0533531326420597}, Case{10.0, 2.0785616431350585},
                        Case{1e4, 5.5241170525260947}, Case{189281768783.48364, 13.902189824170838}}) {
    EXPECT_NEAR(d::poisson_constant(k.a), k.c, 1e-15 * k.c) << k.a;
  }
  EXPECT_EQ(d::poisson_constant(0.0), 0.0);
  // d - ln(1 + d) on both sides of the switch to its series (mpmath, 50 digits).
  struct Dev {
    double x, v;
  };
  for (const Dev& k : {Dev{1e-12, 4.9999999999966666667e-25}, Dev{-3e-5, 4.5000900020250486012e-10},
                       Dev{9.9e-3, 4.8683949625817272011e-05}, Dev{-1.01e-2, 5.1351056375357974043e-05},
                       Dev{-0.0999, 0.0053494107190974873172}, Dev{0.1001, 0.0046989152367470323157},
                       Dev{0.5, 0.094534891891835618022}, Dev{3.0, 1.6137056388801093812}}) {
    EXPECT_NEAR(d::dev_minus_log1p(k.x), k.v, 1e-14 * k.v) << k.x;
  }
}

TEST(HfConstraints, AuxiliaryTermMatchesTheDirectFormWhereThatIsExact) {
  // Small tau: the direct form loses nothing; value and slope agree.
  for (double tau : {4.0, 277.8}) {
    for (double gamma : {0.5, 1.0, 1.7}) {
      for (double a : {0.0, 3.0, tau}) {
        const double lam = tau * gamma;
        const double direct = a > 0 ? lam - a * std::log(lam) + std::lgamma(a + 1) : lam;
        const auto t = d::aux_poisson(tau, gamma, a, d::poisson_constant(a));
        EXPECT_NEAR(t.value, direct, 1e-12 * std::abs(direct) + 1e-13) << tau << " " << gamma << " " << a;
        EXPECT_NEAR(t.slope, a > 0 ? tau - a / gamma : tau, 1e-12 * tau) << tau << " " << gamma << " " << a;
      }
    }
  }
  // A mean below the floor keeps the floor's value and no slope.
  const auto floored = d::aux_poisson(4.0, 0.0, 4.0, d::poisson_constant(4.0));
  EXPECT_NEAR(floored.value, 1e-10 - 4.0 * std::log(1e-10) + std::lgamma(5.0), 1e-12 * floored.value);
  EXPECT_EQ(floored.slope, 0.0);
}

TEST(HfConstraints, GammaConstraintTerm) {
  const double r = 0.1, kappa = 100.0;
  const double c = d::gamma_constant(r);
  for (double v : {0.3, 1.0, 1.2}) {
    const double direct = kappa * v - kappa * std::log(v) - (kappa + 1) * std::log(kappa) + std::lgamma(kappa + 1);
    const auto t = d::gamma_constraint(kappa, c, v);
    EXPECT_NEAR(t.value, direct, 1e-12 * std::abs(direct)) << v;
    EXPECT_NEAR(t.slope, kappa - kappa / v, 1e-12 * kappa) << v;
  }
}

TEST(HfConstraints, ParameterScalesAreConstraintWidths) {
  // rich model: 0 mu (free), 1 ns (sigma 1), 3 stat[0] (sigma 0.1), 4 stat[1] (0.07), 5-6 shapesys
  // gammas (tau 100: width 0.1), 7 lumi (0.05), 8 sf[0] (free), 10 gam (Gamma, r 0.1).
  const HistFactoryModel m = rich_model(4, 4);
  const std::vector<double> s = m.parameter_scales();
  ASSERT_EQ(s.size(), m.dim());
  EXPECT_EQ(s[0], 1.0);
  EXPECT_EQ(s[1], 1.0);
  EXPECT_EQ(s[3], 0.1);
  EXPECT_EQ(s[4], 0.07);
  EXPECT_DOUBLE_EQ(s[5], 0.1);
  EXPECT_DOUBLE_EQ(s[6], 0.1);
  EXPECT_EQ(s[7], 0.05);
  EXPECT_EQ(s[8], 1.0);
  EXPECT_EQ(s[10], 0.1);
  EXPECT_EQ(m.prepared().parameter_scales(), s);
}

}  // namespace
