// The survival models' worked examples, messages and edge rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/traits.hpp"
#include "inference/survival/censoring.hpp"
#include "inference/survival/cox.hpp"
#include "inference/survival/interval.hpp"
#include "inference/survival/parametric.hpp"

namespace {

using namespace tl_inference::survival;
using CT = CensoringType;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reduces a result to one text that can be compared: the error's message, or "<ok>" on success.
// One EXPECT_EQ can then check refusals and acceptances alike, and an unexpected success shows up
// as a text mismatch instead of a read of an error that is not there.
template <class R>
std::string message(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Takes the point by value so that a braced list such as {0.0} can be passed directly. It unwraps
// the result, so it is for points where a gradient is expected to exist; a test of whether one
// exists asks grad_nll_vec itself.
template <class M>
std::vector<double> grad(const M& m, std::vector<double> x) {
  return tl_core::grad_nll_vec(m, x).value();
}

TEST(Censoring, ParsesTheFourTextsOnly) {
  EXPECT_EQ(parse_censoring_type("exact").value(), CT::Exact);
  EXPECT_EQ(parse_censoring_type("right").value(), CT::Right);
  EXPECT_EQ(parse_censoring_type("left").value(), CT::Left);
  EXPECT_EQ(parse_censoring_type("interval").value(), CT::Interval);
  // The match is exact: a change of case or one space on either side is refused, and the message
  // quotes the text untouched, so a stray space stays visible between the quotes.
  for (const char* bad : {"Exact", "RIGHT", " left", "interval ", ""}) {
    EXPECT_EQ(message(parse_censoring_type(bad)), std::string("unknown censoring type: '") + bad + "'");
  }
  // The list parser stops at the first text it cannot read: 'Left' at index 1 is named, 'bogus' at
  // index 2 is not.
  const std::vector<std::string> texts = {"exact", "Left", "bogus"};
  EXPECT_EQ(message(parse_censoring_types(texts)), "unknown censoring type: 'Left'");
}

TEST(Censoring, ValidationMessagesInOrder) {
  struct Case {
    std::vector<double> lo, hi;
    std::vector<CT> kinds;
    std::string expected;
  };
  // Several cases break more than one rule, so the expected text also fixes which check comes
  // first. The first has lengths 0, 1 and 2 and is still reported as empty, not as a mismatch. The
  // four-row case is bad at index 1 (right, -1) and at index 3 (exact, 0), and the lower index is
  // reported. Finiteness covers both times: an infinite upper time stops an exact row whose lower
  // time is fine.
  const std::vector<Case> cases = {
      {{}, {1.0}, {CT::Exact, CT::Left}, "data must be non-empty"},
      {{1.0}, {1.0, 2.0}, {CT::Exact}, "time_lower/time_upper/censor_type length mismatch"},
      {{1.0}, {kInf}, {CT::Exact}, "non-finite time at index 0"},
      {{1.0, kNaN}, {1.0, 2.0}, {CT::Exact, CT::Exact}, "non-finite time at index 1"},
      {{0.0}, {0.0}, {CT::Exact}, "exact obs must have time > 0 at index 0"},
      {{-1.0}, {0.0}, {CT::Right}, "right-censored time must be >= 0 at index 0"},
      {{0.0}, {0.0}, {CT::Left}, "left-censored time_upper must be > 0 at index 0"},
      {{2.0}, {2.0}, {CT::Interval}, "interval obs requires 0 <= time_lower < time_upper at index 0"},
      {{1.0, -1.0, 1.0, 0.0},
       {1.0, 0.0, 1.0, 0.0},
       {CT::Exact, CT::Right, CT::Exact, CT::Exact},
       "right-censored time must be >= 0 at index 1"},
      // Passing rows: a right row at 0, a left row with a negative unused lower time, a tiny interval.
      {{0.0, -5.0, 0.0}, {-3.0, 2.0, 1e-300}, {CT::Right, CT::Left, CT::Interval}, "<ok>"},
  };
  // The accepted case also gives its right row an upper time of -3: the sign rules look only at
  // the time that the row's kind uses.
  for (const Case& c : cases) EXPECT_EQ(message(validate_interval_data(c.lo, c.hi, c.kinds)), c.expected);
}

TEST(Parametric, ExponentialKeepsSufficientStatistics) {
  const std::vector<double> t = {1.0, 2.0, 3.0};
  const std::vector<std::uint8_t> e = {1, 0, 1};
  const auto m = ExponentialSurvivalModel::create(t, e).value();
  EXPECT_EQ(m.total_time(), 6.0);
  EXPECT_EQ(m.n_events(), 2.0);
  // At log_rate 0 the rate is 1, so the value is rate * total time - events * log_rate = 6 - 0 =
  // 6. The gradient is rate * total time - events = 6 - 2 = 4. The two stored statistics are all
  // that either needs.
  EXPECT_EQ(m.nll(std::vector<double>{0.0}).value(), 6.0);
  EXPECT_EQ(grad(m, {0.0}), std::vector<double>{4.0});
  // The Weibull model with unit shape and scale is the same likelihood.
  const auto w = WeibullSurvivalModel::create(t, e).value();
  EXPECT_DOUBLE_EQ(w.nll(std::vector<double>{0.0, 0.0}).value(), 6.0);
  EXPECT_EQ(message(m.nll(std::vector<double>{kNaN})), "log_rate must be finite");
  EXPECT_EQ(message(w.nll(std::vector<double>{0.0, kInf})), "params must be finite");
  EXPECT_EQ(message(w.nll(std::vector<double>{0.0, 0.0, 0.0})), "params length mismatch");
}

TEST(Parametric, ConstructorMessages) {
  const std::vector<std::uint8_t> e3 = {1, 0, 1};
  // The zero belongs to a censored row and still stops the Weibull and log-normal models, which
  // work with ln t. The exponential likelihood needs only the sum of the times, so 0 is a valid
  // time there.
  const std::vector<double> with_zero = {1.0, 0.0, 3.0};
  EXPECT_EQ(message(ExponentialSurvivalModel::create(with_zero, e3)), "<ok>");
  EXPECT_EQ(message(WeibullSurvivalModel::create(with_zero, e3)), "weibull requires times > 0");
  EXPECT_EQ(message(LogNormalAftModel::create(with_zero, e3)), "lognormal requires times > 0");
  // A negative time later on is reported although a zero comes first.
  const std::vector<double> zero_then_negative = {0.0, 1.0, -2.0};
  // The check for finite, non-negative times runs over the whole series before the Weibull model
  // applies its own stricter rule, so -2.0 at index 2 wins over 0.0 at index 0.
  EXPECT_EQ(message(WeibullSurvivalModel::create(zero_then_negative, e3)), "times must be finite and >= 0");
  const std::vector<std::uint8_t> e2 = {1, 0};
  // These times also contain the zero that the log-normal model refuses; the length check comes
  // before it.
  EXPECT_EQ(message(LogNormalAftModel::create(with_zero, e2)), "times/events length mismatch: 3 vs 2");
  EXPECT_EQ(message(WeibullSurvivalModel::create(std::vector<double>{}, std::vector<std::uint8_t>{})),
            "times must be non-empty");
  // Negative zero compares equal to 0, so it passes the >= 0 test and needs no case of its own.
  const std::vector<double> neg_zero = {-0.0, 1.0, 2.0};
  EXPECT_EQ(message(ExponentialSurvivalModel::create(neg_zero, e3)), "<ok>");
}

TEST(Parametric, LogNormalSigmaAndTailFloor) {
  // The first row is an event at ln t = 0, the second is censored at ln t = 40.
  const std::vector<double> t = {1.0, std::exp(40.0)};
  const std::vector<std::uint8_t> e = {1, 0};
  const auto m = LogNormalAftModel::create(t, e).value();
  // The second parameter is ln(sigma). exp(-800) underflows to 0 and exp(800) overflows to
  // infinity, so a finite parameter can still give a sigma that is refused.
  EXPECT_EQ(message(m.nll(std::vector<double>{0.0, -800.0})), "sigma must be finite and > 0");
  EXPECT_EQ(message(m.nll(std::vector<double>{0.0, 800.0})), "sigma must be finite and > 0");
  // z = 40 for the censored row: its survival is below 1e-300 and contributes ln(1e-300).
  const double event_term = -0.9189385332046727;  // z = 0, sigma = 1, ln t = 0
  // The survival at z = 40 underflows to 0 in a double, and without the floor its logarithm would
  // make the value infinite. With it the sum is about 0.9189 + 690.7755 = 691.6945.
  EXPECT_NEAR(m.nll(std::vector<double>{0.0, 0.0}).value(), -(event_term + std::log(1e-300)), 1e-9);
}

TEST(Interval, ZeroLowerRowsAndLeftEquivalence) {
  // A right row at 0 adds nothing; an interval row from 0 is a left row with the same upper time.
  const std::vector<double> lo = {0.0, 0.0}, hi = {5.0, 1.7};
  const std::vector<CT> right_and_interval = {CT::Right, CT::Interval};
  // The lower time 3.0 lies above the upper time 1.7, which a left row accepts because it does not
  // use its lower time. In the same way the right row above ignores its upper time of 5.
  const std::vector<double> lo1 = {3.0}, hi1 = {1.7};
  const std::vector<CT> left = {CT::Left};
  const auto a = IntervalCensoredWeibullModel::create(lo, hi, right_and_interval).value();
  const auto b = IntervalCensoredWeibullModel::create(lo1, hi1, left).value();
  // Survival at time 0 is 1, so the right row adds ln 1 = 0 and the interval row's S(0) - S(1.7)
  // is 1 - S(1.7), the left row's probability. Time 0 needs care in the gradient: a term of the
  // form H(t) * ln t would be 0 times minus infinity there, which is NaN.
  for (const std::vector<double>& x : {std::vector<double>{0.3, 0.2}, std::vector<double>{-0.5, 1.1}}) {
    EXPECT_DOUBLE_EQ(a.nll(x).value(), b.nll(x).value());
    EXPECT_EQ(grad(a, x), grad(b, x));
  }
  const auto ea = IntervalCensoredExponentialModel::create(lo, hi, right_and_interval).value();
  const auto eb = IntervalCensoredExponentialModel::create(lo1, hi1, left).value();
  EXPECT_DOUBLE_EQ(ea.nll(std::vector<double>{0.4}).value(), eb.nll(std::vector<double>{0.4}).value());
  const auto la = IntervalCensoredLogNormalModel::create(lo, hi, right_and_interval).value();
  const auto lb = IntervalCensoredLogNormalModel::create(lo1, hi1, left).value();
  EXPECT_DOUBLE_EQ(la.nll(std::vector<double>{0.4, -0.2}).value(), lb.nll(std::vector<double>{0.4, -0.2}).value());
  EXPECT_EQ(grad(la, {0.4, -0.2}), grad(lb, {0.4, -0.2}));
}

TEST(Interval, FloorsAndTinyDifferences) {
  // Survival difference below 2e-131 and a left row with H_U = 1e-140: -300 each, no gradient.
  const std::vector<double> lo = {400.0, 0.0}, hi = {500.0, 1e-140};
  const std::vector<CT> kinds = {CT::Interval, CT::Left};
  const auto w = IntervalCensoredWeibullModel::create(lo, hi, kinds).value();
  // With unit shape and scale the interval row has S(400) - S(500), about e^-400 or 1.9e-174, and
  // the left row has ln(1e-140), about -322. Both fall below the floor, so the value is 300 + 300
  // = 600. A floored row does not vary with the parameters, hence a gradient of exactly 0 rather
  // than the slope of the logarithm before the cut.
  EXPECT_EQ(w.nll(std::vector<double>{0.0, 0.0}).value(), 600.0);
  EXPECT_EQ(grad(w, {0.0, 0.0}), (std::vector<double>{0.0, 0.0}));
  const auto e = IntervalCensoredExponentialModel::create(lo, hi, kinds).value();
  EXPECT_EQ(e.nll(std::vector<double>{0.0}).value(), 600.0);
  EXPECT_EQ(grad(e, {0.0}), std::vector<double>{0.0});
  // A left row whose survival at time_upper is 0 contributes log1p(-0) = 0.
  const std::vector<double> lo2 = {0.0}, hi2 = {1000.0};
  const std::vector<CT> left = {CT::Left};
  // e^-1000 underflows to 0 in a double, so the left row has probability 1 and costs nothing.
  EXPECT_EQ(IntervalCensoredExponentialModel::create(lo2, hi2, left)->nll(std::vector<double>{0.0}).value(), 0.0);
}

TEST(Interval, LeftRowNearSurvivalOneUsesTheExactDerivative) {
  // x_U = 5e-16: S_U rounds to within 1e-15 of 1. d/dlog_rate of -ln(1 - e^-x) is -x e^-x/(1 - e^-x) ≈ -1.
  const std::vector<double> lo = {0.0}, hi = {5e-16};
  const std::vector<CT> left = {CT::Left};
  const auto e = IntervalCensoredExponentialModel::create(lo, hi, left).value();
  // Doubles just below 1 are about 1.1e-16 apart, so 1 - S_U taken by subtraction would give
  // 5.55e-16 instead of 5e-16, and a derivative near -0.90. The tolerance of 1e-6 leaves no room
  // for that.
  EXPECT_NEAR(grad(e, {0.0})[0], -1.0, 1e-6);
  // Weibull with k = 1, λ = 1 is the same row; ∂/∂log_lambda is +1 and ∂/∂log_k is -ln(t)·1.
  const auto w = IntervalCensoredWeibullModel::create(lo, hi, left).value();
  const auto g = grad(w, {0.0, 0.0});
  // The sign is opposite to that of log_rate because the scale divides the time: raising
  // log_lambda lowers x_U.
  EXPECT_NEAR(g[1], 1.0, 1e-6);
  // The expected value is about 35.2, so the bound of 3.6e-5 amounts to a relative error of about
  // 1e-6, in line with the other two checks.
  EXPECT_NEAR(g[0], -std::log(5e-16), 1e-6 * 36.0);
}

TEST(Interval, LogNormalSigmaOnlyAtExactRows) {
  const std::vector<double> lo = {1.0, 0.0}, hi = {1.0, 2.0};
  const std::vector<CT> censored = {CT::Right, CT::Left};
  const auto c = IntervalCensoredLogNormalModel::create(lo, hi, censored).value();
  // Censored rows see sigma only through z = (ln t - mu) / sigma. An infinite sigma gives z = 0
  // and a survival of one half, so the value stays finite. An exact row also needs the ln(sigma)
  // term of the density, which is why the same point is refused below.
  EXPECT_TRUE(c.nll(std::vector<double>{0.0, 800.0}).has_value());
  const std::vector<CT> with_exact = {CT::Exact, CT::Left};
  const auto x = IntervalCensoredLogNormalModel::create(lo, hi, with_exact).value();
  EXPECT_EQ(message(x.nll(std::vector<double>{0.0, 800.0})), "sigma must be finite and > 0, got inf");
  EXPECT_EQ(message(x.nll(std::vector<double>{0.0, -800.0})), "sigma must be finite and > 0, got 0");
  // The gradient has a result at the very point where nll has just returned an error, so success
  // of one call does not imply success of the other.
  EXPECT_TRUE(tl_core::grad_nll_vec(x, std::vector<double>{0.0, 800.0}).has_value());
}

TEST(Interval, AftCentringAndMessages) {
  using tl_core::RowMajorView;
  const std::vector<double> lo = {1.0, 2.0, 0.5}, hi = {1.0, 3.0, 0.5};
  const std::vector<CT> kinds = {CT::Exact, CT::Interval, CT::Right};
  // The second column is constant: it centres to zeros, so its beta has no effect.
  const std::vector<double> x = {0.2, 7.0, -1.0, 7.0, 0.5, 7.0};
  // The view reads x row by row: three rows of two columns, so x[3] is row 1, column 1.
  const auto m = IntervalCensoredWeibullAftModel::create(lo, hi, kinds, RowMajorView(x.data(), 3, 2)).value();
  // One shape parameter plus one beta for each of the two columns; the names show that there is no
  // intercept.
  EXPECT_EQ(m.dim(), 3u);
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"log_k", "beta1", "beta2"}));
  // The mean of three sevens is exactly 7, so the centred column is exactly 0 and a beta of 9 must
  // give the same bits as a beta of 0.
  EXPECT_EQ(m.nll(std::vector<double>{0.1, 0.4, 0.0}).value(), m.nll(std::vector<double>{0.1, 0.4, 9.0}).value());
  EXPECT_EQ(grad(m, {0.1, 0.4, 3.0})[2], 0.0);
  EXPECT_EQ(message(IntervalCensoredWeibullAftModel::create(lo, hi, kinds, RowMajorView(x.data(), 2, 2))),
            "covariates length mismatch: expected 3\u00d72=6, got 4");
  // With no columns the expected length would be 3 x 0 = 0, which an empty view satisfies, so the
  // length check alone would let it through.
  EXPECT_EQ(message(IntervalCensoredWeibullAftModel::create(lo, hi, kinds, RowMajorView())),
            "covariates must have at least 1 column");
  // The nested-list form names the first row whose length differs from that of row 0.
  EXPECT_EQ(message(IntervalCensoredWeibullAftModel::create(lo, hi, kinds, {{1.0, 2.0}, {3.0}, {4.0, 5.0}})),
            "covariates must be rectangular: row 1 has len 1, expected 2");
  std::vector<double> bad = x;
  bad[3] = kNaN;
  EXPECT_EQ(message(IntervalCensoredWeibullAftModel::create(lo, hi, kinds, RowMajorView(bad.data(), 3, 2))),
            "covariates must contain only finite values");
  // A column count whose product with n overflows 64 bits is reported exactly.
  const std::size_t huge = (std::numeric_limits<std::size_t>::max() / 3) + 2;
  // Here huge is 6148914691236517207, and three times that is 2^64 + 5. In 64 bits the product
  // would wrap to 5, so the message has to be built from a wider result. The view has a null
  // pointer and no rows, so the refusal must come before an element is read.
  EXPECT_EQ(message(IntervalCensoredWeibullAftModel::create(lo, hi, kinds, RowMajorView(nullptr, 0, huge))),
            "covariates length mismatch: expected 3\u00d76148914691236517207=18446744073709551621, got 0");
  EXPECT_EQ(message(m.nll(std::vector<double>{0.0, 0.0})), "params length mismatch");
}

