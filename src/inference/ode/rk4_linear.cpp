/*
 * Integrates a linear system with a constant matrix by four-stage Runge-Kutta steps, recording the
 * start state and the state after each step. Arguments are checked first, so a bad one returns an
 * error before any integration. Each step calls matvec four times, and each slope feeds the state
 * at which the next one is taken. The run ends at t1 or at the step cap; falling short of t1
 * yields an error, not the partial solution.
 */
#include "inference/ode/rk4_linear.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "support/numtext.hpp"

namespace tl_inference::ode {

// out needs at least m.rows() entries and must not overlap x, since later rows still read x after
// earlier entries are written.
void matvec(const Eigen::MatrixXd& m, std::span<const double> x, std::span<double> out) {
  const auto n = static_cast<Eigen::Index>(x.size());
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    double s = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) s += m(i, j) * x[static_cast<std::size_t>(j)];
    out[static_cast<std::size_t>(i)] = s;
  }
}

tl_core::Result<OdeSolution> rk4_linear(const Eigen::MatrixXd& a, std::span<const double> y0, double t0, double t1,
                                        double dt, std::uint64_t max_steps) {
  if (!std::isfinite(t0) || !std::isfinite(t1)) return tl_core::validation_error("rk4_linear: t0/t1 must be finite");
  if (t1 < t0) return tl_core::validation_error("rk4_linear: requires t1 >= t0");
  if (!std::isfinite(dt) || !(dt > 0.0)) return tl_core::validation_error("rk4_linear: dt must be finite and > 0");
  if (max_steps == 0) return tl_core::validation_error("rk4_linear: max_steps must be > 0");
  if (y0.empty()) return tl_core::validation_error("rk4_linear: y0 must be non-empty");
  for (double v : y0) {
    if (!std::isfinite(v)) return tl_core::validation_error("rk4_linear: y0 must be finite");
  }
  const std::size_t n = y0.size();
  if (static_cast<std::size_t>(a.rows()) != n || static_cast<std::size_t>(a.cols()) != n) {
    return tl_core::validation_error("rk4_linear: A must be square (n x n) with n=len(y0)=" + std::to_string(n) +
                                     ", got " + std::to_string(a.rows()) + "x" + std::to_string(a.cols()));
  }
  if (!a.allFinite()) return tl_core::validation_error("rk4_linear: A must be finite");

  OdeSolution out;
  std::vector<double> y(y0.begin(), y0.end()), k1(n), k2(n), k3(n), k4(n), st(n);
  double t = t0;
  out.push(t, y);
  if (t1 == t0) return out;
  for (std::uint64_t c = 1; t < t1; ++c) {
    // The last step shrinks to the time left: from 0 to 1 with dt 0.4 the steps are 0.4, 0.4 and
    // about 0.2, so a max_steps of 3 suffices and 2 fails.
    const double h = std::fmin(t1 - t, dt);
    const double half = h * 0.5;
    matvec(a, y, k1);
    for (std::size_t i = 0; i < n; ++i) st[i] = y[i] + half * k1[i];
    matvec(a, st, k2);
    for (std::size_t i = 0; i < n; ++i) st[i] = y[i] + half * k2[i];
    matvec(a, st, k3);
    for (std::size_t i = 0; i < n; ++i) st[i] = y[i] + h * k3[i];
    matvec(a, st, k4);
    const double h6 = h / 6.0;
    for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + h6 * (((k1[i] + (k2[i] + k2[i])) + (k3[i] + k3[i])) + k4[i]);
    t = t + h;
    out.push(t, y);
    if (t == t1 || c == max_steps) break;
  }
  // Also catches a dt too small to change t in floating point: such a run uses up its steps with t
  // still below t1.
  if (out.t.back() < t1) {
    return tl_core::validation_error("rk4_linear: exceeded max_steps=" + std::to_string(max_steps) +
                                     " before reaching t1=" + tl_support::fmt_float(t1));
  }
  return out;
}

}  // namespace tl_inference::ode
