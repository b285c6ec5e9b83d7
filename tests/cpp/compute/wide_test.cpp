/*
 * Checks the raw-pointer vector kernels against scalar loops written out in the tests. Sums are
 * compared with a reference that adds in one fixed order, and element-wise results with the plain
 * formula. Comparisons are by bit pattern, apart from the two difference vectors, so a changed
 * summation order or a lost zero sign counts as a failure. Inputs come from fixed seeds, and the
 * lengths are chosen to reach the vector blocks as well as the leftover elements.
 */
#include "compute/wide.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace w = tl_compute::wide;

namespace {

// The exponential factor runs from about 6e-6 to 1.6e5. With such mixed magnitudes and signs,
// adding in another order usually changes the last bits, which makes a wrong order visible.
std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng) * std::exp(u(rng) * 4.0);  // a wide spread of magnitudes
  return v;
}

// Unlike ==, this tells +0 from -0 and accepts a NaN that has the same bits, both of which the
// clamp tests rely on.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The documented order: sixteen partial sums over the blocks of sixteen, one block of eight
// more, the fold (k, k + 8), (k, k + 4), (k, k + 2), (k, k + 1), then the tail in order.
double ordered_sum(const std::vector<double>& t) {
  const std::size_t n = t.size();
  double s[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int l = 0; l < 16; ++l) s[l] += t[i + l];
  // Runs at most once, into the first eight partial sums. For n = 31: one block of sixteen, this
  // block of eight, then a tail of seven.
  if (i + 8 <= n) {
    for (int l = 0; l < 8; ++l) s[l] += t[i + l];
    i += 8;
  }
  double v[8];
  for (int l = 0; l < 8; ++l) v[l] = s[l] + s[l + 8];
  // The grouping is part of the reference: pairs four apart, then two apart, then one apart. Below
  // eight elements all partial sums are zero and only the tail loop adds anything.
  double r = ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
  for (; i < n; ++i) r += t[i];
  return r;
}

// Covers the empty input, tail only (1, 7), a lone block of eight (8, 9, 15), sixteen plus eight
// (24, 31), and repeated blocks of sixteen with a tail: 33 = 2 * 16 + 1, 311 = 19 * 16 + 7.
const std::size_t kSizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 33, 311};

}  // namespace

TEST(WideKernels, SumsOfProductsFollowTheDocumentedOrder) {
  for (std::size_t n : kSizes) {
    const auto a = random_values(n, 1), b = random_values(n, 2), x = random_values(n, 3);
    std::vector<double> t(n);
    // Each product is rounded when stored, before any addition. A kernel that fused the
    // multiplication and addition could differ in the last bit.
    for (std::size_t i = 0; i < n; ++i) t[i] = a[i] * b[i];
    EXPECT_TRUE(same_bits(w::dot(a.data(), b.data(), n), ordered_sum(t))) << n;

    // axpy_dot: the update element by element, then the sum of the new values times s.
    std::vector<double> y = a, y_ref = a;
    for (std::size_t i = 0; i < n; ++i) y_ref[i] += -0.75 * x[i];
    for (std::size_t i = 0; i < n; ++i) t[i] = y_ref[i] * b[i];
    const double got = w::axpy_dot(y.data(), -0.75, x.data(), b.data(), n);
    EXPECT_TRUE(same_bits(got, ordered_sum(t))) << n;
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(y[i], y_ref[i])) << n << " " << i;

    // s aliasing y: the sum of squares of the new values.
    std::vector<double> z = a;
    // z starts from the same a and gets the same update, so y_ref is also its new value. The
    // kernel has to read s after writing y; squares of the old values would give another sum.
    for (std::size_t i = 0; i < n; ++i) t[i] = y_ref[i] * y_ref[i];
    EXPECT_TRUE(same_bits(w::axpy_dot(z.data(), -0.75, x.data(), z.data(), n), ordered_sum(t))) << n;

    // differences: the two vectors and the two sums.
    std::vector<double> s(n), d(n), st(n), dt(n), sy(n), yy(n);
    for (std::size_t i = 0; i < n; ++i) {
      st[i] = a[i] - b[i];
      dt[i] = x[i] - a[i];
      sy[i] = st[i] * dt[i];
      yy[i] = dt[i] * dt[i];
    }
    // The outputs are s = a - b and d = x - a, and the returned pair is s·d and d·d, in that
    // order.
    const auto [p, q] = w::differences(s.data(), d.data(), a.data(), b.data(), x.data(), a.data(), n);
    EXPECT_TRUE(same_bits(p, ordered_sum(sy)) && same_bits(q, ordered_sum(yy))) << n;
    EXPECT_EQ(s, st);
    EXPECT_EQ(d, dt);
    // With null outputs only the two sums are produced, and they must keep the same bits as when
    // the vectors are stored.
    const auto [p2, q2] = w::differences(nullptr, nullptr, a.data(), b.data(), x.data(), a.data(), n);
    EXPECT_TRUE(same_bits(p2, p) && same_bits(q2, q));
  }
}

