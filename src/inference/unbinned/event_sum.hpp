// Internal to the likelihood: when the per-event sums of a channel go to the pool, and the
// one reduction over consecutive pieces of events both the generic path and the fused
// kernels use.
#pragma once

#include <cmath>
#include <cstddef>

#include "support/numeric.hpp"
#include "support/pool.hpp"

namespace tl_unbinned::event_sum {

inline constexpr std::size_t kParallelMinEvents = 8000;

// True while the calling thread works inside the pool (a worker, or a caller running tasks
// while it waits for its own loop): work started there must not split again.
bool in_pool_task();

inline bool run_parallel(std::size_t n_events) {
  return n_events >= kParallelMinEvents && !in_pool_task() && tl_support::pool::num_threads() > 1;
}

// The likelihood adds thousands of terms of similar size; they are summed with compensation.
using tl_support::CompensatedSum;

// Folds pieces [k * piece, min((k + 1) * piece, n)) into accumulators: fold(acc, begin, end)
// takes the events of one piece in increasing order; merge(left, right) adds right into left.
// Sequential pieces fold into one accumulator in order, so that path is reproducible bit for bit.
template <class Acc, class Fold, class Merge>
Acc reduce_pieces(std::size_t n, std::size_t piece, bool parallel, const Acc& identity, Fold&& fold, Merge&& merge) {
  const std::size_t n_pieces = (n + piece - 1) / piece;
  auto fold_piece = [&](Acc& acc, std::size_t k) {
    const std::size_t b = k * piece;
    const std::size_t e = b + piece < n ? b + piece : n;
    fold(acc, b, e);
  };
  if (!parallel || n_pieces < 2) {
    Acc acc = identity;
    for (std::size_t k = 0; k < n_pieces; ++k) fold_piece(acc, k);
    return acc;
  }
  return tl_support::pool::parallel_reduce_index(n_pieces, identity, fold_piece,
                                                 [&](Acc& left, Acc&& right) { merge(left, right); });
}

}  // namespace tl_unbinned::event_sum
