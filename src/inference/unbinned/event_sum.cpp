#include "inference/unbinned/event_sum.hpp"

#include <atomic>

#include <tbb/task_scheduler_observer.h>

namespace tl_unbinned::event_sum {

namespace {

// Threads inside the pool's arena, counted by the scheduler's own entry and exit
// notifications (the arena slot cannot tell: a caller stays attached after its first loop).
// A thread that was already inside when the observer started sees an exit without an entry;
// the count stays at 0 then and is right from its next entry on.
thread_local int t_depth = 0;

class PoolObserver final : public tbb::task_scheduler_observer {
 public:
  explicit PoolObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool) override { ++t_depth; }
  void on_scheduler_exit(bool) override {
    if (t_depth > 0) --t_depth;
  }
};

// Never destroyed, like the pool it watches; held in a global so that it stays reachable.
std::atomic<PoolObserver*> g_observer{nullptr};

}  // namespace

bool in_pool_task() {
  static const bool started = [] {
    g_observer.store(new PoolObserver(tl_support::pool::arena()), std::memory_order_release);
    return true;
  }();
  (void)started;
  return t_depth > 0;
}

}  // namespace tl_unbinned::event_sum