// ---- Cox ------------------------------------------------------------------------------------

const std::vector<double> kT = {1.0, 1.0, 2.0, 3.0};
const std::vector<std::uint8_t> kE = {1, 1, 0, 1};
const std::vector<std::vector<double>> kX = {{1.0}, {2.0}, {3.0}, {4.0}};

TEST(Cox, WorkedExampleIsThePartialLikelihoodItself) {
  const auto b = CoxPhModel::create(kT, kE, kX, CoxTies::Breslow).value();
  const auto e = CoxPhModel::create(kT, kE, kX, CoxTies::Efron).value();
  // At beta 0 each weight is 1. The two events at time 1 face four rows at risk, giving 2 ln 4
  // under Breslow, and the event at time 3 is alone and adds ln 1 = 0. Efron takes half of the
  // tied events' weight off the second denominator: 4 - 2/2 = 3.
  EXPECT_NEAR(b.nll(std::vector<double>{0.0}).value(), 2.0 * std::log(4.0), 1e-12);
  EXPECT_NEAR(grad(b, {0.0})[0], 2.0, 1e-12);
  EXPECT_NEAR(e.nll(std::vector<double>{0.0}).value(), std::log(4.0) + std::log(3.0), 1e-12);
  // The gradient sums the risk-set mean less the event's covariate. Breslow: (2.5 - 1) + (2.5 - 2)
  // = 2. Efron's second mean is (10 - 3/2) / 3 = 17/6, so 2.5 + 17/6 - 3 = 7/3. The last event
  // adds 4 - 4 = 0 in both.
  EXPECT_NEAR(grad(e, {0.0})[0], 7.0 / 3.0, 1e-12);
  EXPECT_EQ(e.n_events(), 3u);
}

