/*
 * Feeds small hand-made or seeded random inputs to the lane kernels and compares the results with
 * formulas written out as plain scalar code. The Poisson tests collect bins in one struct and pass
 * them through a shared function-pointer type, so one loop can cover several kernels. Equality is
 * exact where the order of operations is fixed by the expectation, and a tolerance is used where
 * summation orders may differ. No test here selects an instruction set, so the kernels run with
 * the one already in use.
 */
#include "compute/simd.hpp"

#include <gtest/gtest.h>

#include "compute/uniform_fill.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <boost/math/special_functions/gamma.hpp>

namespace simd = tl_compute::simd;

namespace {

// Four parallel vectors, one entry per bin, that must stay the same length; add() keeps them so. A
// zero observation gets lf = 0 and mask = 0, which reduces its term to the mean alone.
struct Bins {
  std::vector<double> nu, k, lf, mask;
  void add(double n, double obs) {
    nu.push_back(n);
    k.push_back(obs);
    lf.push_back(obs > 0 ? boost::math::lgamma(obs + 1.0) : 0.0);
    mask.push_back(obs > 0 ? 1.0 : 0.0);
  }
  // Needs nu > 0 even in an empty bin: at nu = 0 the logarithm is -inf and 0 * -inf is NaN, which
  // the zero mask does not remove.
  double term(std::size_t i) const { return nu[i] + mask[i] * (lf[i] - k[i] * std::log(nu[i])); }
};

using Kernel = tl_core::Result<double> (*)(simd::Slice, simd::Slice, simd::Slice, simd::Slice);

// An error is recorded as a failure and turned into NaN, which also fails the caller's comparison
// because NaN equals nothing.
double run(Kernel f, const Bins& b) {
  auto r = f(b.nu, b.k, b.lf, b.mask);
  EXPECT_TRUE(r.has_value());
  return r.value_or(NAN);
}

const Kernel kAll[] = {simd::poisson_nll_simd, simd::poisson_nll_simd_kahan, simd::poisson_nll_simd_sparse,
                       simd::poisson_nll_scalar_sparse, simd::poisson_nll_simd_sparse_kahan};
// The kernels that may be given a zero mean in an empty bin. Tests that loop over kAll keep every
// mean positive.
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
  // The parentheses matter: floating-point addition is not associative, and the comparison below
  // is exact. With five bins each lane holds a single term, so only the fold and the tail can
  // round.
  const double expect = ((b.term(0) + b.term(1)) + (b.term(2) + b.term(3))) + b.term(4);
  EXPECT_EQ(run(simd::poisson_nll_simd, b), expect);
  EXPECT_EQ(run(simd::poisson_nll_simd_sparse, b), expect);
  // The scalar kernel adds from left to right, which may round differently from the lane fold, so
  // it gets its own reference.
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
  // Only the occupied bins are summed, as term() would give NaN for the others: (2.5 - 3 ln 2.5 +
  // ln 6) + (4 - ln 4), about 4.157.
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
  // 1 and 3 are shorter than a block of four, 4 is exactly one block, 7 leaves a tail of three,
  // and 1001 is 250 blocks and one bin.
  for (std::size_t n : {1u, 3u, 4u, 7u, 64u, 1001u}) {
    Bins b;
    // The count is floor(u) + 1, from 1 to 50, so no bin is empty and the sparse kernels have no
    // logarithm to skip.
    for (std::size_t i = 0; i < n; ++i) b.add(u(gen), std::floor(u(gen)) + 1.0);
    const double ref = run(simd::poisson_nll_scalar_sparse, b);
    for (Kernel f : kAll) EXPECT_NEAR(run(f, b), ref, 1e-12 * std::fabs(ref)) << n;
  }
}

