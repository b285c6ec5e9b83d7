// UnbinnedModel::make and the yield expressions: the invariants, their messages and the
// sparse yield gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inference/unbinned/model.hpp"
#include "support/numtext.hpp"
#include "unbinned_models.hpp"

namespace {

using namespace tl_unbinned::test_models;

constexpr double kInf = std::numeric_limits<double>::infinity();
// std::nan is a run-time library call, so this constant cannot be constexpr like the one above it.
const double kNaN = std::nan("");

// Folds both outcomes into one string, so accepted and refused models are compared by the same
// EXPECT_EQ. The arguments are taken by value because make consumes them while the case table has
// to stay intact.
std::string make_err(std::vector<Parameter> ps, std::vector<UnbinnedChannel> chs, std::optional<std::size_t> poi) {
  auto r = UnbinnedModel::make(std::move(ps), std::move(chs), poi);
  return r ? std::string("<no error>") : r.error().message();
}

UnbinnedChannel d1_channel() {
  UnbinnedChannel ch;
  ch.name = "SR";
  ch.processes = {d1_sig(), d1_bkg()};
  ch.events = store("m", {110, 120}, {100, 150});
  return ch;
}

// Several rows carry more than one defect, and the expected message shows which check runs first.
// The third row has a NaN init and a poi index of 5 for two parameters; the index is what gets
// reported.
TEST(UnbinnedModelMake, MessagesInCheckOrder) {
  const auto ch = d1_channel();
  // Swaps out parameter 0 alone. The rows built with it pass 0 as the poi index, so that index
  // stays valid and the message comes from the swapped parameter.
  auto with = [&](Parameter p) {
    auto ps = d1_params();
    ps[0] = std::move(p);
    return ps;
  };
  auto constrained = [](double sigma) {
    Parameter p = param("mu", 1, 0, 5);
    p.constraint = GaussianConstraint{kNaN, sigma};  // the mean is never checked
    return p;
  };
  struct Case {
    std::vector<Parameter> ps;
    std::vector<UnbinnedChannel> chs;
    std::optional<std::size_t> poi;
    std::string msg;
  };
  // One message prints init and bounds in different styles: init as 11 or 0.00001, bounds as 10.0,
  // 2e-5 and 1e16.
  const std::vector<Case> cases{
      {{}, {}, std::nullopt, "UnbinnedModel requires at least one parameter"},
      {d1_params(), {}, std::nullopt, "UnbinnedModel requires at least one channel"},
      {{param("a", kNaN, 0, 1), param("b", 0, 0, 1)}, {ch}, 5, "poi_index out of range: 5 >= 2"},
      {with(param("mu", kNaN, 0, 1)), {ch}, 0, "parameter 'mu' init is not finite"},
      {with(param("x", 1, 2, 1)), {ch}, 0, "parameter 'x' has invalid bounds (2.0, 1.0)"},
      {with(param("x", 1, kNaN, 1)), {ch}, 0, "parameter 'x' has invalid bounds (NaN, 1.0)"},
      {with(param("mu", 11, 0, 10)), {ch}, 0, "parameter 'mu' init 11 outside bounds (0.0, 10.0)"},
      {with(param("mu", 1e-5, 2e-5, 1e16)), {ch}, 0, "parameter 'mu' init 0.00001 outside bounds (2e-5, 1e16)"},
      {with(constrained(0)), {ch}, 0, "parameter 'mu' has invalid Gaussian constraint sigma 0"},
      {with(constrained(kInf)), {ch}, 0, "parameter 'mu' has invalid Gaussian constraint sigma inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_err(c.ps, c.chs, c.poi), c.msg);

  // A fixed parameter (equal bounds) and infinite bounds are accepted.
  EXPECT_EQ(make_err(with(param("mu", 1, 1, 1)), {ch}, 0), "<no error>");
  EXPECT_EQ(make_err(with(param("mu", 1, -kInf, kInf)), {ch}, 0), "<no error>");
}

// The model has five parameters, so 5 is the first index out of range. Each case appends its
// process behind two that are accepted.
TEST(UnbinnedModelMake, ProcessIndexChecks) {
  auto with_process = [](Process p) {
    UnbinnedChannel ch = d1_channel();
    ch.processes.push_back(std::move(p));
    return make_err(d1_params(), {ch}, 0);
  };
  auto gauss = std::make_shared<tl_unbinned::pdf::gaussian::GaussianPdf>("m");
  EXPECT_EQ(with_process({"p", {2}, YieldExpr::fixed(1), gauss}),
            "process 'p' shape_param_indices length 1 != pdf.n_params() 2");
  EXPECT_EQ(with_process({"p", {2, 5}, YieldExpr::fixed(1), gauss}),
            "process 'p' references out-of-range shape parameter index 5");
  EXPECT_EQ(with_process({"p", {2, 3}, YieldExpr::parameter(7), gauss}), "yield parameter index out of range: 7 >= 5");
  // The negative base yield is not what make reports here; it answers with the index. Evaluated
  // directly, scaled(-2, 9) reports the base yield first, as the Errors test shows.
  EXPECT_EQ(with_process({"p", {2, 3}, YieldExpr::scaled(-1, 9), gauss}), "yield scale_index out of range: 9 >= 5");
  // Alpha index 6 is out of range in both of the next cases. With parameter 8 as the base, the
  // base is reported, so a modified yield has its base checked before its modifiers.
  RateModifier r{RateModifierKind::NormSys, HistoSysInterpCode::Code0, 6, 0.9, 1.1};
  EXPECT_EQ(with_process({"p", {2, 3}, YieldExpr::modified(YieldExpr::parameter(8), {r}), gauss}),
            "yield parameter index out of range: 8 >= 5");
  EXPECT_EQ(with_process({"p", {2, 3}, YieldExpr::modified(YieldExpr::fixed(1), {r}), gauss}),
            "rate modifier alpha_index out of range: 6 >= 5");
  EXPECT_EQ(with_process({"p", {2, 3}, YieldExpr::fixed(1), nullptr}), "process 'p' has no pdf");
}

TEST(UnbinnedModelMake, InterfaceAndCopies) {
  const UnbinnedModel m = d1();
  EXPECT_EQ(m.dim(), 5u);
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"mu", "n_bkg", "mass", "width", "slope"}));
  EXPECT_EQ(m.parameter_init(), (std::vector<double>{1, 1500, 124, 2.5, -0.02}));
  EXPECT_EQ(m.parameter_bounds()[4], (std::pair<double, double>{-0.2, 0}));
  EXPECT_EQ(m.poi_index(), 0u);
  const UnbinnedModel copy = m;  // shares the store and densities
  // Comparing raw pointers shows that both models hold the same objects, which equal contents
  // would not prove.
  EXPECT_EQ(copy.channels()[0].events.get(), m.channels()[0].events.get());
  EXPECT_EQ(copy.channels()[0].processes[0].pdf.get(), m.channels()[0].processes[0].pdf.get());
}