TEST(WideKernels, ElementWiseKernelsEqualTheScalarFormula) {
  for (std::size_t n : kSizes) {
    const auto a = random_values(n, 4), b = random_values(n, 5), sc = random_values(n, 6);
    std::vector<double> y = a;
    w::axpy(y.data(), 1.3, b.data(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(y[i], a[i] + 1.3 * b[i]));
    std::vector<double> out(n);
    w::add_scaled(out.data(), a.data(), -2.1, b.data(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(out[i], a[i] + -2.1 * b[i]));
    y = a;
    w::add_scaled(y.data(), y.data(), 0.7, b.data(), n);  // out aliasing x
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(y[i], a[i] + 0.7 * b[i]));
    y = a;
    w::scale(y.data(), -1.0, n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(y[i], -a[i]));

    // scale_clamp against the scalar clamp (NaN kept, the bounds taken as written).
    std::vector<double> lo(n, -1.0), hi(n, 1.0);
    // Every third element has no lower bound: v < -inf is never true, so only the upper bound can
    // change it.
    for (std::size_t i = 0; i < n; i += 3) lo[i] = -std::numeric_limits<double>::infinity();
    w::scale_clamp(out.data(), sc.data(), a.data(), lo.data(), hi.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      double v = sc[i] * a[i];
      // The lower bound is applied first, then the upper. A NaN fails both comparisons and passes
      // through.
      if (v < lo[i]) v = lo[i];
      if (v > hi[i]) v = hi[i];
      ASSERT_TRUE(same_bits(out[i], v));
    }
  }
}

TEST(WideKernels, ClampAndProjectedGradientKeepTheirEdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Sixteen entries, so that both the vector body and (with n = 13) the tail see every case.
  const std::vector<double> x = {nan,  -2.0,        2.0,          0.5, -0.0, 1.0, -1.0, inf,
                                 -inf, 1.0 + 1e-13, -1.0 - 1e-13, 0.0, 0.25, nan, 3.0,  -3.0};
  // Paired by index with x. Entry 1 clamps to the lower bound with a positive gradient, which
  // becomes 0; entry 0 has x = NaN and keeps its gradient of 1; entry 11 keeps a NaN gradient;
  // entry 4 keeps its -0.0.
  const std::vector<double> g = {1.0, 1.0, -1.0, 2.0, -0.0, -1.0, 1.0, -2.0, 2.0, -1.0, 1.0, nan, -0.0, 1.0, 0.0, 0.0};
  const std::vector<double> lo(16, -1.0), hi(16, 1.0);
  for (std::size_t n : {std::size_t{16}, std::size_t{13}}) {
    std::vector<double> c(n);
    w::clamp(c.data(), x.data(), lo.data(), hi.data(), n);
    std::vector<double> gp(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(n));
    // Takes the clamped point, not x, so an entry that started outside the box counts as lying on
    // its bound.
    w::project_gradient(gp.data(), c.data(), lo.data(), hi.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      double v = x[i];
      if (v < lo[i]) v = lo[i];
      if (v > hi[i]) v = hi[i];
      EXPECT_TRUE(same_bits(c[i], v)) << i;
      double gi = g[i];
      // A component is zeroed when a step against the gradient would leave the box: positive at
      // the lower bound, negative at the upper. Points within 1e-12 of a bound count as on it.
      if (v <= lo[i] + 1e-12 && gi > 0.0) gi = 0.0;
      if (v >= hi[i] - 1e-12 && gi < 0.0) gi = 0.0;
      EXPECT_TRUE(same_bits(gp[i], gi)) << i;
    }
  }
}

TEST(WideKernels, ColumnSumsRunInColumnOrderOverPaddedColumns) {
  for (std::size_t rows : {std::size_t{1}, std::size_t{8}, std::size_t{13}, std::size_t{30}, std::size_t{32},
                           std::size_t{47}, std::size_t{56}, std::size_t{311}}) {
    // The column stride is rows rounded up to a multiple of eight, plus eight: 13 rows give 24, 8
    // rows give 16. The padding holds random numbers, so any that leaked into a result would show.
    // As 29 is prime, a kernel taking several columns at a time also meets a shorter last group.
    const std::size_t ld = (rows + 7) / 8 * 8 + 8, cols = 29;
    const auto a = random_values(ld * cols, 7), x = random_values(cols, 8), init = random_values(rows, 9);
    std::vector<double> out(rows), zero_init(rows);
    w::accumulate_columns(out.data(), init.data(), a.data(), ld, rows, cols, x.data(), -1.0);
    // A null init means the sums start from zero.
    w::accumulate_columns(zero_init.data(), nullptr, a.data(), ld, rows, cols, x.data(), 0.5);
    std::vector<double> alias = init;
    // Output and init may be the same array, so each starting value must be read before it is
    // overwritten.
    w::accumulate_columns(alias.data(), alias.data(), a.data(), ld, rows, cols, x.data(), -1.0);
    for (std::size_t r = 0; r < rows; ++r) {
      double v = init[r], u = 0.0;
      for (std::size_t j = 0; j < cols; ++j) {
        // The factor times x[j] is formed first and then multiplied by the element, and the
        // columns are added in increasing j. Both are part of the expected bits.
        v += a[r + j * ld] * (-1.0 * x[j]);
        u += a[r + j * ld] * (0.5 * x[j]);
      }
      ASSERT_TRUE(same_bits(out[r], v)) << rows << " " << r;
      ASSERT_TRUE(same_bits(alias[r], v)) << rows << " " << r;
      ASSERT_TRUE(same_bits(zero_init[r], u)) << rows << " " << r;
    }
  }
}
