// Expected data, likelihood (plain, prepared, both evaluation modes) and the fused
// value-and-gradient path of hand-built models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "compute/switches.hpp"
#include "inference/histfactory/hf_test_models.hpp"
#include "support/pool.hpp"

using namespace hf_test;

namespace {

// The destructor sets Fast rather than the mode found on entry, so guards don't nest: leaving an
// inner one would also end the outer one's Parity. The mode is shared state outside the guard,
// which is why each guard sits in a scope that ends with the evaluations it is meant for.
struct ModeGuard {
  explicit ModeGuard(tl_compute::EvalMode m) { tl_compute::set_eval_mode(m); }
  ~ModeGuard() { tl_compute::set_eval_mode(tl_compute::EvalMode::Fast); }
};

// Builds a fresh prepared form on each call, so nothing carries over between evaluations. A
// refused evaluation is recorded with its error text, and the NaN returned in its place keeps the
// test running without passing for a real likelihood value.
double prepared_nll(const HistFactoryModel& m, const std::vector<double>& x) {
  auto p = m.prepared();
  auto v = p.nll(x);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return v.value_or(NAN);
}

// The gradient buffer must hold m.dim() entries before the call, since the evaluation writes into
// it and returns only the value. Pass `value` to compare the likelihood from the same pass that
// produced the gradient.
std::vector<double> fused_grad(const HistFactoryModel& m, const std::vector<double>& x, double* value = nullptr) {
  auto p = m.prepared();
  std::vector<double> g(m.dim());
  auto v = m.nll_grad_prepared(p, x, g);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  if (value) *value = v.value_or(NAN);
  return g;
}

}  // namespace

