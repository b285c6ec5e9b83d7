// Sums over the rows of a large matrix in fixed blocks on the pool. The partition depends only
// on the matrix's shape, never on the number of threads, so a result is the same on every pool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "support/pool.hpp"

namespace tl_support::pool {

inline constexpr std::size_t kRowBlock = 4096;
inline constexpr std::size_t kParallelMinEntries = std::size_t{1} << 17;

// 1 (one serial pass) below kParallelMinEntries entries, else one block per kRowBlock rows.
inline std::size_t row_blocks(std::size_t n, std::size_t p) noexcept {
  std::size_t entries = 0;
  if (!__builtin_mul_overflow(n, p, &entries) && entries < kParallelMinEntries) return 1;
  return (n + kRowBlock - 1) / kRowBlock;
}

// Runs f(lo, hi) over the blocks' row ranges, in parallel when there is more than one block.
template <class F>
void for_row_blocks(std::size_t n, std::size_t blocks, F&& f) {
  if (blocks <= 1) {
    f(std::size_t{0}, n);
    return;
  }
  parallel_for_index(blocks, [&](std::size_t b) {
    const std::size_t lo = b * kRowBlock;
    f(lo, std::min(n, lo + kRowBlock));
  });
}

// Σ over rows of a value and a gradient: kernel(lo, hi, g) sets g to the gradient of rows
// [lo, hi) and returns their value. Blocks are added in block order. Per-thread scratch keeps
// repeated evaluations free of allocation.
template <class Kernel>
double sum_row_blocks(std::size_t n, std::size_t blocks, std::span<double> grad, Kernel&& kernel) {
  if (blocks <= 1) return kernel(std::size_t{0}, n, grad);
  const std::size_t w = grad.size() + 1;
  thread_local std::vector<double> partial;
  partial.resize(blocks * w);
  double* base = partial.data();
  parallel_for_index(blocks, [&](std::size_t b) {
    const std::size_t lo = b * kRowBlock;
    const std::size_t hi = std::min(n, lo + kRowBlock);
    base[b * w] = kernel(lo, hi, std::span<double>(base + b * w + 1, w - 1));
  });
  double value = 0.0;
  std::fill(grad.begin(), grad.end(), 0.0);
  for (std::size_t b = 0; b < blocks; ++b) {
    const double* part = base + b * w;
    value += part[0];
    for (std::size_t j = 0; j + 1 < w; ++j) grad[j] += part[j + 1];
  }
  return value;
}

}  // namespace tl_support::pool
