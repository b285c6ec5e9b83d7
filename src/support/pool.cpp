#include "support/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// A team share's word: the pass number (the top 20 bits), the first run not yet taken and
// the end of the share's runs (22 bits each).
constexpr unsigned kRunBits = 22;
constexpr std::uint64_t kField = (std::uint64_t{1} << kRunBits) - 1;
constexpr std::uint64_t kMaxRuns = kField;
constexpr std::uint64_t kPassMask = (std::uint64_t{1} << (64 - 2 * kRunBits)) - 1;
// Without a grain from the caller a pass has about this many runs per thread: a thread takes
// a quarter of what is left of its share at a time, so the runs cost a claim each only near
// the end of a share, where short runs keep the threads finishing together.
constexpr std::size_t kAutoRunsPerThread = 256;

std::uint64_t share_word(std::uint64_t pass, std::uint64_t begin, std::uint64_t end) {
  return (pass << (2 * kRunBits)) | (begin << kRunBits) | end;
}

// Takes runs of pass `pass` from a share, max(1, left / divisor) of them, from its front or
// from its back: [begin, end). False when the share belongs to another pass or is used up.
bool take_runs(std::atomic<std::uint64_t>& word, std::uint64_t pass, bool front, std::uint64_t divisor,
               std::uint64_t& begin, std::uint64_t& end) {
  std::uint64_t w = word.load(std::memory_order_acquire);
  for (;;) {
    if ((w >> (2 * kRunBits)) != pass) return false;
    const std::uint64_t b = (w >> kRunBits) & kField, e = w & kField;
    if (b >= e) return false;
    const std::uint64_t k = std::max<std::uint64_t>(1, (e - b) / divisor);
    // b + k <= e and e - k >= b: neither field carries into the next.
    const std::uint64_t next = front ? w + (k << kRunBits) : w - k;
    if (word.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      begin = front ? b : e - k;
      end = front ? b + k : e;
      return true;
    }
  }
}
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

// The WakeAheads not yet released, and the time (steady clock, in nanoseconds) after which
// their spinning tasks stop. The tasks hold no state of their own: what a task handed to
// task_arena::enqueue holds is published by oneTBB, out of ThreadSanitizer's sight.
std::atomic<std::size_t> g_wake_open{0};
std::atomic<std::int64_t> g_wake_deadline{0};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A worker woken ahead of a loop spins while a WakeAhead is open, up to the deadline.
void wake_ahead_spin() {
  for (unsigned k = 1; g_wake_open.load(std::memory_order_acquire) != 0; ++k) {
    TL_POOL_PAUSE();
    if (k % 64 == 0 && steady_ns() >= g_wake_deadline.load(std::memory_order_relaxed)) return;
  }
}

PoolState& state() {
  static PoolState* s = new PoolState();  // never destroyed: workers may outlive static teardown
  return *s;
}

// Starts the workers now, all at once. The scheduler otherwise starts them as work first asks
// for them, and a thread it cannot start then (the address space taken by a large computation,
// under a limit) ends the process from inside the scheduler, where nothing can catch it. Every
// slot's task waits, for a fifth of a second at most, until all have arrived, so that no
// thread runs two of them while a worker is still to come.
void start_workers(tbb::task_arena& arena, std::size_t threads) {
  if (threads < 2) return;
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  arena.execute([&] {
    tbb::parallel_for(
        std::size_t{0}, threads,
        [&](std::size_t) {
          arrived.fetch_add(1, std::memory_order_acq_rel);
          while (arrived.load(std::memory_order_acquire) < threads && std::chrono::steady_clock::now() < deadline) {
            TL_POOL_PAUSE();
          }
        },
        tbb::static_partitioner{});
  });
}

void build_locked(PoolState& s, std::size_t threads) {
  const std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  s.control =
      std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, std::max(threads, hw));
  s.arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
  s.arena->initialize();
  start_workers(*s.arena, threads);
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

