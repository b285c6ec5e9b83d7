// The HistFactory kernels: histosys formulas, and the fused sample passes against the
// sequence of generic kernels they replace.
#include "inference/histfactory/kernels.hpp"

#include <gtest/gtest.h>

#include "compute/uniform_fill.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace simd = tl_compute::simd;
namespace kernels = tl_translate::pyhf::model::kernels;

// Bin 0 has up = 12 - 10 = 2 and down = 10 - 7 = 3, so the two sides of zero give visibly
// different slopes.
TEST(HistosysKernels, FormulasAndBoundaries) {
  const std::vector<double> lo{7.0, 9.0, 4.0}, nom{10.0, 10.0, 5.0}, hi{12.0, 13.0, 5.5};
  // Starts from a zero delta, so the returned vector is what the kernel added and nothing else.
  auto apply = [&](auto kernel, double alpha) {
    std::vector<double> d(3, 0.0);
    EXPECT_TRUE(kernel(d, lo, nom, hi, alpha).has_value());
    return d;
  };
  // code0: alpha * up above 0, alpha * down below.
  auto c0 = apply(kernels::histosys_code0_delta_accumulate, 0.5);
  // 0.5 * up = 0.5 * 2.
  EXPECT_EQ(c0[0], 1.0);
  c0 = apply(kernels::histosys_code0_delta_accumulate, -0.5);
  // -0.5 * down = -0.5 * 3.
  EXPECT_EQ(c0[0], -1.5);
  // code2 at alpha = 2: (hi - lo) + 3 ((hi + lo) / 2 - nominal).
  auto c2 = apply(kernels::histosys_code2_delta_accumulate, 2.0);
  // 5 + 3 * (-0.5) = 3.5 for bin 0.
  EXPECT_EQ(c2[0], (12.0 - 7.0) + 3.0 * (9.5 - 10.0));
  // code4p: exactly up and -down at +-1, linear beyond.
  for (std::size_t i = 0; i < 3; ++i) {
    // Exact equality is asked for, so the polynomial may not leave a rounding residue at the
    // points where it meets the linear part.
    EXPECT_EQ(apply(kernels::histosys_code4p_delta_accumulate, 1.0)[i], hi[i] - nom[i]);
    EXPECT_EQ(apply(kernels::histosys_code4p_delta_accumulate, -1.0)[i], -(nom[i] - lo[i]));
    EXPECT_EQ(apply(kernels::histosys_code4p_delta_accumulate, 1.5)[i], 1.5 * (hi[i] - nom[i]));
  }
  // Continuity across the code2 and code4p boundaries.
  for (double a : {1.0, -1.0}) {
    // The step points away from zero, so a + eps falls on the linear side while a itself is the
    // boundary.
    const double eps = 1e-9 * (a > 0 ? 1 : -1);
    for (auto k : {kernels::histosys_code2_delta_accumulate, kernels::histosys_code4p_delta_accumulate}) {
      // In bin 1 up is 3, so past +1 the code4p delta moves by about 1e-9 * 3 = 3e-9, which fits
      // in the tolerance of 1e-8. A jump between the two branches would not.
      EXPECT_NEAR(apply(k, a)[1], apply(k, a + eps)[1], 1e-8);
    }
  }
  // The kernels accumulate.
  std::vector<double> d{1.0, 1.0, 1.0};
  ASSERT_TRUE(kernels::histosys_code0_delta_accumulate(d, lo, nom, hi, 1.0).has_value());
  // 1.0 already there plus 1.0 * up = 2.0.
  EXPECT_EQ(d[0], 3.0);
}

// The short slice is the nominal, then hi, then lo, so the three calls together probe each
// template position.
TEST(HistosysKernels, LengthMismatchIsAnError) {
  std::vector<double> a(4, 1.0), c(3, 1.0), d(4, 0.0);
  EXPECT_FALSE(kernels::histosys_code0_delta_accumulate(d, a, c, a, 0.5).has_value());
  EXPECT_FALSE(kernels::histosys_code2_delta_accumulate(d, a, a, c, 0.5).has_value());
  EXPECT_FALSE(kernels::histosys_code4p_delta_accumulate(d, c, a, a, 0.5).has_value());
}

