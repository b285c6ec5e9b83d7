// Yields at the top of the double range: a histosys delta that overflows to -inf is floored
// like any negative yield on every evaluation path (plain, prepared, fused value and
// gradient), and the floored bin passes no slope on.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "compute/switches.hpp"
#include "inference/histfactory/hf_test_models.hpp"
#include "inference/histfactory/plain_nll.hpp"

namespace {

using namespace hf_test;

// Parameters: 0 mu, 1 hs (Gaussian), then with the second channel its two shapesys gammas.
// Channel "top": 55 observed, signal 5 * mu, background 1e308 with a histosys 55 / 45.
HistFactoryModel overflow_model(std::uint8_t code, bool second_channel, bool top_included = true) {
  HistFactoryModel m;
  m.poi_index = 0;
  m.parameters = {free_param("mu", 1, 0, 10), gauss_param("hs", 0, -5, 5, 0, 1)};
  ModelChannel top;
  top.name = "top";
  top.observed = {55};
  top.included = top_included;
  top.samples.push_back({"signal", {5}, {NormFactor{0}}});
  top.samples.push_back({"background", {1e308}, {HistoSys{{55}, {45}, 1, code}}});
  m.channels.push_back(std::move(top));
  if (second_channel) {
    m.parameters.push_back(free_param("gamma[0]", 1, 1e-10, 10));
    m.parameters.push_back(free_param("gamma[1]", 1, 1e-10, 10));
    ModelChannel ch;
    ch.name = "plain";
    ch.observed = {51, 48};
    ch.samples.push_back({"signal", {12, 11}, {NormFactor{0}}});
    ch.samples.push_back(
        {"background", {50, 52}, {HistoSys{{53, 55}, {48, 50}, 1, code}, ShapeSys{{2, 3}, {3, 7}, {50, 52}}}});
    const double t0 = (50.0 / 3.0) * (50.0 / 3.0), t1 = (52.0 / 7.0) * (52.0 / 7.0);
    ch.aux_constraints.push_back({{t0, t1}, {t0, t1}, 1, 1});
    m.channels.push_back(std::move(ch));
  }
  return m;
}

struct Paths {
  double plain, prepared, fused;
  std::vector<double> grad, tape;
};

Paths evaluate(const HistFactoryModel& m, const std::vector<double>& x) {
  Paths p{m.nll(x).value(), 0.0, 0.0, std::vector<double>(m.dim()), {}};
  PreparedModel prepared = m.prepared();
  p.prepared = prepared.nll(x).value();
  p.fused = prepared.nll_grad(x, p.grad).value();
  p.tape = m.gradient_reverse(x).value();
  return p;
}

class HfOverflow : public ::testing::TestWithParam<tl_compute::EvalMode> {
 protected:
  void SetUp() override { tl_compute::set_eval_mode(GetParam()); }
  void TearDown() override { tl_compute::set_eval_mode(tl_compute::EvalMode::Fast); }
};

// The background yield 1e308 + alpha (1e308 - 45) (or its code2 / code4p form) overflows to
// -inf and is floored at 1e-10 with the signal; code4p's inner combination
// (up - down) / 16 overflows already when prepared, so |alpha| < 1 floors as well.
TEST_P(HfOverflow, OverflowingYieldIsFlooredOnEveryPath) {
  struct Case {
    std::uint8_t code;
    double alpha;
  };
  const Case cases[] = {{kHistosysCode0, -2.5}, {kHistosysCode0, 2.5},   {kHistosysCode2, -2.5},
                        {kHistosysCode2, 2.5},  {kHistosysCode4p, -2.5}, {kHistosysCode4p, -0.5},
                        {kHistosysCode4p, 0.5}, {kHistosysCode4p, 2.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << int(c.code) << " alpha " << c.alpha);
    const HistFactoryModel m = overflow_model(c.code, false);
    const Paths p = evaluate(m, {1.0, c.alpha});
    // 1e-10 - 55 ln(1e-10) + lnGamma(56) + alpha^2 / 2 + ln sqrt(2 pi), by Python's math.lgamma:
    // 1438.7931851284575 at |alpha| = 2.5, 1435.7931851284575 at |alpha| = 0.5.
    const double expected = std::fabs(c.alpha) > 1.0 ? 1438.7931851284575 : 1435.7931851284575;
    EXPECT_NEAR(p.plain, expected, 1e-12 * expected);
    EXPECT_NEAR(p.prepared, expected, 1e-12 * expected);
    EXPECT_NEAR(p.fused, expected, 1e-12 * expected);
    // The floored bin has no slope: mu does not move the NLL, alpha only through its constraint.
    EXPECT_EQ(p.grad, (std::vector<double>{0.0, c.alpha}));
    EXPECT_EQ(p.tape, p.grad);
  }
}

// With ordinary bins, auxiliary terms and an excluded channel beside it, the prepared paths
// still give the plain path's value and the tape's gradient.
TEST_P(HfOverflow, OtherChannelsKeepTheirTerms) {
  for (std::uint8_t code : {kHistosysCode0, kHistosysCode2, kHistosysCode4p}) {
    for (bool top_included : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "code " << int(code) << " top included " << top_included);
      const HistFactoryModel m = overflow_model(code, true, top_included);
      for (double alpha : {-3.0, 0.5, 2.0}) {
        const Paths p = evaluate(m, {1.3, alpha, 1.05, 0.9});
        EXPECT_NEAR(p.prepared, p.plain, 1e-12 * std::fabs(p.plain));
        EXPECT_NEAR(p.fused, p.plain, 1e-12 * std::fabs(p.plain));
        ASSERT_EQ(p.grad.size(), p.tape.size());
        for (std::size_t i = 0; i < p.grad.size(); ++i) {
          ASSERT_TRUE(std::isfinite(p.grad[i])) << "component " << i << " alpha " << alpha;
          EXPECT_NEAR(p.grad[i], p.tape[i], 1e-9 * (1.0 + std::fabs(p.tape[i]))) << "component " << i;
        }
      }
    }
  }
}

