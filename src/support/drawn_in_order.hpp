// Work items whose random numbers come from one stream in item order. The numbers of a block
// of items are drawn on one thread, a block ahead of the work, and the items of a block are
// worked on the pool; since the stream does not depend on the work, every result equals that
// of drawing and working item by item on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "support/cancel.hpp"
#include "support/pool.hpp"

namespace tl_support {

// Numbers buffered per block (two blocks are held): 2 MiB each.
inline constexpr std::size_t kDrawnInOrderBuffer = std::size_t{1} << 18;

// For i in [0, n): draw(z) writes item i's per_item numbers (called for the items in order,
// never concurrently), then work(i, z) reads them (on the pool, items in any order). Returns
// false without calling either when one item needs more numbers than a block holds; the
// caller then works item by item. A cancellation request ends the loop after a block; the
// caller tests for it.
template <class Draw, class Work>
bool for_each_drawn_in_order(std::size_t n, std::size_t per_item, Draw&& draw, Work&& work) {
  if (per_item == 0 || per_item > kDrawnInOrderBuffer) return false;
  if (n == 0) return true;
  const std::size_t block = std::min(n, kDrawnInOrderBuffer / per_item);
  std::vector<double> current(block * per_item), next(block * per_item);
  const auto fill = [&](std::vector<double>& buf, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) draw(buf.data() + i * per_item);
  };
  fill(current, block);
  for (std::size_t first = 0; first < n; first += block) {
    if (cancel::requested()) return true;
    const std::size_t count = std::min(block, n - first);
    const std::size_t after = first + count;
    const std::size_t next_count = after < n ? std::min(block, n - after) : 0;
    // Index 0 draws the next block: the first index is taken first, so the draw, the longest
    // item, starts at once rather than behind a share of the work.
    pool::parallel_for_index(count + 1, [&](std::size_t i) {
      if (i == 0) {
        fill(next, next_count);
      } else {
        work(first + i - 1, current.data() + (i - 1) * per_item);
      }
    });
    current.swap(next);
  }
  return true;
}

}  // namespace tl_support