TEST(Cox, CentringAndSingleEventTies) {
  // The partial likelihood depends only on differences between rows, so a constant added to a
  // column must cancel. The comparison allows 1e-10 because subtracting a mean near 1000 rounds
  // differently.
  std::vector<std::vector<double>> shifted = kX;
  for (auto& r : shifted) r[0] += 1000.0;
  const auto a = CoxPhModel::create(kT, kE, kX, CoxTies::Efron).value();
  const auto s = CoxPhModel::create(kT, kE, shifted, CoxTies::Efron).value();
  EXPECT_NEAR(a.nll(std::vector<double>{0.3}).value(), s.nll(std::vector<double>{0.3}).value(), 1e-10);
  EXPECT_NEAR(grad(a, {0.3})[0], grad(s, {0.3})[0], 1e-10);
  // Without tied events the two methods agree; +0.0 and -0.0 form one group.
  const std::vector<double> t = {0.0, -0.0, 2.0, 3.0};
  const std::vector<std::uint8_t> ev = {1, 0, 1, 0};
  const auto b2 = CoxPhModel::create(t, ev, kX, CoxTies::Breslow).value();
  const auto e2 = CoxPhModel::create(t, ev, kX, CoxTies::Efron).value();
  // Each group holds at most one event, so Efron's fraction is 0/1 = 0 and nothing is taken off
  // the denominator.
  EXPECT_DOUBLE_EQ(b2.nll(std::vector<double>{0.7}).value(), e2.nll(std::vector<double>{0.7}).value());
  // Event at time 0 with four rows at risk (both zeros included): -(x₀β - ln Σ w).
  const double m = 2.5;  // column mean
  double s0 = 0.0;
  for (double v : {1.0, 2.0, 3.0, 4.0}) s0 += std::exp((v - m) * 0.7);
  // The first term is the event with covariate 1 against all four rows, the second the event with
  // covariate 3 at time 2 against the last two. If the two zeros were told apart, the first risk
  // set would lose or gain a row.
  double expected = -((1.0 - m) * 0.7 - std::log(s0));
  expected += -((3.0 - m) * 0.7 - std::log(std::exp((3.0 - m) * 0.7) + std::exp((4.0 - m) * 0.7)));
  EXPECT_NEAR(b2.nll(std::vector<double>{0.7}).value(), expected, 1e-12);
}

