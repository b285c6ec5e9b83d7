/*
 * Pins the reference models to hand-computed or scipy values and to the exact text of their
 * errors. Each test builds a small model through create, evaluates nll and its gradient at points
 * simple enough to work out on paper, and then feeds in bad input. Two helpers carry the checks:
 * one returns a gradient as a vector, the other turns a result into a string, so success and
 * failure compare the same way. Where input breaks several rules at once, the expected message
 * also fixes the order in which the rules are checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "inference/reference/eight_schools.hpp"
#include "inference/reference/reference.hpp"

namespace {

using tl_inference::eight_schools::EightSchoolsModel;
using tl_inference::reference::FunnelModel;
using tl_inference::reference::FunnelNcpModel;
using tl_inference::reference::GaussianMeanModel;
using tl_inference::reference::StdNormalModel;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The caller's buffer must already have dim() entries, since grad_nll writes into it. A failed
// call is recorded as a non-fatal failure with the error text, and the buffer is still returned,
// so the comparison in the caller runs as well.
template <class M>
std::vector<double> grad(const M& m, std::vector<double> x) {
  std::vector<double> g(m.dim(), 0.0);
  auto s = m.grad_nll(x, g);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return g;
}

// Takes results of create, nll and grad_nll alike. Success becomes "<ok>", so a call that was
// meant to fail but did not shows up as a plain string mismatch, and error() is never read on a
// success.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

// The nll is half the sum of squares without the ln 2π constant: (1 + 4 + 4) / 2 = 4.5. The
// gradient is x itself. These values are exact in binary, hence EXPECT_EQ.
TEST(StdNormalModel, ValuesNamesAndErrors) {
  auto m = *StdNormalModel::create(3);
  EXPECT_EQ(*m.nll(std::vector<double>{1, 2, 2}), 4.5);
  EXPECT_EQ(grad(m, {1, 2, 2}), (std::vector<double>{1, 2, 2}));
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"x0", "x1", "x2"}));
  EXPECT_EQ(m.parameter_init(), (std::vector<double>{0, 0, 0}));
  for (auto [lo, hi] : m.parameter_bounds()) {
    EXPECT_EQ(lo, -kInf);
    EXPECT_EQ(hi, kInf);
  }
  // Length is checked before finiteness.
  EXPECT_EQ(err(m.nll(std::vector<double>{kNaN, 0, 0, 0})), "Validation error: expected 3 parameters, got 4");
  EXPECT_EQ(err(m.nll(std::vector<double>{0, kNaN, 0})), "Validation error: params must be finite");
  std::vector<double> g(3);
  EXPECT_EQ(err(m.grad_nll(std::vector<double>{0, kInf, 0}, g)), "Validation error: params must be finite");
  EXPECT_EQ(err(StdNormalModel::create(0)), "Validation error: dim must be >= 1");
  // 2^40 is about 1.1e12, far over the limit of 1e8.
  EXPECT_EQ(err(StdNormalModel::create(std::size_t{1} << 40)), "Validation error: dim must be <= 100000000");
}

TEST(FunnelModel, NllAndGradientMatchClosedFormAndScipy) {
  auto m2 = *FunnelModel::create(2);
  EXPECT_EQ(m2.parameter_names(), (std::vector<std::string>{"y", "x[1]"}));
  // ln 3 + ln 2π
  EXPECT_EQ(*m2.nll(std::vector<double>{0, 0}), 2.9364893550774553);
  // The y slope is y/9 + n/2 - exp(-y) * sum(x^2) / 2, with n the number of x entries. At the
  // origin with n = 1 only the 1/2 from the normalisation is left.
  EXPECT_EQ(grad(m2, {0, 0}), (std::vector<double>{0.5, 0.0}));

  auto m3 = *FunnelModel::create(3);
  EXPECT_EQ(m3.parameter_names(), (std::vector<std::string>{"y", "x[1]", "x[2]"}));
  // -(norm.logpdf(1,0,3) + norm.logpdf(1,0,e^0.5) + norm.logpdf(2,0,e^0.5)), scipy 1.10: 5.830682046766289
  EXPECT_NEAR(*m3.nll(std::vector<double>{1, 1, 2}), 5.830682046766289, 1e-14);
  // With y = 1 and x = (1, 2) the y slope is 1/9 + 1 - 2.5/e, about 0.1914. The x slopes are x *
  // exp(-y), that is 1/e and 2/e.
  const auto g = grad(m3, {1, 1, 2});
  EXPECT_NEAR(g[0], 0.19141250818250533, 1e-15);
  EXPECT_NEAR(g[1], 0.36787944117144233, 1e-15);
  EXPECT_NEAR(g[2], 0.7357588823428847, 1e-15);

  auto m5 = *FunnelModel::create(5);
  // scipy 1.10, same formula at (-0.7; 0.3, -1.2, 2.5, 0.1): 12.164093972511202
  EXPECT_NEAR(*m5.nll(std::vector<double>{-0.7, 0.3, -1.2, 2.5, 0.1}), 12.164093972511202, 1e-13);

  EXPECT_EQ(err(m2.nll(std::vector<double>{0})), "Validation error: expected 2 parameters, got 1");
  EXPECT_EQ(err(FunnelModel::create(1)), "Validation error: FunnelModel requires d >= 2");
  EXPECT_EQ(err(FunnelModel::create(0)), "Validation error: FunnelModel requires d >= 2");
}

// Unlike FunnelModel, the normalising constants are left out: v^2/18 + z^2/2 at (3, 1) is 0.5 +
// 0.5 = 1. The slope in v is v/9, or 1/3.
TEST(FunnelNcpModel, ValuesAndErrors) {
  auto m = *FunnelNcpModel::create(2);
  EXPECT_EQ(*m.nll(std::vector<double>{3, 1}), 1.0);
  EXPECT_EQ(grad(m, {3, 1}), (std::vector<double>{1.0 / 3.0, 1.0}));
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"v", "z[1]"}));
  EXPECT_EQ(err(FunnelNcpModel::create(1)), "Validation error: FunnelNcpModel requires d >= 2");
}

// The nll is the squared residual sum over 2 * sigma^2, without constants. At mu = 2 that is (1 +
// 0 + 1) / 8 = 0.25, at mu = 0 it is 14 / 8 = 1.75. The initial value is the data mean.
TEST(GaussianMeanModel, ValuesAndErrors) {
  auto m = *GaussianMeanModel::create({1, 2, 3}, 2.0);
  EXPECT_EQ(m.parameter_init(), (std::vector<double>{2.0}));
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"mu"}));
  EXPECT_EQ(*m.nll(std::vector<double>{2}), 0.25);
  EXPECT_EQ(grad(m, {2}), (std::vector<double>{0.0}));
  EXPECT_EQ(*m.nll(std::vector<double>{0}), 1.75);
  EXPECT_EQ(grad(m, {0}), (std::vector<double>{-1.5}));
  EXPECT_EQ(err(m.nll(std::vector<double>{0, 1})), "Validation error: expected 1 parameter");
  EXPECT_EQ(err(m.nll(std::vector<double>{kNaN})), "Validation error: mu must be finite");
  // The empty data is reported before the invalid sigma.
  EXPECT_EQ(err(GaussianMeanModel::create({}, -1.0)), "Validation error: y must be non-empty");
  for (double s : {0.0, -1.0, kInf, kNaN}) {
    EXPECT_EQ(err(GaussianMeanModel::create({1.0}, s)), "Validation error: sigma must be finite and > 0");
  }
}

TEST(EightSchoolsModel, ValuesFromTheClosedForm) {
  auto m = *EightSchoolsModel::create({1, 2}, {1, 1}, 5.0, 5.0);
  // 2.5 + ln 1.04
  EXPECT_EQ(*m.nll(std::vector<double>{0, 1, 0, 0}), 2.539220713153281);
  // Each school's mean is mu + tau * theta_raw, so both residuals here equal y. The mu slope is
  // -(1 + 2), the tau slope is 2 / 26 from the prior term ln(1 + tau^2/25), and the theta_raw
  // slopes are -1 and -2.
  EXPECT_EQ(grad(m, {0, 1, 0, 0}), (std::vector<double>{-3.0, 0.07692307692307693, -1.0, -2.0}));
  // The school means are 2 and 0, giving 2.5 from the data, 0.25 from theta_raw, 0.02 from mu and
  // ln 1.16 from tau.
  EXPECT_EQ(*m.nll(std::vector<double>{1, 2, 0.5, -0.5}), 2.9184200051182736);
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"mu", "tau", "theta_raw[0]", "theta_raw[1]"}));
  EXPECT_EQ(m.parameter_init(), (std::vector<double>{0.0, 1.0, 0.0, 0.0}));
  const auto b = m.parameter_bounds();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[1], (std::pair<double, double>{0.0, kInf}));
  EXPECT_EQ(b[0], (std::pair<double, double>{-kInf, kInf}));
}

TEST(EightSchoolsModel, TauIsCheckedOnlyByNll) {
  auto m = *EightSchoolsModel::create({1, 2}, {1, 1}, 5.0, 5.0);
  EXPECT_EQ(err(m.nll(std::vector<double>{0, 0, 0, 0})), "Validation error: tau must be finite and > 0, got 0");
  EXPECT_EQ(err(m.nll(std::vector<double>{0, kNaN, 0, 0})), "Validation error: tau must be finite and > 0, got NaN");
  std::vector<double> g(4);
  // The gradient is accepted at the same tau = 0 that nll refuses, so a successful grad_nll does
  // not show that nll would succeed there.
  EXPECT_TRUE(m.grad_nll(std::vector<double>{0, 0, 0, 0}, g).has_value());
  EXPECT_EQ(err(m.nll(std::vector<double>{0, 1, 0})), "Validation error: expected 4 parameters, got 3");
  EXPECT_EQ(err(m.grad_nll(std::vector<double>{0, 1, 0}, g)), "Validation error: expected 4 parameters, got 3");
  // Non-finite data is refused when the model is built, not computed with.
  EXPECT_EQ(err(EightSchoolsModel::create({kNaN, 2}, {1, 1}, 5.0, 5.0)),
            "Validation error: y must contain only finite values");
}

TEST(EightSchoolsModel, ConstructionErrorsInOrder) {
  struct Case {
    std::vector<double> y, sigma;
    double pm, pt;
    const char* message;
  };
  // Most rows break more than one rule or the same rule twice, and the message names the one
  // reported first. A sigma of {1, 0, -1} reports index 1, and the prior pair (0, -1) reports
  // prior_mu_sigma. A null message marks arguments that must be accepted.
  const Case cases[] = {
      {{1, 2}, {kNaN}, 5, 5, "y and sigma must have the same length, got 2 and 1"},
      {{}, {}, 5, 5, "at least one school required"},
      {{1, 2, 3}, {1, 0, -1}, 5, 5, "sigma[1] must be finite and > 0, got 0"},
      {{1}, {kInf}, 5, 5, "sigma[0] must be finite and > 0, got inf"},
      {{1}, {1}, 0, -1, "prior_mu_sigma must be finite and > 0, got 0"},
      {{1}, {1}, 5, kNaN, "prior_tau_scale must be finite and > 0, got NaN"},
      {{1}, {1}, 5, 0.25, nullptr},
  };
  for (const auto& c : cases) {
    auto r = EightSchoolsModel::create(c.y, c.sigma, c.pm, c.pt);
    if (c.message) {
      EXPECT_EQ(err(r), std::string("Validation error: ") + c.message);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

}  // namespace