TEST(FusedSampleKernels, MatchTheSeparateKernelsExactly) {
  // The fused pass must give the values of the kernel sequence it replaces: histosys terms
  // accumulated one by one into a delta, then accumulate_yields[_gamma]; the reverse pass
  // those of product, dot, dot3 and accumulate_product.
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  auto fill = [&](std::size_t n) { return uniform_fill(gen, n); };
  // Includes the empty slice and odd lengths, which leave a last bin outside the pairs; 101 gives
  // a long run of full vectors with such a remainder.
  for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 8u, 101u}) {
    for (std::size_t h = 0; h <= kernels::kMaxFusedTerms; ++h) {
      for (bool two : {false, true}) {
        for (bool gamma : {false, true}) {
          const auto base = fill(n), g = fill(n), dy = fill(n), out0 = fill(n);
          // The outer vectors get their full size first and a[t] is filled before the term takes
          // its slice. Assigning to a[t] afterwards could leave the term with a dangling view.
          std::vector<std::vector<double>> a(h), b(h);
          std::vector<kernels::DeltaTerm> terms;
          for (std::size_t t = 0; t < h; ++t) {
            a[t] = fill(n);
            b[t] = fill(n);
            // A one-slice term has cb = 0. The coefficients take both signs, ca from -0.7 to 0.8
            // and cb from -0.6 to 0.9.
            terms.push_back({a[t], two ? simd::Slice(b[t]) : simd::Slice(), u(gen) - 1.2, two ? u(gen) - 1.1 : 0.0});
          }
          const double s = 1.37;
          const simd::Slice gs = gamma ? simd::Slice(g) : simd::Slice();
          // Reference from the separate kernels.
          std::vector<double> delta(n, 0.0), want = out0;
          // Terms are added in list order. The fused pass must add them in that order too, since
          // floating-point sums depend on it.
          for (const auto& t : terms) {
            ASSERT_TRUE(
                (two ? simd::two_term_accumulate(delta, t.a, t.b, t.ca, t.cb) : simd::axpy_accumulate(delta, t.a, t.ca))
                    .has_value());
          }
          // Without terms the reference passes no delta at all rather than a vector of zeros.
          const simd::Slice dl = h > 0 ? simd::Slice(delta) : simd::Slice();
          ASSERT_TRUE((gamma ? simd::accumulate_yields_gamma(want, base, dl, g, s)
                             : simd::accumulate_yields(want, base, dl, {}, s))
                          .has_value());
          std::vector<double> got = out0, bd(n);
          ASSERT_TRUE(kernels::accumulate_sample_yields(got, base, {}, terms, gs, s, bd).has_value());
          EXPECT_EQ(got, want) << n << " " << h << two << gamma;
          // bd is base + delta before any factor is applied, so neither s nor gamma appears here.
          for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bd[i], h > 0 ? base[i] + delta[i] : base[i]);
          // Split at the first term: a delta pass, then the rest fused with the yields.
          if (h > 0) {
            std::vector<double> part(n), got2 = out0;
            // With h = 1 the remaining list is empty and the second call gets just the finished
            // delta. With h = 3 one term goes into part and two are fused.
            ASSERT_TRUE(kernels::accumulate_delta_terms(part, std::span(terms).first(1), true).has_value());
            ASSERT_TRUE(kernels::accumulate_sample_yields(got2, base, part, std::span(terms).subspan(1), gs, s, {})
                            .has_value());
            EXPECT_EQ(got2, want);
          }

          // Reverse: dots of e = dy * factor with every slice, w and the gamma adjoints.
          std::vector<double> factor(n), e(n), grad_g(n, 0.5), want_g(n, 0.5), dots(2 * h);
          for (std::size_t i = 0; i < n; ++i) factor[i] = gamma ? s * g[i] : s;
          ASSERT_TRUE(simd::product(e, dy, factor).has_value());
          // bd comes from the forward call above, so the two passes are tested as they chain
          // together.
          const double w = kernels::sample_yields_reverse(dy, bd, gs, s,
                                                          gamma ? std::span(grad_g) : std::span<double>(), terms, dots)
                               .value();
          // w is the derivative with respect to the scale, so s is not in it: the sum of dy * bd,
          // times g where there is a gamma.
          const double want_w = gamma ? simd::dot3(dy, bd, g).value() : simd::dot(dy, bd).value();
          EXPECT_EQ(w, want_w);
          if (gamma) {
            // The derivative with respect to gamma[i] is dy[i] * bd[i] * s, added to what the
            // gradient holds.
            ASSERT_TRUE(simd::accumulate_product(want_g, dy, bd, s).has_value());
            EXPECT_EQ(grad_g, want_g);
          }
          for (std::size_t t = 0; t < h; ++t) {
            // Term t owns entries 2 * t and 2 * t + 1, so term 2 has dots[4] and dots[5]. The
            // second entry must be 0 for a one-slice term.
            EXPECT_EQ(dots[2 * t], simd::dot(e, a[t]).value());
            EXPECT_EQ(dots[2 * t + 1], two ? simd::dot(e, b[t]).value() : 0.0);
          }
        }
      }
    }
  }
}

