// The one process-wide worker pool. Every parallel loop of the engine runs here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// oneTBB's library is not instrumented under ThreadSanitizer, so the hand-off of work between
// the caller and the workers is invisible to it; these annotations state that hand-off. The
// function given to task_arena::execute is itself handed off: while the pool is full (callers
// on several threads at once) a thread already in it may run that function for the caller, so
// each such function acquires the caller's state first and releases its own writes last.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define TL_POOL_TSAN_ACQUIRE(addr) __tsan_acquire(static_cast<void*>(addr))
#define TL_POOL_TSAN_RELEASE(addr) __tsan_release(static_cast<void*>(addr))
#else
#define TL_POOL_TSAN_ACQUIRE(addr) ((void)0)
#define TL_POOL_TSAN_RELEASE(addr) ((void)0)
#endif

namespace tl_support::pool {

// Builds the pool with exactly `threads` workers. False when threads == 0, when the pool
// already exists (configured earlier or created by a parallel loop), or on failure.
bool configure(std::size_t threads);

// True once the pool exists.
bool is_initialized();

// The pool, created with its default size (one worker per processor) on first use.
tbb::task_arena& arena();

std::size_t num_threads();

// Wakes the pool's workers ahead of a loop the caller starts once some serial work (reading
// its arguments, say) is done. Asleep, the workers are woken one after another, each by one
// already running, which on a virtual machine takes most of a millisecond; a loop of a few
// milliseconds would spend that with part of the pool. Woken here, each worker spins until
// release() (called by the destructor too), or for at most a few milliseconds, and the loop
// finds them running. release() must come before the loop starts: a thread of the loop
// could otherwise take a spinning task. Nothing is done inside a task or a team, on a pool
// of one thread, or before the pool exists.
class WakeAhead {
 public:
  WakeAhead();
  ~WakeAhead() { release(); }
  WakeAhead(const WakeAhead&) = delete;
  WakeAhead& operator=(const WakeAhead&) = delete;
  void release();

 private:
  bool open_ = false;
};
// True while the calling thread runs a task of one of the loops below (a nested loop keeps it
// true). Lists that must not fan out again inside a task test it.
bool inside_task();

class Team;
// The team the calling thread works in (as the thread that opened it or as one of its
// workers), else nullptr. Inside a team every loop below runs inline on the calling thread:
// the team already holds the pool's threads.
Team* current_team();

namespace detail {
void set_inside_task(bool on);
// Marks the current thread as running a pool task for its lifetime; nests.
class TaskScope {
 public:
  TaskScope() : previous_(inside_task()) { set_inside_task(true); }
  ~TaskScope() { set_inside_task(previous_); }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  bool previous_;
};
}  // namespace detail

// Runs f(i) for i in [0, n) on the pool and returns when all are done; allocates nothing of
// its own. The loop is isolated: while the caller waits it runs only these tasks, never an
// unrelated task of an enclosing parallel loop, so thread-local scratch the caller is using
// cannot be re-entered on its own thread. f must not throw.
template <class F>
void parallel_for_index(std::size_t n, F&& f) {
  if (current_team() != nullptr) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  [[maybe_unused]] int token = 0;
  TL_POOL_TSAN_RELEASE(&token);
  arena().execute([&] {
    TL_POOL_TSAN_ACQUIRE(&token);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        TL_POOL_TSAN_ACQUIRE(&token);
        const detail::TaskScope scope;
        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
        TL_POOL_TSAN_RELEASE(&token);
      });
    });
    TL_POOL_TSAN_RELEASE(&token);
  });
  TL_POOL_TSAN_ACQUIRE(&token);
}

namespace detail {
// The results of a loop's tasks in index order, after rethrowing the exception of the lowest
// failing index.
template <class R>
std::vector<R> collect_slots(std::vector<std::optional<R>>& slots, std::vector<std::exception_ptr>& errors) {
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <class F, class Partitioner>
auto map_on_pool(std::size_t n, F& f, const Partitioner& partitioner)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<R>> slots(n);
  std::vector<std::exception_ptr> errors(n);
  if (current_team() != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      try {
        slots[i].emplace(f(i));
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  } else {
    TL_POOL_TSAN_RELEASE(&slots);
    arena().execute([&] {
      TL_POOL_TSAN_ACQUIRE(&slots);
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            TL_POOL_TSAN_ACQUIRE(&slots);
            const TaskScope scope;
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
              try {
                slots[i].emplace(f(i));
              } catch (...) {
                errors[i] = std::current_exception();
              }
            }
            TL_POOL_TSAN_RELEASE(&errors);
          },
          partitioner);
      TL_POOL_TSAN_RELEASE(&errors);
    });
    TL_POOL_TSAN_ACQUIRE(&errors);
  }
  return collect_slots(slots, errors);
}
}  // namespace detail