struct YieldOut {
  double nu = 0.0;
  SparseGrad grad;
  std::string err;
};

// On success err stays empty; on failure nu keeps its 0. The gradient is an out-argument, starting
// empty for each call.
YieldOut eval(const YieldExpr& y, std::vector<double> theta) {
  YieldOut out;
  auto r = y.value_and_sparse_grad(theta, out.grad);
  if (r)
    out.nu = *r;
  else
    out.err = r.error().message();
  return out;
}

TEST(YieldExprTest, ValuesAndSparseGradients) {
  // -0.0 >= 0 holds, so negative zero passes the range check, and its sign survives into the
  // yield.
  const auto neg_zero = eval(YieldExpr::parameter(0), {-0.0});
  EXPECT_EQ(neg_zero.err, "");
  EXPECT_TRUE(std::signbit(neg_zero.nu));
  EXPECT_EQ(eval(YieldExpr::parameter(0), {-1e-300}).err,
            "yield parameter must be finite and >=0, got -0." + std::string(299, '0') + "1 at index 0");

  // The factor is 1.2^alpha from zero upwards and 0.8^(-alpha) below. At alpha = 0 it is 1, with
  // the slope taken from the upper side: 10 * ln 1.2. At alpha = -1 it is 0.8, so nu = 8 and the
  // slope is -8 * ln 0.8.
  const RateModifier ns{RateModifierKind::NormSys, HistoSysInterpCode::Code0, 1, 0.8, 1.2};
  auto at0 = eval(YieldExpr::modified(YieldExpr::fixed(10), {ns}), {0, 0});
  EXPECT_DOUBLE_EQ(at0.nu, 10);
  ASSERT_EQ(at0.grad.size(), 1u);
  EXPECT_EQ(at0.grad[0].first, 1u);
  EXPECT_DOUBLE_EQ(at0.grad[0].second, 10 * std::log(1.2));
  auto atm1 = eval(YieldExpr::modified(YieldExpr::fixed(10), {ns}), {0, -1});
  EXPECT_DOUBLE_EQ(atm1.nu, 8);
  EXPECT_DOUBLE_EQ(atm1.grad[0].second, 8 * -std::log(0.8));

  // hi = 1 above zero: no entry for that modifier.
  const RateModifier flat{RateModifierKind::NormSys, HistoSysInterpCode::Code0, 1, 0.8, 1.0};
  EXPECT_TRUE(eval(YieldExpr::modified(YieldExpr::fixed(10), {flat}), {0, 0.5}).grad.empty());

  // Modified over Scaled(100, s = 2) with NormSys (0.9, 1.1) at alpha = 1.
  const RateModifier ns2{RateModifierKind::NormSys, HistoSysInterpCode::Code0, 1, 0.9, 1.1};
  // The base is 100 * 2 = 200 and the factor 1.1, giving 220. The slope in s is 100 * 1.1 = 110.
  // Entries of the base come before those of the modifiers.
  auto mod = eval(YieldExpr::modified(YieldExpr::scaled(100, 0), {ns2}), {2, 1});
  EXPECT_DOUBLE_EQ(mod.nu, 220);
  ASSERT_EQ(mod.grad.size(), 2u);
  EXPECT_EQ(mod.grad[0].first, 0u);
  EXPECT_DOUBLE_EQ(mod.grad[0].second, 110);
  EXPECT_EQ(mod.grad[1].first, 1u);
  EXPECT_DOUBLE_EQ(mod.grad[1].second, 220 * std::log(1.1));

  // Two modifiers on one alpha: two entries with one index.
  EXPECT_EQ(eval(YieldExpr::modified(YieldExpr::fixed(1), {ns, ns2}), {0, 0.3}).grad.size(), 2u);

  // A WeightSys whose interpolation turns negative: the smallest normal factor, no entry.
  const RateModifier ws{RateModifierKind::WeightSys, HistoSysInterpCode::Code0, 1, 0.5, 1.5};
  // Linear interpolation gives 1 + (-3) * (1 - 0.5) = -0.5. The replacement factor is constant
  // there, which is why alpha gets no gradient entry.
  auto neg = eval(YieldExpr::modified(YieldExpr::fixed(10), {ws}), {0, -3});
  EXPECT_EQ(neg.err, "");
  EXPECT_DOUBLE_EQ(neg.nu, 10 * 2.2250738585072014e-308);
  EXPECT_TRUE(neg.grad.empty());
}

