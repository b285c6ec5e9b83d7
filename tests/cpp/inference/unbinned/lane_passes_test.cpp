// The vector-lane gradient passes of the densities and the two-process fold of the generic
// likelihood, against the per-event formulas: the same values on every lane width, for an
// event wherever it sits in a group of four (a full group, a padded last group, a group with
// or without tail events), and the fold against the block-wise fold of the general case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "compute/simd.hpp"
#include "inference/unbinned/model.hpp"
#include "inference/unbinned/pdf/chebyshev.hpp"
#include "inference/unbinned/pdf/crystal_ball.hpp"
#include "inference/unbinned/pdf/gaussian.hpp"
#include "inference/unbinned/pdf/voigtian.hpp"
#include "inference/unbinned/vmath.hpp"
#include "unbinned_models.hpp"
#include "unbinned_test_util.hpp"

namespace {

using namespace tl_unbinned::pdf;
using tl_compute::simd::LaneIsa;
using tl_unbinned::test::err_of;
using tl_unbinned::test::expect_gradient_matches;
using tl_unbinned::test::logp;
using tl_unbinned::test::store_1d;

struct Out {
  std::vector<double> lp, g;
};

Out grad_batch(const UnbinnedPdf& p, const std::vector<double>& xs, const std::vector<double>& params,
               tl_unbinned::event_store::Bounds b = {0, 10}) {
  const auto s = store_1d("x", xs, b);
  Out o{std::vector<double>(xs.size()), std::vector<double>(xs.size() * p.n_params())};
  auto st = p.log_prob_grad_batch(s, params, o.lp, o.g);
  EXPECT_TRUE(st.has_value()) << err_of(st);
  return o;
}

// Runs f once per lane instruction set the processor offers.
template <class F>
void on_each_isa(F&& f) {
  const auto saved = tl_compute::simd::lane_isa();
  for (const auto isa : {LaneIsa::Portable, LaneIsa::Avx2Fma}) {
    if (!tl_compute::simd::set_lane_isa(isa)) continue;
    SCOPED_TRACE(isa == LaneIsa::Portable ? "portable lanes" : "avx2 lanes");
    f();
  }
  tl_compute::simd::set_lane_isa(saved);
}

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))
        << what << " [" << i << "] " << a[i] << " vs " << b[i];
}

struct Case {
  const char* name;
  std::shared_ptr<UnbinnedPdf> pdf;
  std::vector<double> params;
};

// mu = 5, sigma = 1.3: the Crystal Ball tails start at x = 3.05 (left) and x = 7.34 (right,
// double sided). The first eight events form two core-only groups, the rest mixed groups and a last
// group of three, with events on the joins and at the bounds.
const std::vector<double> kEvents{5.0, 4.2, 5.9, 6.1, 4.8, 5.3, 3.6, 6.5, 3.05, 7.34, 0.0, 10.0,
                                  1.7, 9.2, 5.0, 2.9, 7.5, 2.5, 8.0, 0.3, 4.9,  5.1,  9.99};

std::vector<Case> lane_cases() {
  return {
      {"CrystalBall", std::make_shared<crystal_ball::CrystalBallPdf>("x"), {5.0, 1.3, 1.5, 3.0}},
      {"DoubleCrystalBall", std::make_shared<crystal_ball::DoubleCrystalBallPdf>("x"), {5.0, 1.3, 1.5, 2.5, 1.8, 4.0}},
      {"Chebyshev1", std::make_shared<chebyshev::ChebyshevPdf>("x", 1), {0.3}},
      {"Chebyshev2", std::make_shared<chebyshev::ChebyshevPdf>("x", 2), {-0.15, 0.12}},
      {"Chebyshev3", std::make_shared<chebyshev::ChebyshevPdf>("x", 3), {0.2, -0.3, 0.1}},
      {"Chebyshev8",
       std::make_shared<chebyshev::ChebyshevPdf>("x", 8),
       {0.1, -0.1, 0.05, 0.02, -0.03, 0.01, 0.02, -0.01}},
      {"Chebyshev9",
       std::make_shared<chebyshev::ChebyshevPdf>("x", 9),
       {0.1, -0.1, 0.05, 0.02, -0.03, 0.01, 0.02, -0.01, 0.01}},
      {"Voigtian", std::make_shared<voigtian::VoigtianPdf>("x"), {5.0, 1.3, 0.5}},
  };
}