TEST(PoissonKernels, KahanKeepsSmallTermsNextToLargeOnes) {
  // Every lane starts with 1e16 and then adds 1000 ones: plain sums lose every one.
  Bins b;
  // A zero count makes each term exactly its mean. Doubles near 1e16 are 2 apart, so 1e16 + 1 is a
  // tie that rounds back to 1e16; only a compensated sum carries the ones along.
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
  // Only the third slice is short, so a kernel that checked just the first two lengths would not
  // pass.
  std::vector<double> a(4, 1.0), c(3, 1.0);
  for (Kernel f : kAll) {
    auto r = f(a, a, c, a);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("slice length mismatch"), std::string::npos);
  }
}

TEST(ElementKernels, MatchTheScalarFormulasExactly) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-3.0, 7.0);
  for (std::size_t n : {0u, 1u, 2u, 7u, 100u}) {
    std::vector<double> a(n), b(n), c(n), o(n);
    // o is the starting content of the output. Being random rather than zero, it shows whether an
    // accumulating kernel keeps it and an overwriting kernel discards it.
    for (std::size_t i = 0; i < n; ++i) a[i] = u(gen), b[i] = u(gen), c[i] = u(gen), o[i] = u(gen);
    const double s = 1.37, t = -0.42;
    // Hides the free function run() inside this test. Kernel and scalar formula start from
    // separate copies of o; a failed ASSERT leaves only this lambda, so the remaining kernels are
    // still tried.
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
    // With c given, the expected value does not contain s; with b and c empty, in the next call, s
    // is the factor instead.
    run([&](auto& v) { return simd::accumulate_yields(v, a, b, c, s); },
        [&](auto& v, std::size_t i) { v[i] += (a[i] + b[i]) * c[i]; });
    run([&](auto& v) { return simd::accumulate_yields(v, a, {}, {}, s); },
        [&](auto& v, std::size_t i) { v[i] += a[i] * s; });
    // The factor slice covers only the first half. For n = 7, k = 3: elements 0 to 2 use s * c[i]
    // and elements 3 to 6 use s alone.
    const std::size_t k = n / 2;
    run([&](auto& v) { return simd::accumulate_yields_gamma(v, a, b, std::span<const double>(c).first(k), s); },
        [&](auto& v, std::size_t i) { v[i] += (a[i] + b[i]) * (i < k ? s * c[i] : s); });
    double d = 0.0;
    for (std::size_t i = 0; i < n; ++i) d += a[i] * b[i];
    // The reference adds from left to right and the kernel may not, hence a tolerance; its 1.0
    // keeps it above zero when n = 0 or the products cancel.
    EXPECT_NEAR(simd::dot(a, b).value(), d, 1e-12 * (1.0 + std::fabs(d)));
  }
  std::vector<double> x(3), y(2);
  EXPECT_FALSE(simd::two_term_accumulate(x, x, y, 1, 1).has_value());
  // An empty slice is accepted above, but a non-empty one of the wrong length is still an error.
  EXPECT_FALSE(simd::accumulate_yields(x, x, y, {}, 1).has_value());
  EXPECT_FALSE(simd::dot3(x, x, y).has_value());
}

TEST(MeanKernels, FloorMaskAndAdjoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<double> v{0.0, -1.0, 5.0, 1e-12, 2.0};
  const std::vector<double> mask{1, 1, 1, 1, 0};
  EXPECT_TRUE(simd::clamp_means(v, 1e-10, mask).value());
  // Values below the floor, negative ones included, rise to it; the masked last bin becomes 0
  // rather than the floor.
  EXPECT_EQ(v, (std::vector<double>{1e-10, 1e-10, 5.0, 1e-10, 0.0}));
  // The returned flag is false for a non-finite mean. That includes -inf, which must be reported
  // and not just raised to the floor.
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
  // Bin by bin: 1 - 2/4 = 0.5, 1 - 0/2 = 1, then 0 for a mean below the floor, for NaN and for the
  // masked bin. Without the mask the last bin gives 1 - 4/8 = 0.5.
  EXPECT_EQ(out, (std::vector<double>{0.5, 1.0, 0.0, 0.0, 0.0}));
  ASSERT_TRUE(simd::mean_adjoints(out, nu, k, 1e-10, {}).has_value());
  EXPECT_EQ(out[4], 0.5);
}