TEST(Cox, WeightClampLeavesEtaUnclamped) {
  const std::vector<double> t = {1.0, 2.0};
  const std::vector<std::uint8_t> ev = {1, 0};
  const std::vector<std::vector<double>> x = {{1.0}, {-1.0}};
  const auto m = CoxPhModel::create(t, ev, x, CoxTies::Breslow).value();
  // β = 800: η = ±800, weights exp(±700); the event row's η enters unclamped.
  const double expected = -(800.0 - std::log(std::exp(700.0) + std::exp(-700.0)));
  // The column mean is 0, so eta is 800 for the event row. exp(800) would overflow a double, while
  // the clamped sum has logarithm 700. The value is therefore -(800 - 700) = -100, below the 0
  // that a true partial likelihood could reach.
  EXPECT_NEAR(m.nll(std::vector<double>{800.0}).value(), expected, 1e-9);
}

TEST(Cox, ConstructorMessagesInOrder) {
  const std::vector<double> t2 = {1.0, 2.0};
  const std::vector<std::uint8_t> e2 = {1, 0}, none = {0, 0};
  const double nan = kNaN;
  struct Case {
    std::vector<double> t;
    std::vector<std::uint8_t> e;
    std::vector<std::vector<double>> x;
    std::string expected;
  };
  // Most cases break a later rule too, which fixes the order: times, then the shape of X, then the
  // event count, then the contents of X. The all-censored case has a ragged X and is still
  // reported for its events. In the last case the NaN in row 0 is reported before the short row 1.
  // An empty first row counts as no columns, whatever follows.
  const std::vector<Case> cases = {
      {{}, {}, {{1.0}}, "times must be non-empty"},
      {t2, {1}, {{1.0}}, "times/events length mismatch: 2 vs 1"},
      {{1.0, -1.0}, e2, {{1.0}}, "times must be finite and >= 0"},
      {t2, e2, {}, "X must have at least 1 feature column"},
      {t2, e2, {{}, {1.0}}, "X must have at least 1 feature column"},
      {{1.0, 2.0, 3.0}, {1, 0, 0}, {{1.0}, {2.0}}, "X must have n rows: expected 3, got 2"},
      {t2, none, {{1.0, 2.0}, {3.0}}, "need at least one event"},
      {t2, e2, {{1.0, 2.0}, {3.0}}, "X must be rectangular: row 1 has len 1, expected 2"},
      {t2, e2, {{1.0, nan}, {3.0}}, "X must contain only finite values"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(CoxPhModel::create(c.t, c.e, c.x, CoxTies::Efron)), c.expected);
  }
  const auto m = CoxPhModel::create(kT, kE, {{1, 0, 2}, {2, 1, 1}, {3, 0, 0}, {4, 1, 5}}, CoxTies::Efron).value();
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"beta1", "beta2", "beta3"}));
  EXPECT_EQ(message(m.nll(std::vector<double>{0.0, kNaN, 0.0})), "params must be finite");
  EXPECT_EQ(message(m.nll(std::vector<double>{0.0, 0.0, 0.0, 0.0})), "params length mismatch");
}

