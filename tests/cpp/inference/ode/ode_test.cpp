// Engine behaviour of the ODE solvers: system vocabulary, rk45, esdirk4 with its LU,
// the stiffness-switching driver, forward sensitivities and the fixed-step solvers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inference/ode/esdirk4.hpp"
#include "inference/ode/linear_param_system.hpp"
#include "inference/ode/linear_system.hpp"
#include "inference/ode/lsoda.hpp"
#include "inference/ode/lu.hpp"
#include "inference/ode/rk45.hpp"
#include "inference/ode/rk4_linear.hpp"
#include "inference/ode/rk4_linear_dde.hpp"
#include "inference/ode/sensitivity.hpp"

namespace {

namespace oa = tl_inference::ode_adaptive;
using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// dy/dt = f(t, y) from a lambda, counting evaluations.
template <class F>
struct FnSystem {
  std::size_t n;
  F f;
  // mutable because rhs is const. Several tests read it to prove that a solver returned before
  // evaluating anything.
  mutable std::size_t calls = 0;
  std::size_t ndim() const { return n; }
  void rhs(double t, std::span<const double> y, std::span<double> dydt) const {
    ++calls;
    f(t, y, dydt);
  }
};
template <class F>
FnSystem<F> fn_system(std::size_t n, F f) {
  return FnSystem<F>{n, f};
}

// A system whose own Jacobian is a fixed matrix.
struct FixedJacobianSystem {
  std::size_t n;
  // rhs is zero whatever this holds, so a differenced Jacobian would be all zeros. A result that
  // reflects jac_value can only have come from the jacobian member, and calls stays 0 on that
  // path.
  oa::JacobianRows jac_value;
  mutable std::size_t calls = 0;
  std::size_t ndim() const { return n; }
  void rhs(double, std::span<const double>, std::span<double> dydt) const {
    ++calls;
    for (double& v : dydt) v = 0.0;
  }
  void jacobian(double, std::span<const double>, oa::JacobianRows& jac) const { jac = jac_value; }
};

// The column count comes from the first row, so the list needs at least one row and no later row
// may be longer.
Eigen::MatrixXd mat(std::initializer_list<std::initializer_list<double>> rows) {
  Eigen::MatrixXd m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& r : rows) {
    Eigen::Index j = 0;
    for (double v : r) m(i, j++) = v;
    ++i;
  }
  return m;
}

// Loops over the span, so it serves any dimension, including 0; decay_rhs below writes only the
// first entry.
const auto zero_rhs = [](double, std::span<const double>, std::span<double> d) {
  for (double& v : d) v = 0.0;
};
const auto decay_rhs = [](double, std::span<const double> y, std::span<double> d) { d[0] = -y[0]; };

void expect_times(const Vec& got, const Vec& want) {
  // Ends this helper before the loop could index past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

// ---- system vocabulary -------------------------------------------------------------------

TEST(OdeSystem, DefaultJacobianByCentralDifferences) {
  const auto sys = fn_system(2, [](double, std::span<const double> y, std::span<double> d) {
    d[0] = y[0] * y[1];
    d[1] = y[0] * y[0];
  });
  oa::JacobianRows jac(5, Vec(7, 9.0));  // wrong shape on entry: comes back 2 x 2
  const Vec y{1.0, 2.0};
  oa::jacobian(sys, 0.0, y, jac);
  ASSERT_EQ(jac.size(), 2u);
  // Rows are equations and columns are states: d(y0 y1) = (y1, y0) = (2, 1) and d(y0^2) = (2 y0,
  // 0) = (2, 0).
  const double want[2][2] = {{2.0, 1.0}, {2.0, 0.0}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(jac[i].size(), 2u);
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(jac[i][j], want[i][j], 1e-7);
  }
  // Central differences cost two evaluations for each column, so 2 x 2 = 4.
  EXPECT_EQ(sys.calls, 4u);
  EXPECT_EQ(y, (Vec{1.0, 2.0}));

  const oa::LinearOdeSystem lin(mat({{1.0, -2.0}, {-3.0, 0.5}}));
  oa::JacobianRows empty;
  oa::jacobian(lin, 0.0, Vec{0.3, -0.7}, empty);
  EXPECT_NEAR(empty[1][0], -3.0, 1e-7);
  EXPECT_NEAR(empty[0][1], -2.0, 1e-7);
  // The norm is the largest row sum of absolute values: 1 + 2 = 3 for the first row, 3 + 0.5 = 3.5
  // for the second.
  EXPECT_DOUBLE_EQ(oa::jacobian_infinity_norm(lin, 0.0, Vec{0.0, 0.0}), 3.5);
}

// The grouped rhs must add each row's products in the plain order: bit for bit the loop
// over j from 0, at sizes that fill, split and pad the row groups.
TEST(OdeSystem, LinearRhsAddsEachRowInPlainOrder) {
  for (const std::size_t n : {1u, 2u, 3u, 15u, 16u, 17u, 33u, 40u}) {
    const auto en = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd a(en, en);
    Vec y(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Values of mixed sign and size make the rounding depend on the order of addition, so a
      // regrouped sum would show up in the exact comparison below.
      y[i] = std::sin(1.7 * static_cast<double>(i) + 0.3) * 1e3;
      for (std::size_t j = 0; j < n; ++j) {
        a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
            std::cos(0.37 * static_cast<double>(i * n + j)) / (1.0 + static_cast<double>(j));
      }
    }
    const oa::LinearOdeSystem sys(a);
    // Prefilled with NaN, which equals nothing, so an entry that rhs fails to write cannot pass.
    Vec got(n, kNaN);
    sys.rhs(0.0, y, got);
    for (std::size_t i = 0; i < n; ++i) {
      double want = 0.0;
      for (std::size_t j = 0; j < n; ++j) want += a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * y[j];
      EXPECT_EQ(got[i], want) << "n=" << n << " row " << i;
    }
  }
}

// The plain sum over j from 0 for every row, with the default (central-difference) Jacobian:
// what LinearOdeSystem must reproduce bit for bit, whatever its storage.
struct PlainLinearSystem {
  // The struct has no jacobian member, which leaves it to the central-difference default.
  Eigen::MatrixXd a;
  std::size_t ndim() const { return static_cast<std::size_t>(a.rows()); }
  void rhs(double, std::span<const double> y, std::span<double> dydt) const {
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      double s = 0.0;
      for (Eigen::Index j = 0; j < a.cols(); ++j) s += a(i, j) * y[static_cast<std::size_t>(j)];
      dydt[static_cast<std::size_t>(i)] = s;
    }
  }
};