// Runs f(i) for i in [0, n) on the pool and returns the results in index order. Every task
// runs to its end; an exception escaping a task is caught inside it and the one of the
// lowest index is rethrown on the calling thread after all tasks finished.
template <class F>
auto parallel_map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  return detail::map_on_pool(n, f, tbb::auto_partitioner());
}

// parallel_map for tasks that each cost far more than handing one out (a fit, a refit: a
// millisecond against about a microsecond). Every index is a task of its own that any idle
// thread can take, so at the end no thread still holds a run of unstarted indices while the
// others wait; parallel_map hands out runs, which suits short tasks better.
template <class F>
auto parallel_map_each(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  return detail::map_on_pool(n, f, tbb::simple_partitioner());
}

namespace detail {
// The body of a reduction as oneTBB splits and joins it. oneTBB builds a body split off on
// another thread, and later destroys it, in memory its allocator hands round between threads,
// so the body states the hand-off around its whole life: its first member acquires the
// caller's state before anything of the body is written, the destructor acquires before its
// members go, and the last act of destruction releases. Every fold and merge acquires what
// earlier ones released.
template <class T, class Fold, class Merge>
class ReduceBody {
 public:
  ReduceBody(const T& identity, Fold& fold, Merge& merge, void* token)
      : guard_(token), identity_(&identity), fold_(&fold), merge_(&merge), acc_(identity) {}
  ReduceBody(ReduceBody& other, tbb::split)
      : guard_(other.guard_.token),
        identity_(other.identity_),
        fold_(other.fold_),
        merge_(other.merge_),
        acc_(*other.identity_) {}
  ReduceBody(const ReduceBody&) = delete;
  ReduceBody& operator=(const ReduceBody&) = delete;
  ~ReduceBody() { TL_POOL_TSAN_ACQUIRE(guard_.token); }

  void operator()(const tbb::blocked_range<std::size_t>& r) {
    TL_POOL_TSAN_ACQUIRE(guard_.token);
    const TaskScope scope;
    for (std::size_t i = r.begin(); i != r.end(); ++i) (*fold_)(acc_, i);
    TL_POOL_TSAN_RELEASE(guard_.token);
  }
  void join(ReduceBody& right) {
    TL_POOL_TSAN_ACQUIRE(guard_.token);
    (*merge_)(acc_, std::move(right.acc_));
    TL_POOL_TSAN_RELEASE(guard_.token);
  }
  T take() { return std::move(acc_); }

 private:
  // Acquires before its own field is written; destroyed last, it releases.
  struct Guard {
    void* token;
    explicit Guard(void* t) : token((TL_POOL_TSAN_ACQUIRE(t), t)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { TL_POOL_TSAN_RELEASE(token); }
  };

  Guard guard_;
  const T* identity_;
  Fold* fold_;
  Merge* merge_;
  T acc_;
};

template <class T, class Fold, class Merge, class Partitioner>
T reduce_on_pool(std::size_t n, const T& identity, Fold& fold, Merge& merge, const Partitioner& partitioner) {
  T result = identity;
  if (current_team() != nullptr) {
    for (std::size_t i = 0; i < n; ++i) fold(result, i);
    return result;
  }
  TL_POOL_TSAN_RELEASE(&result);
  arena().execute([&] {
    TL_POOL_TSAN_ACQUIRE(&result);
    tbb::this_task_arena::isolate([&] {
      ReduceBody<T, Fold, Merge> body(identity, fold, merge, &result);
      tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, n, 1), body, partitioner);
      result = body.take();
    });
    TL_POOL_TSAN_RELEASE(&result);
  });
  TL_POOL_TSAN_ACQUIRE(&result);
  return result;
}
}  // namespace detail

// Folds i in [0, n) into accumulators on the pool and merges them: each task starts from a
// copy of `identity`, calls fold(acc, i) for its indices in increasing order, and partial
// accumulators are combined with merge(left, std::move(right)). The grouping depends on the
// scheduling, so the merge must be exact and associative (integer counts) for a result that
// does not depend on the thread count. fold and merge must not throw.
template <class T, class Fold, class Merge>
T parallel_reduce_index(std::size_t n, const T& identity, Fold&& fold, Merge&& merge) {
  return detail::reduce_on_pool(n, identity, fold, merge, tbb::auto_partitioner());
}