// A model of listed rows (with repeats, out of order, ties in time) is the model of those rows
// copied out: the same value and gradient bit for bit. The checks are those of the copy, after
// the lengths of the arrays the rows index into; an index past them is refused.
TEST(Cox, RowListIsTheModelOfTheCopiedRows) {
  const std::vector<double> t = {2.0, 1.0, 2.0, 5.0, 3.0, 1.0};
  const std::vector<std::uint8_t> e = {1, 0, 1, 1, 0, 1};
  const std::vector<std::vector<double>> x = {{0.5, 1.0}, {-1.0, 2.0}, {0.25, -3.0},
                                              {2.0, 0.0}, {1.5, 1.5},  {-0.5, 0.75}};
  // Row 0 is drawn three times and row 2 once, both events at time 2, so the model sees four tied
  // events there and the two tie methods take different paths. The list gives 8 observations and 6
  // events.
  const std::vector<std::size_t> rows = {3, 0, 0, 5, 2, 4, 0, 1};
  std::vector<double> tc;
  std::vector<std::uint8_t> ec;
  std::vector<std::vector<double>> xc;
  for (std::size_t i : rows) {
    tc.push_back(t[i]);
    ec.push_back(e[i]);
    xc.push_back(x[i]);
  }
  const std::vector<double> beta = {0.4, -0.3};
  for (CoxTies ties : {CoxTies::Breslow, CoxTies::Efron}) {
    const auto listed = CoxPhModel::create(t, e, x, rows, ties).value();
    const auto copied = CoxPhModel::create(tc, ec, xc, ties).value();
    EXPECT_EQ(listed.n_obs(), rows.size());
    EXPECT_EQ(listed.n_events(), copied.n_events());
    EXPECT_EQ(listed.nll(beta).value(), copied.nll(beta).value());
    EXPECT_EQ(grad(listed, beta), grad(copied, beta));
  }
  const std::vector<std::uint8_t> none(t.size(), 0);
  std::vector<std::vector<double>> ragged = x;
  ragged[4] = {1.0};
  std::vector<double> negative = t;
  negative[1] = -1.0;
  // Of these two rows only row 0 is an event, which is enough for a valid model.
  const std::vector<std::size_t> some = {0, 4};
  EXPECT_EQ(message(CoxPhModel::create(t, e, x, std::vector<std::size_t>{0, 6}, CoxTies::Efron)),
            "row index out of range");
  EXPECT_EQ(message(CoxPhModel::create(t, std::vector<std::uint8_t>{1}, x, some, CoxTies::Efron)),
            "times/events length mismatch: 6 vs 1");
  // Index 4 lies outside the four rows of kX, yet the length of X is what gets reported: the
  // source arrays are compared before an index is used.
  EXPECT_EQ(message(CoxPhModel::create(t, e, kX, some, CoxTies::Efron)), "X must have n rows: expected 6, got 4");
  EXPECT_EQ(message(CoxPhModel::create(t, e, x, std::vector<std::size_t>{}, CoxTies::Efron)),
            "times must be non-empty");
  EXPECT_EQ(message(CoxPhModel::create(negative, e, x, some, CoxTies::Efron)), "<ok>");  // row 1 not drawn
  EXPECT_EQ(message(CoxPhModel::create(negative, e, x, std::vector<std::size_t>{1}, CoxTies::Efron)),
            "times must be finite and >= 0");
  EXPECT_EQ(message(CoxPhModel::create(t, none, x, some, CoxTies::Efron)), "need at least one event");
  // The short row is number 4 in the source but second in the list, and the message counts
  // positions in the list: row 1.
  EXPECT_EQ(message(CoxPhModel::create(t, e, ragged, some, CoxTies::Efron)),
            "X must be rectangular: row 1 has len 1, expected 2");
}

}  // namespace