// The same bits, or both NaN (which NaN an operation with NaN operands returns is the
// compiler's choice of operand order, for the plain loop too).
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

// A banded A (few nonzero diagonals) adds only its band; rhs, the central-difference
// Jacobian and its infinity norm stay bit for bit those of the plain loop, for states with
// zeros of both signs, subnormals, overflowing products, infinities and NaN.
TEST(OdeSystem, BandedLinearSystemMatchesThePlainLoopBitForBit) {
  // Lower bidiagonal: column i loses 0.5 + 0.1 i on the diagonal and passes the same amount to row
  // i + 1. The last column has no row to pass it to.
  const auto chain = [](std::size_t n) {
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      a(i, i) = -(0.5 + 0.1 * static_cast<double>(i));
      if (i + 1 < a.rows()) a(i + 1, i) = 0.5 + 0.1 * static_cast<double>(i);
    }
    return a;
  };
  std::vector<Eigen::MatrixXd> mats{chain(10), chain(11), chain(3)};
  {
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(9, 9);  // tridiagonal, a -0 and a zero in the band
    for (Eigen::Index i = 0; i < 9; ++i) {
      d(i, i) = -2.0e4;
      if (i > 0) d(i, i - 1) = 1.0e4;
      if (i + 1 < 9) d(i, i + 1) = 0.999e4;
    }
    // Zeros inside the band still take part in the sum: 0 times an infinite state is NaN, and the
    // sign of a zero product depends on the sign of the coefficient.
    d(3, 4) = -0.0;
    d(5, 4) = 0.0;
    mats.push_back(d);
    Eigen::MatrixXd u = Eigen::MatrixXd::Zero(12, 12);  // far diagonals only, an empty column
    // Each row of this matrix has one nonzero entry, 7 above or 5 below the diagonal. Row 4
    // multiplies 1e300 by y[11], which overflows to infinity in the last state; rows from 5 on
    // hold subnormal coefficients.
    for (Eigen::Index i = 0; i + 7 < 12; ++i) u(i, i + 7) = 1e300;
    for (Eigen::Index i = 5; i < 12; ++i) u(i, i - 5) = 4.9e-324 * static_cast<double>(i);
    mats.push_back(u);
  }
  // In the plain loop 0 * inf and 0 * NaN are NaN, so one such entry spoils every row whose
  // coefficient for it is zero. Storage that merely skipped the zeros outside the band would give
  // finite values there.
  const std::vector<Vec> states{
      {1.0, -0.0, 0.0, 2.5, -3.0, 1e-310, 7.0, -1e5, 0.25, 3.0, -2.0, 1.0},
      {1e308, -1e308, 3.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
      {kInf, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0},
      {1.0, 2.0, 3.0, kNaN, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, -kInf},
      {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.7976931348623157e308},
  };
  for (std::size_t m = 0; m < mats.size(); ++m) {
    const oa::LinearOdeSystem sys(mats[m]);
    const PlainLinearSystem plain{mats[m]};
    const std::size_t n = sys.ndim();
    for (std::size_t s = 0; s < states.size(); ++s) {
      // Takes the first n entries, so each state needs at least as many as the largest matrix has
      // rows, 12.
      const std::span<const double> y(states[s].data(), n);
      Vec got(n, kNaN), want(n);
      sys.rhs(0.0, y, got);
      plain.rhs(0.0, y, want);
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same_bits(got[i], want[i])) << m << " " << s << " row " << i;
      oa::JacobianRows jac, jac_want;
      oa::jacobian(sys, 0.0, y, jac);
      // The reference calls the default directly, while the banded system goes through the general
      // entry point and may use a Jacobian routine of its own.
      oa::default_jacobian(plain, 0.0, y, jac_want);
      ASSERT_EQ(jac.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          EXPECT_TRUE(same_bits(jac[i][j], jac_want[i][j])) << m << " " << s << " (" << i << ", " << j << ")";
        }
      }
      EXPECT_TRUE(same_bits(oa::jacobian_infinity_norm(sys, 0.0, y), oa::jacobian_infinity_norm(plain, 0.0, y)))
          << m << " " << s;
    }
  }
}

