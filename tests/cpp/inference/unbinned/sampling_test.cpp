/*
 * Draws events from a table of one-dimensional densities and compares them with the density's own
 * log p through a Kolmogorov-Smirnov test, so sampling and evaluation have to agree. The reference
 * CDF is integrated numerically from log p, and a slightly shifted Gaussian shows that the test
 * can fail. Generators start from fixed seeds, which makes each run repeat the same draws. The
 * remaining tests cover products of densities and the messages for supports or parameters that
 * cannot be sampled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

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

using namespace tl_unbinned::pdf;
using tl_support::ChaCha12Rng;
using P = std::vector<double>;
using tl_unbinned::interp::HistoSysInterpCode;
using tl_unbinned::test::err_of;
using tl_unbinned::test::logp;
using tl_unbinned::test::store_1d;

// Kolmogorov's limiting distribution with Stephens' small-sample factor, as
// scipy.stats.kstest(mode="asymp") computes it.
double ks_pvalue(double d, std::size_t n) {
  const double en = std::sqrt(static_cast<double>(n));
  const double lam = (en + 0.12 + 0.11 / en) * d;
  double p = 0.0, sign = 1.0;
  // The series alternates, starting with a positive term. For 100000 draws the factor in front of
  // d is about 316.4, so a p-value of 1e-3 corresponds to a distance d of about 0.0062.
  for (int k = 1; k <= 100; ++k) {
    p += sign * 2.0 * std::exp(-2.0 * k * k * lam * lam);
    sign = -sign;
  }
  return std::clamp(p, 0.0, 1.0);
}

// KS test of draws against the CDF of the density itself (trapezoid sum of exp(log p) on a
// fine grid over [low, high], normalised to 1).
double ks_against_density(const UnbinnedPdf& pdf, const std::vector<double>& params, Bounds b,
                          std::vector<double> draws) {
  constexpr std::size_t kGrid = 400001;
  std::vector<double> xs(kGrid);
  for (std::size_t i = 0; i < kGrid; ++i) xs[i] = b.first + (b.second - b.first) * i / (kGrid - 1.0);
  // Rounding could leave the last point slightly off the upper bound, and the event store refuses
  // values outside its bounds.
  xs.back() = b.second;
  const auto grid = store_1d(pdf.observables()[0], xs, b);
  const auto lp = logp(pdf, grid, params);
  std::vector<double> cdf(kGrid, 0.0);
  for (std::size_t i = 1; i < kGrid; ++i) {
    // Log p is not finite where the density vanishes, as in the empty middle bin of the histogram
    // case; such points add nothing to the integral.
    const double a = std::isfinite(lp[i - 1]) ? std::exp(lp[i - 1]) : 0.0;
    const double c = std::isfinite(lp[i]) ? std::exp(lp[i]) : 0.0;
    cdf[i] = cdf[i - 1] + 0.5 * (a + c) * (xs[i] - xs[i - 1]);
  }
  // The divisor is read again on each pass. This works because the last element is divided last:
  // until then it still holds the full integral, and it then becomes exactly 1.
  for (double& v : cdf) v /= cdf.back();
  std::sort(draws.begin(), draws.end());
  const std::size_t n = draws.size();
  double d = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Finds the grid cell [xs[j], xs[k]] around the draw. A draw on the upper bound has no greater
    // grid point, so k is capped at the last index; a draw below the grid gives k = j = 0 and
    // skips the division by a zero width.
    const std::size_t k = std::min<std::size_t>(
        kGrid - 1, static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), draws[i]) - xs.begin()));
    const std::size_t j = k == 0 ? 0 : k - 1;
    const double f = k == j ? cdf[j] : cdf[j] + (cdf[k] - cdf[j]) * (draws[i] - xs[j]) / (xs[k] - xs[j]);
    // The empirical CDF jumps from i/n to (i+1)/n at a sorted draw, so the largest distance can
    // occur on either side of the jump.
    d = std::max({d, std::abs(f - static_cast<double>(i) / n), std::abs(static_cast<double>(i + 1) / n - f)});
  }
  return ks_pvalue(d, n);
}

// The support serves twice: as the range to sample from and as the range over which the reference
// CDF is normalised.
struct SampleCase {
  const char* label;
  std::shared_ptr<const UnbinnedPdf> pdf;
  std::vector<double> params;
  Bounds support;
};

// A density added to this table goes through all the checks of the loop below. The factories
// return results that are dereferenced unchecked, so their arguments have to be valid.
std::vector<SampleCase> sample_cases() {
  using morphing_histogram::HistogramSystematic;
  // Each systematic carries two lists as long as the nominal one: three values for the three bins
  // here, four for the four kernels in the next two.
  std::vector<HistogramSystematic> hsys{{{8, 22, 30}, {13, 18, 33}, HistoSysInterpCode::Code4p}};
  std::vector<HistogramSystematic> wsys{{{0.5, 2.5, 1, 0.2}, {1.5, 1.5, 1.2, 0.9}, HistoSysInterpCode::Code4p}};
  std::vector<HistogramSystematic> csys{{{0.8, 1.9, 2.2, 3.9}, {1.3, 2.2, 2.6, 4.5}, HistoSysInterpCode::Code4p}};
  return {
      {"gaussian", std::make_shared<gaussian::GaussianPdf>("x"), {4, 1.5}, {0, 10}},
      {"exponential", std::make_shared<exponential::ExponentialPdf>("x"), {-0.4}, {0, 10}},
      {"steep exponential", std::make_shared<exponential::ExponentialPdf>("x"), {1000}, {0, 1}},
      {"crystal ball", std::make_shared<crystal_ball::CrystalBallPdf>("x"), {5, 1, 1.5, 3}, {0, 10}},
      {"double crystal ball", std::make_shared<crystal_ball::DoubleCrystalBallPdf>("x"), {0, 1, 1, 2, 2, 5}, {-6, 6}},
      {"argus", std::make_shared<argus::ArgusPdf>("x"), {-10, 0.5}, {0, 1}},
      {"voigtian", std::make_shared<voigtian::VoigtianPdf>("x"), {0, 1, 0.5}, {-5, 5}},
      {"chebyshev", std::make_shared<chebyshev::ChebyshevPdf>("x", 2), {0.2, -0.3}, {1, 3}},
      {"spline",
       std::make_shared<spline::SplinePdf>(*spline::SplinePdf::from_knots("x", {0, 1, 2, 4}, {1, 3, 2, 2.5})),
       {},
       {0, 4}},
      {"histogram",
       std::make_shared<histogram::HistogramPdf>(
           *histogram::HistogramPdf::from_edges_and_contents("x", {0, 1, 2, 3}, {10, 0, 30}, 0)),
       {},
       {0, 3}},
      {"kde",
       std::make_shared<kde::KdePdf>(
           *kde::KdePdf::from_samples("x", {0, 5}, {1, 2, 2.5, 4}, std::vector<double>{1, 2, 1, 0.5}, 0.5)),
       {},
       {0, 5}},
      {"morphing histogram",
       std::make_shared<morphing_histogram::MorphingHistogramPdf>(
           *morphing_histogram::MorphingHistogramPdf::make("x", {0, 1, 2, 3}, {10, 20, 30}, hsys, 0)),
       {0.5},
       {0, 3}},
      {"morphing kde",
       std::make_shared<morphing_kde::MorphingKdePdf>(
           *morphing_kde::MorphingKdePdf::make("x", {0, 5}, {1, 2, 2.5, 4}, {1, 2, 1, 0.5}, wsys, 0.5)),
       {0.7},
       {0, 5}},
      {"horizontal morphing kde",
       std::make_shared<horizontal_morphing_kde::HorizontalMorphingKdePdf>(
           *horizontal_morphing_kde::HorizontalMorphingKdePdf::make("x", {0, 5}, {1, 2, 2.5, 4}, {1, 2, 1, 0.5}, wsys,
                                                                    csys, 0.5)),
       {0.7, -0.6},
       {0, 5}},
  };
}

TEST(UnbinnedSampling, DrawsFollowTheDensity) {
  for (const auto& c : sample_cases()) {
    SCOPED_TRACE(c.label);
    ChaCha12Rng rng(20261218);
    auto s = c.pdf->sample(c.params, 100000, std::vector<Bounds>{c.support}, rng);
    ASSERT_TRUE(s.has_value()) << err_of(s);
    ASSERT_EQ(s->n_events(), 100000u);
    const auto col = *s->column("x");
    EXPECT_EQ(s->bounds("x"), c.support);
    EXPECT_FALSE(s->weights().has_value());
    std::vector<double> draws(col.begin(), col.end());
    EXPECT_GE(*std::min_element(draws.begin(), draws.end()), c.support.first);
    EXPECT_LE(*std::max_element(draws.begin(), draws.end()), c.support.second);
    // With a fixed seed the p-value is the same on each run, so the threshold cannot fail by
    // chance from one run to the next.
    EXPECT_GT(ks_against_density(*c.pdf, c.params, c.support, draws), 1e-3);

    // Equal seeds give equal draws; an empty request draws nothing.
    ChaCha12Rng a(7), b(7);
    auto da = c.pdf->sample(c.params, 50, std::vector<Bounds>{c.support}, a);
    auto db = c.pdf->sample(c.params, 50, std::vector<Bounds>{c.support}, b);
    ASSERT_TRUE(da.has_value() && db.has_value());
    EXPECT_TRUE(std::ranges::equal(*da->column("x"), *db->column("x")));
    // Both generators start from the same seed. Their next values agree only if the empty request
    // consumed no random numbers.
    ChaCha12Rng e(9), untouched(9);
    auto empty = c.pdf->sample(c.params, 0, std::vector<Bounds>{c.support}, e);
    ASSERT_TRUE(empty.has_value()) << err_of(empty);
    EXPECT_EQ(empty->n_events(), 0u);
    EXPECT_EQ(e.next_u64(), untouched.next_u64());
  }
}

// The mean is off by 0.03, which is 1.5 / 50. That moves the CDF by up to about 0.03 * 0.266 =
// 0.008, beyond the 0.0062 that 100000 draws tolerate at this threshold.
TEST(UnbinnedSampling, KsTestSeesAFiftiethOfASigma) {
  gaussian::GaussianPdf g("x");
  ChaCha12Rng rng(11);
  auto s = g.sample(P{4, 1.5}, 100000, std::vector<Bounds>{{0, 10}}, rng);
  ASSERT_TRUE(s.has_value());
  std::vector<double> draws(s->column("x")->begin(), s->column("x")->end());
  EXPECT_LT(ks_against_density(g, {4.03, 1.5}, {0, 10}, draws), 1e-3);
}

TEST(UnbinnedSampling, ProductOfOneDrawsLikeItsComponent) {
  auto g = std::make_shared<gaussian::GaussianPdf>("x");
  auto prod = product::ProductPdf::make({g});
  ChaCha12Rng a(3), b(3);
  const std::vector<double> p{1, 2};
  const std::vector<Bounds> sup{{-3, 4}};
  // Equal draws from equal seeds mean that the product uses the generator exactly as its single
  // component does.
  auto s1 = prod->sample(p, 100, sup, a);
  auto s2 = g->sample(p, 100, sup, b);
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_TRUE(std::ranges::equal(*s1->column("x"), *s2->column("x")));

  auto two = product::ProductPdf::make({g, std::make_shared<exponential::ExponentialPdf>("y")});
  ChaCha12Rng r(5);
  // Parameters are concatenated in component order: 1 and 2 for the Gaussian, -1 for the
  // exponential. The support needs one pair per observable.
  EXPECT_EQ(err_of(two->sample(P{1, 2, -1}, 10, sup, r)), "ProductPdf sample expects 2D support, got 1D");
  auto both = two->sample(P{1, 2, -1}, 10, std::vector<Bounds>{{-3, 4}, {0, 2}}, r);
  ASSERT_TRUE(both.has_value()) << err_of(both);
  EXPECT_EQ(both->observable_names(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(both->bounds("y"), (Bounds{0, 2}));
}

TEST(UnbinnedSampling, EdgeCaseMessages) {
  ChaCha12Rng rng(1);
  using V = std::vector<Bounds>;
  gaussian::GaussianPdf g("x");
  // Forty sigma out, both CDF values round to 1 in double precision, leaving no interval to draw
  // from.
  EXPECT_EQ(err_of(g.sample(P{0, 1}, 5, V{{40, 41}}, rng)),
            "GaussianPdf sample has invalid truncated CDF range: Phi(z_a)=1, Phi(z_b)=1");
  // Here Phi(8) is still about 6e-16 below 1, but clamping moves both ends to the same value.
  EXPECT_EQ(err_of(g.sample(P{0, 1}, 5, V{{8, 9}}, rng)),
            "GaussianPdf sample has degenerate truncated CDF range after clamping: [0.999999999999999, "
            "0.999999999999999]");
  EXPECT_EQ(err_of(g.sample(P{0, 1}, 5, V{{-std::numeric_limits<double>::infinity(), 1}}, rng)),
            "GaussianPdf sample requires finite support with low < high, got (-inf, 1)");
  EXPECT_EQ(err_of(g.sample(P{0, 1}, 5, V{{0, 1}, {0, 1}}, rng)), "GaussianPdf sample expects 1D support, got 2");

  crystal_ball::CrystalBallPdf cb("x");
  // At 50 sigma the Gaussian core is exp(-1250), far below the smallest double, so no candidate is
  // accepted and the iteration cap ends the loop. A request for zero events succeeds on the same
  // support.
  auto exhausted = cb.sample(P{0, 1, 100, 2}, 1, V{{50, 51}}, rng);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind(), tl_core::ErrorKind::Computation);
  EXPECT_EQ(exhausted.error().message(), "CrystalBallPdf sample rejection loop exceeded max iterations");
  EXPECT_TRUE(cb.sample(P{0, 1, 100, 2}, 0, V{{50, 51}}, rng).has_value());
  // Dividing 1e-20 by a sigma of 1e308 underflows to zero, so both ends of the scaled range
  // coincide.
  EXPECT_EQ(err_of(crystal_ball::DoubleCrystalBallPdf("x").sample(P{0, 1e308, 1, 2, 1, 2}, 1, V{{0, 1e-20}}, rng)),
            "DoubleCrystalBallPdf sample has degenerate t-range: t_a=0, t_b=0");

  auto sp = spline::SplinePdf::from_knots("x", {0, 1, 2, 4}, {1, 3, 2, 2.5});
  EXPECT_EQ(err_of(sp->sample(P{}, 3, V{{0, 1}, {0, 1}}, rng)), "SplinePdf sample expects 1D support, got 2D");
  // Knots wider than the support: a draw outside it fails the store's range check.
  EXPECT_EQ(err_of(sp->sample(P{}, 1000, V{{0, 1}}, rng)), "observable 'x' contains values outside bounds (0, 1)");

  auto k = kde::KdePdf::from_samples("x", {0, 5}, {1}, std::nullopt, 0.5);
  EXPECT_EQ(err_of(k->sample(P{}, 3, V{{0, 5 + 1e-9}}, rng)),
            "KdePdf support mismatch: pdf=[0, 5], support=(0, 5.000000001)");
  chebyshev::ChebyshevPdf c("x", 1);
  // The positivity check runs even for zero requested events. The density is proportional to 1 +
  // 1.5 x', which at x' = -0.9921875 gives -0.48828125.
  EXPECT_EQ(err_of(c.sample(P{1.5}, 0, V{{0, 1}}, rng)),
            "ChebyshevPdf is non-positive on support (guardrail failed): f(x')=-0.48828125 at x'=-0.9921875");
  argus::ArgusPdf a("x");
  EXPECT_EQ(err_of(a.sample(P{0, 0}, 3, V{{-2, -1}}, rng)),
            "ArgusPdf::sample failed: numerical integral is non-positive");
}

}  // namespace