WakeAhead::WakeAhead() {
  // A pool not made yet is left to the loop, which starts all its workers at once (and a
  // call that fails before its loop leaves the pool's size still to be chosen).
  if (!is_initialized() || inside_task() || t_team != nullptr) return;
  const std::size_t threads = num_threads();
  if (threads < 2) return;
  // Longer than the serial work before a loop the caller can see ahead, short enough that a
  // caller who takes longer costs the workers little.
  constexpr std::int64_t kBoundNs = 2'000'000;
  g_wake_deadline.store(steady_ns() + kBoundNs, std::memory_order_relaxed);
  g_wake_open.fetch_add(1, std::memory_order_acq_rel);
  open_ = true;
  try {
    // One worker fewer than the pool has: the caller often hands the loop to another thread
    // (the one a Python call runs its engine on), which must find a processor free.
    for (std::size_t i = 2; i < threads; ++i) arena().enqueue([] { wake_ahead_spin(); });
  } catch (...) {
    // Without the tasks (out of memory) the loop wakes the workers itself.
  }
}

void WakeAhead::release() {
  if (!open_) return;
  open_ = false;
  g_wake_open.fetch_sub(1, std::memory_order_acq_rel);
}

Team* current_team() { return t_team; }

void Team::take_part(std::size_t slot, std::uint64_t pass) {
  // The claim synchronises with the pass's publication, and the pass (with its description)
  // stays open until the runs taken are counted. Runs are counted as soon as they are done and
  // before the thread looks at the other shares, so that the pass ends when its last run does,
  // not after the thread that ran it has looked through every share for more.
  std::size_t ran = 0, counted = 0;
  std::uint64_t begin = 0, end = 0;
  const auto run = [&] {
    const std::size_t first = static_cast<std::size_t>(begin) * grain_;
    fn_(ctx_, first, std::min(n_, static_cast<std::size_t>(end) * grain_));
    ran += static_cast<std::size_t>(end - begin);
  };
  const std::size_t own = slot % size_;
  const auto count = [&] {
    if (ran == counted) return;
    // What this thread ran in the pass so far, stored before the count that may end it.
    shares_[own].ran.store(ran, std::memory_order_relaxed);
    finished_.fetch_add(ran - counted, std::memory_order_acq_rel);
    counted = ran;
  };
  while (take_runs(shares_[own].word, pass, true, 4, begin, end)) run();
  count();
  for (std::size_t k = 1; k < size_; ++k) {
    while (take_runs(shares_[(own + size_ - k) % size_].word, pass, false, size_, begin, end)) {
      run();
      count();
    }
  }
}

void Team::work(std::size_t slot) {
  std::uint64_t seen = 0;
  SpinWait wait;
  for (;;) {
    if (stop_.load(std::memory_order_acquire)) return;
    const std::uint64_t pass = pass_.load(std::memory_order_acquire);
    if (pass != seen) {
      seen = pass;
      take_part(slot, pass);
      wait.reset();
      continue;
    }
    wait();
  }
}

void Team::run_pass(std::size_t n, std::size_t grain, ChunkFn fn, void* ctx) {
  if (grain == 0) grain = std::max<std::size_t>(1, n / (kAutoRunsPerThread * size_));
  grain = std::max<std::size_t>(grain, (n + kMaxRuns - 1) / kMaxRuns);
  const std::size_t runs = (n + grain - 1) / grain;
  fn_ = fn;
  ctx_ = ctx;
  n_ = n;
  grain_ = grain;
  finished_.store(0, std::memory_order_relaxed);
  std::uint64_t pass = (pass_.load(std::memory_order_relaxed) + 1) & kPassMask;
  if (pass == 0) pass = 1;  // 0 is "before the first pass" to a joining worker
  open_shares(pass, runs);
  in_pass_ = true;
  pass_.store(pass, std::memory_order_release);
  take_part(0, pass);
  SpinWait wait;
  while (finished_.load(std::memory_order_acquire) != runs) wait();
  in_pass_ = false;
  learn_split(runs);
}

void Team::open_shares(std::uint64_t pass, std::size_t runs) {
  // The learned split scaled to this pass's runs (the same stretches when the length is the
  // same); equal stretches before the first pass.
  for (std::size_t t = 0; t <= size_; ++t) {
    split_[t] = split_runs_ == 0 ? runs * t / size_ : split_[t] * runs / split_runs_;
  }
  split_runs_ = runs;
  for (std::size_t t = 0; t < size_; ++t) {
    shares_[t].ran.store(0, std::memory_order_relaxed);
    shares_[t].word.store(share_word(pass, split_[t], split_[t + 1]), std::memory_order_relaxed);
  }
}

