/*
 * Checks a reverse-mode differentiation tape: a test records operations, reads node values, runs
 * backward from one output and reads the adjoints with grad. Expected derivatives come from hand
 * calculation or, for a table of small functions, from central differences. The replaced global
 * operator new feeds a counter, which the last test reads around repeated recordings to see that a
 * warm or presized tape does not allocate. Node ids are plain indexes in recording order, and
 * several tests depend on that.
 */
#include "ad/tape.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Counts every allocation of this test binary, to show that a warm tape allocates nothing.
// The replacement pairs malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::size_t> g_allocations{0};
}
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a zero-byte request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tl_ad::tape::Op;
using tl_ad::tape::Tape;

// z = x(x + y), so at (3, 4) dz/dx = 2x + y = 10 and dz/dy = x = 3. x reaches z by two paths, and
// the sweep has to add both.
TEST(Tape, ProductOfSumGradient) {
  Tape t;
  const auto x = t.input(3.0);
  const auto y = t.input(4.0);
  const auto z = t.mul(x, t.add(x, y));
  EXPECT_EQ(t.value(z), 21.0);
  t.backward(z);
  EXPECT_EQ(t.grad(x), 10.0);
  EXPECT_EQ(t.grad(y), 3.0);
  EXPECT_EQ(t.grad(z), 1.0);
  EXPECT_EQ(t.adjoints().size(), t.nodes().size());
}

// An operand used on both sides must have its two shares added: x * x at 5 gives 5 + 5 = 10, where
// overwriting would leave 5.
TEST(Tape, SameOperandTwiceGetsBothContributions) {
  Tape t;
  const auto x = t.input(5.0);
  const auto sq = t.mul(x, x);
  t.backward(sq);
  EXPECT_EQ(t.grad(x), 10.0);

  const auto twice = t.add(x, x);
  const auto diff = t.sub(x, x);
  t.backward(twice);
  EXPECT_EQ(t.grad(x), 2.0);
  t.backward(diff);
  EXPECT_EQ(t.grad(x), 0.0);
  const auto ratio = t.div(x, x);  // 1/x - x/x^2 = 0
  t.backward(ratio);
  EXPECT_EQ(t.grad(x), 0.0);
}

// At a tie the whole derivative goes to the first argument and none to the second, so swapping the
// arguments moves it from x to y.
TEST(Tape, MaxTieGoesToFirstOperand) {
  Tape t;
  const auto x = t.input(2.0);
  const auto y = t.input(2.0);
  const auto m = t.max(x, y);
  const auto w = t.max(y, x);
  t.backward(m);
  EXPECT_EQ(t.grad(x), 1.0);
  EXPECT_EQ(t.grad(y), 0.0);
  t.backward(w);
  EXPECT_EQ(t.grad(x), 0.0);
  EXPECT_EQ(t.grad(y), 1.0);
  const auto lo = t.input(-1.0);
  const auto hi = t.input(7.0);
  const auto big = t.max(lo, hi);
  EXPECT_EQ(t.value(big), 7.0);
  t.backward(big);
  EXPECT_EQ(t.grad(lo), 0.0);
  EXPECT_EQ(t.grad(hi), 1.0);
  // A NaN first operand loses to the floor in the value, and so in the derivative: the floored
  // mean of an overflowing yield passes no NaN back.
  const auto nan_in = t.input(std::numeric_limits<double>::quiet_NaN());
  const auto floor = t.constant(1e-10);
  const auto floored = t.max(t.mul(nan_in, t.constant(2.0)), floor);
  EXPECT_EQ(t.value(floored), 1e-10);
  t.backward(floored);
  EXPECT_EQ(t.grad(nan_in), 0.0);
}

TEST(Tape, EachSweepStartsFromZeroAndStopsAtItsOutput) {
  Tape t;
  EXPECT_EQ(t.grad(0), 0.0);  // nothing swept yet
  const auto x = t.input(2.0);
  const auto y = t.input(3.0);
  const auto a = t.mul(x, y);  // 6
  const auto b = t.add(a, x);  // 8
  const auto c = t.mul(b, b);  // 64
  // c = (xy + x)^2, so at (2, 3) dc/dx = 2 * 8 * (y + 1) = 64 and dc/dy = 2 * 8 * x = 32. The
  // later sweep from a must not add to these.
  t.backward(c);
  EXPECT_EQ(t.grad(x), 2.0 * 8.0 * (3.0 + 1.0));
  EXPECT_EQ(t.grad(y), 2.0 * 8.0 * 2.0);

  t.backward(a);  // another output: nothing of the first sweep remains
  EXPECT_EQ(t.grad(x), 3.0);
  EXPECT_EQ(t.grad(y), 2.0);
  EXPECT_EQ(t.grad(a), 1.0);
  EXPECT_EQ(t.grad(b), 0.0);  // recorded after the output
  EXPECT_EQ(t.grad(c), 0.0);
  EXPECT_EQ(t.grad(c + 1), 0.0);  // beyond the adjoint list
  EXPECT_EQ(t.grad(1'000'000), 0.0);

  t.backward(1'000'000);  // names no node: every adjoint 0
  ASSERT_EQ(t.adjoints().size(), t.nodes().size());
  for (double g : t.adjoints()) EXPECT_EQ(g, 0.0);
}

