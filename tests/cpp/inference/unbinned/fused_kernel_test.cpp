// The fused peak-plus-exponential kernels against the generic path (mode = false), their
// recognition and their closed-form helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inference/unbinned/fused_kernel.hpp"
#include "inference/unbinned/pdf/crystal_ball.hpp"
#include "unbinned_models.hpp"

namespace {

using namespace tl_unbinned::test_models;
namespace fk = tl_unbinned::fused_kernel;
using tl_unbinned::pdf::crystal_ball::CbTail;

// Parameters: 0 mu (scale of 300), 1 n_bkg, 2 m0, 3 sigma, 4 alpha, 5 n, 6 lambda.
UnbinnedModel cb_model(bool exp_first, std::vector<double> xs, std::optional<std::vector<double>> w = std::nullopt) {
  // The index lists below point into ps, so its order must match theirs and the points the tests
  // pass in: the peak takes m0, s, alpha and n from slots 2 to 5 and yields 300 * mu, the
  // exponential takes slot 6 and yields n_bkg.
  std::vector<Parameter> ps{param("mu", 1, 0, 5),        param("n_bkg", 700, 0, 1e5),  param("m0", 5, 0, 10),
                            param("s", 0.8, 0.1, 5),     param("alpha", 1.2, 0.1, 10), param("n", 3, 1.01, 50),
                            param("lambda", -0.3, -5, 5)};
  Process peak{"peak",
               {2, 3, 4, 5},
               YieldExpr::scaled(300, 0),
               std::make_shared<tl_unbinned::pdf::crystal_ball::CrystalBallPdf>("x")};
  Process bkg{
      "bkg", {6}, YieldExpr::parameter(1), std::make_shared<tl_unbinned::pdf::exponential::ExponentialPdf>("x")};
  UnbinnedChannel ch;
  ch.name = "c";
  ch.processes = exp_first ? std::vector<Process>{bkg, peak} : std::vector<Process>{peak, bkg};
  ch.events = store("x", std::move(xs), {0, 10}, std::move(w));
  return must(UnbinnedModel::make(std::move(ps), {std::move(ch)}, 0));
}

std::vector<double> spread(std::size_t n) {
  std::vector<double> xs(n);
  for (std::size_t i = 0; i < n; ++i) xs[i] = 10.0 * frac(0.6180339887498949 * static_cast<double>(i + 1));
  return xs;
}

// Evaluates the model at x with the fused mode on, then off. The tolerance is relative above 1 and
// absolute below: at 1e-12 a result of 5000 may differ by 5e-9, one of 0.01 by 1e-12. A failed
// ASSERT leaves only this helper, so the calling test goes on to its next point.
void expect_paths_agree(const UnbinnedModel& m, const std::vector<double>& x, double tol = 1e-12) {
  auto f = m.nll_and_grad_internal_with_mode(x, true, true);
  auto g = m.nll_and_grad_internal_with_mode(x, true, false);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_NEAR(f->nll, g->nll, tol * std::max(1.0, std::abs(g->nll)));
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR((*f->grad)[i], (*g->grad)[i], tol * std::max(1.0, std::abs((*g->grad)[i]))) << "parameter " << i;
}

TEST(FusedKernel, CrystalBallMatchesGenericPath) {
  // The tail joins the core at m0 - alpha * s: 5 - 0.96 = 4.04 splits the range 0 to 10, -3 - 0.96
  // = -3.96 lies below it and 14 - 0.96 = 13.04 above it. The last two points have a flat
  // exponential (lambda = 0) and a peak with yield 0.
  const std::vector<std::vector<double>> points{
      {1, 700, 5, 0.8, 1.2, 3, -0.3},  {0.5, 900, 4, 1.5, 0.6, 8, 0.4},
      {1, 700, -3, 0.8, 1.2, 3, -0.3},  // bounds entirely in the core
      {1, 700, 14, 0.8, 1.2, 3, -0.3},  // bounds entirely in the tail
      {1, 700, 5, 0.8, 1.2, 3, 0},     {0, 700, 5, 0.8, 1.2, 3, -0.3},
  };
  for (const bool exp_first : {false, true}) {
    const UnbinnedModel m = cb_model(exp_first, spread(1003));
    for (const auto& x : points) {
      SCOPED_TRACE(testing::Message() << "exp_first=" << exp_first << " m0=" << x[2] << " lambda=" << x[6]);
      expect_paths_agree(m, x);
    }
  }
}

TEST(FusedKernel, BlocksTailsAndZeroWeights) {
  const std::vector<double> x{0.7, 1200, 124.5, 2.2, -0.025};
  // Counted in blocks of four, 3 is a remainder alone, 4 leaves none, 7 leaves three and 1029
  // leaves one; 0 is a store without events.
  for (const std::size_t n : {0u, 3u, 4u, 7u, 1029u}) {
    std::vector<double> xs = d1_events();
    // resize would pad with 0.0, below the lower bound of 100, so d1_events has to supply at least
    // 1029 values.
    xs.resize(n);
    std::vector<double> w(n);
    // Rows 1, 4, 7 and so on get weight 0, which both paths must treat alike; row 6 gets 1 + 0.25
    // * 2 = 1.5.
    for (std::size_t i = 0; i < n; ++i) w[i] = i % 3 == 1 ? 0.0 : 1.0 + 0.25 * static_cast<double>(i % 4);
    if (n) w[0] = 2.0;
    for (const bool bkg_first : {false, true}) {
      UnbinnedChannel ch;
      ch.name = "SR";
      ch.processes = bkg_first ? std::vector<Process>{d1_bkg(), d1_sig()} : std::vector<Process>{d1_sig(), d1_bkg()};
      ch.events = store("m", xs, {100, 150});
      SCOPED_TRACE(testing::Message() << "n=" << n << " bkg_first=" << bkg_first);
      expect_paths_agree(must(UnbinnedModel::make(d1_params(), {ch}, 0)), x);
      if (n == 0) continue;
      ch.events = store("m", xs, {100, 150}, w);
      expect_paths_agree(must(UnbinnedModel::make(d1_params(), {ch}, 0)), x);
      expect_paths_agree(cb_model(bkg_first, spread(n), w), {1, 700, 5, 0.8, 1.2, 3, -0.3});
    }
  }
}

// A peak far outside the bounds: both paths floor the Gaussian normaliser alike.
TEST(FusedKernel, FlooredGaussianNormaliser) {
  const UnbinnedModel m = d1();
  expect_paths_agree(m, {1, 1500, 140, 0.5, -0.02}, 1e-10);
  // A mean of 400 with width 0.5 lies 500 widths above an upper bound of 150, where the integral
  // underflows to 0 in double and its log would be infinite without a floor.
  expect_paths_agree(m, {1, 1500, 400, 0.5, -0.02}, 1e-10);
}

TEST(FusedKernel, ParameterChecksMatchTheDensities) {
  for (const bool exp_first : {false, true}) {
    const UnbinnedModel m = cb_model(exp_first, spread(10));
    // Each point breaks one rule: alpha = 0, n = 1, s = -1. Both paths must fail with the same
    // text, so the error does not depend on which one ran.
    for (const auto& x : std::vector<std::vector<double>>{
             {1, 700, 5, 0.8, 0, 3, -0.3}, {1, 700, 5, 0.8, 1.2, 1, -0.3}, {1, 700, 5, -1, 1.2, 3, -0.3}}) {
      auto f = m.nll_and_grad_internal_with_mode(x, true, true);
      auto g = m.nll_and_grad_internal_with_mode(x, true, false);
      ASSERT_FALSE(f.has_value());
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(f.error().message(), g.error().message());
    }
  }
  // Pins the text itself, since the comparison above would still pass if both paths changed
  // together.
  EXPECT_EQ(cb_model(false, spread(10)).nll(std::vector<double>{1, 700, 5, 0.8, 0, 3, -0.3}).error().message(),
            "CrystalBall alpha must be finite and > 0, got 0");
}

TEST(FusedKernel, Recognition) {
  const UnbinnedModel m = d1(true);
  const auto topo = fk::recognize(m.channels()[0], true);
  ASSERT_TRUE(topo.has_value());
  // std::get throws if the variant holds another shape, so this also checks that the peak was
  // taken for a Gaussian. The indices count in the model's parameter list.
  const auto& ge = std::get<fk::GaussExp>(*topo);
  EXPECT_EQ(ge.observable, "m");
  EXPECT_EQ(ge.mu, 2u);
  EXPECT_EQ(ge.sigma, 3u);
  EXPECT_EQ(ge.lambda, 4u);
  EXPECT_FALSE(fk::recognize(m.channels()[0], false).has_value());
  ASSERT_TRUE(fk::recognize(cb_model(true, spread(5)).channels()[0], true).has_value());

  // Different observables, or a third process: the generic path.
  UnbinnedChannel other = m.channels()[0];
  other.processes[0].pdf = std::make_shared<tl_unbinned::pdf::exponential::ExponentialPdf>("y");
  EXPECT_FALSE(fk::recognize(other, true).has_value());
  UnbinnedChannel three = m.channels()[0];
  three.processes.push_back(d1_bkg());
  EXPECT_FALSE(fk::recognize(three, true).has_value());
}

TEST(FusedKernel, ClosedFormHelpers) {
  // The derivative of log Z by lambda is the mean of x under the density; at lambda = 0 the
  // density is flat, giving (100 + 150) / 2 = 125.
  EXPECT_DOUBLE_EQ(fk::dlogz_exp_dlambda(0.0, 100, 150), 125);
  const auto mean = tl_unbinned::pdf::exponential::logz_and_ex(-0.03, 100, 150)->second;
  EXPECT_NEAR(fk::dlogz_exp_dlambda(-0.03, 100, 150), mean, 1e-12);
  EXPECT_NEAR(fk::dlogz_exp_dlambda(0.7, 0, 10), tl_unbinned::pdf::exponential::logz_and_ex(0.7, 0, 10)->second, 1e-12);

  const CbTail tail = CbTail::make(1.3, 3.5);
  const auto ref = CbTail::integral_and_derivatives_left(tail, -6.0, -1.3);
  ASSERT_TRUE(ref.has_value());
  // The upper limit -1.3 is -alpha, where the tail meets the core. log_a and b are passed in ready
  // made, so they must come from the same alpha and n.
  const auto [da, dn] = fk::cb_tail_integral_derivs(1.3, 3.5, tail.log_a, tail.b, -6.0, -1.3);
  EXPECT_NEAR(da, ref->d_alpha, 1e-12 * std::max(1.0, std::abs(ref->d_alpha)));
  EXPECT_NEAR(dn, ref->d_n, 1e-12 * std::max(1.0, std::abs(ref->d_n)));
}

}  // namespace
