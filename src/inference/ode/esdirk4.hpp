// Implicit two-stage, second-order, L-stable SDIRK solver (named esdirk4) with simplified
// Newton iterations on a factored iteration matrix I - gamma h J that is reused while gamma h
// stays within 20 % of the value it was built with.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/ode/lu.hpp"
#include "inference/ode/ode_system.hpp"
#include "inference/ode/options.hpp"
#include "inference/ode/solution.hpp"
#include "inference/ode/solve_common.hpp"

namespace tl_inference::ode_adaptive {

inline constexpr double kSdirkGamma = 0.2928932188134524;          // 1 - sqrt(2)/2
inline constexpr double kSdirkOneMinusGamma = 0.7071067811865476;  // 1/sqrt(2)

// Work of one solve: the iteration matrix with its pivots and the stage vectors.
struct Esdirk4Work {
  std::size_t n;
  JacobianRows jac;
  JacobianWork jac_work;
  std::vector<double> m;  // row-major n x n, overwritten by its LU factors
  std::vector<std::size_t> piv;
  std::vector<double> y, scale, k1, k2, stage, g, y_new, scratch;
  explicit Esdirk4Work(std::size_t dim)
      : n(dim),
        jac(dim, std::vector<double>(dim, 0.0)),
        m(dim * dim),
        piv(dim),
        y(dim),
        scale(dim),
        k1(dim),
        k2(dim),
        stage(dim),
        g(dim),
        y_new(dim),
        scratch(dim) {}
};

namespace detail {

// One simplified-Newton stage solve for k: Y = base + gh * k, g = f(tc, Y) - k, M d = g,
// k += d, until the RMS of d / scale is below 0.01 (at most 10 iterations).
template <OdeSystem S>
bool sdirk_stage(const S& sys, double tc, std::span<const double> base, double gh, std::vector<double>& k,
                 Esdirk4Work& w) {
  const std::size_t n = w.n;
  for (int iter = 0; iter < 10; ++iter) {
    for (std::size_t i = 0; i < n; ++i) w.stage[i] = base[i] + gh * k[i];
    sys.rhs(tc, std::span<const double>(w.stage), std::span<double>(w.g));
    for (std::size_t i = 0; i < n; ++i) w.g[i] -= k[i];
    lu_solve(std::span<const double>(w.m), std::span<const std::size_t>(w.piv), std::span<double>(w.g), n,
             std::span<double>(w.scratch));
    double sum_sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      k[i] += w.g[i];
      const double r = w.g[i] / w.scale[i];
      sum_sq += r * r;
    }
    if (rms(sum_sq, n) < 0.01) return true;
  }
  return false;
}

}  // namespace detail

// One attempt of size h from (t, y) with w.m and w.piv factored for gamma h. Returns the
// error norm with the candidate state in w.y_new, or nullopt when a stage did not converge.
template <OdeSystem S>
std::optional<double> esdirk4_step(const S& sys, double t, std::span<const double> y, double h, double rtol,
                                   double atol, Esdirk4Work& w) {
  const std::size_t n = w.n;
  const double gh = kSdirkGamma * h;
  for (std::size_t i = 0; i < n; ++i) w.scale[i] = atol + rtol * std::fabs(y[i]);
  sys.rhs(t, y, std::span<double>(w.k1));
  if (!detail::sdirk_stage(sys, t + gh, y, gh, w.k1, w)) return std::nullopt;
  // Stage 2 solves around y + h (1 - gamma) k1, kept in y_new meanwhile.
  const double h1 = h * kSdirkOneMinusGamma;
  for (std::size_t i = 0; i < n; ++i) w.y_new[i] = y[i] + h1 * w.k1[i];
  w.k2 = w.k1;
  if (!detail::sdirk_stage(sys, t + h, std::span<const double>(w.y_new), gh, w.k2, w)) return std::nullopt;
  double sum_sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    w.y_new[i] = y[i] + h * (kSdirkOneMinusGamma * w.k1[i] + kSdirkGamma * w.k2[i]);
    const double e = gh * (w.k2[i] - w.k1[i]) / (atol + rtol * std::fmax(std::fabs(y[i]), std::fabs(w.y_new[i])));
    sum_sq += e * e;
  }
  return detail::rms(sum_sq, n);
}

namespace detail {

inline double esdirk4_factor(double err) {
  if (err * err == 0.0) return 4.0;
  return std::fmax(std::fmin(0.9 * std::pow(err, -1.0 / 3.0), 4.0), 0.25);
}

// The attempt loop, as rk45_run.
template <OdeSystem S>
tl_core::Status esdirk4_run(const S& sys, std::span<const double> y0, double t0, double t1, const OdeOptions& opts,
                            ode::OdeSolution& out, Esdirk4Work& w) {
  const std::size_t n = y0.size();
  std::vector<double>& y = w.y;
  y.assign(y0.begin(), y0.end());
  double t = t0;
  double h = first_step(opts, t1 - t0);
  double gh_m = -1.0;  // gamma h of the factored matrix; -1: none
  std::uint64_t attempts = 0;
  while (t < t1) {
    const double hs = attempt_step(h, t1 - t, opts);
    const double gh = kSdirkGamma * hs;
    if (gh_m <= 0.0 || std::fabs(gh - gh_m) > 0.2 * gh_m) {
      jacobian(sys, t, std::span<const double>(y), w.jac, w.jac_work);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) w.m[i * n + j] = -gh * w.jac[i][j];
        w.m[i * n + i] += 1.0;
      }
      TL_TRY_VOID(lu_factor(std::span<double>(w.m), std::span<std::size_t>(w.piv), n));
      gh_m = gh;
    }
    const std::optional<double> err = esdirk4_step(sys, t, std::span<const double>(y), hs, opts.rtol, opts.atol, w);
    if (!err) {
      h = hs / 2.0;
      gh_m = -1.0;
    } else {
      if (*err <= 1.0) {
        t = t + hs;
        y.swap(w.y_new);
        if (opts.dense_output) out.push(t, y);
        if (t >= t1) break;
      } else {
        gh_m = -1.0;
      }
      h = std::fmin(std::fmax(hs * esdirk4_factor(*err), opts.h_min), opts.h_max);
    }
    if (++attempts >= opts.max_steps) break;
  }
  if (t < t1 - opts.h_min) return tl_core::validation_error(step_budget_message("esdirk4", opts.max_steps, t, t1));
  if (!opts.dense_output) out.push(t, y);
  return {};
}

}  // namespace detail

// Integrates sys from t0 to t1 (t1 >= t0) with the implicit SDIRK method.
template <OdeSystem S>
tl_core::Result<ode::OdeSolution> esdirk4(const S& sys, std::span<const double> y0, double t0, double t1,
                                          const OdeOptions& opts) {
  TL_TRY_VOID(detail::check_solve_args("esdirk4", sys.ndim(), y0, t0, t1, opts, true));
  ode::OdeSolution out;
  if (t1 - t0 == 0.0 || opts.dense_output) out.push(t0, y0);
  if (t1 - t0 == 0.0) return out;
  Esdirk4Work work(y0.size());
  TL_TRY_VOID(detail::esdirk4_run(sys, y0, t0, t1, opts, out, work));
  return out;
}

}  // namespace tl_inference::ode_adaptive
