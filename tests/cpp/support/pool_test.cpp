#include "support/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "support/rng.hpp"

// Each test may run in a fresh process (ctest) or after the others (the whole binary), so
// nothing here depends on whether the pool was configured or created before.

namespace {

namespace pool = tl_support::pool;
using tl_core::Error;
using tl_core::Result;

// A toy-like task: its own generator seeded seed + i (wrapping), a few hundred draws.
double seeded_task(std::uint64_t seed, std::size_t i) {
  tl_support::ChaCha12Rng rng(seed + i);
  double s = 0.0;
  for (int k = 0; k < 200; ++k) s += static_cast<double>(tl_support::poisson(rng, 20.0)) * rng.standard_normal();
  return s;
}

TEST(Pool, ConfigureRules) {
  const bool before = pool::is_initialized();
  EXPECT_FALSE(pool::configure(0));
  EXPECT_EQ(pool::is_initialized(), before);  // 0 means "do not force" and creates nothing
  EXPECT_FALSE(pool::configure(1'000'000));   // refused, not a million threads
  const bool configured = pool::configure(4);
  EXPECT_NE(configured, before);  // built by this call exactly when nothing existed
  EXPECT_TRUE(pool::is_initialized());
  if (configured) {
    EXPECT_EQ(pool::num_threads(), 4u);
  }
  EXPECT_FALSE(pool::configure(2));  // only once per process
  (void)pool::parallel_map(3, [](std::size_t i) { return i; });
  EXPECT_FALSE(pool::configure(4));
}

TEST(Pool, ResultsInInputOrder) {
  EXPECT_TRUE(pool::parallel_map(0, [](std::size_t i) { return i; }).empty());
  const std::size_t n = 5000;
  const auto out = pool::parallel_map(n, [](std::size_t i) { return std::to_string(i * i); });
  ASSERT_EQ(out.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], std::to_string(i * i));
  // Move-only results.
  const auto boxes = pool::parallel_map(100, [](std::size_t i) { return std::make_unique<std::size_t>(i); });
  for (std::size_t i = 0; i < boxes.size(); ++i) ASSERT_EQ(*boxes[i], i);
}

// One task per index: the same contract as parallel_map (index order, every task run, the
// lowest index's exception on the caller), also nested inside pool tasks.
TEST(Pool, MapEachKeepsTheMapContract) {
  EXPECT_TRUE(pool::parallel_map_each(0, [](std::size_t i) { return i; }).empty());
  const std::uint64_t seed = 11;
  std::vector<double> serial(300);
  for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = seeded_task(seed, i);
  EXPECT_EQ(pool::parallel_map_each(serial.size(), [&](std::size_t i) { return seeded_task(seed, i); }), serial);
  const auto nested = pool::parallel_map_each(3, [&](std::size_t) {
    return pool::parallel_map_each(serial.size(), [&](std::size_t i) { return seeded_task(seed, i); });
  });
  for (const auto& c : nested) EXPECT_EQ(c, serial);
  std::vector<std::atomic<int>> ran(500);
  try {
    (void)pool::parallel_map_each(ran.size(), [&](std::size_t i) {
      ran[i].fetch_add(1);
      if (i == 400 || i == 77) throw std::runtime_error("bad " + std::to_string(i));
      return std::make_unique<std::size_t>(i);
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad 77");
  }
  for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
}

// Both reductions fold every index exactly once into exact integer sums.
TEST(Pool, ReduceEachAgreesWithReduceIndex) {
  struct Acc {
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
  };
  const auto fold = [](Acc& a, std::size_t i) {
    a.sum += static_cast<std::uint64_t>(i) * i;
    a.count += 1;
  };
  const auto merge = [](Acc& a, Acc&& b) {
    a.sum += b.sum;
    a.count += b.count;
  };
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{999}}) {
    std::uint64_t serial = 0;
    for (std::size_t i = 0; i < n; ++i) serial += static_cast<std::uint64_t>(i) * i;
    const Acc each = pool::parallel_reduce_each(n, Acc{}, fold, merge);
    const Acc runs = pool::parallel_reduce_index(n, Acc{}, fold, merge);
    EXPECT_EQ(each.sum, serial);
    EXPECT_EQ(each.count, n);
    EXPECT_EQ(runs.sum, serial);
    EXPECT_EQ(runs.count, n);
  }
}

