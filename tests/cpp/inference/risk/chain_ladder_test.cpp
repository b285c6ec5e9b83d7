// Chain ladder and Mack reserving against the RAA triangle's published figures and a small
// triangle worked by hand; the triangle checks and their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "inference/risk/chain_ladder.hpp"

namespace {

using namespace tl_inference::chain_ladder;

// RAA (origins 1981-1990), the standard test triangle of the reserving literature.
const std::vector<std::vector<double>> kRaa = {{5012, 8269, 10907, 11805, 13539, 16181, 18009, 18608, 18662, 18834},
                                               {106, 4285, 5396, 10666, 13782, 15599, 15496, 16169, 16704},
                                               {3410, 8992, 13873, 16141, 18735, 22214, 22863, 23466},
                                               {5655, 11555, 15766, 21266, 23425, 26083, 27067},
                                               {1092, 9565, 15836, 22169, 25955, 26180},
                                               {1513, 6445, 11702, 12935, 15852},
                                               {557, 4020, 10946, 12314},
                                               {1351, 6947, 13112},
                                               {3133, 5395},
                                               {2063}};

// Worked by hand: f_0 = (150 + 168) / (100 + 110) = 1.5142857 and f_1 = 165 / 150 = 1.1. Origin 2
// is left out of f_0 because it has no value at period 1.
const std::vector<std::vector<double>> kSmall = {{100, 150, 165}, {110, 168}, {120}};

// The tolerance is relative above 1 and absolute below it: a wanted 0.039 with rel 1e-12 may be
// off by 1e-12, not by 3.9e-14. The floor also keeps a wanted 0 from demanding an exact match.
void expect_rel(double got, double want, double rel) { EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))); }

TEST(ChainLadder, RaaFactorsAndReserve) {
  const auto r = chain_ladder(*ClaimsTriangle::create(kRaa)).value();
  // Ten origins give nine links between neighbouring periods. The assertion stops the test before
  // index 8 is read from a shorter vector.
  ASSERT_EQ(r.development_factors.size(), 9u);
  expect_rel(r.development_factors[0], 2.9993586513353794, 1e-14);
  expect_rel(r.development_factors[1], 1.6235227537534538, 1e-14);
  // The last factor rests on origin 0 alone: 18834 / 18662.
  expect_rel(r.development_factors[8], 1.0092165898617511, 1e-14);
  // Published RAA chain-ladder IBNR: 52,135.
  expect_rel(r.total_ibnr, 52135.228261210155, 1e-12);
  EXPECT_EQ(r.origins[0].ibnr, 0.0);
  EXPECT_EQ(r.cumulative_factors.back(), 1.0);
}

TEST(ChainLadder, SmallTriangle) {
  const auto r = chain_ladder(*ClaimsTriangle::create(kSmall)).value();
  expect_rel(r.development_factors[0], 1.5142857142857142, 1e-15);
  expect_rel(r.development_factors[1], 1.1, 1e-15);
  expect_rel(r.cumulative_factors[0], 1.6657142857142857, 1e-15);
  // Only the last step is open for origin 1: 168 · 1.1 = 184.8. Origin 2 needs both, 120 ·
  // 1.6657143 = 199.8857.
  expect_rel(r.origins[1].ultimate, 184.8, 1e-15);
  expect_rel(r.origins[2].ultimate, 199.8857142857143, 1e-15);
  expect_rel(r.projected[2][1], 181.71428571428572, 1e-15);
  // Reserves are ultimate less latest claims: 0 + 16.8 + 79.8857. The subtraction loses a few
  // digits, hence a wider tolerance than for the factors.
  expect_rel(r.total_ibnr, 96.68571428571431, 1e-13);
}

TEST(ChainLadder, ZeroFactorProjectsToZeroAndZeroColumnFails) {
  // A zero numerator is legal: f_1 = 0 / 20 = 0, so the 8 of origin 1 and the 7 of origin 2 both
  // project to 0.
  const auto r = chain_ladder(*ClaimsTriangle::create({{10, 20, 0}, {5, 8}, {7}})).value();
  EXPECT_EQ(r.development_factors[1], 0.0);
  EXPECT_EQ(r.origins[1].ultimate, 0.0);
  EXPECT_EQ(r.origins[2].ultimate, 0.0);
  // The denominator of f_0 sums period 0 over the rows that also reach period 1, here 0 + 0. The 4
  // in the last row does not rescue it, since that row has no period 1.
  const auto z = chain_ladder(*ClaimsTriangle::create({{0, 1, 2}, {0, 3}, {4}}));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().display(), "Computation error: development factor f_0 has zero denominator");
}

TEST(ClaimsTriangle, Messages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN entry also has a negative cell after it, so its message fixes a cell-by-cell scan in
  // row order. The -1e-20 entry pins plain decimal printing without an exponent.
  const struct {
    std::vector<std::vector<double>> rows;
    const char* message;
  } cases[] = {
      {{}, "triangle must have at least 1 origin period"},
      {{{1, 2}, {3, 4}}, "row 1 has 2 elements, expected 1 (upper-left triangle)"},
      {{{1, -2.5}, {3}}, "triangle[0][1] = -2.5 is negative (cumulative claims must be >= 0)"},
      {{{nan, -2.5}, {3}}, "triangle[0][0] is not finite"},
      {{{1, -1e-20}, {2}}, "triangle[0][1] = -0.00000000000000000001 is negative (cumulative claims must be >= 0)"},
      {{{1, 2}, {-1}}, "triangle[1][0] = -1 is negative (cumulative claims must be >= 0)"},
  };
  for (const auto& c : cases) {
    auto t = ClaimsTriangle::create(c.rows);
    ASSERT_FALSE(t) << c.message;
    EXPECT_EQ(t.error().display(), std::string("Validation error: ") + c.message);
  }
  // Negative zero compares equal to zero, so it passes the sign check.
  EXPECT_TRUE(ClaimsTriangle::create({{1, -0.0}, {2}}));
  // One origin is a valid triangle, but it has no pair of periods to estimate a factor from, so
  // the refusal comes from chain_ladder and not from create.
  auto one = chain_ladder(*ClaimsTriangle::create({{5}}));
  EXPECT_EQ(one.error().display(), "Validation error: need at least 2 origin periods for chain ladder");
}