// lsoda over the banded storage takes the steps, switches and records of the plain loop:
// the chain stays explicit, the diffusion operator switches to the implicit method.
TEST(OdeSystem, BandedLinearSystemSolvesAsThePlainLoop) {
  Eigen::MatrixXd chain = Eigen::MatrixXd::Zero(10, 10);
  for (Eigen::Index i = 0; i < 10; ++i) {
    chain(i, i) = -(0.5 + 0.1 * static_cast<double>(i));
    if (i + 1 < 10) chain(i + 1, i) = 0.5 + 0.1 * static_cast<double>(i);
  }
  // The eigenvalues of this matrix lie between -4 * 441 = -1764 and 0, which makes it stiff over a
  // span of 0.5. The chain is triangular, so its eigenvalues are its diagonal, -0.5 to -1.4.
  Eigen::MatrixXd diffusion = Eigen::MatrixXd::Zero(20, 20);
  for (Eigen::Index i = 0; i < 20; ++i) {
    diffusion(i, i) = -2.0 * 441.0;
    if (i > 0) diffusion(i, i - 1) = 441.0;
    if (i + 1 < 20) diffusion(i, i + 1) = 441.0;
  }
  const std::vector<std::pair<Eigen::MatrixXd, double>> cases{{chain, 20.0}, {diffusion, 0.5}};
  for (const auto& [a, t1] : cases) {
    Vec y0(static_cast<std::size_t>(a.rows()));
    for (std::size_t i = 0; i < y0.size(); ++i) y0[i] = std::sin(0.3 * static_cast<double>(i + 1));
    const auto got = oa::lsoda(oa::LinearOdeSystem(a), y0, 0.0, t1, oa::OdeOptions{});
    const auto want = oa::lsoda(PlainLinearSystem{a}, y0, 0.0, t1, oa::OdeOptions{});
    ASSERT_TRUE(got.has_value() && want.has_value());
    ASSERT_EQ(got->t.size(), want->t.size());
    for (std::size_t k = 0; k < got->t.size(); ++k) {
      // Step sizes follow from the error norms, so a single differing bit in rhs or the Jacobian
      // could shift later times or change the number of records.
      ASSERT_TRUE(same_bits(got->t[k], want->t[k])) << k;
      for (std::size_t i = 0; i < y0.size(); ++i) ASSERT_TRUE(same_bits(got->y[k][i], want->y[k][i])) << k << " " << i;
    }
  }
}

// The vector lanes of the rk45 error norm compute each term as the plain loop does and add
// the squares in index order, an odd last entry included.
TEST(OdeSystem, Rk45ErrorNormAddsTermsInIndexOrder) {
  // Five equations give the odd last entry, and each one depends on its neighbour, so swapped
  // components would change the result.
  const auto sys = fn_system(5, [](double t, std::span<const double> y, std::span<double> d) {
    for (std::size_t i = 0; i < 5; ++i) d[i] = std::sin(3.0 * t + y[(i + 1) % 5]) - 0.7 * y[i] * static_cast<double>(i);
  });
  const Vec y{0.3, -1.2, 2.0, -0.0, 1e-3};
  Vec k1(5);
  // The step takes the derivative at its start from the caller, so k1 must be evaluated at the
  // same t and y as are passed to it.
  sys.rhs(0.1, y, k1);
  oa::Rk45Work w(5);
  const double h = 0.37, rtol = 1e-6, atol = 1e-9;
  const double err = oa::rk45_step(sys, 0.1, y, k1, h, rtol, atol, w);
  namespace tab = oa::rk45_tableau;
  double sum_sq = 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    // The scale uses the larger of the old and the new state. The step leaves y5 and k3 to k7 in
    // w, which is what lets the norm be rebuilt here.
    const double sc = atol + rtol * std::fmax(std::fabs(y[i]), std::fabs(w.y5[i]));
    const double e = h *
                     (tab::e1 * k1[i] + tab::e3 * w.k3[i] + tab::e4 * w.k4[i] + tab::e5 * w.k5[i] + tab::e6 * w.k6[i] +
                      tab::e7 * w.k7[i]) /
                     sc;
    sum_sq += e * e;
  }
  // The norm is a root mean square, with the sum divided by the dimension before the root.
  EXPECT_TRUE(same_bits(err, std::sqrt(sum_sq / 5.0)));
}

