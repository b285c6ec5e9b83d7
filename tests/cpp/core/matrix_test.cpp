#include "core/matrix.hpp"

#include <gtest/gtest.h>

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

}  // namespace