// parallel_reduce_index with every index a task of its own, for folds that each cost far
// more than a task and a copy of `identity` (as parallel_map_each).
template <class T, class Fold, class Merge>
T parallel_reduce_each(std::size_t n, const T& identity, Fold&& fold, Merge&& merge) {
  return detail::reduce_on_pool(n, identity, fold, merge, tbb::simple_partitioner());
}

// A team: the pool's threads held for a run of dependent passes, each pass a loop over
// indices and the serial work between passes on the calling thread. The workers wait for the
// next pass by spinning (after a while yielding), not by going to sleep, so a run of many
// short passes (one per iteration of an estimator) costs a pass each far less than a
// separate parallel loop. Every thread of the team has a share of each pass, a stretch of
// indices sized from how many each thread ran in the previous pass (the first pass: equal
// stretches), so that the threads tend to finish their shares together, little is taken
// from one share by another thread and the state of an index (a subject's buffers) stays in
// the cache of one thread from pass to pass; a thread done with its share takes work from the
// ends of the others'. Made only by with_team; the calling thread opens it.
class Team {
 public:
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Threads taking part (1: every pass runs on the calling thread).
  std::size_t size() const { return size_; }

  // Runs f(i) for i in [0, n) and returns when all are done; indices are handed out in runs
  // of at least `grain` (0: a length from n and the team size), several at a time while much
  // of a share is left. Called from the calling thread only; called again from inside f it
  // runs inline. f must not throw.
  template <class F>
  void for_index(std::size_t n, F&& f, std::size_t grain = 0) {
    for_runs(
        n,
        [&f](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) f(i);
        },
        grain);
  }

  // for_index with f(begin, end) called once per run of consecutive indices a thread takes,
  // for work cheaper done once per run than once per index (the runs cover [0, n) once).
  template <class F>
  void for_runs(std::size_t n, F&& f, std::size_t grain = 0) {
    if (n == 0) return;
    if (size_ <= 1 || in_pass_) {
      f(std::size_t{0}, n);
      return;
    }
    using Fn = std::remove_reference_t<F>;
    run_pass(
        n, grain, [](void* ctx, std::size_t begin, std::size_t end) { (*static_cast<Fn*>(ctx))(begin, end); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }

  // for_index that returns f(i) in index order; an exception escaping f(i) is caught, and the
  // one of the lowest index is rethrown after the pass (as parallel_map).
  template <class F>
  auto map(std::size_t n, F&& f, std::size_t grain = 0) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
    using R = std::invoke_result_t<F&, std::size_t>;
    std::vector<std::optional<R>> slots(n);
    std::vector<std::exception_ptr> errors(n);
    for_index(
        n,
        [&](std::size_t i) {
          try {
            slots[i].emplace(f(i));
          } catch (...) {
            errors[i] = std::current_exception();
          }
        },
        grain);
    return detail::collect_slots(slots, errors);
  }

 private:
  using ChunkFn = void (*)(void*, std::size_t, std::size_t);
  // One thread's share of the open pass: its pass number and the runs [begin, end) not yet
  // taken, packed in one word (see pool.cpp) and claimed by compare-and-swap, so a thread that
  // saw an earlier pass can never take a run of a later one by mistake.
  struct alignas(64) Share {
    std::atomic<std::uint64_t> word{0};
    // The runs the thread of this slot ran in the last pass; written by it before it counts
    // them into finished_, read by the calling thread after the pass.
    std::atomic<std::uint64_t> ran{0};
  };
  Team(std::size_t size, Share* shares, std::size_t* split) : size_(size), shares_(shares), split_(split) {}
  // Sets the shares of a pass of `runs` runs numbered `pass`, from the split learned so far.
  void open_shares(std::uint64_t pass, std::size_t runs);
  // Moves the split halfway from this pass's shares to what each thread ran in it.
  void learn_split(std::size_t runs);
  void run_pass(std::size_t n, std::size_t grain, ChunkFn fn, void* ctx);
  // Works the pass numbered `pass` as the thread of slot `slot` until no run is left: runs
  // from the front of its own share, then from the back of the others', the preceding shares
  // first (the back of the one before borders its own front, where the next pass's split
  // moves the runs it took, so their state changes threads once, not twice). Records the runs
  // it ran in its share and counts them into finished_ as they are done: its own share's once
  // it is empty, each taken from another share right after it.
  void take_part(std::size_t slot, std::uint64_t pass);
  void work(std::size_t slot);
  friend void run_with_team(void (*)(void*, Team&), void*);

  std::size_t size_;
  Share* shares_;  // size_ of them
  // The calling thread's: share t of the last pass was runs [split_[t], split_[t + 1]) of
  // split_runs_ runs (0: no pass yet); size_ + 1 entries.
  std::size_t* split_;
  std::size_t split_runs_ = 0;
  bool in_pass_ = false;
  // The pass: the function over one run and the run length; written by the calling thread
  // before the pass is published, read by the workers after.
  ChunkFn fn_ = nullptr;
  void* ctx_ = nullptr;
  std::size_t n_ = 0, grain_ = 1;
  alignas(64) std::atomic<std::uint64_t> pass_{0};  // the open pass's number, 0 before the first
  alignas(64) std::atomic<std::size_t> finished_{0};
  alignas(64) std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_slot_{1};  // slot 0 is the calling thread's
};