TEST(YieldExprTest, Errors) {
  const RateModifier bad_lo{RateModifierKind::NormSys, HistoSysInterpCode::Code0, 0, 0, 1.1};
  // Without a model in between, evaluation checks indices against the length of theta, here 1, so
  // index 4 is refused.
  const RateModifier ws_idx{RateModifierKind::WeightSys, HistoSysInterpCode::Code4p, 4, 0.9, 1.1};
  const RateModifier big{RateModifierKind::NormSys, HistoSysInterpCode::Code0, 0, 0.5, 1e300};
  struct Case {
    YieldExpr y;
    std::vector<double> theta;
    std::string msg;
  };
  // In the last row the factor is finite but 1e300 * 1e10 exceeds the largest double. Its expected
  // text is computed as exp(log(1e10)), since that may differ from 1e10 in the last digits.
  const std::vector<Case> cases{
      {YieldExpr::fixed(kNaN), {1}, "fixed yield must be finite and >=0, got NaN"},
      {YieldExpr::parameter(3), {1}, "yield parameter index out of range: 3"},
      {YieldExpr::scaled(-2, 9), {1}, "base_yield must be finite and >=0, got -2"},
      {YieldExpr::scaled(2, 9), {1}, "scale_index out of range: 9"},
      {YieldExpr::scaled(2, 0), {kInf}, "scale parameter must be finite and >=0, got inf at index 0"},
      {YieldExpr::modified(YieldExpr::fixed(1), {bad_lo}), {1}, "NormSys requires finite lo/hi > 0, got lo=0, hi=1.1"},
      {YieldExpr::modified(YieldExpr::fixed(1), {ws_idx}), {1}, "WeightSys alpha_index out of range: 4"},
      {YieldExpr::modified(YieldExpr::fixed(1), {big}), {kNaN}, "NormSys requires finite alpha, got NaN at index 0"},
      {YieldExpr::modified(YieldExpr::fixed(1), {big}),
       {3},
       "NormSys factor overflow/NaN: alpha=3, lo=0.5, hi=" + tl_support::fmt_float(1e300)},
      {YieldExpr::modified(YieldExpr::fixed(1e300),
                           {RateModifier{RateModifierKind::NormSys, HistoSysInterpCode::Code0, 0, 0.5, 1e10}}),
       {1},
       "modified yield is not finite / negative: base=" + tl_support::fmt_float(1e300) +
           ", factor=" + tl_support::fmt_float(std::exp(std::log(1e10))) + " => nu=inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.y, c.theta).err, c.msg);
}

}  // namespace