// The step-size factor is the clamped power everywhere, in particular next to the norms
// from which on its bounds are returned without the power, and the inline fmax / fmin of
// the step clamps are the C library's bit for bit, signed zeros and NaNs included.
TEST(Rk45, StepFactorAndClampsMatchTheLibraryForms) {
  const auto clamped = [](double err) {
    // An error whose square underflows, such as 1e-300, counts as zero and gets the largest
    // factor, 5.
    if (err * err == 0.0) return 5.0;
    // fmin returns its other operand when one is NaN, so a NaN norm gives 5 here. An infinite norm
    // gives pow = 0 and is raised to 0.2.
    return std::fmax(std::fmin(0.9 * std::pow(err, -0.2), 5.0), 0.2);
  };
  std::vector<double> errs{0.0, -0.0, 1e-300, 1e-10, 0.5, 1.0, 3.0, 1e6, 1e300, kInf, kNaN};
  // The power meets the bounds where 0.9 * err^-0.2 is 5 or 0.2, that is at 0.18^5 = 1.8896e-4 and
  // 4.5^5 = 1845.28. The other two edges lie just outside these, and 64 neighbouring doubles on
  // both sides of each edge are tried.
  for (const double edge : {1.88e-4, 0.18 * 0.18 * 0.18 * 0.18 * 0.18, 1846.0, 4.5 * 4.5 * 4.5 * 4.5 * 4.5}) {
    double below = edge, above = edge;
    for (int k = 0; k < 64; ++k) {
      errs.push_back(below = std::nextafter(below, 0.0));
      errs.push_back(above = std::nextafter(above, kInf));
    }
    errs.push_back(edge);
  }
  for (const double err : errs) EXPECT_TRUE(same_bits(oa::detail::rk45_factor(err), clamped(err))) << err;

  // Through pointers, so that the library's code runs (the compiler folds constant operands
  // by its own rule for zeros of both signs).
  double (*volatile lib_fmax)(double, double) = ::fmax;
  double (*volatile lib_fmin)(double, double) = ::fmin;
  const double values[] = {0.0, -0.0, 1.0, -1.0, 2.5, kInf, -kInf, kNaN, -kNaN, 1e-310};
  for (const double a : values) {
    for (const double b : values) {
      EXPECT_TRUE(same_bits(oa::detail::fmax_inline(a, b), lib_fmax(a, b))) << a << " " << b;
      EXPECT_TRUE(same_bits(oa::detail::fmin_inline(a, b), lib_fmin(a, b))) << a << " " << b;
    }
  }
}

TEST(OdeSolution, StateRowsKeepOneBufferOfEqualRows) {
  tl_inference::ode::StateRows rows;
  EXPECT_TRUE(rows.empty());
  rows.push_back(Vec{1.0, 2.0});
  rows.push_back(Vec{3.0, 4.0});
  rows.push_back(Vec{5.0, 6.0});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][1], 4.0);
  EXPECT_EQ(rows.front()[0], 1.0);
  EXPECT_EQ(rows.back()[0], 5.0);
  rows.truncate(2);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back()[1], 4.0);
  // Row {5, 6} was cut by truncate, so the last remaining row is {3, 4}.
  rows.keep_last();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Vec(rows[0].begin(), rows[0].end()), (Vec{3.0, 4.0}));
  rows.clear();
  rows.push_back(Vec{});  // a new first row sets the length again
  rows.push_back(Vec{});
  // Two rows of length 0 hold no values at all, so the row count cannot be worked out from the
  // size of the buffer.
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.back().empty());
}

TEST(OdeSystem, InfinityNormSkipsNaNRowsAndEmptySystems) {
  // The first row sums to NaN and is passed over; the second gives 2 + 0.5 = 2.5.
  const FixedJacobianSystem sys{2, {{kNaN, 1.0}, {-2.0, 0.5}}};
  EXPECT_DOUBLE_EQ(oa::jacobian_infinity_norm(sys, 0.0, Vec{0.0, 0.0}), 2.5);
  const auto none = fn_system(0, zero_rhs);
  oa::JacobianRows jac(3, Vec(3, 1.0));
  oa::jacobian(none, 0.0, Vec{}, jac);
  // The 3 x 3 contents from before the call must be gone; with no rows the norm is 0.
  EXPECT_TRUE(jac.empty());
  EXPECT_EQ(oa::jacobian_infinity_norm(none, 0.0, Vec{}), 0.0);
}

TEST(OdeOptions, ValidateChecksOnlyTolerancesAndBudget) {
  struct Case {
    double rtol, atol;
    std::uint64_t max_steps;
    const char* error;  // nullptr: accepted
  };
  // The smallest subnormal passes because it is above 0, while -0.0 does not. The row with a NaN
  // rtol and max_steps 0 breaks two rules and must report rtol, which fixes the order of the
  // checks.
  const Case cases[] = {
      {5e-324, 1e-9, 1, nullptr},
      {0.0, 1e-9, 1, "rtol must be finite and > 0"},
      {-0.0, 1e-9, 1, "rtol must be finite and > 0"},
      {-1e-6, 1e-9, 1, "rtol must be finite and > 0"},
      {kInf, 1e-9, 1, "rtol must be finite and > 0"},
      {kNaN, 1e-9, 0, "rtol must be finite and > 0"},
      {1e-6, kNaN, 1, "atol must be finite and > 0"},
      {1e-6, 1e-9, 0, "max_steps must be > 0"},
  };
  for (const Case& c : cases) {
    oa::OdeOptions o;
    o.rtol = c.rtol;
    o.atol = c.atol;
    o.max_steps = c.max_steps;
    const auto st = o.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.rtol;
    } else {
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error().display(), std::string("Validation error: ") + c.error);
    }
  }
  // Odd step-size settings pass validate, so its success says nothing about h0, h_min or h_max.
  oa::OdeOptions loose;
  loose.h0 = kNaN;
  loose.h_min = 0.0;
  loose.h_max = -1.0;
  EXPECT_TRUE(loose.validate().has_value());
}

// ---- LU ------------------------------------------------------------------------------------

