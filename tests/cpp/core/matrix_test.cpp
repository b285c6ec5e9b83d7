#include "core/matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using tl_core::RowMajorView;

// Rows given one by one keep their order; a row of another width is recorded with its length
// and takes a slot of zeros, so that the rows after it stay where a rectangular matrix has them.
TEST(RowMajorView, RowsGivenOneByOne) {
  const RowMajorView x = {{1.0, 2.0}, {3.0}, {4.0, 5.0}, {6.0, 7.0, 8.0}, {9.0, 10.0}};
  EXPECT_EQ(x.rows(), 5u);
  EXPECT_EQ(x.cols(), 2u);
  ASSERT_EQ(x.ragged().size(), 2u);
  EXPECT_EQ(x.ragged()[0].row, 1u);
  EXPECT_EQ(x.ragged()[0].len, 1u);
  EXPECT_EQ(x.ragged()[1].row, 3u);
  EXPECT_EQ(x.ragged()[1].len, 3u);
  EXPECT_EQ(x.complete_rows(), 1u);
  EXPECT_EQ(x.values().size(), 2u);
  const std::vector<std::size_t> lens = {2, 1, 2, 3, 2};
  for (std::size_t i = 0; i < lens.size(); ++i) EXPECT_EQ(x.row_len(i), lens[i]) << i;
  EXPECT_EQ(x.row(2)[1], 5.0);
  EXPECT_EQ(x.row(4)[0], 9.0);
  EXPECT_EQ(x.row(1)[0], 0.0);
}

// A copy of a view made from rows keeps them alive after the rows are gone.
TEST(RowMajorView, ViewOfRowsOutlivesThem) {
  RowMajorView copy;
  {
    const std::vector<std::vector<double>> rows = {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
    copy = RowMajorView(rows);
  }
  EXPECT_EQ(copy.rows(), 2u);
  EXPECT_EQ(copy.cols(), 3u);
  EXPECT_TRUE(copy.ragged().empty());
  EXPECT_EQ(std::vector<double>(copy.values().begin(), copy.values().end()),
            (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
}

TEST(RowMajorView, EmptyForms) {
  const RowMajorView none = std::vector<std::vector<double>>{};
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.cols(), 0u);
  const RowMajorView empty_first = {{}, {1.0}};
  EXPECT_EQ(empty_first.rows(), 2u);
  EXPECT_EQ(empty_first.cols(), 0u);
  EXPECT_EQ(empty_first.row_len(1), 1u);
  const double data[] = {1.0, 2.0};
  const RowMajorView flat(data, 1, 2);
  EXPECT_EQ(flat.complete_rows(), 1u);
  EXPECT_EQ(flat.row_len(0), 2u);
}

// A flat buffer is n rows of cols values or refused, the product formed exactly; both wordings.
TEST(FlatRows, LengthChecks) {
  using tl_core::FlatText;
  const auto refusal = [](const auto& r) { return r ? std::string("<ok>") : r.error().display(); };
  const std::vector<double> v(6, 1.0);
  const auto ok = tl_core::flat_rows(v, 3, 2, "x", "p");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data(), v.data());
  EXPECT_EQ(ok->rows(), 3u);
  EXPECT_EQ(ok->cols(), 2u);
  // No columns: n rows of nothing, for the caller to refuse in its own words.
  const auto none = tl_core::flat_rows({}, 4, 0, "x", "p");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows(), 4u);
  const std::uint64_t wrap = std::uint64_t{1} << 63;  // 2·2^63 is 0 in 64 bits
  const struct {
    std::size_t len, rows;
    std::uint64_t cols;
    FlatText text;
    const char* want;
  } cases[] = {
      {5, 3, 2, FlatText::Product, "Validation error: x length (5) != n*p (6)"},
      {6, 0, 2, FlatText::Product, "Validation error: x length (6) != n*p (0)"},
      {0, 2, wrap, FlatText::Product, "Validation error: x length (0) != n*p (18446744073709551616)"},
      {5, 3, 2, FlatText::Spelled, "Validation error: x must have length n*p = 3*2 = 6, got 5"},
      {0, 2, wrap, FlatText::Spelled,
       "Validation error: x must have length n*p = 2*9223372036854775808 = 18446744073709551616, got 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(tl_core::flat_rows(std::span<const double>(v.data(), c.len), c.rows, c.cols, "x", "p", c.text)),
              c.want);
  }
  EXPECT_EQ(refusal(tl_core::flat_rows(v, 4, 2, "z", "m")), "Validation error: z length (6) != n*m (8)");
}

// A view built elsewhere: the same refusal for another row count, and ragged rows named first.
TEST(FlatRows, ViewsBuiltElsewhere) {
  const auto refusal = [](const tl_core::Status& s) { return s ? std::string("<ok>") : s.error().display(); };
  const double data[] = {1.0, 2.0, 3.0, 4.0};
  EXPECT_TRUE(tl_core::check_rows(RowMajorView(data, 2, 2), 2, "x", "p"));
  EXPECT_EQ(refusal(tl_core::check_rows(RowMajorView(data, 2, 2), 3, "x", "p")),
            "Validation error: x length (4) != n*p (6)");
  EXPECT_EQ(refusal(tl_core::check_rows({{1.0, 2.0}, {3.0}, {4.0, 5.0, 6.0}}, 3, "x", "p")),
            "Validation error: x must be rectangular: row 1 has len 1, expected 2");
  EXPECT_TRUE(tl_core::check_rectangular(RowMajorView(data, 2, 2), "x"));
}

// A ragged row keeps whether its values were finite (its values are not kept).
TEST(RowMajorView, RaggedRowsRecordFiniteness) {
  const RowMajorView x = {{1.0, 2.0}, {NAN}, {3.0, 4.0, 5.0}, {INFINITY, 1.0, 2.0}};
  ASSERT_EQ(x.ragged().size(), 3u);
  EXPECT_FALSE(x.ragged()[0].finite);
  EXPECT_TRUE(x.ragged()[1].finite);
  EXPECT_FALSE(x.ragged()[2].finite);
}

}  // namespace
