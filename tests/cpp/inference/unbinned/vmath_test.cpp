/*
 * Checks the block exponential against std::exp on random and hand-picked inputs, once for each
 * lane width the machine accepts. Normal results are compared by their distance in representable
 * doubles, subnormal ones by absolute difference.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "compute/simd.hpp"
#include "inference/unbinned/vmath.hpp"
#include "support/rng.hpp"

namespace {

// Adjacent doubles of the same sign have adjacent bit patterns, so 1.0 and the next double up are
// 1 apart. The equality test comes first so that equal infinities, and zeros of either sign, count
// as 0.
std::int64_t ulps(double a, double b) {
  if (a == b) return 0;
  const auto ia = std::bit_cast<std::int64_t>(a), ib = std::bit_cast<std::int64_t>(b);
  return ia > ib ? ia - ib : ib - ia;
}

TEST(UnbinnedVmath, ExpWithinTwoUlpOnEveryLaneWidth) {
  tl_support::ChaCha12Rng rng(5);
  std::vector<double> x;
  for (int i = 0; i < 200000; ++i) x.push_back(-745.0 + 1455.0 * rng.uniform());
  for (int i = 0; i < 20000; ++i) x.push_back(-1.0 + 2.0 * rng.uniform());
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> special{0.0,    -0.0,    1.0,    -1.0, 709.78, 709.79, 710.0,   -708.4,
                                    -740.0, -745.13, -746.0, inf,  -inf,   1e-300, -1e-300, 0.5 * std::log(2.0)};
  x.insert(x.end(), special.begin(), special.end());
  const auto saved = tl_compute::simd::lane_isa();
  for (auto isa : {tl_compute::simd::LaneIsa::Portable, tl_compute::simd::LaneIsa::Avx2Fma}) {
    // An instruction set that cannot be selected is skipped, not failed.
    if (!tl_compute::simd::set_lane_isa(isa)) continue;
    std::vector<double> out(x.size());
    tl_unbinned::vmath::exp_block(x.data(), out.data(), x.size());
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double want = std::exp(x[i]);
      // Subnormal results carry fewer bits; compare them absolutely.
      if (want < 2.2250738585072014e-308)
        EXPECT_NEAR(out[i], want, 4.9406564584124654e-324 * 2) << x[i];
      else
        worst = std::max(worst, ulps(out[i], want));
    }
    EXPECT_LE(worst, 2);
    // NaN is tested apart because a bit distance means nothing for it.
    double nan = std::numeric_limits<double>::quiet_NaN(), r = 0;
    tl_unbinned::vmath::exp_block(&nan, &r, 1);
    EXPECT_TRUE(std::isnan(r));
  }
  // The lane choice outlives the loop, so the earlier one is put back for later tests.
  tl_compute::simd::set_lane_isa(saved);
}

}  // namespace