TEST(Lu, PivotsTiesAndSingularPivots) {
  // Matrices are flat and row by row. The zero in the corner forces a swap, and piv then lists the
  // original row used at each position, {1, 0}; a record of successive swaps would read {1, 1}.
  Vec a{0.0, 1.0, 1.0, 0.0};
  std::vector<std::size_t> piv(2);
  ASSERT_TRUE(oa::lu_factor(a, piv, 2).has_value());
  EXPECT_EQ(piv, (std::vector<std::size_t>{1, 0}));
  Vec b{2.0, 3.0};
  // The solution replaces the right-hand side in b.
  oa::lu_solve(a, piv, b, 2);
  EXPECT_EQ(b, (Vec{3.0, 2.0}));

  // Both candidates in the first column are 2; the upper row wins a tie, so nothing is swapped.
  Vec tie{2.0, 1.0, 2.0, 5.0};
  ASSERT_TRUE(oa::lu_factor(tie, piv, 2).has_value());
  EXPECT_EQ(piv, (std::vector<std::size_t>{0, 1}));
  Vec rhs{4.0, 10.0};  // x = (1.25, 1.5)
  oa::lu_solve(tie, piv, rhs, 2);
  EXPECT_NEAR(rhs[0], 1.25, 1e-15);
  EXPECT_NEAR(rhs[1], 1.5, 1e-15);

  // Each matrix is copied because lu_factor works in place. The first one leaves 2 - 0.5 * 4 = 0
  // as its second pivot. The second has a nonzero first pivot, but 1e-31 is small enough to be
  // refused as singular.
  for (Vec singular : {Vec{1.0, 2.0, 2.0, 4.0}, Vec{1e-31, 0.0, 0.0, 1.0}}) {
    const auto st = oa::lu_factor(singular, piv, 2);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "esdirk4: singular iteration matrix (Jacobian may be degenerate)");
  }
  EXPECT_TRUE(oa::lu_factor(std::span<double>(), std::span<std::size_t>(), 0).has_value());
}

// ---- rk45 and esdirk4 -------------------------------------------------------------------

TEST(Rk45, ZeroDerivativeTraceBudgetAndRecording) {
  const auto sys = fn_system(1, zero_rhs);
  const Vec y0{1.0};
  oa::OdeOptions o;
  auto sol = oa::rk45(sys, y0, 0.0, 10.0, o);
  ASSERT_TRUE(sol.has_value());
  // A zero error gives the largest growth factor, 5, so the steps are 0.01, 0.05, 0.25, 1.25 and
  // 6.25. The next would be 31.25 and is cut to end exactly at 10.
  expect_times(sol->t, {0.0, 0.01, 0.06, 0.31, 1.56, 7.81, 10.0});

  o.max_steps = 1;
  const auto over = oa::rk45(sys, y0, 0.0, 10.0, o);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "rk45: exceeded max_steps=1 at t=1.000000e-2 before reaching t1=1.000000e1");

  o = {};
  o.dense_output = false;
  sol = oa::rk45(sys, y0, 0.0, 10.0, o);
  // Without dense output only the final record is kept, not the start.
  ASSERT_EQ(sol->t.size(), 1u);
  EXPECT_EQ(sol->t[0], 10.0);

  // The earlier solves on this system have raised the counter. An empty interval must return the
  // start without evaluating rhs.
  sys.calls = 0;
  sol = oa::rk45(sys, y0, 3.0, 3.0, o);
  ASSERT_EQ(sol->t, Vec{3.0});
  EXPECT_EQ(sys.calls, 0u);
}

