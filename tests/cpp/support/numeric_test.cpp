#include "support/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/format.hpp"

namespace {
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// Every length around the four-way unrolling, with the bad value in every place.
TEST(AllFinite, FindsABadValueAnywhere) {
  EXPECT_TRUE(tl_support::all_finite({}));
  for (std::size_t n = 1; n <= 11; ++n) {
    std::vector<double> v(n, -1.7976931348623157e308);
    EXPECT_TRUE(tl_support::all_finite(v)) << n;
    for (std::size_t i = 0; i < n; ++i)
      for (double bad : {kNan, kInf, -kInf}) {
        std::vector<double> w = v;
        w[i] = bad;
        EXPECT_FALSE(tl_support::all_finite(w)) << n << " " << i << " " << bad;
      }
  }
}

double compensated(const std::vector<double>& v) {
  tl_support::CompensatedSum s;
  for (double x : v) s.add(x);
  return s.value();
}

// Harmonic sums of 1e5 terms at three scales against the correctly rounded sum of the same
// terms: math.fsum([sc / (i + 1) for i in range(100000)]) for sc in (1.0, 1e-3, 1e4). The plain
// sum is off by about 90 ulps at each scale.
TEST(CompensatedSum, AgreesWithTheCorrectlyRoundedSum) {
  const std::pair<double, double> cases[] = {
      {1.0, 12.090146129863427}, {1e-3, 0.012090146129863429}, {1e4, 120901.46129863428}};
  for (const auto& [scale, fsum] : cases) {
    std::vector<double> v;
    for (int i = 0; i < 100000; ++i) v.push_back(scale / (i + 1));
    EXPECT_NEAR(compensated(v), fsum, 2 * std::nextafter(fsum, kInf) - 2 * fsum) << scale;
  }
  // math.fsum([1.0, 1e100, 1.0, -1e100]) == 2.0; the plain sum gives 0.
  EXPECT_EQ(compensated({1.0, 1e100, 1.0, -1e100}), 2.0);
}

// The non-finite rule: the result is what the plain sum gives.
TEST(CompensatedSum, NonFiniteTermsDecideTheSum) {
  EXPECT_EQ(compensated({1.0, kInf, 2.0}), kInf);
  EXPECT_EQ(compensated({1.0, -kInf, 2.0}), -kInf);
  EXPECT_EQ(compensated({1.7976931348623157e308, 1.7976931348623157e308, -1.0}), kInf);
  EXPECT_TRUE(std::isnan(compensated({kInf, -kInf})));
  EXPECT_TRUE(std::isnan(compensated({1.0, kNan})));
  tl_support::CompensatedSum a, b;
  a.add(1.0);
  a.add(1e100);
  b.add(1.0);
  b.add(-1e100);
  a.merge(b);
  EXPECT_EQ(a.value(), 2.0);
}

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(tl_support::format("{} of {} at {}: {}", 3, std::size_t{7}, 0.1, "x"), "3 of 7 at 0.1: x");
  EXPECT_EQ(tl_support::format("w={}", -0.0), "w=-0");
  EXPECT_EQ(tl_support::format("{}, {}, {}", 1e-7, kNan, -kInf), "0.0000001, NaN, -inf");
  // Surplus arguments are dropped; surplus placeholders stay.
  EXPECT_EQ(tl_support::format("{}", 1, 2), "1");
  EXPECT_EQ(tl_support::format("{} {}", std::string("a")), "a {}");
}

// Column widths are one over the root mean square in any units: the sums of squares of columns
// near 1e±200 overflow or underflow, and the width is found again from the values. A column of
// zeros has width 1. Reference: the column [3, -4] has root mean square sqrt(12.5).
TEST(ColumnWidths, OneOverTheRootMeanSquareInAnyUnits) {
  const double w = 1.0 / std::sqrt(12.5);
  for (double k : {1.0, 1e-200, 1e-150, 1e150, 1e200, 1e300}) {
    // Columns: [3, -4]·k, zeros, [3, -4]; squares as a caller's one pass sums them.
    const std::vector<double> values{3.0 * k, 0.0, 3.0, -4.0 * k, 0.0, -4.0};
    std::vector<double> squares(3, 0.0);
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t j = 0; j < 3; ++j) squares[j] += values[i * 3 + j] * values[i * 3 + j];
    }
    const std::vector<double> widths = tl_support::column_widths(values, 2, 3, squares);
    ASSERT_EQ(widths.size(), 3u);
    EXPECT_NEAR(widths[0] * k, w, 1e-15) << k;
    EXPECT_EQ(widths[1], 1.0) << k;
    EXPECT_NEAR(widths[2], w, 1e-15) << k;
  }
  // Values so small that the inverse overflows keep width 1.
  const std::vector<double> tiny{5e-324, -5e-324};
  EXPECT_EQ(tl_support::column_widths(tiny, 2, 1, {0.0}), std::vector<double>{1.0});
}
