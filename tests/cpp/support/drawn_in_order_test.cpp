#include "support/drawn_in_order.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "support/rng.hpp"

namespace {

// Each item sums its numbers with weights that depend on the item, so a number handed to the
// wrong item, or drawn out of order, changes the result.
double item_value(std::size_t i, const double* z, std::size_t per_item) {
  double s = 0.0;
  for (std::size_t k = 0; k < per_item; ++k) s += z[k] * static_cast<double>(i + k + 1);
  return s;
}

std::vector<double> serial(std::size_t n, std::size_t per_item) {
  tl_support::ChaCha12Rng rng(77);
  std::vector<double> out(n), z(per_item);
  for (std::size_t i = 0; i < n; ++i) {
    for (double& v : z) v = rng.standard_normal();
    out[i] = item_value(i, z.data(), per_item);
  }
  return out;
}

TEST(DrawnInOrder, EqualsDrawingItemByItemAcrossBlockBoundaries) {
  // Items per block: 2^18 / per_item, so these sizes give one block, an exact multiple and a
  // partial last block.
  for (const auto& [n, per_item] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 3}, {17, 6000}, {2 * 43 + 5, 6000}, {87, 3013}, {1000, 1}}) {
    tl_support::ChaCha12Rng rng(77);
    std::vector<double> out(n, -1.0);
    const bool pooled = tl_support::for_each_drawn_in_order(
        n, per_item,
        [&](double* z) {
          for (std::size_t k = 0; k < per_item; ++k) z[k] = rng.standard_normal();
        },
        [&](std::size_t i, const double* z) { out[i] = item_value(i, z, per_item); });
    ASSERT_TRUE(pooled);
    EXPECT_EQ(out, serial(n, per_item)) << n << " items of " << per_item;
  }
}

TEST(DrawnInOrder, RefusesItemsLargerThanABlockAndAcceptsNoItems) {
  int calls = 0;
  const auto draw = [&](double*) { ++calls; };
  const auto work = [&](std::size_t, const double*) { ++calls; };
  EXPECT_FALSE(tl_support::for_each_drawn_in_order(4, tl_support::kDrawnInOrderBuffer + 1, draw, work));
  EXPECT_FALSE(tl_support::for_each_drawn_in_order(4, 0, draw, work));
  EXPECT_TRUE(tl_support::for_each_drawn_in_order(0, 5, draw, work));
  EXPECT_EQ(calls, 0);
}

}  // namespace
