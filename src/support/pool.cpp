#include "support/pool.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <tbb/task_group.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TL_POOL_PAUSE() _mm_pause()
#else
#define TL_POOL_PAUSE() ((void)0)
#endif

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
thread_local Team* t_team = nullptr;
// Under ThreadSanitizer: the address at which a team's description is handed to its worker
// tasks (oneTBB's own hand-off is invisible to it). A worker reads nothing of the team before
// acquiring it.
[[maybe_unused]] int g_team_handoff = 0;

constexpr std::uint64_t kField = (std::uint64_t{1} << 24) - 1;
constexpr std::uint64_t kMaxRuns = kField;
// A wait of a team's thread: a few thousand pauses first (the serial step between two passes
// takes microseconds; a pause costs from a few nanoseconds to a few hundred in a virtual
// machine, so this is some tens of microseconds to about a millisecond), then a yield between
// checks, which on a busy machine lets other processes run rather than have a spinning thread
// preempted at the worst moments.
class SpinWait {
 public:
  void operator()() {
    if (count_ < kPauses) {
      ++count_;
      TL_POOL_PAUSE();
    } else {
      std::this_thread::yield();
    }
  }
  void reset() { count_ = 0; }

 private:
  static constexpr unsigned kPauses = 1u << 12;
  unsigned count_ = 0;
};

class CurrentTeam {
 public:
  explicit CurrentTeam(Team* t) : previous_(t_team) { t_team = t; }
  ~CurrentTeam() { t_team = previous_; }
  CurrentTeam(const CurrentTeam&) = delete;
  CurrentTeam& operator=(const CurrentTeam&) = delete;

 private:
  Team* previous_;
};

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

Team* current_team() { return t_team; }

void Team::claim_runs() {
  std::uint64_t t = ticket_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t next = t & kField, runs = (t >> 24) & kField;
    if (next >= runs) return;
    if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    // The claim synchronises with the pass's publication, and the pass (with its
    // description) stays open until this run is counted.
    const std::size_t begin = static_cast<std::size_t>(next) * grain_;
    fn_(ctx_, begin, std::min(n_, begin + grain_));
    finished_.fetch_add(1, std::memory_order_acq_rel);
    t = ticket_.load(std::memory_order_acquire);
  }
}

void Team::work() {
  std::uint64_t seen = 0;
  SpinWait wait;
  for (;;) {
    if (stop_.load(std::memory_order_acquire)) return;
    const std::uint64_t pass = ticket_.load(std::memory_order_acquire) >> 48;
    if (pass != seen) {
      seen = pass;
      claim_runs();
      wait.reset();
      continue;
    }
    wait();
  }
}

void Team::run_pass(std::size_t n, std::size_t grain, ChunkFn fn, void* ctx) {
  if (grain == 0) grain = std::max<std::size_t>(1, n / (8 * size_));
  grain = std::max<std::size_t>(grain, (n + kMaxRuns - 1) / kMaxRuns);
  const std::size_t runs = (n + grain - 1) / grain;
  fn_ = fn;
  ctx_ = ctx;
  n_ = n;
  grain_ = grain;
  runs_ = runs;
  finished_.store(0, std::memory_order_relaxed);
  const std::uint64_t pass = ((ticket_.load(std::memory_order_relaxed) >> 48) + 1) & 0xffff;
  in_pass_ = true;
  ticket_.store((pass << 48) | (static_cast<std::uint64_t>(runs) << 24), std::memory_order_release);
  claim_runs();
  SpinWait wait;
  while (finished_.load(std::memory_order_acquire) != runs) wait();
  in_pass_ = false;
}

void run_with_team(void (*body)(void*, Team&), void* ctx) {
  const std::size_t threads = num_threads();
  if (threads <= 1 || inside_task() || t_team != nullptr) {
    Team team(1);
    const CurrentTeam current(&team);
    body(ctx, team);
    return;
  }
  Team team(threads);
  std::exception_ptr error;
  // The thread that enters the arena runs the body; the others join as they come and work
  // its passes until it is done. Inside the team every other loop of the pool runs inline on
  // its thread (see current_team), so no thread of the team ever waits in the scheduler,
  // where it could pick up a team task of its own and never return to the body. The task
  // group holds a reference to the worker function, which lives here.
  const auto worker = [&team] {
    TL_POOL_TSAN_ACQUIRE(&g_team_handoff);
    const detail::TaskScope scope;
    const CurrentTeam current(&team);
    team.work();
    TL_POOL_TSAN_RELEASE(&g_team_handoff);
  };
  TL_POOL_TSAN_RELEASE(&g_team_handoff);
  arena().execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::task_group workers;
      for (std::size_t i = 1; i < threads; ++i) workers.run(std::ref(worker));
      {
        const CurrentTeam current(&team);
        try {
          body(ctx, team);
        } catch (...) {
          error = std::current_exception();
        }
      }
      team.stop_.store(true, std::memory_order_release);
      workers.wait();
    });
  });
  TL_POOL_TSAN_ACQUIRE(&g_team_handoff);
  if (error) std::rethrow_exception(error);
}

void detail::set_inside_task(bool on) { t_inside_task = on; }

std::size_t num_threads() {
  arena();
  return state().threads;
}

}  // namespace tl_support::pool
