// The one rule for the independent lists of the calibration studies (toys, seeds, scenarios):
// in parallel on the pool, or in order on the calling thread when the list has one item, when
// the caller is itself a pool task, or when the pool has fewer than two threads. Outcomes are
// kept by position, so the first error in list order wins whatever the schedule. The two ends
// of a profile interval follow the same rule.
#pragma once

#include <cstddef>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/pool.hpp"

namespace tl_inference::measurement_combine {

inline bool fan_out_sequential(std::size_t n) {
  return n < 2 || tl_support::pool::inside_task() || tl_support::pool::num_threads() < 2;
}

// Runs f(0) .. f(n - 1), a handful of unequal jobs (the two ends of a profile interval, and
// what can be computed beside them): as one fork-join on the pool, or in index order on the
// calling thread when that is already a pool task (a toy or a scenario). There the other
// workers are busy with their own items, and a stolen job would leave this thread waiting in
// isolation.
//
// `worth_it` false keeps the jobs on the calling thread as well: jobs of a few tens of
// microseconds finish sooner in order than after waking the pool's threads.
template <class F>
void fork_join(std::size_t n, F&& f, bool worth_it = true) {
  if (!worth_it || fan_out_sequential(n)) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  tl_support::pool::parallel_for_index(n, std::forward<F>(f));
}

// Every outcome by position, failures included: for callers that interleave the outcomes of
// several lists in their own input order.
template <class F>
auto fan_out_map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  if (!fan_out_sequential(n)) return tl_support::pool::parallel_map(n, std::forward<F>(f));
  std::vector<std::invoke_result_t<F&, std::size_t>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(f(i));
  return out;
}

template <class F>
auto fan_out_try_map(std::size_t n, F&& f)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>,
                     typename std::invoke_result_t<F&, std::size_t>::error_type> {
  if (!fan_out_sequential(n)) return tl_support::pool::parallel_try_map(n, std::forward<F>(f));
  std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = f(i);
    // In order, the first failure is already the one of the lowest index.
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace tl_inference::measurement_combine