void Team::learn_split(std::size_t runs) {
  // Share t becomes the mean of its length in this pass and the runs its thread ran: the
  // boundaries are half the running sums of both, which end at runs exactly. Halfway, so that
  // one pass in which a thread was held up (by the system) does not take its whole share away.
  std::size_t sum = 0;
  for (std::size_t t = 0; t < size_; ++t) {
    const std::size_t length = split_[t + 1] - split_[t];
    split_[t] = sum / 2;
    sum += length + static_cast<std::size_t>(shares_[t].ran.load(std::memory_order_relaxed));
  }
  split_[size_] = runs;
}

void run_with_team(void (*body)(void*, Team&), void* ctx) {
  const std::size_t threads = num_threads();
  if (threads <= 1 || inside_task() || t_team != nullptr) {
    Team team(1, nullptr, nullptr);
    const CurrentTeam current(&team);
    body(ctx, team);
    return;
  }
  const std::unique_ptr<Team::Share[]> shares(new Team::Share[threads]);
  const std::unique_ptr<std::size_t[]> split(new std::size_t[threads + 1]);
  Team team(threads, shares.get(), split.get());
  std::exception_ptr error;
  // The thread that enters the arena runs the body; the others join as they come and work
  // its passes until it is done. Inside the team every other loop of the pool runs inline on
  // its thread (see current_team), so no thread of the team ever waits in the scheduler,
  // where it could pick up a team task of its own and never return to the body. Each task
  // holds a copy of the worker function, which reads its copy (the team's address) only after
  // acquiring the hand-off; the tasks are made before that hand-off is released and handed to
  // the scheduler after it.
  const auto worker = [&team] {
    TL_POOL_TSAN_ACQUIRE(&g_team_handoff);
    const detail::TaskScope scope;
    const CurrentTeam current(&team);
    team.work(team.next_slot_.fetch_add(1, std::memory_order_relaxed));
    TL_POOL_TSAN_RELEASE(&g_team_handoff);
  };
  TL_POOL_TSAN_RELEASE(&g_team_handoff);
  arena().execute([&] {
    TL_POOL_TSAN_ACQUIRE(&g_team_handoff);
    tbb::this_task_arena::isolate([&] {
      tbb::task_group workers;
      std::vector<tbb::task_handle> tasks;  // emptied by run below; gone before the group
      tasks.reserve(threads - 1);
      for (std::size_t i = 1; i < threads; ++i) tasks.push_back(workers.defer(worker));
      TL_POOL_TSAN_RELEASE(&g_team_handoff);
      for (auto& task : tasks) workers.run(std::move(task));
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
    TL_POOL_TSAN_RELEASE(&g_team_handoff);
  });
  TL_POOL_TSAN_ACQUIRE(&g_team_handoff);
  if (error) std::rethrow_exception(error);
}

void detail::set_inside_task(bool on) { t_inside_task = on; }

std::size_t num_threads() {
  arena();
  return state().threads;
}

bool Helpers::take(ItemFn& fn, void*& ctx, std::size_t& i) {
  const std::lock_guard lock(mutex_);
  if (fn_ == nullptr || next_ >= n_) return false;
  fn = fn_;
  ctx = ctx_;
  i = next_++;
  return true;
}

void Helpers::work() {
  ItemFn fn;
  void* ctx;
  std::size_t i;
  while (take(fn, ctx, i)) {
    fn(ctx, i);
    // The owner leaves the loop (and its context) only once every item is counted here.
    done_.fetch_add(1, std::memory_order_acq_rel);
    done_.notify_all();
  }
}

void Helpers::serve() {
  for (;;) {
    const std::uint32_t seen = signal_.load(std::memory_order_acquire);
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    work();
    wait_until(signal_, [seen](std::uint32_t s) { return s != seen; });
  }
}

void Helpers::close() {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  signal_.fetch_add(1, std::memory_order_acq_rel);
  signal_.notify_all();
}

void Helpers::run(std::size_t n, ItemFn fn, void* ctx) {
  if (n == 0) return;
  {
    const std::lock_guard lock(mutex_);
    fn_ = fn;
    ctx_ = ctx;
    n_ = n;
    next_ = 0;
    done_.store(0, std::memory_order_relaxed);
  }
  signal_.fetch_add(1, std::memory_order_acq_rel);
  signal_.notify_all();
  work();
  wait_until(done_, [n](std::size_t d) { return d >= n; });
  const std::lock_guard lock(mutex_);
  fn_ = nullptr;
  ctx_ = nullptr;
}

}  // namespace tl_support::pool
