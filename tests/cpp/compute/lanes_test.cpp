// The vectorised logarithm, the fast-log Poisson sums and the instruction-set choice of the
// lane code.
#include "compute/lanes.hpp"
#include "compute/simd.hpp"

#include <gtest/gtest.h>

#include "compute/isa_guard.hpp"
#include "compute/uniform_fill.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <boost/math/special_functions/gamma.hpp>

namespace simd = tl_compute::simd;
using lane_test::isa_name;
using lane_test::IsaGuard;
using lane_test::kIsas;

namespace {

// Distance in representable doubles between two finite results of the same sign.
std::uint64_t ulp_distance(double a, double b) {
  const auto ia = std::bit_cast<std::int64_t>(a), ib = std::bit_cast<std::int64_t>(b);
  return ia > ib ? static_cast<std::uint64_t>(ia - ib) : static_cast<std::uint64_t>(ib - ia);
}

struct UlpCheck {
  std::uint64_t worst = 0;
  double worst_at = 0.0;
  std::size_t checked = 0;
  // Compares log_lanes over xs with std::log; every input must be positive and finite.
  void run(const std::vector<double>& xs) {
    std::vector<double> got(xs.size());
    ASSERT_TRUE(simd::log_lanes(xs, got).has_value());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const std::uint64_t d = ulp_distance(got[i], std::log(xs[i]));
      if (d > worst) worst = d, worst_at = xs[i];
    }
    checked += xs.size();
  }
};

}  // namespace

TEST(LogLanes, WithinOneUlpOfStdLogOverThePositiveDoubles) {
  for (simd::LaneIsa isa : kIsas) {
    IsaGuard guard(isa);
    if (!guard.ok()) continue;  // the processor lacks this set
    SCOPED_TRACE(isa_name(isa));
    UlpCheck check;
    std::mt19937_64 gen(20240611);
    constexpr std::size_t kBatch = 1 << 20;
    std::vector<double> xs(kBatch);
    // Every exponent alike: random bit patterns of positive finite doubles (subnormals included).
    for (int round = 0; round < 8; ++round) {
      for (double& x : xs) {
        do {
          x = std::bit_cast<double>(gen() & 0x7FFFFFFFFFFFFFFFull);
        } while (!(x > 0.0) || !std::isfinite(x));
      }
      check.run(xs);
    }
    // Dense around the reduction interval [sqrt(1/2), sqrt(2)) and its neighbours, where the
    // result is small and has the fewest correct bits to spare.
    std::uniform_real_distribution<double> near_one(0.5, 2.0);
    for (int round = 0; round < 4; ++round) {
      for (double& x : xs) x = near_one(gen);
      check.run(xs);
    }
    // Subnormals: random significands with every leading-zero count.
    for (double& x : xs) {
      const std::uint64_t bits = gen() & 0x000FFFFFFFFFFFFFull;
      x = std::bit_cast<double>(bits >> (gen() % 52));
      if (x == 0.0) x = std::numeric_limits<double>::denorm_min();
    }
    check.run(xs);
    // Structured values: neighbours of 1 and of sqrt(1/2) (the reduction boundary), every
    // power of two with its neighbours, the extremes.
    std::vector<double> edges;
    for (double c : {1.0, std::sqrt(0.5), std::sqrt(2.0), 2.0, 0.5}) {
      double up = c, down = c;
      for (int i = 0; i < 20000; ++i) {
        edges.push_back(up);
        edges.push_back(down);
        up = std::nextafter(up, 10.0);
        down = std::nextafter(down, 0.0);
      }
    }
    for (int e = -1074; e <= 1023; ++e) {
      const double p = std::ldexp(1.0, e);
      edges.push_back(p);
      edges.push_back(std::nextafter(p, 0.0) > 0.0 ? std::nextafter(p, 0.0) : p);
      edges.push_back(std::nextafter(p, DBL_MAX));
    }
    for (double x : {DBL_MIN, DBL_MAX, std::numeric_limits<double>::denorm_min(), std::nextafter(DBL_MIN, 0.0), 1e-10,
                     1e-300, 1e300, 2.718281828459045, 10.0}) {
      edges.push_back(x);
    }
    check.run(edges);
    EXPECT_GT(check.checked, 13'000'000u);
    EXPECT_LE(check.worst, 1u) << "at x = " << check.worst_at;
  }
}