void run_with_team(void (*body)(void*, Team&), void* ctx);

// Runs body(team) on the calling thread with the pool's threads held as a team for its
// duration. Inside a pool task, on a one-thread pool or inside another team the team has
// size 1 and every pass runs inline. body may throw; the team is released first.
template <class Body>
void with_team(Body&& body) {
  using B = std::remove_reference_t<Body>;
  run_with_team([](void* ctx, Team& team) { (*static_cast<B*>(ctx))(team); },
                const_cast<void*>(static_cast<const void*>(&body)));
}

// Returns once reached(a) holds: spinning for up to about a millisecond (what a waiting thread
// of a fork waits for, a step of another thread, usually ends within it), then asleep until the
// writer of `a` notifies.
template <class T, class Reached>
void wait_until(const std::atomic<T>& a, Reached reached) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned spins = 1;; ++spins) {
    if (reached(a.load(std::memory_order_acquire))) return;
#if defined(__SSE2__)
    _mm_pause();
#endif
    if (spins % 256 == 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1)) break;
  }
  for (T v = a.load(std::memory_order_acquire); !reached(v); v = a.load(std::memory_order_acquire)) {
    a.wait(v, std::memory_order_acquire);
  }
}

// Threads lent to one thread, the owner, for a while: each calls serve(), which takes items of
// the loops the owner runs with for_index until the owner calls close(). For an owner that works
// inside a fork of the pool whose other threads would otherwise wait for it. The lent threads
// may come late or not at all (a pool thread woken after an idle spell starts only after some
// hundred microseconds), so the owner takes items as well and waits only for items begun. Items
// are claimed one at a time under a lock: for loops of a few dozen items of microseconds each.
class Helpers {
 public:
  Helpers() = default;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // On a lent thread: runs items of the owner's loops until close().
  void serve();
  // By the owner, once it runs no more loops: every serve() returns, now or when called later.
  // What the owner wrote before is seen by the lent threads after serve(). Repeating it does
  // nothing.
  void close();
  // By the owner: f(i) for i in [0, n) on itself and the lent threads; returns when all are
  // done. f must not throw, nor run a loop of these helpers itself.
  template <class F>
  void for_index(std::size_t n, F&& f) {
    using Fn = std::remove_reference_t<F>;
    run(
        n, [](void* ctx, std::size_t i) { (*static_cast<Fn*>(ctx))(i); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }

 private:
  using ItemFn = void (*)(void*, std::size_t);
  void run(std::size_t n, ItemFn fn, void* ctx);
  // Claims the next item of the open loop: false when there is none (or no loop).
  bool take(ItemFn& fn, void*& ctx, std::size_t& i);
  // Runs items of the open loop until none is left to claim.
  void work();

  std::mutex mutex_;
  // The open loop (fn_ null: none) and its next item; under mutex_.
  ItemFn fn_ = nullptr;
  void* ctx_ = nullptr;
  std::size_t n_ = 0;
  std::size_t next_ = 0;
  bool closed_ = false;
  // Counts each loop opened and the close, to wake the lent threads.
  std::atomic<std::uint32_t> signal_{0};
  // The items of the open loop done.
  std::atomic<std::size_t> done_{0};
};

// Like parallel_map for tasks returning std::expected<T, E>: all tasks run to their end;
// the error of the lowest failing index is returned, else the values in index order.
template <class F>
auto parallel_try_map(std::size_t n, F&& f)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>,
                     typename std::invoke_result_t<F&, std::size_t>::error_type> {
  using R = std::invoke_result_t<F&, std::size_t>;
  using T = typename R::value_type;
  auto results = parallel_map(n, std::forward<F>(f));
  std::vector<T> out;
  out.reserve(n);
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace tl_support::pool