TEST(HfModel, TwoBinReferenceValues) {
  const auto m = hello_model();
  const std::vector<double> init{1, 1, 1};
  // Reference: sum of -log Poisson(51 | 62), -log Poisson(48 | 63) and the two auxiliary
  // terms with the continuous lnGamma (scipy.stats.poisson.logpmf / scipy.special.gammaln).
  EXPECT_LT(rel(m.nll(init).value(), 15.387627173157455), 1e-12);
  EXPECT_LT(rel(prepared_nll(m, init), 15.387627173157455), 1e-12);
  {
    // The braces end Parity before the checks below, which therefore run in Fast again.
    ModeGuard parity(tl_compute::EvalMode::Parity);
    EXPECT_LT(rel(prepared_nll(m, init), 15.387627173157455), 1e-12);
  }
  // Exact comparison is possible because the signal (12, 11) and background (50, 52) add up to
  // whole numbers when all parameters are 1.
  EXPECT_EQ(m.expected_data(init).value(), (std::vector<double>{62, 63}));
  // This form appends the auxiliary expectations to the main bins. With both gammas at 1 they are
  // the tau values themselves: (50/3)^2 = 277.78 and (52/7)^2 = 55.18.
  const auto full = m.expected_data_pyhf(init).value();
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(full[0], 62);
  EXPECT_EQ(full[1], 63);
  EXPECT_LT(rel(full[2], 277.7777777777778), 1e-15);
  EXPECT_LT(rel(full[3], 55.183673469387756), 1e-15);

  const std::vector<double> x{0.5, 1.1, 0.9};
  // The first entry can be checked by hand. At this point the means are 0.5 * 12 + 1.1 * 50 = 61
  // and 0.5 * 11 + 0.9 * 52 = 52.3, so the slope in the signal strength is 12 (1 - 51/61) + 11 (1
  // - 48/52.3) = 2.8716.
  const std::vector<double> expect{2.8716108202990327, 33.44924656400068, -1.8561846663458246};
  std::vector<double> g(3);
  ASSERT_TRUE(m.grad_nll(x, g).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_LT(rel(g[i], expect[i]), 1e-10) << i;
  double v = 0;
  // Reuses g for the fused path, so both gradient implementations are held to the same constants
  // and not merely to each other.
  g = fused_grad(m, x, &v);
  for (int i = 0; i < 3; ++i) EXPECT_LT(rel(g[i], expect[i]), 1e-10) << i;
  EXPECT_LT(rel(v, m.nll(x).value()), 1e-13);
}

TEST(HfModel, NormsysInterpolationTable) {
  // Values of the code4 polynomial (coefficients solved for value, first and second
  // derivative of 1.2^a / 0.8^-a at +-1).
  EXPECT_LT(rel(normsys_code4(0.5, 1.2, 0.8), 1.097439640079033), 1e-15);
  // A plain exponential would give 0.8^0.5 = 0.8944 here, so the tolerance also tells the
  // polynomial apart from code1.
  EXPECT_LT(rel(normsys_code4(-0.5, 1.2, 0.8), 0.8966469005863917), 1e-15);
  for (std::uint8_t code : {kNormsysCode1, kNormsysCode4}) {
    EXPECT_EQ(normsys_factor(1.0, 1.2, 0.8, code), 1.2);
    EXPECT_EQ(normsys_factor(-1.0, 1.2, 0.8, code), 0.8);
    EXPECT_EQ(normsys_factor(0.0, 1.2, 0.8, code), 1.0);
    // lo = 0: the linear fallback in both codes.
    EXPECT_EQ(normsys_factor(-1.0, 1.3, 0.0, code), 0.0);
    EXPECT_EQ(normsys_factor(1.0, 1.3, 0.0, code), 1.3);
    // The fallback line is not clamped: below zero the factor is 1 + alpha (1 - lo), hence 1 - 2 =
    // -1. Negative factors are legal at this level; the floor is applied later, to the summed
    // yield of a bin.
    EXPECT_EQ(normsys_factor(-2.0, 1.3, 0.0, code), -1.0);
  }
  // code1 has a kink at 0, code4 is smooth there.
  const double h = 1e-6;
  // Right-hand slope minus left-hand slope at 0. For code1 these are ln 1.2 = 0.182 and -ln 0.8 =
  // 0.223, a jump of about -0.041; for a smooth curve the difference shrinks with h.
  const double k1 = (normsys_factor(h, 1.2, 0.8, 0) - 1.0) / h - (1.0 - normsys_factor(-h, 1.2, 0.8, 0)) / h;
  const double k4 = (normsys_factor(h, 1.2, 0.8, 1) - 1.0) / h - (1.0 - normsys_factor(-h, 1.2, 0.8, 1)) / h;
  EXPECT_GT(std::fabs(k1), 1e-2);
  EXPECT_LT(std::fabs(k4), 1e-4);
  // Coordinates: Gamma r = 0.1 at 1.1 and LogNormal r = 0.1 at 1 are both alpha = 1.
  EXPECT_NEAR(normsys_alpha(1.1, ConstraintTerm::gamma(0.1)), 1.0, 1e-14);
  EXPECT_NEAR(normsys_alpha(1.0, ConstraintTerm::log_normal(0.1)), 1.0, 1e-14);
  // A default constraint term leaves the parameter value unchanged as the interpolation
  // coordinate.
  EXPECT_EQ(normsys_alpha(0.3, ConstraintTerm{}), 0.3);
  // Histosys: code0 halves, code2 at 2, code4p exact at +-1.
  EXPECT_EQ(histosys_delta(0.5, 7, 10, 12, kHistosysCode0), 1.0);
  // The arguments run lo, nominal, hi, so the negative side scales 10 - 7: -0.5 * 3 = -1.5.
  EXPECT_EQ(histosys_delta(-0.5, 7, 10, 12, kHistosysCode0), -1.5);
  // Beyond 1, code2 continues as a straight line. It starts at hi - nominal = 2 with slope 2.5 + 2
  // * (-0.5) = 1.5, giving 3.5 at alpha = 2; the quadratic itself would give 3.
  EXPECT_EQ(histosys_delta(2.0, 7, 10, 12, kHistosysCode2), 5.0 + 3.0 * (9.5 - 10.0));
  EXPECT_EQ(histosys_delta(1.0, 7, 10, 12, kHistosysCode4p), 2.0);
  EXPECT_EQ(histosys_delta(-1.0, 7, 10, 12, kHistosysCode4p), -3.0);
  EXPECT_EQ(histosys_delta(0.5, 7, 10, 12, 9), 1.0);  // unknown code byte: code0
}

TEST(HfModel, GradientMatchesFiniteDifferencesForEveryCode) {
  for (std::uint8_t ncode : {kNormsysCode1, kNormsysCode4}) {
    for (std::uint8_t hcode : {kHistosysCode0, kHistosysCode2, kHistosysCode4p}) {
      const auto m = rich_model(ncode, hcode);
      // Two points lie inside +-1 and two outside, on both signs, so the inner and the
      // extrapolated forms are both differentiated. The joins at 0 and +-1 are avoided because a
      // central difference straddling a kink has no single slope to match.
      for (double alpha : {-1.5, -0.5, 0.5, 1.5}) {
        const auto x = rich_point(alpha);
        double v = 0;
        const auto g = fused_grad(m, x, &v);
        EXPECT_LT(rel(v, m.nll(x).value()), 1e-12);
        const auto fd = central_differences(m, x);
        for (std::size_t i = 0; i < x.size(); ++i) {
          // The tolerance is relative for large components and absolute for those below 1, where
          // finite-difference noise would swamp a relative bound.
          EXPECT_NEAR(g[i], fd[i], 1e-6 * std::max(1.0, std::fabs(fd[i])))
              << "normsys " << int(ncode) << " histosys " << int(hcode) << " alpha " << alpha << " param " << i;
        }
      }
    }
  }
}

TEST(HfModel, FastAndParityAgreeOnLargeSparseModel) {
  const auto m = generated_model(1000, 0.6, 11);
  auto p = m.prepared();
  // A precondition of the test: if the generated model had fewer empty bins, the comparison below
  // could pass without reaching the kernel it is meant to cover.
  ASSERT_GE(double(p.n_zero()) / double(p.n_main()), 0.5);  // the scalar sparse kernel in fast mode
  std::vector<double> x = m.parameter_init();
  x[0] = 1.7;
  x[1] = 0.3;
  x[2] = -0.6;
  const double fast = p.nll(x).value();
  double parity;
  {
    // Both modes evaluate the same prepared object, so a difference can only arise in the
    // evaluation, not in the preparation.
    ModeGuard g(tl_compute::EvalMode::Parity);
    parity = p.nll(x).value();
  }
  EXPECT_LT(rel(fast, parity), 1e-12);
  EXPECT_LT(rel(fast, m.nll(x).value()), 1e-12);
  // Fewer zeros: the vector sparse kernel.
  const auto m2 = generated_model(1000, 0.3, 12);
  auto p2 = m2.prepared();
  const double f2 = p2.nll(x).value();
  // f2 is taken before this guard, in Fast. The guard then lasts to the end of the test, so the
  // plain value of m2 is also computed in Parity. Reusing x requires both generated models to have
  // the same parameter count.
  ModeGuard g(tl_compute::EvalMode::Parity);
  EXPECT_LT(rel(f2, p2.nll(x).value()), 1e-12);
  EXPECT_LT(rel(f2, m2.nll(x).value()), 1e-12);
}

TEST(HfModel, PoissonAndConstraintTermEdgeCases) {
  HistFactoryModel m;
  m.parameters = {free_param("mu", 1, 0, 10)};
  ModelChannel ch;
  ch.name = "c";
  ch.samples.push_back({"s", {2.0, 0.0}, {NormFactor{0}}});
  ch.observed = {0.0, 2.0};
  m.channels.push_back(ch);
  const std::vector<double> one{1.0};
  // Observed 0 with mean 2 gives exactly 2; mean 0 with k = 2 is floored at 1e-10.
  const double expect = 2.0 + (1e-10 - 2.0 * std::log(1e-10) + std::log(2.0));
  EXPECT_LT(rel(m.nll(one).value(), expect), 1e-15);
  EXPECT_LT(rel(prepared_nll(m, one), expect), 1e-15);

  // A normsys parameter at its centre: ln 1 + 0.5 ln 2 pi.
  m.parameters.push_back(gauss_param("ns", 0, -5, 5, 0, 1));
  // At 0 the normsys factor is exactly 1, so the channel's part stays at `expect` and only the new
  // constraint term is added.
  m.channels[0].samples[0].modifiers.push_back(NormSys{1, 1.1, 0.9, kNormsysCode4});
  EXPECT_LT(rel(m.nll(std::vector<double>{1, 0}).value(), expect + kHalfLn2Pi), 1e-15);
  EXPECT_LT(rel(prepared_nll(m, {1, 0}), expect + kHalfLn2Pi), 1e-15);

  // Gamma r = 0.1 at 1: 101 ln 0.01 + lnGamma(101) + 100 (scipy.stats.gamma.logpdf(1, a=101,
  // scale=0.01) = 1.3828132292337187).
  Parameter gp = gauss_param("g", 1, 1e-10, 5, 1, 0.1);
  gp.constraint_term = ConstraintTerm::gamma(0.1);
  // With no channels the likelihood reduces to the constraint terms, which lets a single term be
  // compared with its reference.
  HistFactoryModel only;
  only.parameters = {gp};
  EXPECT_LT(rel(only.nll(one).value(), -1.3828132292337187), 1e-13);
  EXPECT_LT(rel(prepared_nll(only, one), -1.3828132292337187), 1e-13);
  // Uniform and NoSys contribute nothing; neither does an unconstrained parameter.
  only.parameters[0].constraint_term = ConstraintTerm::uniform();
  EXPECT_EQ(only.nll(one).value(), 0.0);
  only.parameters[0].constraint_term = ConstraintTerm::no_sys();
  EXPECT_EQ(prepared_nll(only, one), 0.0);

  // A Gamma parameter at 0 is floored and gets no derivative from its term.
  only.parameters[0].constraint_term = ConstraintTerm::gamma(0.1);
  std::vector<double> g(1);
  // The term's slope is 100 - 100 / x, which diverges at 0; the exact zero checked below shows
  // that the floored value does not pass it on.
  ASSERT_TRUE(only.grad_nll(std::vector<double>{0.0}, g).has_value());
  EXPECT_EQ(g[0], 0.0);
}

// Two contracts meet here. The prepared path treats a non-finite parameter as a successful
// evaluation worth +inf, while the plain path and the model's own gradients return an error.
// Callers that switch between them must handle both outcomes.
TEST(HfModel, NonFiniteYieldsInThePreparedPath) {
  const auto m = hello_model();
  const std::vector<double> x{NAN, 1, 1};
  EXPECT_EQ(prepared_nll(m, x), std::numeric_limits<double>::infinity());
  // The plain path and the gradients refuse the parameters outright.
  EXPECT_EQ(m.nll(x).error().display(), "Validation error: params must contain only finite values");
  EXPECT_TRUE(m.nll(x).error().is_non_finite_refusal());
  std::vector<double> g3(3);
  EXPECT_TRUE(m.grad_nll(x, g3).error().is_non_finite_refusal());
  EXPECT_TRUE(m.gradient_reverse(std::vector<double>{1, INFINITY, 1}).error().is_non_finite_refusal());
  auto p = m.prepared();
  std::vector<double> g(3);
  EXPECT_EQ(p.nll_grad(x, g).value(), std::numeric_limits<double>::infinity());
}

TEST(HfModel, ExcludedChannelContributesNothing) {
  auto m = rich_model(kNormsysCode4, kHistosysCode4p);
  const auto x = rich_point(0.5);
  // The names say which channel remains: only_b drops channel 0 and only_a drops channel 1.
  auto only_b = m;
  only_b.channels[0].included = false;
  auto only_a = m;
  only_a.channels[1].included = false;
  const double all = m.nll(x).value();
  const double a = only_b.nll(x).value();
  const double b = only_a.nll(x).value();
  // Constraint terms are counted once in every variant.
  auto none = m;
  none.channels[0].included = none.channels[1].included = false;
  const double c = none.nll(x).value();
  // With c holding the constraint terms alone, a - c and b - c are the two channels' own parts.
  // Adding c once rebuilds the full value; plain a + b would count the constraints twice.
  EXPECT_NEAR(all, (a - c) + (b - c) + c, 1e-9);
  EXPECT_LT(rel(prepared_nll(only_b, x), a), 1e-12);
  auto p = only_a.prepared();
  ASSERT_TRUE(p.channel_mask().has_value());
  // Exclusion affects the likelihood only: expected data still lists the bins of every channel, so
  // offsets into it do not depend on the mask.
  EXPECT_EQ(only_a.expected_data(x).value(), m.expected_data(x).value());
  const auto g = fused_grad(only_a, x);
  const auto fd = central_differences(only_a, x);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(g[i], fd[i], 1e-6 * std::max(1.0, std::fabs(fd[i])));
}

TEST(HfModel, TemplateMorphingAndShortSamples) {
  HistFactoryModel m;
  m.parameters = {free_param("t", 2, 0, 10)};
  ModelChannel ch;
  ch.name = "c";
  ch.observed = {1, 1, 1};
  ch.samples.push_back({"first", {0, 0, 0}, {}});
  // Each inner list holds one bin's polynomial coefficients in the parameter, lowest order first,
  // and the result replaces the nominal 9s. At t = 2, bin 0 gives 1 + 2 * 2 = 5, bin 1 the
  // constant 3, and bin 2, which has no list, 0.
  ch.samples.push_back({"m", {9, 9, 9}, {TemplateMorphing{{{1, 2}, {3}}, 0}}});
  m.channels.push_back(ch);
  EXPECT_EQ(m.expected_data(std::vector<double>{2.0}).value(), (std::vector<double>{5, 3, 0}));
  auto bad = m;
  // The index is changed after the model is built, so the range check has to happen during
  // evaluation.
  std::get<TemplateMorphing>(bad.channels[0].samples[1].modifiers[0]).param_idx = 4;
  EXPECT_EQ(bad.expected_data(std::vector<double>{2.0}).error().display(),
            "Validation error: TemplateMorphing param index out of range: idx=4 len=1");
}

TEST(HfModel, LengthAndIndexErrors) {
  const auto m = hello_model();
  EXPECT_EQ(m.nll(std::vector<double>{1, 1}).error().display(),
            "Validation error: Parameter length mismatch: expected 3, got 2");
  EXPECT_EQ(m.expected_data(std::vector<double>{1, 1, 1, 1}).error().message(),
            "Parameter length mismatch: expected 3, got 4");
  auto p = m.prepared();
  EXPECT_EQ(p.nll(std::vector<double>{1}).error().message(), "Parameter length mismatch: expected 3, got 1");
  std::vector<double> g(2);
  EXPECT_EQ(m.grad_nll(std::vector<double>{1, 1, 1}, g).error().message(),
            "Gradient length mismatch: expected 3, got 2");
  // The reuse path checks indices against the vector and its scratch against the model.
  NllScratch scratch = NllScratch::for_model(m);
  // Unlike nll, the reuse path does not demand an exact length. It reports the first modifier
  // whose index falls outside the vector, and a longer vector is accepted with its surplus
  // ignored.
  EXPECT_EQ(p.nll_reuse(std::vector<double>{1, 1}, scratch).error().message(),
            "ShapeSys gamma index out of range: idx=2 len=2");
  EXPECT_TRUE(p.nll_reuse(std::vector<double>{1, 1, 1, 7}, scratch).has_value());
  // A default-constructed scratch has no room for the model, and the call must return an error
  // instead of writing past its end.
  NllScratch small;
  EXPECT_NE(p.nll_reuse(std::vector<double>{1, 1, 1}, small).error().message().find("NllScratch too small"),
            std::string::npos);
  auto broken = m;
  // The vector passed below has the right length, so the failure comes from the modifier's index
  // check and not from the length check.
  std::get<NormFactor>(broken.channels[0].samples[0].modifiers[0]).param_idx = 9;
  EXPECT_EQ(broken.nll(std::vector<double>{1, 1, 1}).error().message(),
            "NormFactor param index out of range: idx=9 len=3");
}

TEST(HfModel, ReuseLeavesClampedMeansInScratch) {
  const auto m = hello_model();
  auto p = m.prepared();
  auto s = NllScratch::for_model(m);
  // Bin 0 has only the background left, 50 * 1e-12 = 5e-11, which lies below the floor of 1e-10;
  // bin 1 gives 52 * 1. Other tests here read the means from the scratch and rely on them being
  // the floored ones.
  ASSERT_TRUE(p.nll_reuse(std::vector<double>{0, 1e-12, 1}, s).has_value());
  EXPECT_EQ(s.expected[0], 1e-10);
  EXPECT_EQ(s.expected[1], 52.0);
}

TEST(HfModel, NominalGradient) {
  auto m = rich_model(kNormsysCode4, kHistosysCode2);
  const auto x = rich_point(0.5);
  auto p = m.prepared();
  auto s = NllScratch::for_model(m);
  std::vector<double> out(3);
  // Channel b, sample sig (NormFactor and NormSys only).
  const double v = p.grad_nll_wrt_sample_nominal_main_reuse(x, s, 1, 0, out).value();
  EXPECT_DOUBLE_EQ(v, p.nll_reuse(x, s).value());
  for (std::size_t j = 0; j < 3; ++j) {
    const double h = 1e-6;
    // The shift is made on copies evaluated through the plain path, so the reference shares
    // neither the prepared form nor its scratch.
    auto up = m, down = m;
    up.channels[1].samples[0].nominal[j] += h;
    down.channels[1].samples[0].nominal[j] -= h;
    EXPECT_NEAR(out[j], (up.nll(x).value() - down.nll(x).value()) / (2 * h), 1e-6);
  }
  // Bin 1 has k = 0: the derivative is the factor there.
  std::vector<double> factor(3);
  ASSERT_TRUE(m.fill_sample_multiplicative_factors_main(x, 1, 0, factor).has_value());
  // The derivative in a nominal is factor * (1 - k / mean), which for k = 0 leaves just the
  // factor.
  EXPECT_DOUBLE_EQ(out[1], factor[1]);
  EXPECT_EQ(p.grad_nll_wrt_sample_nominal_main_reuse(x, s, 0, 1, std::span<double>(out).first(2)).error().message(),
            "Nominal override is not supported for samples with shape/aux modifiers (channel_idx=0, sample_idx=1)");
  EXPECT_EQ(p.grad_nll_wrt_sample_nominal_main_reuse(x, s, 2, 0, out).error().message(),
            "Channel index out of range: 2");
  EXPECT_EQ(p.grad_nll_wrt_sample_nominal_main_reuse(x, s, 1, 0, std::span<double>(out).first(2)).error().message(),
            "out length mismatch: expected 3, got 2");
}

TEST(HfModel, PoissonConstraintSigmas) {
  auto m = hello_model();
  m.channels[0].aux_constraints[0].tau = {4.0, 0.0};
  auto extra = m.channels[0].aux_constraints[0];
  extra.tau = {9.0, 16.0};
  // Both constraints address the same gammas. For parameter 1 the result is 1 / sqrt(9) from the
  // added one, not 1 / sqrt(4); for parameter 2 the zero tau yields no sigma and 1 / sqrt(16)
  // stands.
  m.channels[0].aux_constraints.push_back(extra);
  const auto sig = m.poisson_constraint_sigmas();
  ASSERT_EQ(sig.size(), 2u);
  EXPECT_DOUBLE_EQ(sig.at(1), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(sig.at(2), 0.25);
}

TEST(HfModel, PreparedYieldsAreBitIdenticalToThePlainOnes) {
  // The prepared path precomputes template combinations, normsys coefficients and
  // consecutive gamma ranges; none of that may change a single bit of the yields.
  for (std::uint8_t ncode : {kNormsysCode1, kNormsysCode4}) {
    for (std::uint8_t hcode : {kHistosysCode0, kHistosysCode2, kHistosysCode4p}) {
      const auto m = rich_model(ncode, hcode);
      const auto p = m.prepared();
      auto s = NllScratch::for_model(m);
      for (double alpha : {-1.5, -1.0, -0.3, 0.0, 0.7, 1.0, 2.5}) {
        const auto x = rich_point(alpha);
        const auto plain = m.expected_data(x).value();
        ASSERT_TRUE(p.nll_reuse(x, s).has_value());
        for (std::size_t i = 0; i < plain.size(); ++i) {
          // The scratch holds floored means while expected_data returns raw ones, so the same
          // floor is applied to the plain value before comparing.
          EXPECT_EQ(s.expected[i], std::fmax(plain[i], 1e-10)) << int(ncode) << int(hcode) << " " << alpha << " " << i;
        }
      }
    }
  }
  // 1003 is not a multiple of 2, 4 or 8, so vector loops are left with a remainder to handle.
  const auto g = generated_model(1003, 0.3, 5);
  const auto p = g.prepared();
  auto s = NllScratch::for_model(g);
  std::vector<double> x = g.parameter_init();
  x[1] = 0.4;
  x[2] = -0.8;
  // Neighbouring entries differ, so reading a parameter range at a shifted offset would change the
  // yields and be caught.
  for (std::size_t i = 3; i < x.size(); ++i) x[i] = 1.0 + 0.001 * double(i % 17);
  const auto plain = g.expected_data(x).value();
  ASSERT_TRUE(p.nll_reuse(x, s).has_value());
  for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(s.expected[i], std::fmax(plain[i], 1e-10)) << i;
}

TEST(HfModel, ConcurrentEvaluationOfOneModel) {
  // One model shared read-only by many tasks, each with its own prepared form and tape.
  const auto m = rich_model(kNormsysCode4, kHistosysCode4p);
  // The 64 tasks cover 40 distinct points, from -1.2 to 0.75, and indices 40 to 63 repeat the
  // first 24, so some points are evaluated by two tasks.
  auto point = [](std::size_t i) { return rich_point(-1.2 + 0.05 * double(i % 40)); };
  struct Out {
    double plain, prepared;
    std::vector<double> fused, tape;
  };
  auto eval = [&](std::size_t i) {
    const auto x = point(i);
    auto p = m.prepared();
    Out o{m.nll(x).value(), p.nll(x).value(), std::vector<double>(x.size()), {}};
    (void)p.nll_grad(x, o.fused);
    o.tape = m.gradient_reverse(x).value();
    return o;
  };
  const auto par = tl_support::pool::parallel_map(64, eval);
  // The serial rerun uses the same function and demands exact equality, so any state shared
  // between tasks that leaked into a result would show up.
  for (std::size_t i = 0; i < 64; ++i) {
    const Out ref = eval(i);
    EXPECT_EQ(par[i].plain, ref.plain);
    EXPECT_EQ(par[i].prepared, ref.prepared);
    EXPECT_EQ(par[i].fused, ref.fused);
    EXPECT_EQ(par[i].tape, ref.tape);
  }
}

TEST(HfModel, FusedAndGeneralSamplePathsAgree) {
  // Samples with only uniform factors, one consecutive per-bin factor and precomputed
  // histosys go through the fused kernels; a longer parameter vector (extra entries are
  // ignored) sends every sample through the general path. The means must agree bit for bit,
  // also with more histosys than one kernel pass takes, forms that change along a sample
  // (code4p inside and beyond +-1 next to code0 and code2) and an odd bin count.
  HistFactoryModel m;
  m.poi_index = 0;
  m.parameters = {free_param("mu", 1, 0, 10)};
  for (int i = 0; i < 8; ++i) m.parameters.push_back(gauss_param("a" + std::to_string(i), 0, -5, 5, 0, 1));
  m.parameters[8].constraint_term = ConstraintTerm::log_normal(0.2);
  const std::size_t n = 5;
  StatError se;
  for (std::size_t b = 0; b < n; ++b) {
    // The index is taken before the parameter is appended, so the gammas occupy 9 to 13 without a
    // gap. That makes them the consecutive per-bin factor the fused kernels need.
    se.gamma_indices.push_back(m.parameters.size());
    se.uncertainties.push_back(0.1);
    m.parameters.push_back(gauss_param("stat[" + std::to_string(b) + "]", 1, 1e-10, 10, 1, 0.1));
  }
  ModelChannel ch;
  ch.name = "c";
  ch.observed = {12, 0, 9, 30, 7};
  std::vector<double> nominal{10, 0.5, 8, 25, 6};
  std::vector<ModelModifier> mods = {NormFactor{0}, NormSys{1, 1.2, 0.85, kNormsysCode4},
                                     NormSys{2, 1.1, 0.9, kNormsysCode4}, NormSys{8, 1.3, 0.8, kNormsysCode4},
                                     NormSys{3, 1.05, 0.97, kNormsysCode1}};
  const std::uint8_t codes[] = {kHistosysCode4p, kHistosysCode0,  kHistosysCode4p, kHistosysCode2,
                                kHistosysCode4p, kHistosysCode4p, kHistosysCode0};
  for (std::size_t h = 0; h < 7; ++h) {
    HistoSys hs;
    // Histosys parameters 1 to 7 overlap with the normsys ones 1 to 3, so their gradient entries
    // must sum an additive and a multiplicative contribution.
    hs.param_idx = 1 + h;
    hs.interp_code = codes[h];
    for (std::size_t b = 0; b < n; ++b) {
      hs.hi_data.push_back(nominal[b] * (1.05 + 0.01 * double(h + b)));
      hs.lo_data.push_back(nominal[b] * (0.97 - 0.01 * double(h)));
    }
    mods.push_back(hs);
  }
  mods.push_back(se);
  ch.samples.push_back({"many", nominal, mods});
  // Lumi takes parameter 2 as a plain factor. That entry is negative in the loop below, so this
  // sample subtracts from the channel's means.
  ch.samples.push_back({"flat", {1, 2, 3, 4, 5}, {Lumi{2}, NormSys{4, 1.1, 0.9, kNormsysCode4}}});
  m.channels.push_back(std::move(ch));

  const auto p = m.prepared();
  auto s = NllScratch::for_model(m);
  for (double spread : {0.3, 0.9, 1.6}) {
    std::vector<double> x = m.parameter_init();
    // Signs alternate and magnitudes run from 0.8 to 1.5 times the spread: 0.24 to 0.45 stays
    // inside +-1, 0.72 to 1.35 straddles it, and 1.28 to 2.4 lies wholly outside.
    for (std::size_t i = 1; i <= 8; ++i) x[i] = spread * (i % 2 ? 1.0 : -1.0) * (0.7 + 0.1 * double(i));
    for (std::size_t b = 0; b < n; ++b) x[9 + b] = 1.0 + 0.02 * double(b);
    ASSERT_TRUE(p.nll_reuse(x, s).has_value());
    // Copied because the next evaluation overwrites the same scratch.
    const std::vector<double> fused(s.expected.begin(), s.expected.end());
    auto longer = x;
    longer.push_back(3.0);
    ASSERT_TRUE(p.nll_reuse(longer, s).has_value());
    EXPECT_EQ(fused, s.expected) << spread;
    const auto plain = m.expected_data(x).value();
    for (std::size_t b = 0; b < n; ++b) EXPECT_EQ(fused[b], std::fmax(plain[b], 1e-10)) << spread << " " << b;
    // The fused reverse pass (several kernel passes for this sample) against the tape.
    double v = 0;
    const auto g = fused_grad(m, x, &v);
    const auto tape = m.gradient_reverse(x).value();
    EXPECT_LT(rel(v, m.nll(x).value()), 1e-13);
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_NEAR(g[i], tape[i], 1e-10 * std::max(1.0, std::fabs(tape[i]))) << i;
  }
  // The fused last sample also finishes the channel's means: non-finite ones give +inf, an
  // excluded channel contributes nothing.
  std::vector<double> x = m.parameter_init();
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 1e308}) {
    // The reuse path accepts both values. NaN carries through to the means, and 1e308 times a
    // nominal of 10 overflows.
    x[0] = bad;
    EXPECT_EQ(p.nll_reuse(x, s).value(), std::numeric_limits<double>::infinity()) << bad;
  }
  x[0] = 1.0;
  auto excluded = m;
  excluded.channels[0].included = false;
  EXPECT_LT(rel(prepared_nll(excluded, x), excluded.nll(x).value()), 1e-13);
}
