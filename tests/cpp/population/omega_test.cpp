/*
 * Checks the matrix type that keeps a covariance as its lower Cholesky factor. Each test builds a
 * factor from SDs, a covariance, a ready factor or samples, then reads it back through queries
 * such as the log determinant or the quadratic form. The builders return a result that holds
 * either the matrix or an error, and the exact error texts are part of what is pinned here.
 */
#include "inference/population/omega.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace foce = tl_inference::foce;

TEST(OmegaMatrix, FromDiagonalRefusesZeroAndNan) {
  const std::vector<double> zero = {0.3, 0.0};
  auto r = foce::OmegaMatrix::from_diagonal(zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: omega SD[1] must be > 0, got 0");
  const std::vector<double> nan = {0.3, NAN};
  EXPECT_EQ(foce::OmegaMatrix::from_diagonal(nan).error().message(), "omega SD[1] must be > 0, got NaN");
  // A dimension of zero is valid, unlike a zero SD, and its quadratic form is the empty sum 0.
  auto empty = foce::OmegaMatrix::from_diagonal(std::vector<double>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->n(), 0u);
  EXPECT_EQ(empty->inv_quadratic(std::vector<double>{}), 0.0);
}

TEST(OmegaMatrix, FromCovariance) {
  // Elimination gives L[1][0] = 2 / 1, so the second pivot is 1 - 2² = -3 and has no real root.
  auto bad = foce::OmegaMatrix::from_covariance({{1, 2}, {2, 1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "covariance not positive-definite at [1][1]");
  // The entry above the diagonal is never read.
  auto ok = foce::OmegaMatrix::from_covariance({{4, 99}, {2, 2}});
  ASSERT_TRUE(ok);
  // L[0][0] = √4 = 2, L[1][0] = 2 / 2 = 1 and L[1][1] = √(2 - 1²) = 1.
  EXPECT_EQ(ok->chol(), (foce::Matrix{{2, 0}, {1, 1}}));
  EXPECT_EQ(ok->to_matrix(), (foce::Matrix{{4, 2}, {2, 2}}));
  EXPECT_DOUBLE_EQ(ok->log_det(), std::log(4.0));

  // In place: the same factor (of another size too), and a matrix that is not positive
  // definite leaves the factor as it was.
  foce::OmegaMatrix om = *ok;
  foce::Matrix spare;
  ASSERT_TRUE(om.assign_covariance({{9, 0, 0}, {3, 5, 0}, {0, 2, 2}}, spare));
  const auto fresh = foce::OmegaMatrix::from_covariance({{9, 0, 0}, {3, 5, 0}, {0, 2, 2}});
  EXPECT_EQ(om.n(), 3u);
  EXPECT_EQ(om.chol(), fresh->chol());
  EXPECT_FALSE(om.assign_covariance({{1, 2}, {2, 1}}, spare));
  EXPECT_EQ(om.chol(), fresh->chol());
  std::vector<double> sd(3);
  om.sds(sd);
  EXPECT_EQ(sd, om.sds());
  // Each SD is the length of a row of L: the factor is {3}, {1, 2}, {0, 1, 1}, so row 1 gives √(1
  // + 4) = √5.
  EXPECT_EQ(sd, (std::vector<double>{3, std::sqrt(5.0), std::sqrt(2.0)}));
}

TEST(OmegaMatrix, FromCholesky) {
  auto tiny = foce::OmegaMatrix::from_cholesky({{1, 1e-16}, {0.5, 2}});
  ASSERT_TRUE(tiny);
  // An entry above the diagonal within the tolerance is accepted and kept as given, not reset to
  // zero.
  EXPECT_EQ(tiny->chol()[0][1], 1e-16);
  auto upper = foce::OmegaMatrix::from_cholesky({{1, 1e-14}, {0.5, 2}});
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "L must be lower-triangular, L[0][1] = 0.00000000000001");
  EXPECT_EQ(foce::OmegaMatrix::from_cholesky({}).error().message(), "empty Cholesky factor");
  EXPECT_EQ(foce::OmegaMatrix::from_cholesky({{1, 0}, {0.5}}).error().message(), "row 1 length 1 != 2");
  EXPECT_EQ(foce::OmegaMatrix::from_cholesky({{1, 0}, {0.5, 0}}).error().message(), "L[1][1] must be > 0");
}

TEST(OmegaMatrix, EmpiricalCapsCorrelation) {
  const std::vector<std::vector<double>> samples = {{1, 1}, {-1, -1}};
  auto om = foce::OmegaMatrix::empirical(samples, 2);
  ASSERT_TRUE(om);
  const auto m = om->to_matrix();
  EXPECT_NEAR(m[0][0], 1.0001, 1e-14);
  // The samples correlate perfectly. Over the enlarged variance 1.0001 that is 1 / 1.0001 ≈
  // 0.9999, still above the cap, so the covariance becomes 0.999 times the variance.
  EXPECT_NEAR(m[1][0], 0.999 * 1.0001, 1e-14);
  EXPECT_NEAR(m[1][1], 1.0001, 1e-14);
  EXPECT_EQ(foce::OmegaMatrix::empirical({}, 2).error().message(), "no eta samples");
}

TEST(OmegaMatrix, QueriesOfADiagonalOmega) {
  const std::vector<double> sd = {0.2, 0.3};
  auto om = foce::OmegaMatrix::from_diagonal(sd);
  ASSERT_TRUE(om);
  EXPECT_NEAR(om->inv_quadratic(std::vector<double>{0.2, 0.3}), 2.0, 1e-14);
  const auto r = om->correlation();
  EXPECT_EQ(r[0][1], 0.0);
  EXPECT_NEAR(r[0][0], 1.0, 1e-15);
  EXPECT_NEAR(om->sds()[1], 0.3, 1e-15);
}

TEST(OmegaMatrix, InvQuadraticOfACorrelatedOmega) {
  auto om = foce::OmegaMatrix::from_covariance({{0.09, 0.03}, {0.03, 0.04}});
  ASSERT_TRUE(om);
  const std::vector<double> eta = {0.1, -0.2, 7.0};  // entries beyond n are ignored
  // numpy: eta @ inv([[0.09,0.03],[0.03,0.04]]) @ eta
  const double a = 0.09, b = 0.03, d = 0.04, det = a * d - b * b;
  // With det = 0.0036 - 0.0009 = 0.0027 this is (0.0004 + 0.0012 + 0.0036) / 0.0027 ≈ 1.926.
  const double want = (d * 0.01 - 2 * b * 0.1 * -0.2 + a * 0.04) / det;
  EXPECT_NEAR(om->inv_quadratic(eta), want, 1e-12);
}