// log p equals the per-event log_prob_batch (std::log there, the lanes' logarithm here: a few
// ulps), the gradient equals central differences, and every lane width gives the same bits.
TEST(UnbinnedLanePasses, DensitiesMatchPerEventFormulasOnEveryWidth) {
  for (const auto& c : lane_cases()) {
    SCOPED_TRACE(c.name);
    const auto s = store_1d("x", kEvents, {0, 10});
    std::vector<Out> outs;
    on_each_isa([&] {
      const Out o = grad_batch(*c.pdf, kEvents, c.params);
      const auto base = logp(*c.pdf, s, c.params);
      for (std::size_t i = 0; i < kEvents.size(); ++i)
        EXPECT_NEAR(o.lp[i], base[i], 2e-15 * std::max(1.0, std::abs(base[i]))) << "x=" << kEvents[i];
      // Central differences straddle the kink in alpha at the joins themselves.
      std::vector<double> smooth;
      std::copy_if(kEvents.begin(), kEvents.end(), std::back_inserter(smooth),
                   [](double x) { return x != 3.05 && x != 7.34; });
      expect_gradient_matches(*c.pdf, store_1d("x", smooth, {0, 10}), c.params);
      outs.push_back(o);
    });
    for (std::size_t k = 1; k < outs.size(); ++k) {
      expect_same_bits(outs[k].lp, outs[0].lp, "log p");
      expect_same_bits(outs[k].g, outs[0].g, "gradient");
    }
  }
}

// Shifting the events by one to three places moves each into other groups (core-only or
// mixed, full or padded): its values must not change.
TEST(UnbinnedLanePasses, ValuesDoNotDependOnTheGroup) {
  for (const auto& c : lane_cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t k = c.pdf->n_params();
    const Out base = grad_batch(*c.pdf, kEvents, c.params);
    for (std::size_t shift = 1; shift < 4; ++shift) {
      std::vector<double> xs(shift, 5.0);
      xs.insert(xs.end(), kEvents.begin(), kEvents.end());
      const Out o = grad_batch(*c.pdf, xs, c.params);
      for (std::size_t i = 0; i < kEvents.size(); ++i) {
        EXPECT_EQ(o.lp[i + shift], base.lp[i]) << "shift " << shift << " x=" << kEvents[i];
        for (std::size_t q = 0; q < k; ++q)
          EXPECT_EQ(o.g[(i + shift) * k + q], base.g[i * k + q])
              << "shift " << shift << " x=" << kEvents[i] << " q=" << q;
      }
    }
  }
}

// The Voigtian's log p in the gradient pass equals the block-wise evaluation of the mixture,
// bit for bit, on every lane width (its gradient is checked against differences above).
TEST(UnbinnedLanePasses, VoigtianLogDensityEqualsBlockwiseMixture) {
  const double mu = 5.0, sigma = 1.3, gamma = 0.5, lo = 0.0, hi = 10.0;
  const std::size_t n = kEvents.size();
  const double eta = voigtian::VoigtianPdf::eta(sigma, gamma);
  std::vector<double> arg(n), e(n), v(n), l(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = kEvents[i] - mu;
    arg[i] = d * (-0.5 * d) / (sigma * sigma);
  }
  tl_unbinned::vmath::exp_block(arg.data(), e.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = kEvents[i] - mu;
    v[i] = eta * gamma / std::numbers::pi / (d * d + gamma * gamma) + (1.0 - eta) / (sigma * 2.5066282746310002) * e[i];
  }
  tl_unbinned::vmath::log_block(v.data(), l.data(), n);
  const double lz = *voigtian::VoigtianPdf::log_norm(lo, hi, mu, sigma, gamma);
  on_each_isa([&] {
    const Out o = grad_batch(voigtian::VoigtianPdf("x"), kEvents, {mu, sigma, gamma});
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(o.lp[i], l[i] - lz) << "x=" << kEvents[i];
  });
}

