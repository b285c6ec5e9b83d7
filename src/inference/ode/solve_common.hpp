// Argument checks and step clamps shared by the adaptive one-method solvers (rk45, esdirk4).
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>

#include "core/error.hpp"
#include "inference/ode/options.hpp"

namespace tl_inference::ode_adaptive::detail {

// Options, then the length of y0, then (for solvers holding a dense matrix) the size limit,
// then finite times, then their order.
inline tl_core::Status check_solve_args(const char* name, std::size_t n, std::span<const double> y0, double t0,
                                        double t1, const OdeOptions& opts, bool dense_matrix) {
  TL_TRY_VOID(opts.validate());
  if (y0.size() != n) {
    return tl_core::validation_error(std::string(name) + ": y0.len()=" + std::to_string(y0.size()) +
                                     " != ndim()=" + std::to_string(n));
  }
  if (dense_matrix && n > kDenseJacobianLimit) return tl_core::validation_error(dense_limit_message(name, n));
  if (!std::isfinite(t0) || !std::isfinite(t1)) {
    return tl_core::validation_error(std::string(name) + ": t0/t1 must be finite");
  }
  if (t0 > t1) return tl_core::validation_error(std::string(name) + ": requires t1 >= t0");
  return {};
}

// std::fmax and std::fmin bit for bit (a NaN operand is ignored; of two NaNs the first and of
// two zeros of either sign the second is returned), written out so that they stay inline.
inline double fmax_inline(double a, double b) { return (a > b || b != b) ? a : b; }
inline double fmin_inline(double a, double b) { return (a < b || b != b) ? a : b; }

// First proposal: h0 when > 0, else a thousandth of the span within [h_min, h_max]; never
// beyond the span. fmin/fmax ignore a NaN operand.
inline double first_step(const OdeOptions& opts, double span) {
  double h = opts.h0 > 0.0 ? opts.h0 : std::fmin(std::fmax(0.001 * span, opts.h_min), opts.h_max);
  return std::fmin(h, span);
}

// Step of one attempt: cut to the time left, raised to h_min, h_max applied last.
inline double attempt_step(double h, double t_left, const OdeOptions& opts) {
  return fmin_inline(fmax_inline(fmin_inline(h, t_left), opts.h_min), opts.h_max);
}

// Root mean square of a sum of squares over n components (0 for n = 0).
inline double rms(double sum_sq, std::size_t n) { return n == 0 ? 0.0 : std::sqrt(sum_sq / static_cast<double>(n)); }

}  // namespace tl_inference::ode_adaptive::detail