TEST(Rk45, DecayAndArgumentChecks) {
  const auto sys = fn_system(1, decay_rhs);
  const auto sol = oa::rk45(sys, Vec{1.0}, 0.0, 1.0, {});
  ASSERT_TRUE(sol.has_value());
  EXPECT_NEAR(sol->y.back()[0] / std::exp(-1.0), 1.0, 1e-6);

  struct Case {
    Vec y0;
    double t0, t1;
    const char* message;
  };
  // The second case has both a wrong length and a NaN time and must report the length, so that
  // check comes first.
  const Case cases[] = {
      {{1.0, 2.0}, 0.0, 1.0, "rk45: y0.len()=2 != ndim()=1"},
      {{1.0, 2.0}, kNaN, 1.0, "rk45: y0.len()=2 != ndim()=1"},
      {{1.0}, kNaN, 1.0, "rk45: t0/t1 must be finite"},
      {{1.0}, 1.0, 0.0, "rk45: requires t1 >= t0"},
  };
  for (const Case& c : cases) {
    const auto r = oa::rk45(sys, c.y0, c.t0, c.t1, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Rk45, NaNDerivativeRejectsEveryAttempt) {
  const auto sys = fn_system(1, [](double, std::span<const double>, std::span<double> d) { d[0] = kNaN; });
  oa::OdeOptions o;
  o.max_steps = 50;
  const auto r = oa::rk45(sys, Vec{1.0}, 0.0, 1.0, o);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix. The time is still 0 because no attempt was accepted,
  // which shows that rejected attempts use up the budget too.
  EXPECT_EQ(r.error().message().rfind("rk45: exceeded max_steps=50 at t=0.000000e0", 0), 0u);
}

TEST(Esdirk4, ZeroDerivativeTraceAndStiffDecay) {
  const auto sys = fn_system(1, zero_rhs);
  auto sol = oa::esdirk4(sys, Vec{1.0}, 0.0, 10.0, {});
  ASSERT_TRUE(sol.has_value());
  // Here the step grows by at most 4: 0.01, 0.04, 0.16, 0.64, 2.56, and then 10.24 cut short at
  // t1.
  expect_times(sol->t, {0.0, 0.01, 0.05, 0.21, 0.85, 3.41, 10.0});

  // The start y = 0 lies off the slow curve, which is close to cos(t), and is pulled onto it
  // within a few microseconds of t. Stability would hold an explicit method to steps of that order
  // for the whole interval.
  const auto stiff = fn_system(
      1, [](double t, std::span<const double> y, std::span<double> d) { d[0] = -1e6 * (y[0] - std::cos(t)); });
  sol = oa::esdirk4(stiff, Vec{0.0}, 0.0, 1.0, {});
  ASSERT_TRUE(sol.has_value());
  // scipy Radau at rtol 1e-13: 0.5403031473385892 (tests/data/ode/reference_scipy.json).
  EXPECT_NEAR(sol->y.back()[0], 0.5403031473385892, 1e-5);
}

TEST(Esdirk4, SingularIterationMatrixEndsTheSolveAtOnce) {
  // I - gamma h J = 0 for the first step h = 1.
  const FixedJacobianSystem sys{1, {{1.0 / oa::kSdirkGamma}}};
  oa::OdeOptions o;
  o.h0 = 1.0;
  const auto r = oa::esdirk4(sys, Vec{1.0}, 0.0, 10.0, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "esdirk4: singular iteration matrix (Jacobian may be degenerate)");
  // The Jacobian comes from the member function and factoring fails before any stage, so rhs is
  // never reached.
  EXPECT_EQ(sys.calls, 0u);
}

TEST(Esdirk4, NonConvergingStagesEndInTheBudgetMessage) {
  // NaN stages never converge. Unlike a singular matrix this only rejects the attempt, and the
  // solve goes on until the budget is spent with t still 0.
  const auto sys = fn_system(1, [](double, std::span<const double>, std::span<double> d) { d[0] = kNaN; });
  oa::OdeOptions o;
  o.max_steps = 30;
  const auto r = oa::esdirk4(sys, Vec{1.0}, 0.0, 1.0, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("esdirk4: exceeded max_steps=30 at t=0.000000e0", 0), 0u);
}

TEST(DenseLimit, RefusedBeforeAnyEvaluation) {
  const auto sys = fn_system(5000, zero_rhs);
  const Vec y0(5000, 0.0);
  const auto e = oa::esdirk4(sys, y0, 0.0, 1.0, {});
  const auto l = oa::lsoda(sys, y0, 0.0, 1.0, {});
  ASSERT_FALSE(e.has_value());
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(e.error().message(), "esdirk4: ndim()=5000 exceeds the dense-Jacobian limit 4096");
  EXPECT_EQ(l.error().message(), "lsoda: ndim()=5000 exceeds the dense-Jacobian limit 4096");
  // The size check comes before any evaluation, so neither solver touches the system.
  EXPECT_EQ(sys.calls, 0u);
}

// ---- the stiffness-switching driver ---------------------------------------------------

TEST(Lsoda, ChecksRecordingAndBudget) {
  const auto sys = fn_system(1, decay_rhs);
  auto sol = oa::lsoda(sys, Vec{1.0}, 0.0, 1.0, {});
  ASSERT_TRUE(sol.has_value());
  EXPECT_EQ(sol->t.front(), 0.0);
  EXPECT_GE(sol->t.back(), 1.0);
  // Strictly increasing times also mean that the point where two segments join is recorded only
  // once.
  for (std::size_t i = 1; i < sol->t.size(); ++i) EXPECT_LT(sol->t[i - 1], sol->t[i]);
  EXPECT_NEAR(sol->y.back()[0] / std::exp(-1.0), 1.0, 1e-6);

  oa::OdeOptions o;
  o.dense_output = false;
  sol = oa::lsoda(sys, Vec{1.0}, 0.0, 1.0, o);
  ASSERT_EQ(sol->t.size(), 1u);
  // The final time is checked as a lower bound here, not for equality with t1.
  EXPECT_GE(sol->t[0], 1.0);
  sol = oa::lsoda(sys, Vec{2.0}, 5.0, 5.0, o);
  EXPECT_EQ(sol->t, Vec{5.0});
  ASSERT_EQ(sol->y.size(), 1u);
  EXPECT_EQ(Vec(sol->y[0].begin(), sol->y[0].end()), Vec{2.0});

  // The first segment (L = 0.05) completes within its 16 attempts; the next pass stops.
  o = {};
  o.max_steps = 1;
  const auto over = oa::lsoda(sys, Vec{1.0}, 0.0, 1.0, o);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "lsoda: exceeded max_steps=1 at t=5.000000e-2 before reaching t1=1.000000e0");

  struct Case {
    Vec y0;
    double t0, t1;
    const char* message;
  };
  // Near 1e20 neighbouring doubles are 16384 apart, so t1 in the last case is the very next double
  // after t0. A segment shorter than half that gap, 8192, leaves t unchanged when added to it.
  const Case cases[] = {
      {{1.0, 2.0}, kNaN, 1.0, "lsoda: y0.len()=2 != ndim()=1"},
      {{1.0}, 0.0, kInf, "lsoda: t0/t1 must be finite"},
      {{1.0}, 1.0, 0.0, "lsoda: requires t1 >= t0"},
      // t + L rounds to t: the segment has no span.
      {{1.0}, 1e20, 1e20 + 16384.0, "lsoda: internal segment solver returned empty output"},
  };
  for (const Case& c : cases) {
    const auto r = oa::lsoda(sys, c.y0, c.t0, c.t1, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Lsoda, StiffProblemAndRobertson) {
  const auto stiff = fn_system(
      1, [](double t, std::span<const double> y, std::span<double> d) { d[0] = -1e6 * (y[0] - std::cos(t)); });
  auto sol = oa::lsoda(stiff, Vec{0.0}, 0.0, 1.0, {});
  ASSERT_TRUE(sol.has_value());
  EXPECT_NEAR(sol->y.back()[0], 0.5403031473385892, 1e-5);

  // The three rates differ by nine orders of magnitude, which makes the system stiff. The
  // derivatives add up to zero, so y0 + y1 + y2 stays at 1.
  const auto rob = fn_system(3, [](double, std::span<const double> y, std::span<double> d) {
    d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    d[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    d[2] = 3e7 * y[1] * y[1];
  });
  sol = oa::lsoda(rob, Vec{1.0, 0.0, 0.0}, 0.0, 40.0, {});
  ASSERT_TRUE(sol.has_value());
  // scipy Radau rtol 1e-13 (reference_scipy.json); deSolve radau agrees to 1e-12.
  const double want[3] = {0.7158270687194569, 9.185534764559799e-06, 0.28416374574577835};
  // The error is relative because the middle component is about 9e-6; an absolute bound of 5e-6
  // would hardly test it.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(sol->y.back()[i] / want[i], 1.0, 5e-6) << i;
}

// ---- sensitivities ------------------------------------------------------------------------

struct ScalarGrowth {  // dy/dt = p y
  std::size_t ndim() const { return 1; }
  std::size_t nparams() const { return 1; }
  void rhs_param(double, std::span<const double> y, std::span<const double> p, std::span<double> d) const {
    d[0] = p[0] * y[0];
  }
};

TEST(Sensitivity, GrowthEveryShapeAndSolver) {
  const ScalarGrowth sys;
  const Vec p{0.5}, y0{1.0};
  for (auto solver : {oa::SensitivitySolver::Rk45, oa::SensitivitySolver::Esdirk4, oa::SensitivitySolver::Lsoda}) {
    const auto r = oa::forward_sensitivity_solve(sys, p, y0, 0.0, 2.0, {}, solver);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->y.back()[0], std::exp(1.0), 1e-5);
    // The solution is y = exp(p t), so dy/dp = t y. With p = 0.5 and t = 2 that is y = e and a
    // sensitivity of 2 e.
    EXPECT_NEAR(r->sens.back()[0][0], 2.0 * std::exp(1.0), 1e-5);
    // The initial state does not depend on p, so its sensitivity starts at 0.
    EXPECT_EQ(r->sens.front()[0][0], 0.0);
  }
  // Both vectors have the wrong length, and the error names params, so they are checked before y0.
  const auto params_first =
      oa::forward_sensitivity_solve(sys, Vec{1.0, 2.0}, Vec{1.0, 2.0}, 0.0, 1.0, {}, oa::SensitivitySolver::Rk45);
  EXPECT_EQ(params_first.error().message(), "forward_sensitivity_solve: params.len()=2 != nparams()=1");
  // A reversed interval is reported by the chosen solver, whose message comes through with its own
  // prefix.
  const auto own_prefix = oa::forward_sensitivity_solve(sys, p, y0, 1.0, 0.0, {}, oa::SensitivitySolver::Rk45);
  EXPECT_EQ(own_prefix.error().message(), "rk45: requires t1 >= t0");
}

TEST(Sensitivity, LinearSystemMatchesTheFrechetDerivative) {
  // The matrix is the sum of the given ones weighted by the parameters. With p = (1, 2) it is
  // [[-1, 0.5], [2, -3]].
  const oa::LinearParamOdeSystem sys({mat({{-1.0, 0.5}, {0.0, -2.0}}), mat({{0.0, 0.0}, {1.0, -0.5}})});
  const auto r =
      oa::forward_sensitivity_solve(sys, Vec{1.0, 2.0}, Vec{1.0, 1.0}, 0.0, 1.5, {}, oa::SensitivitySolver::Lsoda);
  ASSERT_TRUE(r.has_value());
  // scipy expm / expm_frechet (reference_scipy.json).
  EXPECT_NEAR(r->y.back()[0], 0.427746937964282, 1e-5);
  EXPECT_NEAR(r->y.back()[1], 0.3553811364815611, 1e-5);
  // Indexed by state, then by parameter: the second column is the response to the second matrix,
  // which feeds y1 from y0 and so raises both states.
  const double sens[2][2] = {{-0.4721695800244775, 0.048542512719612615}, {-0.5692546054637024, 0.1266401525947615}};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(r->sens.back()[i][j], sens[i][j], 1e-5);
  }
}

// ---- fixed-step solvers ---------------------------------------------------------------------

TEST(Rk4Linear, ShortLastStepAndBudget) {
  const Eigen::MatrixXd rot = mat({{0.0, 1.0}, {-1.0, 0.0}});
  const auto r = tl_inference::ode::rk4_linear(rot, Vec{1.0, 0.0}, 0.0, 1.0, 0.1, 100000);
  ASSERT_TRUE(r.has_value());
  // Adding 0.1 ten times gives 0.9999999999999999, just short of 1, so an eleventh tiny step
  // follows and lands exactly on t1. With the start that makes 12 records.
  ASSERT_EQ(r->t.size(), 12u);
  EXPECT_EQ(r->t[10], 0.9999999999999999);
  EXPECT_EQ(r->t[11], 1.0);
  // This is the value the RK4 scheme gives at dt = 0.1, not cos(1) = 0.5403023. The difference of
  // about 7e-7 is its truncation error, so the check pins the scheme itself.
  EXPECT_NEAR(r->y.back()[0], 0.5403029671168839, 1e-13);
  EXPECT_NEAR(r->y.back()[1], -0.8414704778002744, 1e-13);
  // Eleven steps are needed, so a budget of 10 runs out at the tiny last one.
  const auto over = tl_inference::ode::rk4_linear(rot, Vec{1.0, 0.0}, 0.0, 1.0, 0.1, 10);
  EXPECT_EQ(over.error().message(), "rk4_linear: exceeded max_steps=10 before reaching t1=1");
  const auto bad = tl_inference::ode::rk4_linear(rot, Vec{1.0, 0.0, 0.0}, 0.0, 1.0, 0.1, 10);
  EXPECT_EQ(bad.error().message(), "rk4_linear: A must be square (n x n) with n=len(y0)=3, got 2x2");
}

TEST(Rk4LinearDde, MethodOfStepsAndHistory) {
  namespace dde = tl_inference::ode_dde;
  // On [0, 1] the delayed value is the constant 1, so y = 1 - t. On [1, 2] the derivative is -(2 -
  // t), which integrates to -1/2 at t = 2.
  const auto r = dde::rk4_linear_dde(mat({{0.0}}), mat({{-1.0}}), Vec{1.0}, Vec{1.0}, 0.0, 3.0, 1.0, 0.01, 100000);
  ASSERT_TRUE(r.has_value());
  // y' = -y(t - 1), history 1: y(2) = -1/2 exactly (piecewise polynomials); deSolve dede
  // gives y(3) = -0.16666666675521366 (reference_desolve.json), the exact value -1/6.
  EXPECT_NEAR(r->y[200][0], -0.5, 1e-12);
  // The bound is wider than at t = 2 because history is interpolated linearly. That is exact for
  // the linear piece on [0, 1] but off by up to dt^2 / 8 = 1.25e-5 on the quadratic piece that
  // feeds [2, 3].
  EXPECT_NEAR(r->y.back()[0], -1.0 / 6.0, 2e-5);

  const Eigen::MatrixXd a = mat({{0.0, 1.0}, {-1.0, 0.0}});
  // A zero delay matrix reduces the problem to the plain linear one. The times must be equal,
  // short last step included, while the states may differ by rounding.
  const auto with_dde =
      dde::rk4_linear_dde(a, Eigen::MatrixXd::Zero(2, 2), Vec{1.0, 0.0}, Vec{1.0, 0.0}, 0.0, 1.0, 0.5, 0.1, 100000);
  const auto plain = tl_inference::ode::rk4_linear(a, Vec{1.0, 0.0}, 0.0, 1.0, 0.1, 100000);
  ASSERT_EQ(with_dde->t, plain->t);
  for (std::size_t k = 0; k < plain->y.size(); ++k) {
    EXPECT_NEAR(with_dde->y[k][0], plain->y[k][0], 1e-12);
    EXPECT_NEAR(with_dde->y[k][1], plain->y[k][1], 1e-12);
  }

  // With dt above tau, the stage at t + 0.2 would need the state at t + 0.1, which lies inside the
  // step being computed.
  const auto steps = dde::rk4_linear_dde(mat({{0.0}}), mat({{-1.0}}), Vec{1.0}, Vec{1.0}, 0.0, 1.0, 0.1, 0.2, 10);
  EXPECT_EQ(steps.error().message(), "rk4_linear_dde: dt (0.2) must be <= tau (0.1) for explicit method-of-steps");

  // History: pre-history at and before t0, linear between records, clamped after the last.
  const Vec times{0.0, 1.0, 2.0};
  tl_inference::ode::StateRows states;
  for (const double v : {10.0, 20.0, 40.0}) states.push_back(Vec{v});
  const Vec hist{-1.0};
  // The record at time 0 holds 10 while the pre-history is -1, so the result shows that the
  // pre-history wins at t0 itself.
  EXPECT_EQ(dde::interp_history(times, states, hist, 0.0, 0.0), hist);
  EXPECT_EQ(dde::interp_history(times, states, hist, 1.5, 0.0), Vec{30.0});
  EXPECT_EQ(dde::interp_history(times, states, hist, 1.0, 0.0), Vec{20.0});
  // Extending the last slope to t = 5 would give 40 + 3 * 20 = 100; the last record is returned
  // instead.
  EXPECT_EQ(dde::interp_history(times, states, hist, 5.0, 0.0), Vec{40.0});
}

}  // namespace
