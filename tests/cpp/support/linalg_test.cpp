/*
 * Checks the dense matrix routines on small cases worked by hand and on larger generated matrices.
 * Cholesky and LU results are tested by value, by multiplying back to the identity and for refusal
 * of unusable pivots; symmetric_eigen and cholesky_inverse must also match a reference bit for
 * bit. The factorizations and inversions that can fail return a result tested as a bool, asserted
 * before it is dereferenced, while cholesky_inverse takes a finished factor and returns the matrix
 * directly.
 */
#include "support/linalg.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include <gtest/gtest.h>

namespace {

using Eigen::MatrixXd;
using tl_support::linalg::cholesky_inverse;
using tl_support::linalg::cholesky_lower;
using tl_support::linalg::cholesky_solve_in_place;
using tl_support::linalg::invert_spd;
using tl_support::linalg::lu_inverse;
using tl_support::linalg::symmetric_eigen;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Arguments go in row by row, so mat2(a, b, c, d) has b at (0, 1), although the matrix is stored
// by columns.
MatrixXd mat2(double a, double b, double c, double d) {
  MatrixXd m(2, 2);
  m << a, b, c, d;
  return m;
}

TEST(Cholesky, FactorsPositiveDefinite) {
  // The pivots are sqrt(4) = 2 and sqrt(3 - 1 * 1) = sqrt(2), with 2 / 2 = 1 below the diagonal.
  auto l = cholesky_lower(mat2(4, 2, 2, 3));
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ((*l)(0, 0), 2.0);
  EXPECT_DOUBLE_EQ((*l)(1, 0), 1.0);
  EXPECT_DOUBLE_EQ((*l)(1, 1), std::sqrt(2.0));
  EXPECT_EQ((*l)(0, 1), 0.0);

  Eigen::VectorXd b(2);
  b << 1.0, 2.0;
  // The solve replaces b by the solution, here about (-0.125, 0.75), so the check multiplies it
  // back and compares with the original right side written out again.
  cholesky_solve_in_place(*l, b);
  EXPECT_NEAR((mat2(4, 2, 2, 3) * b - Eigen::Vector2d(1, 2)).norm(), 0.0, 1e-14);
}

TEST(Cholesky, FailsUnlessEveryPivotStrictlyPositive) {
  struct Case {
    const char* name;
    MatrixXd a;
  };
  // The indefinite case has a positive diagonal and fails only at the second pivot, 1 - 2 * 2 =
  // -3. NaN compares false with every number, so a test for pivot <= 0 alone would let it through.
  const Case cases[] = {
      {"NaN pivot", mat2(kNaN, 0, 0, 1)},   {"NaN later pivot", mat2(1, 0, 0, kNaN)},
      {"zero pivot", mat2(1, 0, 0, 0)},     {"negative pivot", mat2(1, 0, 0, -1)},
      {"indefinite", mat2(1, 2, 2, 1)},     {"infinite pivot", mat2(kInf, 0, 0, 1)},
      {"not square", MatrixXd::Ones(2, 3)},
  };
  for (const auto& c : cases) EXPECT_FALSE(cholesky_lower(c.a)) << c.name;
  // The empty matrix factors trivially.
  auto e = cholesky_lower(MatrixXd(0, 0));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 0);
}

TEST(InvertSpd, InverseOfPositiveDefinite) {
  MatrixXd a(3, 3);
  a << 4, 1, 0.5, 1, 3, 0.25, 0.5, 0.25, 2;
  auto inv = invert_spd(a);
  ASSERT_TRUE(inv);
  EXPECT_NEAR((a * *inv - MatrixXd::Identity(3, 3)).cwiseAbs().maxCoeff(), 0.0, 1e-14);
  EXPECT_FALSE(invert_spd(mat2(1, 0, 0, -2)));
}

