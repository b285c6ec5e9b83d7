// The one rule for the independent lists of the calibration studies (toys, seeds, scenarios):
// in parallel on the pool, or in order on the calling thread when the list has one item, when
// the caller is itself a pool task, or when the pool has fewer than two threads. Outcomes are
// kept by position, so the first error in list order wins whatever the schedule. The two ends
// of a profile interval follow the same rule.
#pragma once

#include <atomic>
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

namespace detail {
// Returns once `stage` has reached `k` or is negative.
inline void wait_for_stage(const std::atomic<int>& stage, int k) {
  tl_support::pool::wait_until(stage, [k](int s) { return s >= k || s < 0; });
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

// The warm() of a fork that has none (see fork_join_after).
struct NoWarm {
  void operator()(std::size_t) const {}
};

// Three steps on the calling thread, each followed by jobs on the threads of one fork of n:
// first(), then first_job(i) for every i; setup(), then warm(i) on the jobs that wait for
// head(); head(), then job(i) for every i. first_job(0) and job(0) run on the calling thread, the
// other jobs on the threads that took them, each once the step before it is done. A step that
// returns false ends the fork there: the steps and jobs after it do not run. setup() follows
// the calling thread's own first_job(0) and must itself wait for what it needs of the others'.
// The steps must not use the pool (see fork_join_after). In order on the calling thread, without
// warm(), when the fork is not worth it.
template <class First, class FirstJob, class Setup, class H, class F, class W = NoWarm>
void fork_join_staged(std::size_t n, First&& first, FirstJob&& first_job, Setup&& setup, H&& head, F&& job,
                      bool worth_it = true, W&& warm = W{}) {
  if (!worth_it || fan_out_sequential(n)) {
    if (!first()) return;
    for (std::size_t i = 0; i < n; ++i) first_job(i);
    if (!setup() || !head()) return;
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  // The steps done (1 to 3), or -1 once the fork has ended early.
  std::atomic<int> stage{0};
  const auto publish = [&](int k) {
    stage.store(k, std::memory_order_release);
    stage.notify_all();
  };
  tl_support::pool::parallel_for_index(n, [&](std::size_t i) {
    if (i == 0) {
      // Ended however a step ends, so that no waiting job outlives an exception from it.
      struct Close {
        std::atomic<int>& stage;
        bool open = true;
        ~Close() {
          if (!open) return;
          stage.store(-1, std::memory_order_release);
          stage.notify_all();
        }
      } close{stage};
      if (!first()) return;
      publish(1);
      first_job(std::size_t{0});
      if (!setup()) return;
      publish(2);
      if (!head()) return;
      close.open = false;
      publish(3);
      job(std::size_t{0});
      return;
    }
    detail::wait_for_stage(stage, 1);
    if (stage.load(std::memory_order_acquire) < 0) return;
    first_job(i);
    detail::wait_for_stage(stage, 2);
    if (stage.load(std::memory_order_acquire) == 2) warm(i);
    detail::wait_for_stage(stage, 3);
    if (stage.load(std::memory_order_acquire) == 3) job(i);
  });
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
template <class H, class F, class W = NoWarm>
void fork_join_after(std::size_t n, H&& head, F&& f, bool worth_it = true, W&& warm = W{}) {
  const auto none = [] { return true; };
  fork_join_staged(
      n, none, [](std::size_t) {}, none, std::forward<H>(head), std::forward<F>(f), worth_it, std::forward<W>(warm));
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