TEST(FusedSampleKernels, FlooringPassMatchesTheYieldsThenTheFloor) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Bin 1 ends below the floor: without gamma it is 0.25 + 1.5 * (-3 + 0.7 * 0.25) = -3.9875. Five
  // bins leave an odd last one after two pairs.
  std::vector<double> base{1.0, -3.0, 2.0, 1e-12, 4.0}, a{0.5, 0.25, -1.0, 0.0, 2.0}, g{1.1, 0.9, 1.0, 1.2, 0.8};
  const std::vector<kernels::DeltaTerm> terms{{a, {}, 0.7, 0.0}};
  for (bool keep : {true, false}) {
    for (bool gamma : {false, true}) {
      const simd::Slice gs = gamma ? simd::Slice(g) : simd::Slice();
      std::vector<double> want(5, 0.25), got = want;
      ASSERT_TRUE(kernels::accumulate_sample_yields(want, base, {}, terms, gs, 1.5, {}).has_value());
      // The single keep flag corresponds to a mask of all ones or all zeros in the separate clamp.
      ASSERT_TRUE(
          simd::clamp_means(want, 1e-10, keep ? std::vector<double>(5, 1.0) : std::vector<double>(5, 0.0)).value());
      EXPECT_TRUE(kernels::accumulate_sample_yields_floor(got, base, {}, terms, gs, 1.5, 1e-10, keep).value());
      EXPECT_EQ(got, want) << keep << gamma;
    }
  }
  // A non-finite mean anywhere (in a pair or the odd last bin) is reported, masked or not.
  for (std::size_t at : {0u, 4u}) {
    for (double bad : {nan, inf}) {
      std::vector<double> b = base, out(5, 0.0);
      b[at] = bad;
      // The call itself succeeds and its bool is false, so a bad mean is not reported as an error.
      EXPECT_FALSE(kernels::accumulate_sample_yields_floor(out, b, {}, {}, {}, 1.0, 1e-10, false).value());
    }
  }
}

TEST(FusedSampleKernels, RefuseMismatchedInputs) {
  std::vector<double> x(4, 1.0), y(3, 1.0), d(8);
  // x has the four bins the calls expect and y has three. one and both differ in form, and short_a
  // has a slice of the wrong length.
  const kernels::DeltaTerm one{x, {}, 1.0, 0.0}, both{x, x, 1.0, 1.0}, short_a{y, {}, 1.0, 0.0};
  const std::vector<kernels::DeltaTerm> five(5, one), mixed{one, both}, bad{short_a};
  // The five terms are valid and alike, so it is their number that is refused.
  EXPECT_FALSE(kernels::accumulate_sample_yields(x, x, {}, five, {}, 1.0, {}).has_value());
  EXPECT_FALSE(kernels::accumulate_sample_yields(x, x, {}, mixed, {}, 1.0, {}).has_value());
  EXPECT_FALSE(kernels::accumulate_sample_yields(x, x, {}, bad, {}, 1.0, {}).has_value());
  EXPECT_FALSE(kernels::accumulate_sample_yields(x, y, {}, {}, {}, 1.0, {}).has_value());
  EXPECT_FALSE(kernels::accumulate_sample_yields(x, x, y, {}, {}, 1.0, {}).has_value());
  // gamma must cover all bins here, unlike in sample_yields_keep, which accepts a shorter one.
  EXPECT_FALSE(kernels::accumulate_sample_yields(x, x, {}, {}, y, 1.0, {}).has_value());
  EXPECT_FALSE(kernels::accumulate_delta_terms(y, std::vector<kernels::DeltaTerm>{one}, true).has_value());
  EXPECT_FALSE(kernels::accumulate_sample_yields_floor(x, y, {}, {}, {}, 1.0, 1e-10, true).has_value());
  // The slices agree, but the gamma gradient has 3 places for 4 bins.
  EXPECT_FALSE(kernels::sample_yields_reverse(x, x, x, 1.0, y, {}, d).has_value());
  // Three terms need 2 * 3 = 6 dots and the span offers 4.
  EXPECT_FALSE(kernels::sample_yields_reverse(x, {}, {}, 1.0, {}, std::vector<kernels::DeltaTerm>{one, one, one},
                                              std::span(d).first(4))
                   .has_value());
  EXPECT_FALSE(simd::clamp_means(x, 1e-10, y).has_value());
  EXPECT_FALSE(simd::mean_adjoints(x, x, y, 1e-10, {}).has_value());
}