TEST(Tape, RecordsEveryCallAsItsOwnNode) {
  Tape t;
  const auto x = t.input(2.0);
  const auto c1 = t.constant(1.5);
  const auto c2 = t.constant(2.5);
  const auto s = t.add(c1, c2);  // no folding of constants
  const auto p = t.powf(x, 0.5);
  const auto q = t.powi(x, -3);
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ((std::vector<std::size_t>{x, c1, c2, s, p, q}), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  const auto& n = t.nodes();
  // The literal numbers fix the enumerator values 2, 10 and 11, so reordering Op fails here even
  // where the names still match.
  EXPECT_EQ(static_cast<int>(n[s].op), 2);
  EXPECT_EQ(n[s].lhs, c1);
  EXPECT_EQ(n[s].rhs.index, c2);
  EXPECT_EQ(n[x].lhs, tl_ad::tape::kNoOperand);
  EXPECT_EQ(n[p].op, Op::PowF);
  EXPECT_EQ(n[p].rhs.power, 0.5);
  EXPECT_EQ(static_cast<int>(n[q].op), 10);
  EXPECT_EQ(n[q].exponent, -3);
  EXPECT_EQ(t.value(q), 0.125);
  EXPECT_EQ(static_cast<int>(Op::Max), 11);
}

TEST(Tape, IntegerPowers) {
  using tl_ad::tape::powi;
  EXPECT_EQ(powi(-2.0, 3), -8.0);
  EXPECT_EQ(powi(2.0, -3), 0.125);
  EXPECT_EQ(powi(3.0, 0), 1.0);
  EXPECT_EQ(powi(std::nan(""), 0), 1.0);
  EXPECT_EQ(powi(0.0, -1), std::numeric_limits<double>::infinity());
  EXPECT_EQ(powi(2.0, 62), 4611686018427387904.0);
  // The lowest int32 has no positive counterpart in 32 bits, so the exponent cannot simply be
  // negated; the derivative n * x^(n-1) likewise must not form n - 1 in 32 bits.
  EXPECT_EQ(powi(1.0, std::numeric_limits<std::int32_t>::min()), 1.0);
  Tape t;
  const auto x = t.input(1.0);
  t.backward(t.powi(x, std::numeric_limits<std::int32_t>::min()));
  EXPECT_EQ(t.grad(x), -2147483648.0);
}

TEST(Tape, InvalidOperandGivesNaNConstant) {
  Tape t;
  const auto x = t.input(1.0);
  // Only node 0 exists, so operand 5 names nothing. The call still returns a usable node, a NaN
  // constant with no link to x, hence the zero gradient.
  const auto bad = t.add(x, 5);
  EXPECT_EQ(t.nodes()[bad].op, Op::Const);
  EXPECT_TRUE(std::isnan(t.value(bad)));
  EXPECT_TRUE(std::isnan(t.value(t.ln(99))));
  t.backward(bad);
  EXPECT_EQ(t.grad(x), 0.0);
}

TEST(Tape, IeeeArithmeticPropagates) {
  Tape t;
  const auto x = t.input(1.0);
  const auto zero = t.input(0.0);
  const auto q = t.div(x, zero);
  EXPECT_EQ(t.value(q), std::numeric_limits<double>::infinity());
  // The derivative by x is 1/0 = inf, and the one by the divisor is -x / zero^2 = -1/0 = -inf.
  t.backward(q);
  EXPECT_EQ(t.grad(x), std::numeric_limits<double>::infinity());
  EXPECT_EQ(t.grad(zero), -std::numeric_limits<double>::infinity());
}

// Every node kind against central differences: record f at (x, y), sweep, and compare with
// (f(x + h) - f(x - h)) / 2h from fresh recordings.
TEST(Tape, GradientsMatchCentralDifferences) {
  using Build = std::function<std::size_t(Tape&, std::size_t, std::size_t)>;
  struct Case {
    std::string name;
    Build f;
    double x, y;
  };
  // The points avoid places where a difference quotient is useless: x stays positive for ln and
  // powf, and the max operands are well apart (1.69 against -0.7).
  const std::vector<Case> cases = {
      {"add", [](Tape& t, auto x, auto y) { return t.add(x, y); }, 1.3, -0.7},
      {"sub", [](Tape& t, auto x, auto y) { return t.sub(x, y); }, 1.3, -0.7},
      {"mul", [](Tape& t, auto x, auto y) { return t.mul(x, y); }, 1.3, -0.7},
      {"div", [](Tape& t, auto x, auto y) { return t.div(x, y); }, 1.3, -0.7},
      {"neg", [](Tape& t, auto x, auto y) { return t.mul(t.neg(x), y); }, 1.3, -0.7},
      {"ln", [](Tape& t, auto x, auto y) { return t.mul(t.ln(x), y); }, 1.3, -0.7},
      {"exp", [](Tape& t, auto x, auto y) { return t.exp(t.mul(x, y)); }, 1.3, -0.7},
      {"const", [](Tape& t, auto x, auto y) { return t.mul(t.add(x, t.constant(2.5)), y); }, 1.3, -0.7},
      {"powf 2.7", [](Tape& t, auto x, auto y) { return t.mul(t.powf(x, 2.7), y); }, 1.3, -0.7},
      {"powf -0.5", [](Tape& t, auto x, auto) { return t.powf(x, -0.5); }, 1.3, -0.7},
      {"powi 3", [](Tape& t, auto x, auto y) { return t.powi(t.add(x, y), 3); }, 1.3, -0.7},
      {"powi -2", [](Tape& t, auto x, auto y) { return t.powi(t.mul(x, y), -2); }, 1.3, -0.7},
      {"powi 0", [](Tape& t, auto x, auto y) { return t.add(t.powi(x, 0), y); }, 1.3, -0.7},
      {"max first", [](Tape& t, auto x, auto y) { return t.max(t.mul(x, x), y); }, 1.3, -0.7},
      {"max second", [](Tape& t, auto x, auto y) { return t.max(y, t.mul(x, x)); }, 1.3, -0.7},
      {"poisson nll",
       [](Tape& t, auto mu, auto theta) {
         // nu = mu * exp(theta); n * ln(nu) - nu + 0.5 * theta^2, with n = 7
         const auto nu = t.mul(mu, t.exp(theta));
         const auto ll = t.sub(t.mul(t.constant(7.0), t.ln(nu)), nu);
         // The result is nu - 7 ln(nu) + 0.5 theta^2; its derivative by theta, nu - 7 + theta, is
         // about -3.73 at (2.2, 0.3).
         return t.neg(t.add(ll, t.neg(t.mul(t.constant(0.5), t.powi(theta, 2)))));
       },
       2.2, 0.3},
      {"ratio of powers",
       [](Tape& t, auto x, auto y) {
         return t.div(t.powf(t.add(x, t.exp(y)), 1.5), t.max(t.sub(x, y), t.constant(0.1)));
       },
       1.7, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tape t;
    auto eval = [&](double x, double y) {
      t.clear();
      const auto xi = t.input(x);
      const auto yi = t.input(y);
      return t.value(c.f(t, xi, yi));
    };
    t.clear();
    const auto xi = t.input(c.x);
    const auto yi = t.input(c.y);
    const auto out = c.f(t, xi, yi);
    t.backward(out);
    // Copied out before eval is first called, because eval clears and refills the tape that holds
    // these adjoints.
    const double gx = t.grad(xi), gy = t.grad(yi);
    const double h = 1e-6;
    const double fx = (eval(c.x + h, c.y) - eval(c.x - h, c.y)) / (2 * h);
    const double fy = (eval(c.x, c.y + h) - eval(c.x, c.y - h)) / (2 * h);
    EXPECT_NEAR(gx, fx, 1e-7 * std::max(1.0, std::fabs(fx)));
    EXPECT_NEAR(gy, fy, 1e-7 * std::max(1.0, std::fabs(fy)));
  }
}

TEST(Tape, WarmTapeAllocatesNothing) {
  const std::size_t n_params = 50;
  auto record = [&](Tape& t, double shift) {
    t.clear();
    for (std::size_t i = 0; i < n_params; ++i) t.input(0.1 * static_cast<double>(i) + shift);
    std::size_t acc = t.constant(0.0);
    for (std::size_t i = 0; i < n_params; ++i) {
      // i serves as a node id: after clear the parameters are the first 50 nodes, so their ids
      // equal their loop indexes.
      const auto nu = t.exp(i);
      acc = t.add(acc, t.sub(nu, t.mul(t.constant(3.0), t.ln(nu))));
    }
    t.backward(acc);
    return acc;
  };
  Tape t = Tape::with_capacity(16);
  // One recording makes 50 inputs, 1 constant and 6 nodes per parameter, 351 in all, so a tape
  // made for 16 has to grow here, before the counter is read.
  record(t, 0.0);  // grows to its working size
  const auto node_capacity = t.nodes().capacity();
  const auto* node_data = t.nodes().data();
  const std::size_t before = g_allocations.load();
  for (int rep = 0; rep < 10; ++rep) {
    record(t, 0.01 * rep);
    // Parameter 0 enters as e^x - 3 ln(e^x): derivative e^x - 3.
    ASSERT_NEAR(t.grad(0), std::exp(0.01 * rep) - 3.0, 1e-15);
  }
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(t.nodes().capacity(), node_capacity);
  EXPECT_EQ(t.nodes().data(), node_data);

  Tape sized = Tape::with_capacity(1000);
  EXPECT_GE(sized.nodes().capacity(), 1000u);
  EXPECT_GE(sized.adjoints().capacity(), 1000u);
  // Read after construction, which does allocate. 351 nodes fit in the reserved 1000, so even the
  // first recording and its sweep must leave the count alone.
  const std::size_t start = g_allocations.load();
  record(sized, 0.0);
  EXPECT_EQ(g_allocations.load(), start);
}

}  // namespace
