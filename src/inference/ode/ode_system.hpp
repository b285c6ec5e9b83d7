// The system interface every ODE solve shares: dy/dt = f(t, y) of fixed dimension, its
// Jacobian (the system's own, or central differences through rhs) and the stiffness indicator.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <span>
#include <vector>

namespace tl_inference::ode_adaptive {

// Rows of a Jacobian: jac[i][j] = df_i/dy_j.
using JacobianRows = std::vector<std::vector<double>>;

// A first-order system. rhs must overwrite all ndim() entries of dydt: the solvers hand in
// the same work vectors again and again. rhs has no error channel; a system whose evaluation
// can fail records the failure itself for its owner to read after the solve.
template <class S>
concept OdeSystem = requires(const S& s, double t, std::span<const double> y, std::span<double> dydt) {
  { s.ndim() } -> std::convertible_to<std::size_t>;
  s.rhs(t, y, dydt);
};

// A system with a Jacobian of its own; it must leave exactly n rows of n values in jac.
template <class S>
concept OdeSystemWithJacobian = OdeSystem<S> && requires(const S& s, double t, std::span<const double> y,
                                                         JacobianRows& jac) { s.jacobian(t, y, jac); };

// Brings jac to n rows of n values, keeping the values of rows that already fit.
inline void resize_jacobian(JacobianRows& jac, std::size_t n) {
  jac.resize(n);
  for (auto& row : jac) row.resize(n, 0.0);
}

// Central differences with the absolute-plus-relative step (|y_j| + 1) * 1e-8: 2n
// evaluations of rhs at time t; y itself is never modified.
template <OdeSystem S>
void default_jacobian(const S& sys, double t, std::span<const double> y, JacobianRows& jac) {
  const std::size_t n = sys.ndim();
  std::vector<double> w(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<double> f_plus(n, 0.0), f_minus(n, 0.0);
  resize_jacobian(jac, n);
  for (std::size_t j = 0; j < n; ++j) {
    const double s = w[j];
    const double h = (std::fabs(s) + 1.0) * 1e-8;
    w[j] = s + h;
    sys.rhs(t, std::span<const double>(w), std::span<double>(f_plus));
    w[j] = s - h;
    sys.rhs(t, std::span<const double>(w), std::span<double>(f_minus));
    w[j] = s;
    for (std::size_t i = 0; i < n; ++i) jac[i][j] = (f_plus[i] - f_minus[i]) / (h + h);
  }
}

// The system's Jacobian: its own when it has one, else the central-difference default.
template <OdeSystem S>
void jacobian(const S& sys, double t, std::span<const double> y, JacobianRows& jac) {
  if constexpr (OdeSystemWithJacobian<S>) {
    sys.jacobian(t, y, jac);
  } else {
    default_jacobian(sys, t, y, jac);
  }
}

// Largest absolute row sum of the Jacobian at (t, y); a NaN row sum never wins, and n = 0
// gives 0.
template <OdeSystem S>
double jacobian_infinity_norm(const S& sys, double t, std::span<const double> y) {
  const std::size_t n = sys.ndim();
  JacobianRows rows(n, std::vector<double>(n, 0.0));
  jacobian(sys, t, y, rows);
  double best = 0.0;
  for (const auto& row : rows) {
    double sum = 0.0;
    for (double v : row) sum += std::fabs(v);
    best = std::fmax(best, sum);
  }
  return best;
}

}  // namespace tl_inference::ode_adaptive
