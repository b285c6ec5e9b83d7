#include "compute/simd.hpp"

#include <gtest/gtest.h>

#include "uniform_fill.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <boost/math/special_functions/gamma.hpp>

namespace simd = tl_compute::simd;

namespace {

struct Bins {
  std::vector<double> nu, k, lf, mask;
  void add(double n, double obs) {
    nu.push_back(n);
    k.push_back(obs);
    lf.push_back(obs > 0 ? boost::math::lgamma(obs + 1.0) : 0.0);
    mask.push_back(obs > 0 ? 1.0 : 0.0);
  }
  double term(std::size_t i) const { return nu[i] + mask[i] * (lf[i] - k[i] * std::log(nu[i])); }
};

using Kernel = tl_core::Result<double> (*)(simd::Slice, simd::Slice, simd::Slice, simd::Slice);

double run(Kernel f, const Bins& b) {
  auto r = f(b.nu, b.k, b.lf, b.mask);
  EXPECT_TRUE(r.has_value());
  return r.value_or(NAN);
}

const Kernel kAll[] = {simd::poisson_nll_simd, simd::poisson_nll_simd_kahan, simd::poisson_nll_simd_sparse,
                       simd::poisson_nll_scalar_sparse, simd::poisson_nll_simd_sparse_kahan};
const Kernel kSparse[] = {simd::poisson_nll_simd_sparse, simd::poisson_nll_scalar_sparse,
                          simd::poisson_nll_simd_sparse_kahan};

}  // namespace

TEST(PoissonKernels, EmptyInputSumsToZero) {
  Bins b;
  for (Kernel f : kAll) EXPECT_EQ(run(f, b), 0.0);
}

TEST(PoissonKernels, LaneOrderAndTail) {
  // Five bins: one block of four lanes combined as (s0 + s1) + (s2 + s3), then the tail.
  Bins b;
  const double nus[] = {3.5, 1e-3, 7.25, 2.0, 11.0};
  const double ks[] = {3, 1, 9, 2, 12};
  for (int i = 0; i < 5; ++i) b.add(nus[i], ks[i]);
  const double expect = ((b.term(0) + b.term(1)) + (b.term(2) + b.term(3))) + b.term(4);
  EXPECT_EQ(run(simd::poisson_nll_simd, b), expect);
  EXPECT_EQ(run(simd::poisson_nll_simd_sparse, b), expect);
  double scalar = 0.0;
  for (int i = 0; i < 5; ++i) scalar += b.term(i);
  EXPECT_EQ(run(simd::poisson_nll_scalar_sparse, b), scalar);
}

TEST(PoissonKernels, ZeroObservationBinsSkipTheLogarithm) {
  // k = (0, 3, 0, 1) with nu = 0 in the empty lanes: the sparse kernels add exactly 0 there.
  Bins b;
  b.add(0.0, 0);
  b.add(2.5, 3);
  b.add(0.0, 0);
  b.add(4.0, 1);
  b.add(0.0, 0);  // tail bin
  const double expect = b.term(1) + b.term(3);
  for (Kernel f : kSparse) EXPECT_NEAR(run(f, b), expect, 1e-15 * std::fabs(expect));
  // One bin, k = 3, nu = 3: 3 - 3 ln 3 + ln 6.
  Bins one;
  one.add(3.0, 3);
  for (Kernel f : kAll) EXPECT_DOUBLE_EQ(run(f, one), 3.0 - 3.0 * std::log(3.0) + std::log(6.0));
}

TEST(PoissonKernels, AllKernelsAgreeOnRandomBins) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(0.1, 50.0);
  for (std::size_t n : {1u, 3u, 4u, 7u, 64u, 1001u}) {
    Bins b;
    for (std::size_t i = 0; i < n; ++i) b.add(u(gen), std::floor(u(gen)) + 1.0);
    const double ref = run(simd::poisson_nll_scalar_sparse, b);
    for (Kernel f : kAll) EXPECT_NEAR(run(f, b), ref, 1e-12 * std::fabs(ref)) << n;
  }
}