// A design large enough to be evaluated in blocks of rows on the pool: value and gradient
// agree with a long-double serial pass over the groups (the textbook running sums S0, S1), and
// the value-only, gradient-only and fused evaluations agree with each other.
TEST(Cox, BlockedEvaluationAgreesWithASerialPass) {
  constexpr std::size_t n = 40'003, p = 4;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z;
  std::exponential_distribution<double> ex(1.0);
  std::vector<std::vector<double>> x(n, std::vector<double>(p));
  std::vector<double> times(n);
  std::vector<std::uint8_t> events(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (double& v : x[i]) v = z(rng);
    // Rounding up puts the times on whole numbers; about 2% of the rows, some 800, share time 1
    // alone.
    times[i] = std::ceil(ex(rng) * 50.0);  // heavy ties
    events[i] = i % 3 != 0;
  }
  const std::vector<double> b{0.3, -0.2, 0.1, 0.05};
  for (CoxTies ties : {CoxTies::Breslow, CoxTies::Efron}) {
    const auto m = *CoxPhModel::create(times, events, x, ties);
    // Serial reference on the centred design, descending time.
    std::vector<long double> mean(p, 0.0L);
    for (const auto& r : x)
      for (std::size_t j = 0; j < p; ++j) mean[j] += r[j];
    for (auto& v : mean) v /= n;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Descending time lets the risk set grow by addition: when a group is reached, the running
    // sums hold each row with an equal or later time.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) { return times[a] > times[c]; });
    long double ll = 0.0L, s0 = 0.0L;
    std::vector<long double> s1(p, 0.0L), grad(p, 0.0L);
    // The step is the assignment of end at the bottom; each pass handles the rows order[k] to
    // order[end - 1], which share one time.
    for (std::size_t k = 0; k < n;) {
      std::size_t end = k;
      while (end < n && times[order[end]] == times[order[k]]) ++end;
      long double d = 0.0L, eta_d = 0.0L, w_d = 0.0L;
      std::vector<long double> sx(p, 0.0L), sw(p, 0.0L);
      for (std::size_t q = k; q < end; ++q) {
        const std::size_t i = order[q];
        long double eta = 0.0L;
        for (std::size_t j = 0; j < p; ++j) eta += (x[i][j] - mean[j]) * b[j];
        // No clamp is needed here: with these small betas eta stays far inside the range of +-700.
        const long double w = std::exp(eta);
        s0 += w;
        for (std::size_t j = 0; j < p; ++j) s1[j] += w * (x[i][j] - mean[j]);
        // A censored row has already joined the risk sums above; only events add to the tied-event
        // sums.
        if (!events[i]) continue;
        d += 1.0L;
        eta_d += eta;
        w_d += w;
        for (std::size_t j = 0; j < p; ++j) {
          sx[j] += x[i][j] - mean[j];
          sw[j] += w * (x[i][j] - mean[j]);
        }
      }
      if (d > 0.0L) {
        ll += eta_d;
        // Runs once per event, after the whole group has joined s0 and s1. With d = 2, Efron uses
        // the fractions 0 and 1/2, while Breslow uses 0 twice and so repeats the same term.
        for (long double r = 0.0L; r < d; r += 1.0L) {
          const long double f = ties == CoxTies::Efron ? r / d : 0.0L;
          ll -= std::log(s0 - w_d * f);
          for (std::size_t j = 0; j < p; ++j) grad[j] -= (s1[j] - f * sw[j]) / (s0 - w_d * f);
        }
        for (std::size_t j = 0; j < p; ++j) grad[j] += sx[j];
      }
      k = end;
    }
    std::vector<double> g(p), g_only(p);
    const double v = *m.nll_grad(b, g);
    ASSERT_TRUE(m.grad_nll(b, g_only));
    // The bound is relative to the value, which sums over some 26,700 events; the gradient below
    // gets an absolute bound.
    EXPECT_NEAR(v, -static_cast<double>(ll), 1e-11 * v);
    EXPECT_EQ(*m.nll(b), v);
    for (std::size_t j = 0; j < p; ++j) {
      EXPECT_NEAR(g[j], -static_cast<double>(grad[j]), 1e-8) << j;
      EXPECT_EQ(g[j], g_only[j]) << j;
    }
  }
}
