/*
 * Checks the unbinned densities against scipy and numpy numbers, closed forms and finite
 * differences of their own log-densities. A typical test puts events and bounds into a store under
 * the observable's name, then passes parameters to a batch call that fills one log-density per
 * event and, for gradients, one row of parameter derivatives per event. The tests run from
 * reference values through gradients to the order and wording of errors. Error messages are
 * compared as whole strings, so rewording one in a density means changing it here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "inference/unbinned/interp.hpp"
#include "inference/unbinned/normalize.hpp"
#include "inference/unbinned/pdf/argus.hpp"
#include "inference/unbinned/pdf/chebyshev.hpp"
#include "inference/unbinned/pdf/crystal_ball.hpp"
#include "inference/unbinned/pdf/exponential.hpp"
#include "inference/unbinned/pdf/gaussian.hpp"
#include "inference/unbinned/pdf/histogram.hpp"
#include "inference/unbinned/pdf/horizontal_morphing_kde.hpp"
#include "inference/unbinned/pdf/kde.hpp"
#include "inference/unbinned/pdf/morphing_histogram.hpp"
#include "inference/unbinned/pdf/morphing_kde.hpp"
#include "inference/unbinned/pdf/product.hpp"
#include "inference/unbinned/pdf/spline.hpp"
#include "inference/unbinned/pdf/voigtian.hpp"
#include "unbinned_test_util.hpp"

namespace {

#include "leggauss64.inc"

using namespace tl_unbinned::pdf;
using tl_unbinned::interp::histosys_interp;
using tl_unbinned::interp::HistoSysInterpCode;
using tl_unbinned::test::err_of;
using tl_unbinned::test::expect_gradient_matches;
using tl_unbinned::test::logp;
using tl_unbinned::test::store_1d;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tolerance shrinks with the expected value: -4.876 at 1e-12 allows about 4.9e-12, and an
// expected 0 would demand exact equality.
void expect_rel(double got, double want, double rel) {
  EXPECT_NEAR(got, want, rel * std::abs(want)) << "want " << want;
}

// ---- reference values ------------------------------------------------------------------

TEST(UnbinnedReference, GaussianAgainstTruncnorm) {
  // scipy.stats.truncnorm.logpdf(x, (0-4)/1.5, (10-4)/1.5, loc=4, scale=1.5); gradient by central
  // differences of the same.
  gaussian::GaussianPdf g("x");
  const auto s = store_1d("x", {0.0, 2.5, 9.0}, {0, 10});
  const auto lp = logp(g, s, {4, 1.5});
  // The event sits on the lower bound and still counts as inside. Its value is -3.5556 from the
  // exponent, -1.3244 from the normal constant and ln 1.5, and +0.0039 from dividing by the mass
  // on [0, 10], about 0.9961.
  expect_rel(lp[0], -4.876089668079684, 1e-12);
  expect_rel(lp[1], -1.820534112524129, 1e-12);
  expect_rel(lp[2], -6.876089668079686, 1e-12);
  std::vector<double> out(3), grad(6);
  ASSERT_TRUE(g.log_prob_grad_batch(s, std::vector<double>{4, 1.5}, out, grad).has_value());
  // Gradients are stored event by event, two entries each, so entries 2 and 3 are the mu and sigma
  // slopes at x = 2.5. The mu slope is -1.5 / 2.25 = -0.6667 plus a small term from the
  // normaliser.
  EXPECT_NEAR(grad[2], -0.6742038796137, 1e-7);
  EXPECT_NEAR(grad[3], 0.020696341677488, 1e-7);
  EXPECT_EQ(g.pdf_tag(), "gaussian");
}

TEST(UnbinnedReference, GaussianEdgeNormalisers) {
  gaussian::GaussianPdf g("x");
  // Infinite bounds: the plain normal density, finite gradient.
  const auto whole = store_1d("x", {1.0}, {-kInf, kInf});
  EXPECT_NEAR(logp(g, whole, {0, 1})[0], -0.9189385332046727 - 0.5, 1e-15);
  expect_gradient_matches(g, whole, {0.3, 1.2});
  // 40 sigma away the mass is 0 in double precision and is floored at the smallest normal.
  const auto far = store_1d("x", {45.0}, {40, 50});
  // 708.396 is minus the log of the smallest normal double. Without that floor the log of a zero
  // mass would turn the result into +inf.
  EXPECT_NEAR(logp(g, far, {0, 1})[0], -0.9189385332046727 - 0.5 * 45 * 45 + 708.3964185322641, 1e-9);
}

TEST(UnbinnedReference, LogzAndEx) {
  // scipy.integrate.quad of exp(-2x) and x exp(-2x) over [1, 4].
  auto r = exponential::logz_and_ex(-2, 1, 4);
  ASSERT_TRUE(r.has_value());
  // The pair is ln Z and the mean of x under the density. Here Z = (e^-2 - e^-8) / 2, about
  // 0.0675.
  EXPECT_NEAR(r->first, -2.695629009928905, 1e-12);
  EXPECT_NEAR(r->second, 1.4925452650294662, 1e-12);
  // The closed form is 0 / 0 at a zero rate and loses nearly all its digits at 1e-13. Both rates
  // must give the uniform limit: the log of the width 2 and the midpoint 1.
  for (double lambda : {0.0, 1e-13}) {
    auto u = exponential::logz_and_ex(lambda, 0, 2);
    EXPECT_DOUBLE_EQ(u->first, std::log(2.0));
    EXPECT_DOUBLE_EQ(u->second, 1.0);
  }
  EXPECT_EQ(err_of(exponential::logz_and_ex(0, 2, 2)), "invalid bounds for ExponentialPdf: (2, 2)");
  // Nearly all the mass lies within a few thousandths of 0, so Z and the mean are both 1 / 1000,
  // and the upper bound no longer matters.
  auto steep = exponential::logz_and_ex(-1000, 0, 1);
  EXPECT_NEAR(steep->first, -std::log(1000.0), 1e-12);
  EXPECT_NEAR(steep->second, 0.001, 1e-15);
  auto pos = exponential::logz_and_ex(1, 0, 1);
  EXPECT_NEAR(pos->first, std::log(std::exp(1.0) - 1), 1e-15);
  // The mean is e / (e - 1) - 1, about 0.582, above the midpoint as a rising density requires.
  EXPECT_NEAR(pos->second, 1.0 / (std::exp(1.0) - 1) * std::exp(1.0) - 1.0, 1e-15);
}

TEST(UnbinnedReference, CrystalBallAgainstScipy) {
  // scipy.stats.crystalball.logpdf(x, 1.5, 3, loc=5, scale=1) - log(cdf(10) - cdf(0)).
  crystal_ball::CrystalBallPdf cb("m");
  const auto s = store_1d("m", {2.0, 5.5}, {0, 10});
  const std::vector<double> p{5, 1, 1.5, 3};
  const auto lp = logp(cb, s, p);
  expect_rel(lp[0], -3.767361300211053, 1e-11);
  expect_rel(lp[1], -1.088513936404784, 1e-11);
  std::vector<double> out(2), grad(8);
  ASSERT_TRUE(cb.log_prob_grad_batch(s, p, out, grad).has_value());
  // These are the slopes in mu, sigma, alpha and n for the first event. It lies at t = (2 - 5) / 1
  // = -3, beyond -1.5, so alpha and n act through the event's own tail term as well as the
  // normaliser.
  const double want[4] = {-0.863097670444901, 1.601216856883525, -1.398914622363634, -0.122749845251254};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(grad[k], want[k], 1e-6) << k;
}

TEST(UnbinnedReference, DoubleCrystalBallAgainstQuad) {
  // Shape normalised by scipy.integrate.quad over [-6, 6].
  crystal_ball::DoubleCrystalBallPdf d("m");
  // The parameters are mu, sigma, then alpha and n for the left side and for the right. There is
  // one event per region: -3 lies left of -1, 0.5 in the core and 4 right of 2.
  const auto lp = logp(d, store_1d("m", {-3.0, 0.5, 4.0}, {-6, 6}), {0, 1, 1, 2, 2, 5});
  expect_rel(lp[0], -2.985279368845892, 1e-10);
  expect_rel(lp[1], -1.223985007726001, 1e-10);
  expect_rel(lp[2], -6.037918332236597, 1e-10);
}

TEST(UnbinnedReference, CrystalBallTailIntegralAndContinuity) {
  const auto tail = crystal_ball::CbTail::make(1, 2);
  // For alpha = 1 and n = 2 the tail is 4 e^-0.5 / (1 - t)², with b = 2 / 1 - 1 = 1 and the
  // amplitude kept as a log.
  EXPECT_NEAR(tail.log_a, std::log(4.0) - 0.5, 1e-15);
  auto i = crystal_ball::CbTail::integral_left(tail, -3, -2);
  ASSERT_TRUE(i.has_value());
  // The antiderivative is 4 e^-0.5 / (1 - t), so the limits -2 and -3 give the 1/3 and 1/4, about
  // 0.202 in all.
  EXPECT_NEAR(*i, 4 * std::exp(-0.5) * (1.0 / 3 - 1.0 / 4), 1e-15);
  // At t = -alpha the core and the tail agree.
  EXPECT_NEAR(tail.log_a - tail.n * std::log(tail.b + 1.0), -0.5, 1e-15);
}

TEST(UnbinnedReference, ArgusQuadratureAndScipy) {
  // The 64-point rule in numpy gives -4.069050295447999; scipy.stats.argus.logpdf(0.5, chi=sqrt(20))
  // = -4.069011402256148 (exact normaliser).
  argus::ArgusPdf a("m");
  const double lp = logp(a, store_1d("m", {0.5}, {0, 1}), {-10, 0.5})[0];
  // This pins the quadrature rule and the next check bounds its distance from the exact value,
  // about 3.9e-5 against an allowance of 4e-5. Another rule would need a new number here.
  EXPECT_NEAR(lp, -4.069050295447999, 1e-12);
  EXPECT_NEAR(lp, -4.069011402256148, 4e-5);
  // p = 0, c = 0: g(x) = x, ln Z = ln((high^2 - low^2) / 2).
  EXPECT_NEAR(*argus::ArgusPdf::log_norm(0.5, 2, 0, 0), std::log((4 - 0.25) / 2), 1e-13);
  EXPECT_EQ(err_of(argus::ArgusPdf::log_norm(-2, 0, 0, 0)),
            "ArgusPdf: normalization integral is zero (all terms -inf)");
  // An empty range gets the same message as a range on which the shape vanishes.
  EXPECT_EQ(err_of(argus::ArgusPdf::log_norm(1, 1, 0, 0)), "ArgusPdf: normalization integral is zero (all terms -inf)");
  const auto edge = logp(a, store_1d("m", {0.0, 1.0}, {0, 1}), {-10, 0.5});
  // The factor x is zero at 0 and the endpoint factor is zero at 1. Both are valid events, so the
  // result is -inf and not an error.
  EXPECT_EQ(edge[0], -kInf);
  EXPECT_EQ(edge[1], -kInf);
}

TEST(UnbinnedReference, GaussLegendreRule) {
  const auto& r = tl_unbinned::normalize::gauss_legendre_nodes_weights();
  double sum_w = 0, x62 = 0;
  for (int k = 0; k < 64; ++k) {
    EXPECT_NEAR(r.nodes[k], kLegGaussNodes[k], 1e-15) << k;
    EXPECT_NEAR(r.weights[k], kExactWeights[k], 5e-16) << k;
    EXPECT_NEAR(r.weights[k], kLegGaussWeights[k], 3e-15) << k;
    sum_w += r.weights[k];
    x62 += r.weights[k] * std::pow(r.nodes[k], 62);
  }
  // The weights add up to the length of [-1, 1]. The even power 62 integrates to 2 / 63, which a
  // 64-point rule reproduces exactly, since it is exact for polynomials up to degree 127.
  EXPECT_NEAR(sum_w, 2.0, 1e-14);
  EXPECT_NEAR(x62, 2.0 / 63, 1e-14);
}

TEST(UnbinnedReference, VoigtianClosedFormNormaliser) {
  // Mixture normalised by scipy.integrate.quad over [-5, 5].
  EXPECT_NEAR(voigtian::VoigtianPdf::eta(1, 1), 0.6318123318973636, 1e-15);
  voigtian::VoigtianPdf v("m");
  const auto lp = logp(v, store_1d("m", {0.0, 2.0}, {-5, 5}), {0, 1, 0.5});
  expect_rel(lp[0], -0.670717608219668, 1e-11);
  expect_rel(lp[1], -3.028566378977149, 1e-11);
  // A narrow peak on a wide range: the closed form sees all of it (quad: ln Z = -0.0019605...).
  auto narrow = voigtian::VoigtianPdf::log_norm(-10, 10, 0, 0.3, 0.1);
  ASSERT_TRUE(narrow.has_value());
  // Z is about 0.998. The missing 0.2 % is Lorentzian tail beyond ±10, where the Gaussian part has
  // practically nothing left.
  EXPECT_NEAR(*narrow, -0.0019605, 1e-6);
  EXPECT_EQ(err_of(voigtian::VoigtianPdf::log_norm(1, 1, 0, 1, 1)), "VoigtianPdf: normalization integral is zero");
  // Limits of the mixture weight.
  EXPECT_NEAR(voigtian::VoigtianPdf::eta(1, 1e-9), 0.0, 1e-8);
  // The weight is the Lorentzian share, with sigma as the first argument and gamma as the second.
  // As sigma vanishes it goes to 1; as gamma vanishes, just above, it goes to 0.
  EXPECT_NEAR(voigtian::VoigtianPdf::eta(1e-9, 1), 1.0, 1e-5);
}

// The ARGUS and Voigtian gradients are exact: against Richardson-extrapolated central
// differences of the densities' own log_prob_batch to 1e-8, at three scales of the observable
// (ARGUS: events and bounds times k, c and p unchanged; Voigtian: events, bounds, mu, sigma
// and gamma times k, the gradient then divided by k), across the tails, the peak, near the
// ARGUS endpoint and in both limits of the Voigtian mixture weight.
TEST(UnbinnedReference, ArgusAndVoigtianGradientsAreExact) {
  // Rows hold their values at scale 1 and the loop multiplies the lengths by k. scales_with_x is
  // indexed alongside params, so it needs one entry per parameter.
  struct Row {
    const char* name;
    std::shared_ptr<UnbinnedPdf> pdf;
    std::vector<double> params;       // at scale 1
    std::vector<bool> scales_with_x;  // which parameters are lengths
    std::vector<double> xs;
    tl_unbinned::event_store::Bounds b;
  };
  const std::vector<Row> rows = {
      {"argus",
       std::make_shared<argus::ArgusPdf>("x"),
       {-10.0, 0.5},
       {false, false},
       {0.05, 0.3, 0.5, 0.8, 0.97, 0.999},
       {0.0, 1.0}},
      {"argus_offset",
       std::make_shared<argus::ArgusPdf>("x"),
       {3.0, 2.5},
       {false, false},
       {5.3, 6.0, 7.5, 9.0, 10.4},
       {5.2, 10.5}},
      {"voigtian",
       std::make_shared<voigtian::VoigtianPdf>("x"),
       {0.4, 1.0, 0.5},
       {true, true, true},
       {-4.9, -2.0, 0.0, 0.4, 1.1, 3.0, 4.99},
       {-5.0, 5.0}},
      {"voigtian_mostly_gauss",
       std::make_shared<voigtian::VoigtianPdf>("x"),
       {0.0, 1.0, 0.02},
       {true, true, true},
       {-3.0, -0.5, 0.0, 2.5},
       {-4.0, 4.0}},
      {"voigtian_mostly_lorentz",
       std::make_shared<voigtian::VoigtianPdf>("x"),
       {1.0, 0.05, 2.0},
       {true, true, true},
       {-8.0, 0.9, 1.0, 6.0},
       {-10.0, 10.0}},
  };
  for (const Row& row : rows) {
    for (const double k : {1.0, 1e-3, 1e4}) {
      SCOPED_TRACE(std::string(row.name) + " scale " + std::to_string(k));
      std::vector<double> xs = row.xs;
      for (double& x : xs) x *= k;
      std::vector<double> params = row.params;
      for (std::size_t j = 0; j < params.size(); ++j)
        if (row.scales_with_x[j]) params[j] *= k;
      const auto s = store_1d("x", xs, {row.b.first * k, row.b.second * k});
      const std::size_t n = xs.size(), np = params.size();
      std::vector<double> lp(n), g(n * np);
      ASSERT_TRUE(row.pdf->log_prob_grad_batch(s, params, lp, g).has_value());
      // The unscaled gradient: a length parameter's entry times k.
      std::vector<double> g_unit(g);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < np; ++j)
          if (row.scales_with_x[j]) g_unit[i * np + j] *= k;
      for (std::size_t j = 0; j < np; ++j) {
        // Lengths step by a thousandth of the narrower Voigtian width.
        const double h = 1e-3 * (row.scales_with_x[j] ? k * std::min(row.params[1], row.params[2]) : 1.0);
        // Each evaluation steps a fresh copy of the parameters, so nothing is carried from one
        // step size or coordinate to the next.
        auto central = [&](double step) {
          auto up = params, dn = params;
          up[j] += step;
          dn[j] -= step;
          const auto lu = logp(*row.pdf, s, up), ld = logp(*row.pdf, s, dn);
          std::vector<double> out(n);
          for (std::size_t i = 0; i < n; ++i) out[i] = (lu[i] - ld[i]) / (2.0 * step);
          return out;
        };
        const auto d1 = central(h), d2 = central(h / 2.0);
        double size = 0.0;
        std::vector<double> rich(n);
        for (std::size_t i = 0; i < n; ++i) {
          // The error of a central difference falls with the square of the step, so this
          // combination cancels its leading part. For x³ at 1, steps 0.2 and 0.1 give 3.04 and
          // 3.01, and (4 × 3.01 - 3.04) / 3 = 3 exactly.
          rich[i] = (4.0 * d2[i] - d1[i]) / 3.0;
          size = std::max(size, std::abs(rich[i]));
        }
        // The floor of a thousandth of the column's largest slope covers events whose own slope is
        // near zero, where a purely relative bound would ask for more digits than the differences
        // hold.
        for (std::size_t i = 0; i < n; ++i)
          EXPECT_NEAR(g[i * np + j], rich[i], 1e-8 * std::max(std::abs(rich[i]), 1e-3 * size))
              << "param " << j << " x=" << xs[i];
      }
      // Scale invariance: the same numbers at every k once the lengths are undone.
      if (k != 1.0) {
        // The scale 1 gradient is computed again on its own store. At k = 1 this would compare a
        // result with itself, so that pass skips it.
        const auto s1 = store_1d("x", row.xs, row.b);
        std::vector<double> lp1(n), g1(n * np);
        ASSERT_TRUE(row.pdf->log_prob_grad_batch(s1, row.params, lp1, g1).has_value());
        for (std::size_t i = 0; i < n * np; ++i)
          EXPECT_NEAR(g_unit[i], g1[i], 1e-9 * std::max(1.0, std::abs(g1[i]))) << "entry " << i;
      }
    }
  }
  // An ARGUS event at the endpoint (D = 0) keeps only the normaliser's term, -d ln Z / dc;
  // with c = p = 0 (g = x on [0, 1]) the rule's mean of D is exact: (1/2 - 1/4) / (1/2) = 1/2.
  argus::ArgusPdf a("x");
  std::vector<double> lp(1), g(2);
  ASSERT_TRUE(
      a.log_prob_grad_batch(store_1d("x", {1.0}, {0.0, 1.0}), std::vector<double>{0.0, 0.0}, lp, g).has_value());
  EXPECT_NEAR(g[0], -0.5, 1e-14);
}

TEST(UnbinnedReference, Chebyshev) {
  // numpy.polynomial.chebyshev: chebval(x', [1, 0.2, -0.3]) / (integral over [1, 3]).
  chebyshev::ChebyshevPdf c("x", 2);
  // x = 1.5 maps to x' = -0.5, where T1 and T2 are both -0.5, so f = 1 - 0.1 + 0.15 = 1.05. The
  // integral over [1, 3] is 2 + 0.3 × 2 / 3 = 2.2, and ln(1.05 / 2.2) is the expected value.
  EXPECT_NEAR(logp(c, store_1d("x", {1.5}, {1, 3}), {0.2, -0.3})[0], -0.739667196194838, 1e-12);
  auto n1 = chebyshev::ChebyshevPdf::normalization_and_dlogi_dc(2, std::vector<double>{0, 0.5}, 0, 2);
  // The integral of T2 over [-1, 1] is -2/3, which makes the total 2 - 0.5 × 2 / 3 = 5/3 and the
  // log-slope in c_2 (-2/3) / (5/3) = -0.4. T1 is odd and integrates to zero, so c_1 has no slope.
  EXPECT_NEAR(n1->first, 2 * 5.0 / 6, 1e-15);
  EXPECT_NEAR(n1->second[1], -0.4, 1e-15);
  EXPECT_EQ(n1->second[0], 0.0);
  // f = 1 + 1.5 x' gives -0.48828125 at the reported point. That point lies just inside the range,
  // not at the end x' = -1.
  EXPECT_EQ(err_of(chebyshev::ChebyshevPdf::guardrail_check_positive(1, std::vector<double>{1.5})),
            "ChebyshevPdf is non-positive on support (guardrail failed): f(x')=-0.48828125 at x'=-0.9921875");
  // Order 0 (refused when models are compiled from their files) is the uniform density, not a crash.
  EXPECT_NEAR(logp(chebyshev::ChebyshevPdf("x", 0), store_1d("x", {0.5}, {0, 2}), {})[0], -std::log(2.0), 1e-15);
  chebyshev::ChebyshevPdf c1("x", 1);
  auto at_low = store_1d("x", {0.0}, {0, 2});
  std::vector<double> out(1);
  // With c_1 = 1, f = 1 + x' is zero at x' = -1 alone, which the guardrail's points do not touch.
  // The density therefore has to be checked at the events too, or this one would give the log of
  // zero.
  EXPECT_EQ(err_of(c1.log_prob_batch(at_low, std::vector<double>{1.0}, out)),
            "ChebyshevPdf is non-positive at data event 0: f=0 (x=0, x'=-1)");
  EXPECT_EQ(err_of(c.log_prob_batch(at_low, std::vector<double>{1.0}, out)),
            "ChebyshevPdf expects 2 params (c_1..c_2), got 1");
}

TEST(UnbinnedReference, Spline) {
  // scipy.interpolate.CubicHermiteSpline(x, y, [2, 0, 0, 0.25]) normalised by its integral.
  auto sp = spline::SplinePdf::from_knots("x", {0, 1, 2, 4}, {1, 3, 2, 2.5});
  ASSERT_TRUE(sp.has_value()) << err_of(sp);
  // The secants are 2, -1 and 0.25. The sign changes at both inner knots, so their slopes are 0
  // and the curve does not overshoot; the end slopes equal the neighbouring secants.
  EXPECT_EQ(sp->slopes(), (std::vector<double>{2, 0, 0, 0.25}));
  // The events at -1 and 5 lie beyond the knots, where the density keeps the value of the nearest
  // end knot, 1 and 2.5. log_norm covers the knot range, not the infinite bounds of the store.
  const auto lp = logp(*sp, store_1d("x", {0.5, 3.0, -1.0, 5.0, 1.0}, {-kInf, kInf}), {});
  EXPECT_NEAR(lp[0], -1.395511016224814, 1e-12);
  EXPECT_NEAR(lp[1], -1.423681893191511, 1e-12);
  EXPECT_NEAR(lp[2], std::log(1.0) - sp->log_norm(), 1e-15);
  EXPECT_NEAR(lp[3], std::log(2.5) - sp->log_norm(), 1e-15);
  EXPECT_NEAR(lp[4], std::log(3.0) - sp->log_norm(), 1e-15);
  // Two knots: the straight line, trapezoid integral.
  auto line = spline::SplinePdf::from_knots("x", {0, 2}, {1, 3});
  // The area is (1 + 3) / 2 × 2 = 4.
  EXPECT_NEAR(line->log_norm(), std::log(4.0), 1e-15);
  auto flat = spline::SplinePdf::from_knots("x", {0, 1, 3}, {2, 2, 2});
  EXPECT_EQ(flat->slopes(), (std::vector<double>{0, 0, 0}));
  EXPECT_NEAR(logp(*flat, store_1d("x", {2.2}, {0, 3}), {})[0], -std::log(3.0), 1e-15);
  EXPECT_EQ(err_of(spline::SplinePdf::from_knots("x", {0, 0}, {1, 1})),
            "SplinePdf: knots_x must be strictly increasing, but x[0]=0 >= x[1]=0");
  // Knots are checked one after another: the zero density at knot 1 is reported ahead of the NaN
  // at knot 2, and in the next case the NaN at knot 0 ahead of the zero at knot 1.
  EXPECT_EQ(err_of(spline::SplinePdf::from_knots("x", {0, 1, kNaN}, {1, 0, 1})),
            "SplinePdf: knot 1 has non-positive density y=0 (must be > 0)");
  EXPECT_EQ(err_of(spline::SplinePdf::from_knots("x", {kNaN, 1}, {1, 0})),
            "SplinePdf: knot 0 has non-finite value (x=NaN, y=1)");
}

TEST(UnbinnedReference, HistogramAndKde) {
  auto h = histogram::HistogramPdf::from_edges_and_contents("x", {0, 1, 2}, {1, 3}, 0);
  ASSERT_TRUE(h.has_value());
  // An event on an inner edge belongs to the bin on its right, and one on the last edge to the
  // last bin. The store's upper bound may differ from the last edge by rounding: 1e-13 is accepted
  // here and 1e-9 is refused below.
  const auto lp = logp(*h, store_1d("x", {0.0, 1.0, 2.0}, {0, 2 + 1e-13}), {});
  EXPECT_NEAR(lp[0], std::log(0.25), 1e-15);
  EXPECT_NEAR(lp[1], std::log(0.75), 1e-15);
  EXPECT_NEAR(lp[2], std::log(0.75), 1e-15);
  std::vector<double> out(1);
  EXPECT_EQ(err_of(h->log_prob_batch(store_1d("x", {1.0}, {0, 2 + 1e-9}), {}, out)),
            "HistogramPdf support mismatch: pdf=[0, 2], events=(0, 2.000000001)");
  // Both edges are finite, but their distance of 2e308 overflows to infinity, so the width needs
  // its own check.
  EXPECT_EQ(err_of(histogram::HistogramPdf::from_edges_and_contents("x", {-1e308, 1e308}, {1}, 0)),
            "HistogramPdf bin width must be finite and >0, got width=inf for bin 0");
  EXPECT_EQ(err_of(histogram::HistogramPdf::from_edges_and_contents("x", {0, 1}, {0}, 0)),
            "HistogramPdf total content must be finite and >0 after pseudo_count, got 0");
  std::vector<double> g;
  EXPECT_EQ(err_of(h->log_prob_grad_batch(store_1d("x", {1.0}, {0, 2}), std::vector<double>{1.0}, out, g)),
            "HistogramPdf expects 0 params, got 1");

  // numpy formula with scipy.special.ndtr for each kernel's truncation.
  auto k = kde::KdePdf::from_samples("x", {0, 5}, {1, 2, 2.5, 4}, std::vector<double>{1, 2, 1, 0.5}, 0.5);
  ASSERT_TRUE(k.has_value()) << err_of(k);
  const auto kl = logp(*k, store_1d("x", {2.2, 0.0}, {0, 5}), {});
  EXPECT_NEAR(kl[0], -0.721988137137655, 1e-12);
  EXPECT_NEAR(kl[1], -3.701995884898809, 1e-12);
  // Far from every centre: finite, not -inf.
  auto narrow = kde::KdePdf::from_samples("x", {0, 1000}, {0.5}, std::nullopt, 0.001);
  // The event is 999500 bandwidths from the centre, an exponent of about -5e11. A plain
  // exponential would underflow to 0 and its log to -inf, so the sum has to be formed in logs.
  const double far = logp(*narrow, store_1d("x", {1000.0}, {0, 1000}), {})[0];
  EXPECT_TRUE(std::isfinite(far));
  EXPECT_EQ(err_of(kde::KdePdf::from_samples("x", {0, 5}, {1, 2}, std::vector<double>{kNaN, -1}, 0.5)),
            "KdePdf weights must be finite");
  EXPECT_EQ(err_of(kde::KdePdf::from_samples("x", {0, 5}, {1, 2}, std::vector<double>{0, 0}, 0.5)),
            "KdePdf requires sum(weights) > 0, got 0");
}

TEST(UnbinnedReference, MorphingHistogram) {
  // numpy: code4p interpolation per bin, renormalised masses.
  std::vector<morphing_histogram::HistogramSystematic> sys{{{8, 22, 30}, {13, 18, 33}, HistoSysInterpCode::Code4p}};
  auto m = morphing_histogram::MorphingHistogramPdf::make("x", {0, 1, 2, 3}, {10, 20, 30}, sys, 0);
  ASSERT_TRUE(m.has_value()) << err_of(m);
  const auto s = store_1d("x", {1.5}, {0, 3});
  std::vector<double> lp(1), g(1);
  ASSERT_TRUE(m->log_prob_grad_batch(s, std::vector<double>{0.5}, lp, g).has_value());
  // The event falls in the middle bin, whose templates 22, 20 and 18 lie on a line, giving 19 at
  // alpha = 0.5. The neighbours move the total from 60 to about 61.793, and ln(19 / 61.793) is the
  // expected value.
  EXPECT_NEAR(lp[0], -1.1793506045525763, 1e-10);
  EXPECT_NEAR(g[0], -0.180362721646787, 1e-7);
  // alpha = 0 reproduces the histogram density.
  auto h = histogram::HistogramPdf::from_edges_and_contents("x", {0, 1, 2, 3}, {10, 20, 30}, 0);
  const auto xs = store_1d("x", {0.2, 1.0, 3.0}, {0, 3});
  // The events include an inner edge and the last edge, so both densities must also assign edges
  // to the same bins.
  const auto a = logp(*m, xs, {0.0}), b = logp(*h, xs, {});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12);
  std::vector<double> out(1);
  EXPECT_EQ(err_of(m->log_prob_batch(s, std::vector<double>{kNaN}, out)),
            "histosys interpolation requires finite alpha, got NaN");
  EXPECT_EQ(err_of(m->log_prob_batch(s, std::vector<double>{0, 0}, out)),
            "MorphingHistogramPdf params length mismatch: expected 1, got 2");
}

TEST(UnbinnedReference, HistosysInterp) {
  using C = HistoSysInterpCode;
  auto v = histosys_interp(C::Code0, 0, 8, 10, 13);
  // The pair is the interpolated value and its slope in alpha. Code0 has a kink at 0, with slope
  // 13 - 10 = 3 above and 10 - 8 = 2 below, and alpha = 0 itself takes the upper one.
  EXPECT_EQ(*v, (std::pair<double, double>{10, 3}));
  v = histosys_interp(C::Code0, -0.5, 8, 10, 13);
  EXPECT_EQ(*v, (std::pair<double, double>{9, 2}));
  v = histosys_interp(C::Code4p, 1, 8, 10, 13);
  EXPECT_NEAR(v->first, 13, 1e-14);
  EXPECT_NEAR(v->second, 3, 1e-14);
  v = histosys_interp(C::Code4p, -1, 8, 10, 13);
  EXPECT_NEAR(v->first, 8, 1e-14);
  EXPECT_NEAR(v->second, 2, 1e-14);
  // Code4p is smooth at 0, where its slope is the mean of the two sides, (3 + 2) / 2 = 2.5. At ±1
  // it reaches the templates with the slopes 3 and 2 of the straight lines.
  v = histosys_interp(C::Code4p, 0, 8, 10, 13);
  EXPECT_EQ(*v, (std::pair<double, double>{10, 2.5}));
  // Both alpha and a template are non-finite here, and the message shows that alpha is checked
  // first.
  EXPECT_EQ(err_of(histosys_interp(C::Code0, kNaN, kInf, 1, 1)),
            "histosys interpolation requires finite alpha, got NaN");
  EXPECT_EQ(err_of(histosys_interp(C::Code0, 0, kInf, 1, 2)),
            "histosys interpolation requires finite templates, got down=inf, nominal=1, up=2");
}

TEST(UnbinnedReference, MorphingKdesReduceToKde) {
  using morphing_histogram::HistogramSystematic;
  const std::vector<double> centers{1, 2, 2.5, 4}, weights{1, 2, 1, 0.5};
  auto k = kde::KdePdf::from_samples("x", {0, 5}, centers, weights, 0.5);
  std::vector<HistogramSystematic> wsys{{{0.5, 2.5, 1, 0.2}, {1.5, 1.5, 1.2, 0.9}, HistoSysInterpCode::Code4p}};
  std::vector<HistogramSystematic> csys{{{0.8, 1.9, 2.2, 3.9}, {1.3, 2.2, 2.6, 4.5}, HistoSysInterpCode::Code0}};
  auto mk = morphing_kde::MorphingKdePdf::make("x", {0, 5}, centers, weights, wsys, 0.5);
  auto hk = horizontal_morphing_kde::HorizontalMorphingKdePdf::make("x", {0, 5}, centers, weights, wsys, csys, 0.5);
  ASSERT_TRUE(mk.has_value()) << err_of(mk);
  ASSERT_TRUE(hk.has_value()) << err_of(hk);
  const auto s = store_1d("x", {0.0, 2.2, 4.9}, {0, 5});
  // With all alphas at 0 the weights and centres are nominal, so the three densities must agree,
  // including at the event on the bound.
  const auto a = logp(*k, s, {}), b = logp(*mk, s, {0.0}), c = logp(*hk, s, {0.0, 0.0});
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(b[i], a[i], 1e-12);
    EXPECT_NEAR(c[i], a[i], 1e-12);
  }
  std::vector<double> out(3);
  EXPECT_EQ(err_of(hk->log_prob_batch(s, std::vector<double>{0.0}, out)),
            "HorizontalMorphingKdePdf params length mismatch: expected 2, got 1");
  // A store built for 'y' lacks both the bounds and the column of 'x'. This density asks for the
  // bounds first, while the Gaussian in the message tests reports the column.
  EXPECT_EQ(err_of(mk->log_prob_batch(store_1d("y", {1, 2, 3}, {0, 5}), std::vector<double>{0.0}, out)),
            "missing bounds for 'x'");
}

// ---- gradients against central differences ------------------------------------------------

TEST(UnbinnedGradients, AnalyticMatchesCentralDifferences) {
  using morphing_histogram::HistogramSystematic;
  const auto wide = store_1d("x", {0.1, 1.7, 3.9, 5.0, 6.2, 9.95}, {0, 10});
  const auto sym = store_1d("x", {-5.5, -2.5, -0.3, 0.0, 1.7, 3.2, 5.9}, {-6, 6});
  {
    SCOPED_TRACE("gaussian");
    expect_gradient_matches(gaussian::GaussianPdf("x"), wide, {4.2, 1.7});
  }
  {
    SCOPED_TRACE("exponential");
    expect_gradient_matches(exponential::ExponentialPdf("x"), wide, {-0.37});
    expect_gradient_matches(exponential::ExponentialPdf("x"), wide, {0.8});
  }
  {
    SCOPED_TRACE("crystal ball: split, tail-only and core-only ranges");
    crystal_ball::CrystalBallPdf cb("x");
    // The core meets the tail at mu - alpha × sigma. That is 5.2 - 1.43 = 3.77, inside [0, 10], so
    // the normaliser has two parts; the next cases put it at 4, above [0, 2], and at 3.5, below
    // [4, 7].
    expect_gradient_matches(cb, wide, {5.2, 1.1, 1.3, 2.7});
    expect_gradient_matches(cb, store_1d("x", {0.2, 1.0, 1.9}, {0, 2}), {5.0, 1.0, 1.0, 3.0});
    expect_gradient_matches(cb, store_1d("x", {4.5, 5.0, 6.5}, {4, 7}), {5.0, 1.0, 1.5, 3.0});
  }
  {
    SCOPED_TRACE("double crystal ball");
    crystal_ball::DoubleCrystalBallPdf d("x");
    expect_gradient_matches(d, sym, {0.2, 1.1, 1.2, 2.5, 1.8, 4.0});
    // The right tail starts at x = 2, so the range [2.2, 4] lies wholly in it.
    expect_gradient_matches(d, store_1d("x", {2.5, 3.0}, {2.2, 4}), {0.0, 1.0, 1.0, 2.0, 2.0, 5.0});
  }
  {
    SCOPED_TRACE("chebyshev");
    expect_gradient_matches(chebyshev::ChebyshevPdf("x", 4), wide, {0.2, -0.3, 0.1, 0.05});
  }
  {
    SCOPED_TRACE("morphing histogram with a floored bin");
    std::vector<HistogramSystematic> sys{{{8, 22, 30}, {13, 18, 33}, HistoSysInterpCode::Code4p},
                                         {{2, 20, 28}, {14, 21, 35}, HistoSysInterpCode::Code0}};
    auto m = morphing_histogram::MorphingHistogramPdf::make("x", {0, 1, 2, 3}, {10, 20, 30}, sys, 0.5);
    const auto s = store_1d("x", {0.5, 1.5, 2.5, 3.0}, {0, 3});
    expect_gradient_matches(*m, s, {0.4, -0.7});
    expect_gradient_matches(*m, s, {1.6, 0.3});
    // alpha = -2.5 on the second systematic drives bin 0 below zero: floored, no derivative.
    std::vector<double> lp(4), g(8);
    ASSERT_TRUE(m->log_prob_grad_batch(s, std::vector<double>{0.0, -2.5}, lp, g).has_value());
    // The second systematic has slope 10 - 2 = 8 below zero, so bin 0 falls to 10 - 2.5 × 8 = -10,
    // which a pseudo count of 0.5 cannot lift. The floor gives a log below -600 where a negative
    // mass would give NaN.
    EXPECT_LT(lp[0], -600);
    auto masses = m->masses_and_total(std::vector<double>{0.0, -2.5});
    EXPECT_EQ(masses->first[0], 2.2250738585072014e-308);
    expect_gradient_matches(*m, store_1d("x", {1.5, 2.5}, {0, 3}), {0.0, -2.5});
  }
  {
    SCOPED_TRACE("morphing kde");
    std::vector<HistogramSystematic> sys{{{0.5, 2.5, 1, 0.2}, {1.5, 1.5, 1.2, 0.9}, HistoSysInterpCode::Code4p}};
    auto mk = morphing_kde::MorphingKdePdf::make("x", {0, 5}, {1, 2, 2.5, 4}, {1, 2, 1, 0.5}, sys, 0.5);
    expect_gradient_matches(*mk, store_1d("x", {0.0, 1.1, 2.2, 3.3, 5.0}, {0, 5}), {0.6});
    // alpha = 0.6 uses the polynomial between -1 and 1, while -1.4 uses the straight line beyond.
    // The smallest weight there is 0.5 - 1.4 × 0.3 = 0.08, so the weights stay positive.
    expect_gradient_matches(*mk, store_1d("x", {0.0, 1.1, 2.2, 3.3, 5.0}, {0, 5}), {-1.4});
  }
  {
    SCOPED_TRACE("horizontal morphing kde with moved centres");
    std::vector<HistogramSystematic> wsys{{{0.5, 2.5, 1, 0.2}, {1.5, 1.5, 1.2, 0.9}, HistoSysInterpCode::Code4p}};
    std::vector<HistogramSystematic> csys{{{0.8, 1.9, 2.2, 3.9}, {1.3, 2.2, 2.6, 4.5}, HistoSysInterpCode::Code4p},
                                          {{1, 2, 2.5, 4}, {1, 2, 2.5, 4}, HistoSysInterpCode::Code0}};
    auto hk = horizontal_morphing_kde::HorizontalMorphingKdePdf::make("x", {0, 5}, {1, 2, 2.5, 4}, {1, 2, 1, 0.5}, wsys,
                                                                      csys, 0.5);
    const auto s = store_1d("x", {0.0, 1.1, 2.2, 3.3, 5.0}, {0, 5});
    expect_gradient_matches(*hk, s, {0.3, 0.7, 0.2});
    expect_gradient_matches(*hk, s, {-0.4, -1.3, 0.0});
    // A centre systematic equal to the nominal has a zero column.
    std::vector<double> lp(5), g(15);
    ASSERT_TRUE(hk->log_prob_grad_batch(s, std::vector<double>{0.3, 0.7, 0.2}, lp, g).has_value());
    // The parameters are the weight alphas followed by the centre alphas, so column 2 belongs to
    // the second centre systematic, which moves no centre.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g[3 * i + 2], 0.0);
  }
}

TEST(UnbinnedGradients, ProductPlacesComponentColumns) {
  auto g = std::make_shared<gaussian::GaussianPdf>("x");
  auto v = std::make_shared<voigtian::VoigtianPdf>("y");
  auto prod = product::ProductPdf::make({g, v});
  ASSERT_TRUE(prod.has_value());
  EXPECT_EQ(prod->n_params(), 5u);
  // There is one more offset than there are components: component c owns the parameters from
  // offset c up to offset c + 1, here 0 to 1 and 2 to 4.
  EXPECT_EQ(prod->param_offsets(), (std::vector<std::size_t>{0, 2, 5}));
  auto s = EventStore::from_columns({ObservableSpec::branch("x", {0, 10}), ObservableSpec::branch("y", {-5, 5})},
                                    {{"x", {1, 4, 7}}, {"y", {-1, 0.5, 2}}}, std::nullopt);
  ASSERT_TRUE(s.has_value());
  const std::vector<double> p{4, 1.5, 0.2, 1.0, 0.5};
  std::vector<double> lp(3), grad(15), gl(3), gg(6), vl(3), vg(9);
  ASSERT_TRUE(prod->log_prob_grad_batch(*s, p, lp, grad).has_value());
  ASSERT_TRUE(g->log_prob_grad_batch(*s, std::span(p).subspan(0, 2), gl, gg).has_value());
  ASSERT_TRUE(v->log_prob_grad_batch(*s, std::span(p).subspan(2, 3), vl, vg).has_value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(lp[i], gl[i] + vl[i]);
    // A column comes from a single component, so it must be an exact copy. For event 1, entries 5
    // and 6 are the Gaussian's entries 2 and 3, and entries 7 to 9 are the Voigtian's entries 3 to
    // 5.
    for (int j = 0; j < 2; ++j) EXPECT_EQ(grad[5 * i + j], gg[2 * i + j]);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(grad[5 * i + 2 + j], vg[3 * i + j]);
  }
  // Multiplying normalised densities gives a normalised one when their observables differ. Two
  // factors in 'x' would need a joint integral, so the second claim is refused.
  auto dup = product::ProductPdf::make({g, std::make_shared<exponential::ExponentialPdf>("x")});
  EXPECT_EQ(err_of(dup),
            "ProductPdf: observable 'x' appears in component 1 but was already claimed by an earlier component. "
            "ProductPdf requires disjoint observables.");
  auto h = histogram::HistogramPdf::from_edges_and_contents("x", {0, 10}, {1}, 0);
  auto k = kde::KdePdf::from_samples("y", {-5, 5}, {0}, std::nullopt, 1);
  auto free =
      product::ProductPdf::make({std::make_shared<histogram::HistogramPdf>(*h), std::make_shared<kde::KdePdf>(*k)});
  EXPECT_EQ(free->param_offsets(), (std::vector<std::size_t>{0, 0, 0}));
  std::vector<double> none;
  // Three events times zero parameters need a gradient of length 0, so an empty vector is the
  // right size and the call must succeed.
  ASSERT_TRUE(free->log_prob_grad_batch(*s, {}, lp, none).has_value());
}

// ---- check order and messages -----------------------------------------------------------

TEST(UnbinnedChecks, SharedOrderAndMessages) {
  gaussian::GaussianPdf g("x");
  const auto s = store_1d("x", {1, 2, 3}, {0, 10});
  std::vector<double> three(3), five(5), six(6), two(2);
  const std::vector<double> ok{4, 1.5};
  // The gradient needs 3 events × 2 parameters = 6 entries. The gradient call names its first
  // output out_logp, while the plain call names it out.
  EXPECT_EQ(err_of(g.log_prob_grad_batch(s, ok, three, five)),
            "GaussianPdf out_grad length mismatch: expected 6, got 5");
  EXPECT_EQ(err_of(g.log_prob_grad_batch(s, ok, two, six)), "GaussianPdf out_logp length mismatch: expected 3, got 2");
  EXPECT_EQ(err_of(g.log_prob_batch(s, ok, two)), "GaussianPdf out length mismatch: expected 3, got 2");
  // Parameter count, then values, before lengths.
  EXPECT_EQ(err_of(g.log_prob_batch(s, std::vector<double>{1}, two)),
            "GaussianPdf expects 2 params (mu, sigma), got 1");
  // The output is too short as well, so getting the sigma message shows that values are checked
  // ahead of lengths.
  EXPECT_EQ(err_of(g.log_prob_batch(s, std::vector<double>{1, 0}, two)),
            "GaussianPdf parameters must be finite with sigma > 0, got mu=1, sigma=0");
  EXPECT_EQ(err_of(g.log_prob_batch(s, std::vector<double>{kNaN, 1}, three)),
            "GaussianPdf parameters must be finite with sigma > 0, got mu=NaN, sigma=1");
  // Column before bounds: a store has bounds exactly for its columns, so the column message
  // is the one a foreign store meets.
  EXPECT_EQ(err_of(g.log_prob_batch(store_1d("y", {1, 2, 3}, {0, 10}), ok, three)), "missing column 'x'");

  crystal_ball::CrystalBallPdf cb("x");
  // Both limits are strict. At n = 1 the area under an unbounded power-law tail diverges, so 1
  // itself is refused.
  for (auto [alpha, n, msg] : {std::tuple{0.0, 3.0, "CrystalBall alpha must be finite and > 0, got 0"},
                               std::tuple{-1.0, 3.0, "CrystalBall alpha must be finite and > 0, got -1"},
                               std::tuple{kNaN, 3.0, "CrystalBall alpha must be finite and > 0, got NaN"},
                               std::tuple{1.0, 1.0, "CrystalBall n must be finite and > 1, got 1"}})
    EXPECT_EQ(err_of(cb.log_prob_batch(s, std::vector<double>{5, 1, alpha, n}, three)), msg);
  argus::ArgusPdf a("x");
  // p = 0 would be accepted, as the ARGUS reference test uses it, so the limit is tested with a
  // negative value.
  EXPECT_EQ(err_of(a.log_prob_batch(s, std::vector<double>{1, -0.5}, three)),
            "ArgusPdf: c must be finite, p must be >= 0, got c=1, p=-0.5");
  voigtian::VoigtianPdf v("x");
  EXPECT_EQ(err_of(v.log_prob_batch(s, std::vector<double>{0, 0, 1}, three)),
            "VoigtianPdf: sigma and gamma must be > 0, got sigma=0, gamma=1");
  // sigma is 0 here too, so the message shows that the finite check comes ahead of the positive
  // one.
  EXPECT_EQ(err_of(v.log_prob_batch(s, std::vector<double>{0, 0, kNaN}, three)),
            "VoigtianPdf: all params must be finite, got mu=0, sigma=0, gamma=NaN");
  EXPECT_EQ(err_of(exponential::ExponentialPdf("x").log_prob_batch(s, std::vector<double>{kInf}, three)),
            "ExponentialPdf parameter must be finite, got lambda=inf");
  EXPECT_EQ(gaussian::GaussianPdf("x").observables()[0], "x");
  EXPECT_EQ(argus::ArgusPdf("x").pdf_tag(), "");
  EXPECT_EQ(crystal_ball::CrystalBallPdf("x").pdf_tag(), "crystal_ball");
  EXPECT_EQ(exponential::ExponentialPdf("x").pdf_tag(), "exponential");
}

}  // namespace
