// Stiffness-switching driver: the span is cut into segments of one planned length; each is
// integrated whole by rk45 (non-stiff) or esdirk4 (stiff), and between segments the infinity
// norm of the Jacobian times the segment length decides which solver takes the next one.
// A failed non-stiff segment is redone stiff.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "inference/ode/esdirk4.hpp"
#include "inference/ode/ode_system.hpp"
#include "inference/ode/options.hpp"
#include "inference/ode/rk45.hpp"
#include "inference/ode/solution.hpp"

namespace tl_inference::ode_adaptive {

template <OdeSystem S>
tl_core::Result<ode::OdeSolution> lsoda(const S& sys, std::span<const double> y0, double t0, double t1,
                                        const OdeOptions& opts) {
  TL_TRY_VOID(opts.validate());
  const std::size_t n = sys.ndim();
  if (y0.size() != n) {
    return tl_core::validation_error("lsoda: y0.len()=" + std::to_string(y0.size()) +
                                     " != ndim()=" + std::to_string(n));
  }
  if (n > kDenseJacobianLimit) return tl_core::validation_error(dense_limit_message("lsoda", n));
  if (!std::isfinite(t0) || !std::isfinite(t1)) return tl_core::validation_error("lsoda: t0/t1 must be finite");
  if (t1 < t0) return tl_core::validation_error("lsoda: requires t1 >= t0");
  const double span = t1 - t0;
  ode::OdeSolution out;
  if (span == 0.0) {
    out.push(t0, y0);
    return out;
  }
  // The segments append to `out` directly (their first point is the last one recorded);
  // without dense output only the latest point is kept.
  out.push(t0, y0);

  double h = opts.h0 > 0.0 ? opts.h0 : std::fmin(std::fmax(1e-3 * span, opts.h_min), opts.h_max);
  h = std::fmin(h, span);
  if (!(h > 0.0)) h = std::fmax(1e-3 * span, opts.h_min);
  // Work shared by the segments: nothing is allocated per segment but the recorded points.
  JacobianWork jac_work;
  Rk45Work rk45_work(n);
  std::optional<Esdirk4Work> esdirk4_work;
  std::vector<double> y_start(y0.begin(), y0.end());
  bool stiff = jacobian_infinity_norm(sys, t0, y0, jac_work) * h > 3.0;
  double seg_len = std::fmax(std::fmax(span / 20.0, 8.0 * h), 10.0 * opts.h_min);
  seg_len = std::fmin(seg_len, opts.h_max);
  seg_len = std::fmax(seg_len, opts.h_min);

  double t = t0;
  std::uint64_t steps = 0;
  while (t < t1) {
    if (steps >= opts.max_steps) {
      return tl_core::validation_error(step_budget_message("lsoda", opts.max_steps, t, t1));
    }
    const std::uint64_t budget = std::max<std::uint64_t>(opts.max_steps - steps, 16);
    const double t_end = std::fmin(t + seg_len, t1);
    OdeOptions seg = opts;
    seg.dense_output = true;
    seg.max_steps = budget;
    seg.h0 = std::fmin(opts.h0, std::fmax(t_end - t, opts.h_min));

    const std::size_t base = out.t.size();
    // The segment starts from the last recorded state (a copy: the run appends to out).
    y_start.assign(out.y.back().begin(), out.y.back().end());
    const std::span<const double> ys(y_start);
    const auto run = [&](bool use_stiff) -> tl_core::Status {
      if (t_end - t == 0.0) return {};  // a zero-span segment returns its single start point
      if (!use_stiff) return detail::rk45_run(sys, ys, t, t_end, seg, out, rk45_work);
      if (!esdirk4_work) esdirk4_work.emplace(n);
      return detail::esdirk4_run(sys, ys, t, t_end, seg, out, *esdirk4_work);
    };
    tl_core::Status st = run(stiff);
    if (!st && !stiff) {
      out.t.resize(base);
      out.y.truncate(base);
      stiff = true;
      st = run(true);
    }
    if (!st) return std::unexpected(std::move(st).error());
    const std::size_t added = out.t.size() - base;
    if (added == 0) return tl_core::validation_error("lsoda: internal segment solver returned empty output");
    t = out.t.back();
    steps += added;
    if (!opts.dense_output) {
      out.t.erase(out.t.begin(), out.t.end() - 1);
      out.y.keep_last();
    }
    if (t >= t1) break;
    const double rho =
        jacobian_infinity_norm(sys, t, out.y.back(), jac_work) * std::fmax(t_end - (t_end - seg_len), opts.h_min);
    if (stiff) {
      if (rho < 0.5) stiff = false;
    } else if (rho > 8.0) {
      stiff = true;
    }
  }
  return out;
}

}  // namespace tl_inference::ode_adaptive