TEST(Pool, LowestIndexErrorAfterEveryTaskRan) {
  const std::size_t n = 2000;
  std::vector<std::atomic<int>> ran(n);
  auto r = pool::parallel_try_map(n, [&](std::size_t i) -> Result<double> {
    ran[i].fetch_add(1);
    if (i == 1500 || i == 37 || i == 999) return tl_core::validation_error("task " + std::to_string(i));
    return static_cast<double>(i);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "task 37");
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << i;

  auto ok = pool::parallel_try_map(10, [](std::size_t i) -> Result<std::size_t> { return i + 1; });
  ASSERT_TRUE(ok.has_value());
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ((*ok)[i], i + 1);
}

TEST(Pool, ExceptionInTaskIsRethrownOnCaller) {
  const std::size_t n = 1000;
  std::atomic<std::size_t> ran{0};
  const auto caller = std::this_thread::get_id();
  std::thread::id thrown_on;
  try {
    (void)pool::parallel_map(n, [&](std::size_t i) {
      ran.fetch_add(1);
      if (i == 800 || i == 123) throw std::runtime_error("bad " + std::to_string(i));
      return i;
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    thrown_on = std::this_thread::get_id();
    EXPECT_STREQ(e.what(), "bad 123");
  }
  EXPECT_EQ(thrown_on, caller);
  EXPECT_EQ(ran.load(), n);
}

TEST(Pool, SeededResultsIndependentOfThreads) {
  // The same seeded computation serially, on the pool, from several callers at once and
  // nested inside pool tasks gives bit-identical results.
  const std::uint64_t seed = UINT64_MAX - 3;  // seed + i wraps
  const std::size_t n = 64;
  std::vector<double> serial(n);
  for (std::size_t i = 0; i < n; ++i) serial[i] = seeded_task(seed, i);

  EXPECT_EQ(pool::parallel_map(n, [&](std::size_t i) { return seeded_task(seed, i); }), serial);

  std::vector<std::vector<double>> concurrent(4);
  std::vector<std::thread> callers;
  for (auto& slot : concurrent)
    callers.emplace_back(
        [&slot, seed, n] { slot = pool::parallel_map(n, [seed](std::size_t i) { return seeded_task(seed, i); }); });
  for (auto& t : callers) t.join();
  for (const auto& c : concurrent) EXPECT_EQ(c, serial);

  const auto nested = pool::parallel_map(
      4, [&](std::size_t) { return pool::parallel_map(n, [seed](std::size_t i) { return seeded_task(seed, i); }); });
  for (const auto& c : nested) EXPECT_EQ(c, serial);
}

// A team's passes depend on each other through the calling thread: every pass sees the state
// the previous pass and the serial step left, each index runs once per pass, nested calls run
// inline, and a team asked for inside a pool task or inside another team has size 1.
TEST(Pool, TeamPassesInOrder) {
  const std::size_t n = 1000;
  std::vector<std::uint64_t> value(n, 1);
  std::vector<std::atomic<int>> runs(n);
  std::uint64_t serial_total = 0;
  std::size_t size = 0;
  pool::with_team([&](pool::Team& team) {
    EXPECT_EQ(pool::current_team(), &team);
    size = team.size();
    for (int pass = 0; pass < 300; ++pass) {
      const std::uint64_t add = serial_total % 7;  // the serial step's result feeds the next pass
      team.for_index(n, [&](std::size_t i) {
        value[i] = value[i] * 3 + add + i;
        runs[i].fetch_add(1, std::memory_order_relaxed);
      });
      serial_total = 0;
      for (const std::uint64_t v : value) serial_total += v;
    }
    // Short passes of every size, the grain given and not.
    for (std::size_t m : {std::size_t{1}, std::size_t{2}, std::size_t{17}, std::size_t{5000}}) {
      std::vector<int> hit(m, 0);
      team.for_index(m, [&](std::size_t i) { hit[i] += 1; }, m > 2 ? 3 : 0);
      for (std::size_t i = 0; i < m; ++i) ASSERT_EQ(hit[i], 1) << m << " " << i;
      // The same as runs: each a non-empty stretch inside [0, m), together covering it once.
      std::vector<int> covered(m, 0);
      std::atomic<bool> bad_run{false};
      team.for_runs(
          m,
          [&](std::size_t begin, std::size_t end) {
            if (begin >= end || end > m) {
              bad_run.store(true);
              return;
            }
            for (std::size_t i = begin; i < end; ++i) covered[i] += 1;
          },
          m > 2 ? 3 : 0);
      EXPECT_FALSE(bad_run.load()) << m;
      for (std::size_t i = 0; i < m; ++i) ASSERT_EQ(covered[i], 1) << m << " " << i;
    }
    const auto squares = team.map(n, [&](std::size_t i) {
      // Nested: runs inline on the thread that runs index i.
      std::size_t inner = 0;
      team.for_index(4, [&](std::size_t j) { inner += j; });
      return i * i + inner;
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(squares[i], i * i + 6);
    try {
      (void)team.map(n, [](std::size_t i) {
        if (i == 900 || i == 55) throw std::runtime_error("bad " + std::to_string(i));
        return i;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad 55");
    }
    pool::with_team([&](pool::Team& inner) { EXPECT_EQ(inner.size(), 1u); });
    // The pool's own loops, from the body and from inside a pass, run inline on their thread
    // (a thread of the team that waited in the scheduler could take a team task of its own).
    for (int round = 0; round < 50; ++round) {
      const auto doubled = pool::parallel_map(64, [](std::size_t i) { return 2 * i; });
      ASSERT_EQ(doubled[63], 126u);
      const std::uint64_t sum = pool::parallel_reduce_index(
          std::size_t{100}, std::uint64_t{0}, [](std::uint64_t& acc, std::size_t i) { acc += i; },
          [](std::uint64_t& a, std::uint64_t b) { a += b; });
      ASSERT_EQ(sum, 4950u);
      std::vector<std::size_t> inner_sums(n, 0);
      team.for_index(n, [&](std::size_t i) {
        pool::parallel_for_index(8, [&](std::size_t j) { inner_sums[i] += j; });
        const auto each = pool::parallel_map_each(3, [&](std::size_t j) { return i + j; });
        inner_sums[i] += each[2] - i;
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(inner_sums[i], 30u) << i;
    }
  });
  EXPECT_EQ(pool::current_team(), nullptr);
  EXPECT_EQ(size, pool::num_threads());
  std::vector<std::uint64_t> expect(n, 1);
  std::uint64_t total = 0;
  for (int pass = 0; pass < 300; ++pass) {
    const std::uint64_t add = total % 7;
    for (std::size_t i = 0; i < n; ++i) expect[i] = expect[i] * 3 + add + i;
    total = 0;
    for (const std::uint64_t v : expect) total += v;
  }
  EXPECT_EQ(value, expect);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 300) << i;

  const auto sizes = pool::parallel_map(8, [](std::size_t) {
    std::size_t s = 0;
    pool::with_team([&](pool::Team& team) { s = team.size(); });
    return s;
  });
  for (const std::size_t s : sizes) EXPECT_EQ(s, 1u);
  EXPECT_THROW(pool::with_team([](pool::Team&) { throw std::runtime_error("body"); }), std::runtime_error);
}

// A long item does not hold up the rest of the pass: while index 0 is busy, the other threads
// take the indices that would have followed it on its thread, for passes of lengths that
// leave some threads no share of their own. The run of passes of one length shrinks the share
// of the thread that runs the long item pass by pass, and the shorter and longer passes after
// it scale those skewed shares to their length. Every index runs once per pass.
TEST(Pool, TeamPassOutlivesLongItem) {
  if (pool::num_threads() < 2) GTEST_SKIP() << "one thread";
  pool::with_team([&](pool::Team& team) {
    ASSERT_GE(team.size(), 2u);
    std::vector<std::size_t> lengths(12, 1001);
    for (const std::size_t n : {2, 64, 1001, 5000, 3}) lengths.push_back(n);
    for (const std::size_t n : lengths) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<std::size_t> done{0};
      bool reached = false;
      team.for_index(n, [&](std::size_t i) {
        if (i == 0) {
          // Half the pass done by the others, or a deadline far beyond any fair schedule.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (done.load(std::memory_order_acquire) < n / 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
          reached = done.load(std::memory_order_acquire) >= n / 2;
        }
        hits[i].fetch_add(1, std::memory_order_relaxed);
        done.fetch_add(1, std::memory_order_acq_rel);
      });
      EXPECT_TRUE(reached) << n;
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << i;
    }
  });
}

// Lent threads that come at any time (before the first loop, between loops, after the close)
// or never: every loop runs each index exactly once and sees what the owner wrote before it,
// and every serve() returns after the close.
TEST(Pool, HelpersRunEachIndexOnceWhoeverComes) {
  for (const int lent : {0, 1, 3}) {
    pool::Helpers helpers;
    std::vector<std::thread> threads;
    for (int t = 0; t < lent; ++t) threads.emplace_back([&] { helpers.serve(); });
    std::vector<int> before(50, 0);
    for (const std::size_t n : {1, 7, 50, 0, 33}) {
      for (std::size_t i = 0; i < n; ++i) before[i] = static_cast<int>(n + i);
      std::vector<std::atomic<int>> hits(n);
      std::vector<int> seen(n, -1);
      helpers.for_index(n, [&](std::size_t i) {
        hits[i].fetch_add(1, std::memory_order_relaxed);
        seen[i] = before[i];
        // Items long enough for several threads to take some.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
      });
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(hits[i].load(), 1) << lent << " " << n << " " << i;
        EXPECT_EQ(seen[i], static_cast<int>(n + i));
      }
      if (n == 7) threads.emplace_back([&] { helpers.serve(); });  // one comes late
    }
    int written = 0;
    std::atomic<int> read_after{0};
    threads.emplace_back([&] {
      helpers.serve();
      read_after.fetch_add(written);
    });
    written = 1;
    helpers.close();
    helpers.close();
    threads.emplace_back([&] { helpers.serve(); });  // after the close: returns at once
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_after.load(), 1);
  }
}

// Workers woken ahead of a loop: the loop after release() (or after the guard is gone) runs
// every index once; inside a task the guard does nothing, and the nested loop still runs.
TEST(Pool, WakeAheadLeavesLoopsWhole) {
  (void)pool::parallel_map(4, [](std::size_t i) { return i; });  // the pool exists
  const auto count_hits = [](std::size_t n) {
    std::vector<std::atomic<int>> hits(n);
    pool::parallel_for_index(n, [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
    for (std::size_t i = 0; i < n; ++i)
      if (hits[i].load() != 1) return false;
    return true;
  };
  for (int round = 0; round < 20; ++round) {
    pool::WakeAhead wake;
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(3));  // past the spin bound
    wake.release();
    wake.release();
    ASSERT_TRUE(count_hits(1000)) << round;
  }
  {
    const pool::WakeAhead released_when_gone;
  }
  EXPECT_TRUE(count_hits(257));
  std::atomic<int> nested_ok{0};
  pool::parallel_for_index(8, [&](std::size_t) {
    pool::WakeAhead inside;
    inside.release();
    if (count_hits(16)) nested_ok.fetch_add(1);
  });
  EXPECT_EQ(nested_ok.load(), 8);
}

}  // namespace
