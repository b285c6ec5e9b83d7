// The value and gradient of the last point an objective computed: optimizers ask for the value
// and the gradient of one point in separate calls, and each computation yields both.
//
// The two ends of a profile interval search the same objective at once, each asking for the
// value and then the gradient of its own points. One entry shared by both would be taken over
// by the other end between the two requests, and its point (some hundred doubles) would move
// between the two processors' caches at every computation. So each thread keeps its own entry,
// on cache lines of its own.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/optimizer/optimizer.hpp"

namespace tl_inference::measurement_combine {

namespace detail {

// A number of the calling thread's own, never 0 and never reused.
inline std::uint64_t thread_token() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

inline constexpr std::size_t kThreadSlots = 4;

// The slot [0, kThreadSlots) the calling thread uses in `owners`: the one it claimed before,
// else a free one it claims now, else (more threads than slots) one chosen by its token, then
// shared with another thread.
inline std::size_t thread_slot(std::array<std::atomic<std::uint64_t>, kThreadSlots>& owners) {
  const std::uint64_t me = thread_token();
  for (std::size_t i = 0; i < kThreadSlots; ++i) {
    if (owners[i].load(std::memory_order_relaxed) == me) return i;
  }
  for (std::size_t i = 0; i < kThreadSlots; ++i) {
    std::uint64_t free = 0;
    if (owners[i].compare_exchange_strong(free, me, std::memory_order_relaxed)) return i;
  }
  return static_cast<std::size_t>(me % kThreadSlots);
}

}  // namespace detail

// Per-object scratch for const evaluation on several threads at once: each thread reuses a
// buffer of its own (no allocation); a re-entrant caller, or one of more threads than there are
// buffers, gets a private buffer when the shared one is busy.
class ThreadScratch {
 public:
  template <class F>
  auto with(std::size_t n, F&& f) const {
    return slots_[detail::thread_slot(owners_)].scratch.with(n, std::forward<F>(f));
  }

 private:
  struct alignas(64) Slot {
    tl_inference::optimizer::detail::Scratch scratch;
  };
  mutable std::array<std::atomic<std::uint64_t>, detail::kThreadSlots> owners_{};
  mutable std::array<Slot, detail::kThreadSlots> slots_;
};

class LastPointCache {
 public:
  // The value at x, with its gradient copied into `grad` when `want_grad`: from the cache when x
  // is the last point the calling thread computed, else from `compute(x, g)`, which fills g
  // (n_params values) and returns the value; that result is then remembered for this thread. A
  // wrong length goes straight to `compute`, which reports it.
  template <class Compute>
  tl_core::Result<double> get(std::span<const double> x, std::span<double> grad, bool want_grad, std::size_t n_params,
                              Compute&& compute) const {
    Entry& entry = entries_[detail::thread_slot(owners_)];
    {
      std::lock_guard<std::mutex> lock(entry.mu);
      if (entry.valid && entry.point.size() == x.size() && std::equal(x.begin(), x.end(), entry.point.begin())) {
        if (want_grad) std::copy(entry.grad.begin(), entry.grad.end(), grad.begin());
        return entry.value;
      }
    }
    auto run = [&](std::span<double> g) -> tl_core::Result<double> {
      const double value = TL_TRY(compute(x, g));
      std::lock_guard<std::mutex> lock(entry.mu);
      ++entry.n_computations;
      entry.point.assign(x.begin(), x.end());
      entry.grad.assign(g.begin(), g.end());
      entry.value = value;
      entry.valid = true;
      return value;
    };
    if (want_grad && grad.size() == n_params) return run(grad);
    if (x.size() != n_params) return compute(x, grad);
    return entry.spare.with(n_params, run);
  }

  std::size_t n_computations() const {
    std::size_t n = 0;
    for (Entry& e : entries_) {
      std::lock_guard<std::mutex> lock(e.mu);
      n += e.n_computations;
    }
    return n;
  }

 private:
  struct alignas(64) Entry {
    std::mutex mu;
    bool valid = false;
    std::vector<double> point;
    std::vector<double> grad;
    double value = 0.0;
    std::size_t n_computations = 0;
    tl_inference::optimizer::detail::Scratch spare;  // the gradient of value-only requests
  };
  mutable std::array<std::atomic<std::uint64_t>, detail::kThreadSlots> owners_{};
  mutable std::array<Entry, detail::kThreadSlots> entries_;
};

}  // namespace tl_inference::measurement_combine