TEST(PoissonKernels, KahanKeepsSmallTermsNextToLargeOnes) {
  // Every lane starts with 1e16 and then adds 1000 ones: plain sums lose every one.
  Bins b;
  for (int i = 0; i < 4; ++i) b.add(1e16, 0);
  for (int i = 0; i < 4000; ++i) b.add(1.0, 0);
  EXPECT_EQ(run(simd::poisson_nll_simd_kahan, b), 4e16 + 4000.0);
  EXPECT_EQ(run(simd::poisson_nll_simd_sparse_kahan, b), 4e16 + 4000.0);
  EXPECT_EQ(run(simd::poisson_nll_simd, b), 4e16);
  // The tail is added with a fresh compensation after the lanes are folded.
  b.add(1.0, 0);
  b.add(1.0, 0);
  EXPECT_EQ(run(simd::poisson_nll_simd_kahan, b), 4e16 + 4002.0);
}

TEST(PoissonKernels, LengthMismatchIsAnError) {
  std::vector<double> a(4, 1.0), c(3, 1.0);
  for (Kernel f : kAll) {
    auto r = f(a, a, c, a);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("slice length mismatch"), std::string::npos);
  }
  std::vector<double> d(4, 0.0);
  EXPECT_FALSE(simd::histosys_code0_delta_accumulate(d, a, c, a, 0.5).has_value());
  EXPECT_FALSE(simd::histosys_code2_delta_accumulate(d, a, a, c, 0.5).has_value());
  EXPECT_FALSE(simd::histosys_code4p_delta_accumulate(d, c, a, a, 0.5).has_value());
}

TEST(HistosysKernels, FormulasAndBoundaries) {
  const std::vector<double> lo{7.0, 9.0, 4.0}, nom{10.0, 10.0, 5.0}, hi{12.0, 13.0, 5.5};
  auto apply = [&](auto kernel, double alpha) {
    std::vector<double> d(3, 0.0);
    EXPECT_TRUE(kernel(d, lo, nom, hi, alpha).has_value());
    return d;
  };
  // code0: alpha * up above 0, alpha * down below.
  auto c0 = apply(simd::histosys_code0_delta_accumulate, 0.5);
  EXPECT_EQ(c0[0], 1.0);
  c0 = apply(simd::histosys_code0_delta_accumulate, -0.5);
  EXPECT_EQ(c0[0], -1.5);
  // code2 at alpha = 2: (hi - lo) + 3 ((hi + lo) / 2 - nominal).
  auto c2 = apply(simd::histosys_code2_delta_accumulate, 2.0);
  EXPECT_EQ(c2[0], (12.0 - 7.0) + 3.0 * (9.5 - 10.0));
  // code4p: exactly up and -down at +-1, linear beyond.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(apply(simd::histosys_code4p_delta_accumulate, 1.0)[i], hi[i] - nom[i]);
    EXPECT_EQ(apply(simd::histosys_code4p_delta_accumulate, -1.0)[i], -(nom[i] - lo[i]));
    EXPECT_EQ(apply(simd::histosys_code4p_delta_accumulate, 1.5)[i], 1.5 * (hi[i] - nom[i]));
  }
  // Continuity across the code2 and code4p boundaries.
  for (double a : {1.0, -1.0}) {
    const double eps = 1e-9 * (a > 0 ? 1 : -1);
    for (auto k : {simd::histosys_code2_delta_accumulate, simd::histosys_code4p_delta_accumulate}) {
      EXPECT_NEAR(apply(k, a)[1], apply(k, a + eps)[1], 1e-8);
    }
  }
  // The kernels accumulate.
  std::vector<double> d{1.0, 1.0, 1.0};
  ASSERT_TRUE(simd::histosys_code0_delta_accumulate(d, lo, nom, hi, 1.0).has_value());
  EXPECT_EQ(d[0], 3.0);
}