// M2's densities on 1003 weighted events (zeros inside groups, a padded last group): the
// two-process lane fold against the block-wise fold of the general case, reached through a
// third process of zero yield, which changes nothing in the likelihood; and the same bits on
// every lane width.
TEST(UnbinnedLanePasses, TwoProcessFoldMatchesGeneralFold) {
  using namespace tl_unbinned::test_models;
  std::vector<double> xs, ws;
  for (int i = 1; i <= 1003; ++i) {
    xs.push_back(10.0 * frac(0.6180339887498949 * i));
    ws.push_back(i % 9 == 4 || i == 1002 ? 0.0 : 0.5 + frac(0.7548776662466927 * i));
  }
  auto model = [&](bool third) {
    std::vector<Parameter> ps{param("mu", 1.1, 0, 10),   param("n_b", 640, 0, 10000), param("m0", 5.2, 0, 10),
                              param("s0", 0.9, 0.05, 5), param("al", 1.3, 0.1, 10),   param("nl", 3.5, 1.01, 50),
                              param("ar", 1.7, 0.1, 10), param("nr", 4.5, 1.01, 50),  param("c1", -0.15, -1, 1),
                              param("c2", 0.12, -1, 1),  param("gm", 5, 0, 10),       param("gs", 1, 0.1, 10)};
    UnbinnedChannel ch;
    ch.name = "SR";
    ch.processes.push_back({"peak",
                            {2, 3, 4, 5, 6, 7},
                            YieldExpr::scaled(400, 0),
                            std::make_shared<crystal_ball::DoubleCrystalBallPdf>("x")});
    ch.processes.push_back({"bkg", {8, 9}, YieldExpr::parameter(1), std::make_shared<chebyshev::ChebyshevPdf>("x", 2)});
    if (third)
      ch.processes.push_back({"none", {10, 11}, YieldExpr::fixed(0.0), std::make_shared<gaussian::GaussianPdf>("x")});
    ch.events = store("x", xs, {0, 10}, ws);
    return must(UnbinnedModel::make(std::move(ps), {std::move(ch)}, 0));
  };
  const UnbinnedModel two = model(false), three = model(true);
  std::vector<double> nll;
  std::vector<std::vector<double>> grads;
  for (const auto& x : std::vector<std::vector<double>>{two.parameter_init(),
                                                        {0.7, 900, 4.6, 1.4, 0.8, 2.2, 2.4, 8.0, 0.3, -0.2, 5, 1}}) {
    const auto g3 = *three.nll_and_grad_internal_with_mode(x, true, false);
    on_each_isa([&] {
      const auto g2 = *two.nll_and_grad_internal_with_mode(x, true, false);
      EXPECT_NEAR(g2.nll, g3.nll, 1e-13 * std::abs(g3.nll));
      for (std::size_t i = 0; i < 10; ++i)
        EXPECT_NEAR((*g2.grad)[i], (*g3.grad)[i], 1e-12 * std::max(1.0, std::abs((*g3.grad)[i]))) << i;
      nll.push_back(g2.nll);
      grads.push_back(*g2.grad);
    });
  }
  const std::size_t per_point = nll.size() / 2;
  for (std::size_t k = 0; k < nll.size(); ++k) {
    EXPECT_EQ(nll[k], nll[k / per_point * per_point]);
    expect_same_bits(grads[k], grads[k / per_point * per_point], "gradient");
  }
}

}  // namespace