TEST(LogLanes, SpecialValuesAndEveryLength) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (simd::LaneIsa isa : kIsas) {
    IsaGuard guard(isa);
    if (!guard.ok()) continue;
    SCOPED_TRACE(isa_name(isa));
    const std::vector<double> x{1.0, 0.0, -0.0, -1.0, -inf, inf, nan, -nan, -DBL_MIN};
    std::vector<double> out(x.size());
    ASSERT_TRUE(simd::log_lanes(x, out).has_value());
    EXPECT_EQ(out[0], 0.0);
    EXPECT_FALSE(std::signbit(out[0]));  // log 1 = +0 exactly
    EXPECT_EQ(out[1], -inf);
    EXPECT_EQ(out[2], -inf);
    EXPECT_TRUE(std::isnan(out[3]));
    EXPECT_TRUE(std::isnan(out[4]));
    EXPECT_EQ(out[5], inf);
    EXPECT_TRUE(std::isnan(out[6]));
    EXPECT_TRUE(std::isnan(out[7]));
    EXPECT_TRUE(std::isnan(out[8]));
    // Any length: full vectors and a padded tail give the same values per element.
    for (std::size_t n = 0; n <= 9; ++n) {
      std::vector<double> xs(n), ys(n);
      for (std::size_t i = 0; i < n; ++i) xs[i] = 0.75 + 0.5 * static_cast<double>(i);
      ASSERT_TRUE(simd::log_lanes(xs, ys).has_value());
      for (std::size_t i = 0; i < n; ++i) EXPECT_LE(ulp_distance(ys[i], std::log(xs[i])), 1u) << n << " " << i;
    }
    std::vector<double> shorter(2);
    auto r = simd::log_lanes(x, shorter);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("slice length mismatch"), std::string::npos);
  }
}

TEST(FastLogPoisson, AgreesWithTheExactKernels) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> mean(1e-3, 80.0);
  std::uniform_int_distribution<int> count(0, 90);
  for (simd::LaneIsa isa : kIsas) {
    IsaGuard guard(isa);
    if (!guard.ok()) continue;
    SCOPED_TRACE(isa_name(isa));
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 64u, 1001u}) {
      for (double zero_share : {0.0, 0.3, 0.7, 1.0}) {
        std::vector<double> nu(n), k(n), lf(n), m(n);
        for (std::size_t i = 0; i < n; ++i) {
          const bool empty = std::uniform_real_distribution<double>(0, 1)(gen) < zero_share;
          k[i] = empty ? 0.0 : 1.0 + count(gen);
          lf[i] = k[i] > 0 ? boost::math::lgamma(k[i] + 1.0) : 0.0;
          m[i] = k[i] > 0 ? 1.0 : 0.0;
          nu[i] = empty && i % 3 == 0 ? 0.0 : mean(gen);  // empty bins with a zero mean add exactly 0
        }
        const double sparse_ref = simd::poisson_nll_simd_sparse(nu, k, lf, m).value();
        const double sparse = simd::poisson_nll_fastlog_sparse(nu, k, lf, m).value();
        EXPECT_NEAR(sparse, sparse_ref, 1e-13 * (1.0 + std::fabs(sparse_ref))) << n << " " << zero_share;
        if (zero_share == 0.0) {
          const double dense_ref = simd::poisson_nll_simd(nu, k, lf, m).value();
          const double dense = simd::poisson_nll_fastlog(nu, k, lf, m).value();
          EXPECT_NEAR(dense, dense_ref, 1e-13 * (1.0 + std::fabs(dense_ref))) << n;
        }
      }
    }
    // The documented single terms: k = 3, nu = 3 and an empty bin with a zero mean.
    const std::vector<double> nu{3.0, 0.0}, k{3.0, 0.0}, lf{std::log(6.0), 0.0}, m{1.0, 0.0};
    EXPECT_NEAR(simd::poisson_nll_fastlog_sparse(nu, k, lf, m).value(), 3.0 - 3.0 * std::log(3.0) + std::log(6.0),
                1e-15);
    std::vector<double> a(4, 1.0), c(3, 1.0);
    for (auto f : {simd::poisson_nll_fastlog, simd::poisson_nll_fastlog_sparse}) {
      auto r = f(a, a, c, a);
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find("slice length mismatch"), std::string::npos);
    }
  }
}

TEST(LaneIsa, PortableIsAlwaysAvailable) {
  IsaGuard guard(simd::LaneIsa::Portable);
  EXPECT_TRUE(guard.ok());
  EXPECT_EQ(simd::lane_isa(), simd::LaneIsa::Portable);
}

// The sets are ordered: with AVX-512 in use the four-lane AVX2 code runs wherever a kernel has
// no eight-lane form. A value past the last set is refused.
TEST(LaneIsa, WiderSetsKeepTheAvx2CodeAndUnknownSetsAreRefused) {
  {
    IsaGuard guard(simd::LaneIsa::Avx512);
    if (guard.ok()) {
      EXPECT_TRUE(simd::lanes::wide());
      EXPECT_TRUE(IsaGuard(simd::LaneIsa::Avx2Fma).ok());
    }
  }
  const simd::LaneIsa before = simd::lane_isa();
  EXPECT_FALSE(simd::set_lane_isa(static_cast<simd::LaneIsa>(3)));
  EXPECT_EQ(simd::lane_isa(), before);
}