TEST(ElementKernels, MatchTheScalarFormulasExactly) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-3.0, 7.0);
  for (std::size_t n : {0u, 1u, 2u, 7u, 100u}) {
    std::vector<double> a(n), b(n), c(n), o(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = u(gen), b[i] = u(gen), c[i] = u(gen), o[i] = u(gen);
    const double s = 1.37, t = -0.42;
    auto run = [&](auto&& kernel, auto&& scalar) {
      std::vector<double> got = o, want = o;
      ASSERT_TRUE(kernel(got).has_value());
      for (std::size_t i = 0; i < n; ++i) scalar(want, i);
      EXPECT_EQ(got, want) << n;
    };
    run([&](auto& v) { return simd::axpy_accumulate(v, a, s); }, [&](auto& v, std::size_t i) { v[i] += s * a[i]; });
    run([&](auto& v) { return simd::two_term_accumulate(v, a, b, s, t); },
        [&](auto& v, std::size_t i) { v[i] += s * a[i] + t * b[i]; });
    run([&](auto& v) { return simd::scaled_copy(v, a, s); }, [&](auto& v, std::size_t i) { v[i] = s * a[i]; });
    run([&](auto& v) { return simd::multiply_in_place(v, a); }, [&](auto& v, std::size_t i) { v[i] *= a[i]; });
    run([&](auto& v) { return simd::scale_in_place(v, s); }, [&](auto& v, std::size_t i) { v[i] *= s; });
    run([&](auto& v) { return simd::product(v, a, b); }, [&](auto& v, std::size_t i) { v[i] = a[i] * b[i]; });
    run([&](auto& v) { return simd::accumulate_product(v, a, b, s); },
        [&](auto& v, std::size_t i) { v[i] += a[i] * b[i] * s; });
    run([&](auto& v) { return simd::accumulate_yields(v, a, b, c, s); },
        [&](auto& v, std::size_t i) { v[i] += (a[i] + b[i]) * c[i]; });
    run([&](auto& v) { return simd::accumulate_yields(v, a, {}, {}, s); },
        [&](auto& v, std::size_t i) { v[i] += a[i] * s; });
    const std::size_t k = n / 2;
    run([&](auto& v) { return simd::accumulate_yields_gamma(v, a, b, std::span<const double>(c).first(k), s); },
        [&](auto& v, std::size_t i) { v[i] += (a[i] + b[i]) * (i < k ? s * c[i] : s); });
    double d = 0.0;
    for (std::size_t i = 0; i < n; ++i) d += a[i] * b[i];
    EXPECT_NEAR(simd::dot(a, b).value(), d, 1e-12 * (1.0 + std::fabs(d)));
  }
  std::vector<double> x(3), y(2);
  EXPECT_FALSE(simd::two_term_accumulate(x, x, y, 1, 1).has_value());
  EXPECT_FALSE(simd::accumulate_yields(x, x, y, {}, 1).has_value());
  EXPECT_FALSE(simd::dot3(x, x, y).has_value());
}

