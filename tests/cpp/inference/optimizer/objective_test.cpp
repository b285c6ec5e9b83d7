/*
 * Checks the objective wrappers of the optimizer against small functions whose values and
 * gradients can be worked out by hand. Stub objectives stand at the bottom: one records its
 * points, one is linear, one fails on the value and one only on the gradient. The tests put
 * wrappers on top that fix, transform, clamp or scale coordinates, so a point travels down through
 * the wrapper to the stub and the value, gradient or error travels back up. Most comparisons are
 * exact because the inputs were picked to round the same way on both sides.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inference/optimizer/optimizer.hpp"

namespace {

using tl_core::Result;
using tl_core::Status;
using tl_inference::optimizer::Bound;
using tl_inference::optimizer::BoundedProblem;
using tl_inference::optimizer::BoundTransform;
using tl_inference::optimizer::clamp_params;
using tl_inference::optimizer::EvalCounters;
using tl_inference::optimizer::ObjectiveFunction;
using tl_inference::optimizer::ReducedObjective;
using tl_inference::optimizer::ScaledObjective;
using tl_inference::optimizer::TransformedObjective;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// sum_i (i+1)·x_i² with only a value: the gradient is the default central difference.
// Records the points it is evaluated at (thread-safe).
class SquareSum final : public ObjectiveFunction {
 public:
  Result<double> eval(std::span<const double> x) const override {
    {
      // The lock covers only the append to the shared list; the sum below uses just x and a local,
      // so concurrent calls do not wait for each other there.
      std::lock_guard<std::mutex> lock(mu_);
      points_.emplace_back(x.begin(), x.end());
    }
    double f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) f += static_cast<double>(i + 1) * x[i] * x[i];
    return f;
  }
  // Returns a copy taken under the lock, so a caller can go on reading it while further
  // evaluations append.
  std::vector<std::vector<double>> points() const {
    std::lock_guard<std::mutex> lock(mu_);
    return points_;
  }

 private:
  // Both members are mutable because eval is const in the interface but still has to record its
  // point.
  mutable std::mutex mu_;
  mutable std::vector<std::vector<double>> points_;
};

// Linear objective c·x with analytic gradient c (same length as x).
class Linear final : public ObjectiveFunction {
 public:
  explicit Linear(std::vector<double> c) : c_(std::move(c)) {}
  Result<double> eval(std::span<const double> x) const override {
    double f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) f += c_[i] * x[i];
    return f;
  }
  Status gradient(std::span<const double> x, std::span<double> g) const override {
    // The loop runs over x, not c_, so c_ may be longer than the point but must not be shorter.
    // One test below relies on this with six coefficients and points of length 3 and 5.
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = c_[i];
    return {};
  }

 private:
  std::vector<double> c_;
};

// Overrides only the value, so asking it for a gradient goes through the default central
// difference, which has to pass this error on.
class Failing final : public ObjectiveFunction {
 public:
  Result<double> eval(std::span<const double>) const override { return tl_core::computation_error("broken"); }
};

// A value everywhere, a gradient nowhere.
class NoGradient final : public ObjectiveFunction {
 public:
  Result<double> eval(std::span<const double> x) const override { return x.empty() ? 0.0 : x[0]; }
  Status gradient(std::span<const double>, std::span<double>) const override {
    return tl_core::computation_error("no gradient");
  }
};

TEST(DefaultGradient, CentralDifferenceSteps) {
  SquareSum f;
  const std::vector<double> x0{0.0};
  auto g0 = f.gradient_vec(x0);
  ASSERT_TRUE(g0);
  // Exactly zero: the values at +1e-8 and -1e-8 are the same square and cancel.
  EXPECT_EQ((*g0)[0], 0.0);
  auto p = f.points();
  ASSERT_EQ(p.size(), 2u);
  // The forward point is evaluated before the backward one.
  EXPECT_EQ(p[0][0], 1e-8);
  EXPECT_EQ(p[1][0], -1e-8);

  SquareSum big;
  auto g1 = big.gradient_vec(std::vector<double>{1e6});
  ASSERT_TRUE(g1);
  p = big.points();
  // The step grows with the coordinate: 0.01 = 1e-8 · 1e6 here, 1e-8 at 0 and 2e-8 at -2 further
  // down. A fixed 1e-8 would be lost at 1e6, where neighbouring doubles are about 1e-10 apart.
  EXPECT_EQ(p[0][0], 1e6 + 0.01);
  EXPECT_EQ(p[1][0], 1e6 - 0.01);
  EXPECT_NEAR((*g1)[0], 2e6, 1e-3);

  // NaN coordinates use h = 1e-8; an empty point evaluates nothing.
  SquareSum nan;
  auto g2 = nan.gradient_vec(std::vector<double>{kNaN});
  ASSERT_TRUE(g2);
  EXPECT_TRUE(std::isnan(nan.points()[0][0]));
  SquareSum empty;
  auto g3 = empty.gradient_vec(std::vector<double>{});
  ASSERT_TRUE(g3);
  EXPECT_TRUE(g3->empty());
  EXPECT_TRUE(empty.points().empty());

  // Components in order, each from copies of x with one coordinate moved.
  SquareSum two;
  auto g4 = two.gradient_vec(std::vector<double>{1.0, -2.0});
  ASSERT_TRUE(g4);
  // By hand, the derivative of x0² + 2·x1² at (1, -2) is (2·1, 4·(-2)) = (2, -8).
  EXPECT_NEAR((*g4)[0], 2.0, 1e-6);
  EXPECT_NEAR((*g4)[1], -8.0, 1e-6);
  p = two.points();
  ASSERT_EQ(p.size(), 4u);
  // Points 0 and 1 belong to the first component, so index 2 is the forward point of the second.
  // Its first coordinate is exactly 1.0 again, which shows that the earlier move left no trace.
  EXPECT_EQ(p[2], (std::vector<double>{1.0, -2.0 + 2e-8}));

  Failing bad;
  auto g5 = bad.gradient_vec(std::vector<double>{1.0});
  ASSERT_FALSE(g5);
  EXPECT_EQ(g5.error().display(), "Computation error: broken");
}

TEST(ReducedObjective, ExpandAndGradient) {
  Linear inner({1.0, 2.0, 3.0, 4.0});
  const ReducedObjective r({0, 2}, {{1, 5.0}, {3, -2.0}}, inner, 4);
  EXPECT_EQ(r.expand(std::vector<double>{7.0, 8.0}), (std::vector<double>{7.0, 5.0, 8.0, -2.0}));
  auto v = r.eval(std::vector<double>{7.0, 8.0});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7.0 + 10.0 + 24.0 - 8.0);
  std::vector<double> g(2);
  ASSERT_TRUE(r.gradient(std::vector<double>{7.0, 8.0}, g));
  // The inner gradient is {1, 2, 3, 4}; only the entries at the free indices 0 and 2 are passed
  // on, in the order of the free list.
  EXPECT_EQ(g, (std::vector<double>{1.0, 3.0}));

  Failing bad;
  const ReducedObjective rb({0}, {{1, 1.0}}, bad, 2);
  auto e = rb.eval(std::vector<double>{0.0});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Computation error: broken");
}

TEST(ReducedObjective, RunsOfFreeIndicesExpandAsTheIndexRule) {
  // Covering layouts expand and gather run by run; a gap or an index both fixed and free takes
  // the general rule (zeros, then the fixed values, then the free ones). Both give the same.
  struct Case {
    std::vector<std::size_t> free;
    std::vector<std::pair<std::size_t, double>> fixed;
    std::size_t n;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, {{0, 9.0}}, 6},          // a profile: the first parameter pinned
      {{0, 1, 3, 4}, {{2, 9.0}, {5, -1.0}}, 6},  // runs on both sides of a fixed one
      {{0, 1}, {{3, 9.0}}, 5},                   // a gap: indices 2 and 4 stay zero
      {{0, 1, 2}, {{1, 9.0}}, 3},                // index 1 both fixed and free
  };
  for (const Case& c : cases) {
    // Coefficient i is i + 1, so each gradient entry tells which index it was gathered from. Six
    // of them cover the largest n in the table.
    Linear inner(std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
    const ReducedObjective r(c.free, c.fixed, inner, c.n);
    std::vector<double> z(c.free.size());
    // Free values start at 10, apart from the fixed 9 and -1 and the zero of a gap, so a value put
    // in the wrong slot shows up.
    for (std::size_t k = 0; k < z.size(); ++k) z[k] = 10.0 + static_cast<double>(k);
    std::vector<double> want(c.n, 0.0);
    // The order decides the overlap case: index 1 first gets the fixed 9, then the loop below
    // overwrites it with the free 11, giving {10, 11, 12}.
    for (const auto& [i, v] : c.fixed) want[i] = v;
    for (std::size_t k = 0; k < z.size(); ++k) want[c.free[k]] = z[k];
    EXPECT_EQ(r.expand(z), want);
    // Prefilled with -7, which no coefficient equals, so an entry that was never written fails the
    // check.
    std::vector<double> g(z.size(), -7.0);
    ASSERT_TRUE(r.gradient(z, g));
    for (std::size_t k = 0; k < z.size(); ++k) EXPECT_EQ(g[k], static_cast<double>(c.free[k] + 1));
  }
}

TEST(ReducedObjective, ConcurrentEvaluation) {
  Linear inner({1.0, 2.0, 3.0, 4.0, 5.0});
  const ReducedObjective r({0, 2, 4}, {{1, 1.0}, {3, -1.0}}, inner, 5);
  std::vector<std::thread> threads;
  // One slot per thread: each thread increments only its own element, so no lock is needed, and
  // the slots are read after the joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      std::vector<double> g(3);
      for (int k = 0; k < 20000; ++k) {
        const double z = t + 0.001 * k;
        const std::vector<double> zz{z, -z, 2.0 * z};
        auto v = r.eval(zz);
        // The full point is {z, 1, -z, -1, 2z}. The terms are added in the same order as in
        // Linear::eval, so exact comparison holds, and a point mixed up between threads would show
        // as a mismatch.
        const double expect = z + 2.0 - 3.0 * z - 4.0 + 10.0 * z;
        if (!v || *v != expect) ++mismatches[t];
        if (!r.gradient(zz, g) || g != std::vector<double>{1.0, 3.0, 5.0}) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(BoundTransform, MapsAndInverse) {
  const auto iv = BoundTransform::for_bounds(2.0, 4.0);
  EXPECT_EQ(iv.kind, BoundTransform::Kind::Interval);
  EXPECT_EQ(iv.to_x(0.0), 3.0);
  // At z = ±800 the map has saturated, and the result is exactly the bound.
  EXPECT_EQ(iv.to_x(-800.0), 2.0);
  EXPECT_EQ(iv.to_x(800.0), 4.0);
  // A point on a bound would map to an infinite z; its position within the interval is held to
  // [1e-12, 1 - 1e-12], so the start stays finite.
  EXPECT_EQ(iv.to_z(2.0), std::log(1e-12 / (1.0 - 1e-12)));
  EXPECT_EQ(iv.to_z(4.0), std::log(0.999999999999 / (1.0 - 0.999999999999)));
  EXPECT_NEAR(iv.to_x(iv.to_z(3.5)), 3.5, 1e-15);
  EXPECT_EQ(iv.dx_dz(0.0), 0.5);  // (4 - 2)·0.5·0.5

  struct Case {
    double lo, hi;
    BoundTransform::Kind kind;
  };
  // A NaN bound counts as absent, just like an infinite one, and equal bounds give Free rather
  // than an interval of zero width.
  const Case cases[] = {
      {0.0, kInf, BoundTransform::Kind::Lower},    {0.0, kNaN, BoundTransform::Kind::Lower},
      {-kInf, 1.0, BoundTransform::Kind::Upper},   {kNaN, 1.0, BoundTransform::Kind::Upper},
      {-kInf, kInf, BoundTransform::Kind::Free},   {1.0, 1.0, BoundTransform::Kind::Free},
      {-1.0, 1.0, BoundTransform::Kind::Interval},
  };
  for (const auto& c : cases) EXPECT_EQ(BoundTransform::for_bounds(c.lo, c.hi).kind, c.kind) << c.lo << " " << c.hi;

  const auto lo = BoundTransform::for_bounds(1.0, kInf);
  // Lower bound 1 gives x = 1 + e^z, so z = 0 maps to 2; the upper bound below mirrors it as x = 1
  // - e^z, with slope -1 at 0.
  EXPECT_EQ(lo.to_x(0.0), 2.0);
  EXPECT_EQ(lo.to_z(1.0), std::log(1e-12));
  EXPECT_EQ(lo.dx_dz(0.0), 1.0);
  const auto up = BoundTransform::for_bounds(-kInf, 1.0);
  EXPECT_EQ(up.to_x(0.0), 0.0);
  EXPECT_EQ(up.to_z(-1.0), std::log(2.0));
  EXPECT_EQ(up.dx_dz(0.0), -1.0);
}

TEST(TransformedObjective, ChainRule) {
  Linear inner({1.0, 2.0, 3.0});
  const TransformedObjective t({BoundTransform::for_bounds(2.0, 4.0), BoundTransform::for_bounds(0.0, kInf),
                                BoundTransform::for_bounds(-kInf, kInf)},
                               inner);
  const std::vector<double> z{0.0, std::log(3.0), 5.0};
  const auto x = t.to_x(z);
  ASSERT_EQ(x.size(), 3u);
  EXPECT_EQ(x[0], 3.0);
  EXPECT_NEAR(x[1], 3.0, 1e-15);
  EXPECT_EQ(x[2], 5.0);
  auto v = t.eval(z);
  ASSERT_TRUE(v);
  EXPECT_NEAR(*v, 3.0 + 6.0 + 15.0, 1e-14);
  std::vector<double> g(3);
  ASSERT_TRUE(t.gradient(z, g));
  // Each entry is the inner coefficient times dx/dz: 1 · 0.5 for the interval, 2 · e^(log 3) = 6
  // for the lower bound, and 3 · 1 for the free coordinate.
  EXPECT_EQ(g[0], 0.5);
  EXPECT_NEAR(g[1], 6.0, 1e-14);
  EXPECT_EQ(g[2], 3.0);
}

TEST(ClampParams, RaisesThenLowers) {
  const std::vector<Bound> b(3, Bound{0.0, 1.0});
  const auto c = clamp_params(std::vector<double>{10.0, -10.0, kNaN}, b);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], 1.0);
  EXPECT_EQ(c[1], 0.0);
  // NaN passes through the clamp instead of turning into a bound, so a caller can still see it.
  EXPECT_TRUE(std::isnan(c[2]));
  // With two parameters and three bounds the result has the length of the parameters.
  EXPECT_EQ(clamp_params(std::vector<double>{0.5, 0.5}, b).size(), 2u);
}

TEST(BoundedProblem, ClampsCountsAndProjects) {
  Linear inner({1.0, -1.0, 1.0, -1.0});
  const std::vector<Bound> bounds{{0.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}, {-kInf, kInf}};
  EvalCounters counters;
  BoundedProblem p(inner, bounds, counters);
  // Clamped onto its lower bound: a positive component is removed; at the upper bound a
  // negative one is removed; inward components and interior ones stay.
  std::vector<double> g(4);
  auto [v, st] = p.cost_and_gradient(std::vector<double>{-5.0, 5.0, 0.5, 7.0}, g);
  ASSERT_TRUE(v);
  ASSERT_TRUE(st);
  // The value is taken at the clamped point {0, 1, 0.5, 7}, not at the one passed in.
  EXPECT_EQ(*v, 0.0 - 1.0 + 0.5 - 7.0);
  EXPECT_EQ(g, (std::vector<double>{0.0, 0.0, 1.0, -1.0}));
  Linear inward({-1.0, 1.0, 1.0, 1.0});
  BoundedProblem q(inward, bounds, counters);
  ASSERT_TRUE(q.cost_and_gradient(std::vector<double>{-5.0, 5.0, 0.5, 7.0}, g).gradient);
  EXPECT_EQ(g, (std::vector<double>{-1.0, 1.0, 1.0, 1.0}));
  // p and q share one counter object, and each combined call adds one cost and one gradient.
  EXPECT_EQ(counters.cost.load(), 2u);
  EXPECT_EQ(counters.gradient.load(), 2u);
  // A failed value is one cost and no gradient; a failed gradient is counted.
  Failing broken;
  NoGradient flat;
  BoundedProblem b(broken, bounds, counters), f(flat, bounds, counters);
  auto failed = b.cost_and_gradient(std::vector<double>(4, 0.5), g);
  ASSERT_FALSE(failed.value);
  // message() is the bare text; display() puts the error category in front of it.
  EXPECT_EQ(failed.value.error().message(), "broken");
  auto half = f.cost_and_gradient(std::vector<double>(4, 0.5), g);
  ASSERT_TRUE(half.value);
  ASSERT_FALSE(half.gradient);
  EXPECT_EQ(half.gradient.error().message(), "no gradient");
  EXPECT_EQ(counters.cost.load(), 4u);
  EXPECT_EQ(counters.gradient.load(), 3u);
}

// Each wrapper maps the point once for both parts; what comes out is what eval and then
// gradient give, to the bit, and so are the errors of either part.
TEST(ValueAndGradient, WrappersGiveInOneCallWhatEvalAndGradientGive) {
  // This objective has no analytic gradient, so the stack ends in central differences, where even
  // a last-bit change of the mapped point can alter the result.
  SquareSum inner;
  std::vector<BoundTransform> transforms{BoundTransform::for_bounds(-2.0, 3.0), BoundTransform::for_bounds(0.0, kInf),
                                         BoundTransform::for_bounds(-kInf, kInf),
                                         BoundTransform::for_bounds(-1.0, 1.0)};
  const TransformedObjective transformed(transforms, inner);
  const std::vector<Bound> box{{-5.0, 5.0}, {-5.0, 5.0}, {-5.0, 5.0}, {-5.0, 5.0}};
  const ScaledObjective scaled({0.5, 2.0, 1.0, 0.3}, box, transformed);
  // Index 1 is fixed at 0.7 in the coordinates of the scaled objective, since the reduction sits
  // outside the scaling and the bound transforms.
  const ReducedObjective reduced({0, 2, 3}, {{1, 0.7}}, scaled, 4);
  const std::vector<double> z{0.3, -1.1, 0.45};
  std::vector<double> g_apart(3), g_once(3);
  const double value = *reduced.eval(z);
  ASSERT_TRUE(reduced.gradient(z, g_apart));
  auto [v, st] = reduced.value_and_gradient(z, g_once);
  ASSERT_TRUE(v);
  ASSERT_TRUE(st);
  // Comparing bit patterns is stricter than ==, which would accept 0.0 for -0.0.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(value));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g_once[i]), std::bit_cast<std::uint64_t>(g_apart[i])) << i;

  Failing broken;
  NoGradient flat;
  const ReducedObjective on_broken({0, 1}, {}, broken, 2), on_flat({0, 1}, {}, flat, 2);
  std::vector<double> g(2, 9.0);
  auto failed = on_broken.value_and_gradient(std::vector<double>{1.0, 2.0}, g);
  ASSERT_FALSE(failed.value);
  // After a failed value the gradient status still reads as success although nothing was computed,
  // so callers must check the value first.
  EXPECT_TRUE(failed.gradient);
  auto half = on_flat.value_and_gradient(std::vector<double>{1.0, 2.0}, g);
  ASSERT_TRUE(half.value);
  EXPECT_EQ(*half.value, 1.0);
  ASSERT_FALSE(half.gradient);
  EXPECT_EQ(half.gradient.error().message(), "no gradient");
  // Neither failing call has written to g; it still holds the 9s from its construction.
  EXPECT_EQ(g, (std::vector<double>{9.0, 9.0}));
}

}  // namespace