// A yield that overflows to +inf has no floor: the NLL stays infinite and the gradient NaN.
TEST_P(HfOverflow, PositiveOverflowStaysInfinite) {
  HistFactoryModel m = overflow_model(kHistosysCode0, false);
  m.channels[0].samples[0].nominal = {1e308};
  const std::vector<double> x = {5.0, 0.0};
  PreparedModel prepared = m.prepared();
  EXPECT_EQ(prepared.nll(x).value(), HUGE_VAL);
  std::vector<double> g(2);
  EXPECT_EQ(prepared.nll_grad(x, g).value(), HUGE_VAL);
  EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[1]));
}

// Observed counts whose direct Poisson term overflows (k ln mu or lnGamma(k + 1) beyond the
// double range): both plain paths give the term's value, never inf - inf. References:
// scipy.stats.poisson.logpmf(3e305, 20) is -inf; at k = mu = 1e306 scipy's direct form gives
// NaN, and the term is Stirling's 0.5 ln(2 pi k) + 1/(12 k) = 353.21445776129366 (math.log).
TEST(HfOverflowCounts, HugeObservedCountsOnThePlainPaths) {
  struct Case {
    double observed, yield, expected;
  };
  const Case cases[] = {{3e305, 20.0, HUGE_VAL}, {1e306, 1e306, 353.21445776129366}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "observed " << c.observed << " yield " << c.yield);
    HistFactoryModel m;
    m.poi_index = 0;
    m.parameters = {free_param("mu", 1, 0, 10)};
    ModelChannel ch;
    ch.name = "big";
    ch.observed = {c.observed};
    ch.samples.push_back({"background", {c.yield}, {NormFactor{0}}});
    m.channels.push_back(std::move(ch));
    const std::vector<double> x = {1.0};
    tl_translate::pyhf::model::PlainNllEvaluator eval(m);
    for (const double v : {m.nll(x).value(), eval.nll(x).value()}) {
      if (std::isinf(c.expected)) {
        EXPECT_EQ(v, c.expected);
      } else {
        EXPECT_NEAR(v, c.expected, 1e-12 * c.expected);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, HfOverflow,
                         ::testing::Values(tl_compute::EvalMode::Fast, tl_compute::EvalMode::Parity));

}  // namespace