// Sizes on both sides of the pool threshold: the inverse matches Eigen's dense solve and is
// exactly symmetric.
TEST(InvertSpd, LargeInverseMatchesDenseSolveAndIsSymmetric) {
  for (Eigen::Index n : {1, 5, 127, 128, 200}) {
    MatrixXd b(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
      for (Eigen::Index i = 0; i < n; ++i) b(i, j) = std::sin(0.7 * static_cast<double>(i * n + j) + 0.3);
    // The product of b transposed and b has no negative eigenvalue, and adding n times the
    // identity lifts them all to about n or more, so the factorization succeeds at each size.
    MatrixXd a = b.transpose() * b + static_cast<double>(n) * MatrixXd::Identity(n, n);
    auto l = cholesky_lower(a);
    ASSERT_TRUE(l) << n;
    const MatrixXd c = cholesky_inverse(*l);
    const MatrixXd ref = a.llt().solve(MatrixXd::Identity(n, n));
    EXPECT_LT((c - ref).cwiseAbs().maxCoeff(), 1e-13 * ref.cwiseAbs().maxCoeff()) << n;
    EXPECT_LT((a * c - MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-12) << n;
    EXPECT_TRUE(c == c.transpose()) << n;
  }
  EXPECT_EQ(cholesky_inverse(MatrixXd(0, 0)).size(), 0);
}

TEST(LuInverse, InvertsWithPivoting) {
  // The first pivot is zero, so elimination needs a row exchange here.
  auto swap = lu_inverse(mat2(0, 1, 1, 0));
  ASSERT_TRUE(swap);
  EXPECT_EQ(*swap, mat2(0, 1, 1, 0));

  MatrixXd a(4, 4);
  a << 0.1, 2, -1, 3, 4, -0.5, 2, 1, -2, 1, 0.3, 5, 1, 1, 1, -1;
  auto inv = lu_inverse(a);
  ASSERT_TRUE(inv);
  EXPECT_NEAR((a * *inv - MatrixXd::Identity(4, 4)).cwiseAbs().maxCoeff(), 0.0, 1e-13);
  EXPECT_NEAR((*inv * a - MatrixXd::Identity(4, 4)).cwiseAbs().maxCoeff(), 0.0, 1e-13);

  // Indefinite but regular: LU works where Cholesky does not.
  auto ind = lu_inverse(mat2(1, 0, 0, -4));
  ASSERT_TRUE(ind);
  EXPECT_EQ(*ind, mat2(1, 0, 0, -0.25));
}

TEST(LuInverse, ReportsZeroOrNonFinitePivot) {
  EXPECT_FALSE(lu_inverse(mat2(1, 2, 2, 4)));  // exactly singular after elimination
  EXPECT_FALSE(lu_inverse(mat2(0, 0, 0, 0)));
  EXPECT_FALSE(lu_inverse(mat2(kNaN, kNaN, kNaN, kNaN)));
  EXPECT_FALSE(lu_inverse(mat2(kInf, 0, 0, 1)));
  EXPECT_FALSE(lu_inverse(MatrixXd::Ones(3, 2)));
  auto e = lu_inverse(MatrixXd(0, 0));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 0);
}

// Compares n doubles, not n bytes, by representation: 0.0 and -0.0 differ here though == calls
// them equal. Both arrays must hold n contiguous values.
bool same_bits(const double* a, const double* b, Eigen::Index n) {
  return std::memcmp(a, b, sizeof(double) * static_cast<std::size_t>(n)) == 0;
}

// The decomposition must be Eigen's own, bit for bit: eigenvalues, eigenvector signs and the
// order of equal eigenvalues included. The largest size applies its rotations on the pool.
TEST(SymmetricEigen, MatchesEigenSolverBitForBit) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  struct Case {
    std::string name;
    MatrixXd a;
  };
  std::vector<Case> cases;
  for (const Eigen::Index n : {Eigen::Index{2}, Eigen::Index{3}, Eigen::Index{17}, Eigen::Index{64}, Eigen::Index{200},
                               Eigen::Index{301}, Eigen::Index{331}}) {
    MatrixXd g(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
      for (Eigen::Index j = 0; j < n; ++j) g(i, j) = normal(rng);
    }
    cases.push_back({"symmetric " + std::to_string(n), 0.5 * (g + g.transpose())});
    cases.push_back({"gram " + std::to_string(n), g * g.transpose()});
    // Equicorrelated with unequal scales: one large eigenvalue over a near-degenerate rest.
    const Eigen::VectorXd sig = (Eigen::VectorXd::Random(n).array() + 2.0) * 50.0;
    // Before scaling, the eigenvalues are 0.7 + 0.3 * n once and 0.7 for the other n - 1; at n =
    // 200 that is 60.7 over 0.7.
    const MatrixXd corr = 0.3 * MatrixXd::Ones(n, n) + 0.7 * MatrixXd::Identity(n, n);
    cases.push_back({"correlated " + std::to_string(n), sig.asDiagonal() * corr * sig.asDiagonal()});
    // Exactly degenerate, with a zero row and column.
    MatrixXd d = MatrixXd::Identity(n, n);
    d(0, 0) = 0.0;
    cases.push_back({"degenerate " + std::to_string(n), d});
  }
  cases.push_back({"zero", MatrixXd::Zero(4, 4)});
  cases.push_back({"one", MatrixXd::Constant(1, 1, -3.0)});
  cases.push_back({"empty", MatrixXd(0, 0)});
  for (const auto& c : cases) {
    const Eigen::Index n = c.a.rows();
    const auto got = symmetric_eigen(c.a);
    EXPECT_TRUE(got.converged) << c.name;
    ASSERT_EQ(got.values.size(), n) << c.name;
    if (n == 0) continue;
    const Eigen::SelfAdjointEigenSolver<MatrixXd> want(c.a, Eigen::ComputeEigenvectors);
    ASSERT_EQ(got.vectors.rows(), n) << c.name;
    ASSERT_EQ(got.vectors.cols(), n) << c.name;
    EXPECT_TRUE(same_bits(got.values.data(), want.eigenvalues().data(), n)) << c.name;
    EXPECT_TRUE(same_bits(got.vectors.data(), want.eigenvectors().data(), n * n)) << c.name;
  }
}

