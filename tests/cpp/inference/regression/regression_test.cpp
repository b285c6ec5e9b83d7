// The design matrix and the dimension check shared by the regression models.
#include "inference/regression/regression.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using tl_inference::regression::DenseX;
using tl_inference::regression::validate_xy_dims;

// Checks how nested rows become one flat row-major buffer with its counts n and p, and how bad
// input is refused. Two tables pair an input with the exact message it must give, one for building
// from rows and one for the separate check of bare dimensions. Where an entry breaks several rules
// at once, its message also fixes which check runs first.
TEST(DenseX, FromRowsIsRowMajor) {
  auto x = DenseX::from_rows({{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}});
  ASSERT_TRUE(x);
  EXPECT_EQ(x->n, 3u);
  EXPECT_EQ(x->p, 2u);
  EXPECT_EQ(std::vector<double>(x->values().begin(), x->values().end()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(DenseX, FromRowsFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<std::vector<double>> rows;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "X must be non-empty (n>0, p>0)"},
      {{{}}, "X must be non-empty (n>0, p>0)"},
      {{{1, 2}, {3, 4}, {5, 6, 7}}, "X must be rectangular: row 2 has len 3, expected 2"},
      {{{1, 2}, {3}}, "X must be rectangular: row 1 has len 1, expected 2"},
      // Row 0 is examined in full before the length of row 1.
      {{{1.0, nan}, {1.0}}, "X must contain only finite values"},
      {{{1.0}, {-inf}}, "X must contain only finite values"},
  };
  for (const auto& c : cases) {
    auto x = DenseX::from_rows(c.rows);
    // The assertion leaves the test at the first wrongly accepted input, so error() is not read
    // from a result that holds a matrix.
    ASSERT_FALSE(x) << c.message;
    EXPECT_EQ(x.error().kind(), tl_core::ErrorKind::Validation);
    EXPECT_EQ(x.error().message(), c.message);
  }
}

TEST(DenseX, ValidateXyDimsChecksInOrder) {
  struct Case {
    std::size_t n, p, len, ylen;
    std::string message;
  };
  // Each entry also breaks the rules after the one it names: with n=3 and p=2, lengths 5 and 7 are
  // both wrong (6 and 3 are needed), yet X is reported.
  const std::vector<Case> cases = {
      {0, 0, 5, 7, "X/y must be non-empty"},
      {3, 0, 5, 7, "X must have at least 1 feature column"},
      {3, 2, 5, 7, "X has wrong length: expected n*p=6, got 5"},
      {3, 2, 6, 2, "y has wrong length: expected n=3, got 2"},
  };
  for (const auto& c : cases) {
    auto s = validate_xy_dims(c.n, c.p, c.len, c.ylen);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
  }
  EXPECT_TRUE(validate_xy_dims(3, 2, 6, 3));
}

}  // namespace