TEST(FusedSampleKernels, MatchTheSeparateKernelsExactly) {
  // The fused pass must give the values of the kernel sequence it replaces: histosys terms
  // accumulated one by one into a delta, then accumulate_yields[_gamma]; the reverse pass
  // those of product, dot, dot3 and accumulate_product.
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  auto fill = [&](std::size_t n) { return uniform_fill(gen, n); };
  for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 8u, 101u}) {
    for (std::size_t h = 0; h <= simd::kMaxFusedTerms; ++h) {
      for (bool two : {false, true}) {
        for (bool gamma : {false, true}) {
          const auto base = fill(n), g = fill(n), dy = fill(n), out0 = fill(n);
          std::vector<std::vector<double>> a(h), b(h);
          std::vector<simd::DeltaTerm> terms;
          for (std::size_t t = 0; t < h; ++t) {
            a[t] = fill(n);
            b[t] = fill(n);
            terms.push_back({a[t], two ? simd::Slice(b[t]) : simd::Slice(), u(gen) - 1.2, two ? u(gen) - 1.1 : 0.0});
          }
          const double s = 1.37;
          const simd::Slice gs = gamma ? simd::Slice(g) : simd::Slice();
          // Reference from the separate kernels.
          std::vector<double> delta(n, 0.0), want = out0;
          for (const auto& t : terms) {
            ASSERT_TRUE((two ? simd::two_term_accumulate(delta, t.a, t.b, t.ca, t.cb)
                             : simd::axpy_accumulate(delta, t.a, t.ca))
                            .has_value());
          }
          const simd::Slice dl = h > 0 ? simd::Slice(delta) : simd::Slice();
          ASSERT_TRUE((gamma ? simd::accumulate_yields_gamma(want, base, dl, g, s)
                             : simd::accumulate_yields(want, base, dl, {}, s))
                          .has_value());
          std::vector<double> got = out0, bd(n);
          ASSERT_TRUE(simd::accumulate_sample_yields(got, base, {}, terms, gs, s, bd).has_value());
          EXPECT_EQ(got, want) << n << " " << h << two << gamma;
          for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bd[i], h > 0 ? base[i] + delta[i] : base[i]);
          // Split at the first term: a delta pass, then the rest fused with the yields.
          if (h > 0) {
            std::vector<double> part(n), got2 = out0;
            ASSERT_TRUE(simd::accumulate_delta_terms(part, std::span(terms).first(1), true).has_value());
            ASSERT_TRUE(
                simd::accumulate_sample_yields(got2, base, part, std::span(terms).subspan(1), gs, s, {}).has_value());
            EXPECT_EQ(got2, want);
          }

          // Reverse: dots of e = dy * factor with every slice, w and the gamma adjoints.
          std::vector<double> factor(n), e(n), grad_g(n, 0.5), want_g(n, 0.5), dots(2 * h);
          for (std::size_t i = 0; i < n; ++i) factor[i] = gamma ? s * g[i] : s;
          ASSERT_TRUE(simd::product(e, dy, factor).has_value());
          const double w = simd::sample_yields_reverse(dy, bd, gs, s, gamma ? std::span(grad_g) : std::span<double>(),
                                                       terms, dots)
                               .value();
          const double want_w = gamma ? simd::dot3(dy, bd, g).value() : simd::dot(dy, bd).value();
          EXPECT_EQ(w, want_w);
          if (gamma) {
            ASSERT_TRUE(simd::accumulate_product(want_g, dy, bd, s).has_value());
            EXPECT_EQ(grad_g, want_g);
          }
          for (std::size_t t = 0; t < h; ++t) {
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
  std::vector<double> base{1.0, -3.0, 2.0, 1e-12, 4.0}, a{0.5, 0.25, -1.0, 0.0, 2.0}, g{1.1, 0.9, 1.0, 1.2, 0.8};
  const std::vector<simd::DeltaTerm> terms{{a, {}, 0.7, 0.0}};
  for (bool keep : {true, false}) {
    for (bool gamma : {false, true}) {
      const simd::Slice gs = gamma ? simd::Slice(g) : simd::Slice();
      std::vector<double> want(5, 0.25), got = want;
      ASSERT_TRUE(simd::accumulate_sample_yields(want, base, {}, terms, gs, 1.5, {}).has_value());
      ASSERT_TRUE(simd::clamp_means(want, 1e-10, keep ? std::vector<double>(5, 1.0) : std::vector<double>(5, 0.0))
                      .value());
      EXPECT_TRUE(simd::accumulate_sample_yields_floor(got, base, {}, terms, gs, 1.5, 1e-10, keep).value());
      EXPECT_EQ(got, want) << keep << gamma;
    }
  }
  // A non-finite mean anywhere (in a pair or the odd last bin) is reported, masked or not.
  for (std::size_t at : {0u, 4u}) {
    for (double bad : {nan, inf}) {
      std::vector<double> b = base, out(5, 0.0);
      b[at] = bad;
      EXPECT_FALSE(simd::accumulate_sample_yields_floor(out, b, {}, {}, {}, 1.0, 1e-10, false).value());
    }
  }
}

TEST(FusedSampleKernels, RefuseMismatchedInputs) {
  std::vector<double> x(4, 1.0), y(3, 1.0), d(8);
  const simd::DeltaTerm one{x, {}, 1.0, 0.0}, both{x, x, 1.0, 1.0}, short_a{y, {}, 1.0, 0.0};
  const std::vector<simd::DeltaTerm> five(5, one), mixed{one, both}, bad{short_a};
  EXPECT_FALSE(simd::accumulate_sample_yields(x, x, {}, five, {}, 1.0, {}).has_value());
  EXPECT_FALSE(simd::accumulate_sample_yields(x, x, {}, mixed, {}, 1.0, {}).has_value());
  EXPECT_FALSE(simd::accumulate_sample_yields(x, x, {}, bad, {}, 1.0, {}).has_value());
  EXPECT_FALSE(simd::accumulate_sample_yields(x, y, {}, {}, {}, 1.0, {}).has_value());
  EXPECT_FALSE(simd::accumulate_sample_yields(x, x, y, {}, {}, 1.0, {}).has_value());
  EXPECT_FALSE(simd::accumulate_sample_yields(x, x, {}, {}, y, 1.0, {}).has_value());
  EXPECT_FALSE(simd::accumulate_delta_terms(y, std::vector<simd::DeltaTerm>{one}, true).has_value());
  EXPECT_FALSE(simd::accumulate_sample_yields_floor(x, y, {}, {}, {}, 1.0, 1e-10, true).has_value());
  EXPECT_FALSE(simd::sample_yields_reverse(x, x, x, 1.0, y, {}, d).has_value());
  EXPECT_FALSE(simd::sample_yields_reverse(x, {}, {}, 1.0, {}, std::vector<simd::DeltaTerm>{one, one, one},
                                           std::span(d).first(4))
                   .has_value());
  EXPECT_FALSE(simd::clamp_means(x, 1e-10, y).has_value());
  EXPECT_FALSE(simd::mean_adjoints(x, x, y, 1e-10, {}).has_value());
}

TEST(MeanKernels, FloorMaskAndAdjoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<double> v{0.0, -1.0, 5.0, 1e-12, 2.0};
  const std::vector<double> mask{1, 1, 1, 1, 0};
  EXPECT_TRUE(simd::clamp_means(v, 1e-10, mask).value());
  EXPECT_EQ(v, (std::vector<double>{1e-10, 1e-10, 5.0, 1e-10, 0.0}));
  for (double bad : {nan, inf, -inf}) {
    for (std::size_t at : {0u, 3u, 4u}) {  // in a pair, in the pair before the odd last bin, the odd last bin
      std::vector<double> w(5, 1.0);
      w[at] = bad;
      EXPECT_FALSE(simd::clamp_means(w, 1e-10, {}).value()) << bad << " " << at;
    }
  }
  // d/d mean of (mean - k ln mean) is 1 - k / mean; nothing below the floor, for NaN or masked.
  const std::vector<double> nu{4.0, 2.0, 1e-11, nan, 8.0}, k{2.0, 0.0, 3.0, 1.0, 4.0};
  std::vector<double> out(5);
  ASSERT_TRUE(simd::mean_adjoints(out, nu, k, 1e-10, mask).has_value());
  EXPECT_EQ(out, (std::vector<double>{0.5, 1.0, 0.0, 0.0, 0.0}));
  ASSERT_TRUE(simd::mean_adjoints(out, nu, k, 1e-10, {}).has_value());
  EXPECT_EQ(out[4], 0.5);
}