// The inverse is the plain formula's to the bit, whatever the instruction set: X = L⁻¹
// column by column (x_i -= v·l_ik), then each entry of XᵀX in four interleaved partial sums.
// Sizes around the vector widths and the pool threshold, at three scales.
TEST(InvertSpd, InverseIsThePlainFormulaBitForBit) {
  auto plain = [](const MatrixXd& l) {
    const Eigen::Index n = l.rows();
    MatrixXd x = MatrixXd::Zero(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
      x(j, j) = 1.0;
      // Column j of the inverse is zero above row j, so the substitution starts on the diagonal.
      // For l = [2 0; 1 1] the first column becomes 0.5 and then 0 - 0.5 * 1 = -0.5.
      for (Eigen::Index k = j; k < n; ++k) {
        const double v = x(k, j) / l(k, k);
        x(k, j) = v;
        for (Eigen::Index i = k + 1; i < n; ++i) x(i, j) -= v * l(i, k);
      }
    }
    MatrixXd c(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
      for (Eigen::Index i = j; i < n; ++i) {
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        // Rows above i hold zeros in column i and are skipped. Full blocks of four feed s[0] to
        // s[3], and the rest goes to s[0]: with n = 7 and i = 1, rows 1 to 4 fill the four sums,
        // then rows 5 and 6 join s[0].
        Eigen::Index k = i;
        for (; k + 4 <= n; k += 4) {
          for (int m = 0; m < 4; ++m) s[m] += x(k + m, i) * x(k + m, j);
        }
        for (; k < n; ++k) s[0] += x(k, i) * x(k, j);
        // Floating-point addition depends on grouping, so these brackets are part of the expected
        // bits.
        c(i, j) = c(j, i) = (s[0] + s[1]) + (s[2] + s[3]);
      }
    }
    return c;
  };
  std::mt19937 rng(9);
  std::normal_distribution<double> normal;
  for (const Eigen::Index n : {1, 2, 3, 4, 5, 7, 8, 9, 17, 63, 127, 128, 129, 201}) {
    for (const double scale : {1e-3, 1.0, 1e4}) {
      MatrixXd g(n, n);
      for (Eigen::Index i = 0; i < g.size(); ++i) g.data()[i] = normal(rng);
      // A random Gram matrix can be nearly singular; the added 0.1 on the diagonal keeps the
      // pivots clear of zero.
      const MatrixXd a = scale * (g * g.transpose() + 0.1 * MatrixXd::Identity(n, n));
      const auto l = cholesky_lower(a);
      ASSERT_TRUE(l) << n;
      const MatrixXd got = cholesky_inverse(*l);
      const MatrixXd want = plain(*l);
      EXPECT_TRUE(same_bits(got.data(), want.data(), n * n)) << "n " << n << " scale " << scale;
    }
  }
}

}  // namespace
