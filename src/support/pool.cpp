#include "support/pool.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <tbb/global_control.h>

namespace tl_support::pool {
namespace {

struct PoolState {
  std::mutex mutex;
  std::atomic<bool> created{false};
  std::unique_ptr<tbb::global_control> control;
  std::unique_ptr<tbb::task_arena> arena;
  std::size_t threads = 0;
};

thread_local bool t_inside_task = false;

PoolState& state() {
  static PoolState* s = new PoolState();  // never destroyed: workers may outlive static teardown
  return *s;
}

void build_locked(PoolState& s, std::size_t threads) {
  const std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  s.control =
      std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, std::max(threads, hw));
  s.arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
  s.arena->initialize();
  s.threads = threads;
  s.created.store(true, std::memory_order_release);
}

}  // namespace

bool configure(std::size_t threads) {
  if (threads == 0) return false;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.created.load(std::memory_order_acquire)) return false;
  if (threads > 4096) return false;
  try {
    build_locked(s, threads);
  } catch (...) {
    return false;
  }
  return true;
}

bool is_initialized() { return state().created.load(std::memory_order_acquire); }

tbb::task_arena& arena() {
  auto& s = state();
  if (!s.created.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.created.load(std::memory_order_acquire)) {
      build_locked(s, std::max<std::size_t>(1, std::thread::hardware_concurrency()));
    }
  }
  return *s.arena;
}

bool inside_task() { return t_inside_task; }

void detail::set_inside_task(bool on) { t_inside_task = on; }

std::size_t num_threads() {
  arena();
  return state().threads;
}

}  // namespace tl_support::pool
