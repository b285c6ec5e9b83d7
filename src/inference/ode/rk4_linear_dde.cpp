/*
 * Integrates a linear system whose slope also depends on the state a fixed delay earlier. The
 * growing solution doubles as the memory for the delay: each of a step's four stages calls
 * interp_history on the records so far, and the new state is pushed only after all four. Times at
 * or before t0 read the constant pre-history instead. Arguments are checked before integration,
 * and running out of steps before t1 returns an error without the partial solution.
 */
#include "inference/ode/rk4_linear_dde.hpp"

#include <cmath>
#include <string>

#include "inference/ode/rk4_linear.hpp"
#include "support/numtext.hpp"

namespace tl_inference::ode_dde {

// times must be increasing and match states in length. The result is a copy, so it stays valid
// when the records grow.
std::vector<double> interp_history(std::span<const double> times, const ode::StateRows& states,
                                   std::span<const double> y_history, double s, double t0) {
  // At s == t0 the pre-history wins over the first record, so y0 may differ from y_history, which
  // gives a jump at t0.
  if (times.empty() || s <= t0) return {y_history.begin(), y_history.end()};
  if (s <= times.front()) return {states.front().begin(), states.front().end()};
  if (s >= times.back()) return {states.back().begin(), states.back().end()};
  std::size_t lo = 0, hi = times.size() - 1;
  // Bisection keeps times[lo] <= s < times[hi], which the two clamps above establish, until lo and
  // hi are neighbours.
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (s >= times[mid]) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const double gap = times[hi] - times[lo];
  // For records at 0 and 0.4, s = 0.1 gives w = 0.25, a quarter of the way to the later state. A
  // gap below 1e-30 takes the earlier state rather than divide by it.
  const double w = std::fabs(gap) < 1e-30 ? 0.0 : (s - times[lo]) / gap;
  std::vector<double> out(states[lo].size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = states[lo][i] + w * (states[hi][i] - states[lo][i]);
  return out;
}

namespace {

bool square_of(const Eigen::MatrixXd& m, std::size_t n) {
  return static_cast<std::size_t>(m.rows()) == n && static_cast<std::size_t>(m.cols()) == n;
}

}  // namespace

tl_core::Result<ode::OdeSolution> rk4_linear_dde(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b,
                                                 std::span<const double> y0, std::span<const double> y_history,
                                                 double t0, double t1, double tau, double dt, std::uint64_t max_steps) {
  using tl_support::fmt_float;
  if (!std::isfinite(t0) || !std::isfinite(t1)) {
    return tl_core::validation_error("rk4_linear_dde: t0/t1 must be finite");
  }
  if (t1 < t0) return tl_core::validation_error("rk4_linear_dde: requires t1 >= t0");
  if (!std::isfinite(tau) || !(tau > 0.0))
    return tl_core::validation_error("rk4_linear_dde: tau must be finite and > 0");
  if (!std::isfinite(dt) || !(dt > 0.0)) return tl_core::validation_error("rk4_linear_dde: dt must be finite and > 0");
  // The latest lookup of a step is at t + h - tau, which with h <= dt <= tau is no later than t,
  // the last record; a larger dt would need states not computed yet.
  if (dt > tau) {
    return tl_core::validation_error("rk4_linear_dde: dt (" + fmt_float(dt) + ") must be <= tau (" + fmt_float(tau) +
                                     ") for explicit method-of-steps");
  }
  if (max_steps == 0) return tl_core::validation_error("rk4_linear_dde: max_steps must be > 0");
  if (y0.empty()) return tl_core::validation_error("rk4_linear_dde: y0 must be non-empty");
  if (y_history.size() != y0.size()) {
    return tl_core::validation_error("rk4_linear_dde: y0.len()=" + std::to_string(y0.size()) +
                                     " != y_history.len()=" + std::to_string(y_history.size()));
  }
  for (std::span<const double> v : {y0, y_history}) {
    for (double x : v) {
      // Reported as non_finite_error, where the other argument checks here return
      // validation_error.
      if (!std::isfinite(x)) {
        return tl_core::non_finite_error("rk4_linear_dde: y0/y_history must contain only finite values");
      }
    }
  }
  const std::size_t n = y0.size();
  if (!square_of(a, n) || !square_of(b, n)) {
    return tl_core::validation_error("rk4_linear_dde: A and B must be " + std::to_string(n) + "x" + std::to_string(n) +
                                     ", got A=" + std::to_string(a.rows()) + "x" + std::to_string(a.cols()) +
                                     ", B=" + std::to_string(b.rows()) + "x" + std::to_string(b.cols()));
  }
  if (!a.allFinite() || !b.allFinite()) return tl_core::validation_error("rk4_linear_dde: A/B must be finite");

  ode::OdeSolution out;
  std::vector<double> y(y0.begin(), y0.end()), k1(n), k2(n), k3(n), k4(n), st(n), ay(n), bd(n);
  double t = t0;
  out.push(t, y);
  if (t1 == t0) return out;
  // k = A stage + B D(s), the A part first.
  const auto stage = [&](std::span<const double> state, double s, std::vector<double>& k) {
    ode::matvec(a, state, ay);
    const std::vector<double> delayed = interp_history(out.t, out.y, y_history, s, t0);
    ode::matvec(b, delayed, bd);
    for (std::size_t i = 0; i < n; ++i) k[i] = ay[i] + bd[i];
  };
  for (std::uint64_t c = 1; t < t1; ++c) {
    const double h = std::fmin(t1 - t, dt);
    const double half = h * 0.5;
    // With t0 = 0, tau = 1 and a full step of 0.4 from t = 0.8, k1 looks up -0.2 and k2 and k3
    // look up 0, all pre-history, while k4 looks up about 0.2, midway between the first two
    // records.
    stage(y, t - tau, k1);
    for (std::size_t i = 0; i < n; ++i) st[i] = (half * k1[i]) + y[i];
    stage(st, (t + half) - tau, k2);
    for (std::size_t i = 0; i < n; ++i) st[i] = (half * k2[i]) + y[i];
    stage(st, (t + half) - tau, k3);
    const double t_new = t + h;
    for (std::size_t i = 0; i < n; ++i) st[i] = (h * k3[i]) + y[i];
    stage(st, t_new - tau, k4);
    const double h6 = h / 6.0;
    for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + h6 * (((k1[i] + (k2[i] + k2[i])) + (k3[i] + k3[i])) + k4[i]);
    t = t_new;
    out.push(t, y);
    if (c == max_steps) break;
  }
  if (out.t.back() < t1) {
    return tl_core::validation_error("rk4_linear_dde: exceeded max_steps=" + std::to_string(max_steps) +
                                     " before reaching t1=" + fmt_float(t1));
  }
  return out;
}

}  // namespace tl_inference::ode_dde
