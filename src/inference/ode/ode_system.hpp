// The system interface every ODE solve shares: dy/dt = f(t, y) of fixed dimension, its
// Jacobian (the system's own, or central differences through rhs) and the stiffness indicator.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <optional>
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

// Work vectors of the central-difference Jacobian, kept by callers that evaluate it often.
struct JacobianWork {
  std::vector<double> w, f_plus, f_minus;
  JacobianRows rows;  // for the stiffness indicator
};

// Central differences with the absolute-plus-relative step (|y_j| + 1) * 1e-8: 2n
// evaluations of rhs at time t; y itself is never modified.
template <OdeSystem S>
void default_jacobian(const S& sys, double t, std::span<const double> y, JacobianRows& jac, JacobianWork& work) {
  const std::size_t n = sys.ndim();
  work.w.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
  work.f_plus.assign(n, 0.0);
  work.f_minus.assign(n, 0.0);
  resize_jacobian(jac, n);
  std::vector<double>& w = work.w;
  for (std::size_t j = 0; j < n; ++j) {
    const double s = w[j];
    const double h = (std::fabs(s) + 1.0) * 1e-8;
    w[j] = s + h;
    sys.rhs(t, std::span<const double>(w), std::span<double>(work.f_plus));
    w[j] = s - h;
    sys.rhs(t, std::span<const double>(w), std::span<double>(work.f_minus));
    w[j] = s;
    for (std::size_t i = 0; i < n; ++i) jac[i][j] = (work.f_plus[i] - work.f_minus[i]) / (h + h);
  }
}

template <OdeSystem S>
void default_jacobian(const S& sys, double t, std::span<const double> y, JacobianRows& jac) {
  JacobianWork work;
  default_jacobian(sys, t, y, jac, work);
}

// A system that computes the central-difference default itself: the values of
// default_jacobian bit for bit, with less work (it may hand work to default_jacobian).
template <class S>
concept OdeSystemWithCentralDifferences =
    OdeSystem<S> && requires(const S& s, double t, std::span<const double> y, JacobianRows& jac, JacobianWork& work) {
      s.central_difference_jacobian(t, y, jac, work);
    };

// The system's Jacobian: its own when it has one, else the central-difference default.
template <OdeSystem S>
void jacobian(const S& sys, double t, std::span<const double> y, JacobianRows& jac, JacobianWork& work) {
  if constexpr (OdeSystemWithJacobian<S>) {
    (void)work;
    sys.jacobian(t, y, jac);
  } else if constexpr (OdeSystemWithCentralDifferences<S>) {
    sys.central_difference_jacobian(t, y, jac, work);
  } else {
    default_jacobian(sys, t, y, jac, work);
  }
}

template <OdeSystem S>
void jacobian(const S& sys, double t, std::span<const double> y, JacobianRows& jac) {
  JacobianWork work;
  jacobian(sys, t, y, jac, work);
}

// A system with central differences that can also give their infinity norm without forming
// them: jacobian_infinity_norm's value bit for bit, or nullopt to have the Jacobian formed.
template <class S>
concept OdeSystemWithCentralDifferenceNorm =
    OdeSystemWithCentralDifferences<S> && requires(const S& s, double t, std::span<const double> y) {
      { s.central_difference_norm(t, y) } -> std::same_as<std::optional<double>>;
    };

// Largest absolute row sum of the Jacobian at (t, y); a NaN row sum never wins, and n = 0
// gives 0.
template <OdeSystem S>
double jacobian_infinity_norm(const S& sys, double t, std::span<const double> y, JacobianWork& work) {
  if constexpr (!OdeSystemWithJacobian<S> && OdeSystemWithCentralDifferenceNorm<S>) {
    if (const std::optional<double> norm = sys.central_difference_norm(t, y)) return *norm;
  }
  const std::size_t n = sys.ndim();
  work.rows.resize(n);
  for (auto& row : work.rows) row.assign(n, 0.0);
  jacobian(sys, t, y, work.rows, work);
  double best = 0.0;
  for (const auto& row : work.rows) {
    double sum = 0.0;
    for (double v : row) sum += std::fabs(v);
    best = std::fmax(best, sum);
  }
  return best;
}

template <OdeSystem S>
double jacobian_infinity_norm(const S& sys, double t, std::span<const double> y) {
  JacobianWork work;
  return jacobian_infinity_norm(sys, t, y, work);
}

}  // namespace tl_inference::ode_adaptive
