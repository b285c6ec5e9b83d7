// The one rule for the independent lists of the calibration studies (toys, seeds, scenarios):
// in parallel on the pool, or in order on the calling thread when the list has one item, when
// the caller is itself a pool task, or when the pool has fewer than two threads. Outcomes are
// kept by position, so the first error in list order wins whatever the schedule. The two ends
// of a profile interval follow the same rule.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/pool.hpp"

namespace tl_inference::measurement_combine {

inline bool fan_out_sequential(std::size_t n) {
  return n < 2 || tl_support::pool::inside_task() || tl_support::pool::num_threads() < 2;
}

namespace detail {
// Returns once `state` is no longer 0: spinning for up to about a millisecond (a fit that
// others wait for usually ends within it), then asleep until notified.
inline void wait_while_zero(const std::atomic<int>& state) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned spins = 1;; ++spins) {
    if (state.load(std::memory_order_acquire) != 0) return;
#if defined(__SSE2__)
    _mm_pause();
#endif
    if (spins % 256 == 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1)) break;
  }
  state.wait(0, std::memory_order_acquire);
}
}  // namespace detail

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

// head() and then f(0) .. f(n - 1), jobs that need what head() computes: as fork_join, except
// that the fork is opened before head() runs. head() and then f(0) run on the thread that took
// the first job, the calling thread; the other jobs wait for head() on the threads that took
// them, spinning for a while and then asleep. A pool thread woken after an idle spell starts
// only after some hundred microseconds, so woken beside head() it is ready when head() is done.
// When head() returns false none of the jobs runs. head() must not use the pool: a thread
// waiting in a loop of its own could take one of the waiting jobs, which would then wait for
// the head() below it.
//
// warm(i), when given, runs on the thread that took job i > 0 before it waits for head(): work
// that only brings what job i reads into that processor's caches (its thread has mostly been
// asleep, its caches taken by other work), so that the job starts at full speed. It must not
// change anything head() or the jobs read. Not called when the jobs run in order.
struct NoWarm {
  void operator()(std::size_t) const {}
};

template <class H, class F, class W = NoWarm>
void fork_join_after(std::size_t n, H&& head, F&& f, bool worth_it = true, W&& warm = W{}) {
  if (!worth_it || fan_out_sequential(n)) {
    if (!head()) return;
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  // 0 while head() runs, then 1 (the jobs run) or 2 (they do not).
  std::atomic<int> state{0};
  tl_support::pool::parallel_for_index(n, [&](std::size_t i) {
    if (i == 0) {
      // Published however head() ends, so that no waiting job outlives an exception from it.
      struct Publish {
        std::atomic<int>& state;
        int value = 2;
        ~Publish() {
          state.store(value, std::memory_order_release);
          state.notify_all();
        }
      };
      {
        Publish publish{state};
        if (head()) publish.value = 1;
      }
      if (state.load(std::memory_order_relaxed) == 1) f(0);
      return;
    }
    if (state.load(std::memory_order_acquire) == 0) warm(i);
    detail::wait_while_zero(state);
    if (state.load(std::memory_order_acquire) == 1) f(i);
  });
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