// Mack (1993) standard errors on RAA; the published table rounds them to 0, 206, 623, 747,
// 1469, 2002, 2209, 5358, 6333, 24566 and the total to 26,909.
TEST(Mack, RaaStandardErrors) {
  const auto r = mack_chain_ladder(*ClaimsTriangle::create(kRaa), 0.95).value();
  const double se[] = {0,
                       206.220059401112,
                       623.376672631965,
                       747.1752250814905,
                       1469.4571495894306,
                       2001.856930931855,
                       2209.2420936420785,
                       5357.869297697076,
                       6333.165865736363,
                       24566.287910989606};
  for (std::size_t i = 0; i < 10; ++i) expect_rel(r.origins[i].se, se[i], 1e-9);
  expect_rel(r.total_se, 26909.011155643657, 1e-9);
  expect_rel(r.total_ibnr, 52135.228261210155, 1e-12);
}

TEST(Mack, SmallTriangle) {
  const auto r = mack_chain_ladder(*ClaimsTriangle::create(kSmall), 0.95).value();
  // Squared deviations of the single factors from f_0, weighted by the period 0 claims: 100 · (1.5
  // − 1.5142857)² + 110 · (1.5272727 − 1.5142857)² = 0.038961, divided by 2 rows less 1.
  expect_rel(r.sigma_sq[0], 0.03896103896103915, 1e-12);
  EXPECT_EQ(r.sigma_sq[1], r.sigma_sq[0]);  // one row links periods 1 and 2: copied
  // A fully developed origin: zero se and the interval [reserve, reserve].
  EXPECT_EQ(r.origins[0].se, 0.0);
  EXPECT_EQ(r.origins[0].pi_lower, 0.0);
  EXPECT_EQ(r.origins[0].pi_upper, 0.0);
  expect_rel(r.origins[1].se, 3.7250991445012174, 1e-12);
  expect_rel(r.origins[2].se, 4.95441397783522, 1e-12);
  // The cv is the standard error over the reserve, 3.7251 / 16.8, not over the ultimate.
  expect_rel(r.origins[1].cv, 0.22173209193459611, 1e-12);
  expect_rel(r.origins[2].cv, 0.06201877297004029, 1e-12);
  // The limits lie 7.3027 on either side of the reserve 16.8, about 1.9604 standard errors. A
  // normal quantile that differs in its later digits would miss the 1e-12 tolerance.
  expect_rel(r.origins[1].pi_lower, 9.497334572076895, 1e-12);
  expect_rel(r.origins[1].pi_upper, 24.102665427923128, 1e-12);
  expect_rel(r.origins[2].pi_lower, 70.17310630722228, 1e-12);
  expect_rel(r.origins[2].pi_upper, 89.59832226420632, 1e-12);
  // This exceeds the root of the summed squares, about 6.199, because the origins share the same
  // estimated factors and their errors are correlated.
  expect_rel(r.total_se, 7.367583240034285, 1e-12);
  EXPECT_EQ(r.conf_level, 0.95);
}

TEST(Mack, ExtremeLevelAndChecks) {
  // p rounds to 1: the normal quantile is infinite.
  const auto r = mack_chain_ladder(*ClaimsTriangle::create(kSmall), 0.9999999999999999).value();
  // The lower limit is cut at 0 instead of becoming minus infinity.
  EXPECT_EQ(r.origins[1].pi_lower, 0.0);
  EXPECT_EQ(r.origins[1].pi_upper, std::numeric_limits<double>::infinity());
  // With zero se the product with an infinite quantile would be NaN, so a fully developed origin
  // must keep its reserve as both limits.
  EXPECT_EQ(r.origins[0].pi_upper, 0.0);
  for (double level : {0.0, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto e = mack_chain_ladder(*ClaimsTriangle::create(kSmall), level);
    EXPECT_EQ(e.error().display(), "Validation error: conf_level must be in (0, 1)");
  }
  // The level 0.0 is invalid as well, so the message shows that the number of origins is checked
  // first.
  auto two = mack_chain_ladder(*ClaimsTriangle::create({{1, 2}, {3}}), 0.0);
  EXPECT_EQ(two.error().display(), "Validation error: Mack method needs at least 3 origin periods");
}

TEST(Mack, ZeroValueLeftOutAndOneRowExtrapolated) {
  // Row 1 has 0 at period 0 (left out of sigma^2_0, no division by zero); the last sigma^2
  // rests on one row and is extrapolated from the two before it.
  const std::vector<std::vector<double>> t = {{100, 160, 180, 190}, {0, 150, 170}, {120, 200}, {130}};
  const auto r = mack_chain_ladder(*ClaimsTriangle::create(t), 0.95).value();
  for (double s : r.sigma_sq) EXPECT_TRUE(std::isfinite(s));
  EXPECT_GT(r.sigma_sq[2], 0.0);
  // The extrapolated value may not exceed the smaller of the two estimates before it.
  EXPECT_LE(r.sigma_sq[2], std::min(r.sigma_sq[0], r.sigma_sq[1]));
  EXPECT_TRUE(std::isfinite(r.total_se));
}

}  // namespace
