/*
 * Rejects unusable tolerances and an empty step budget before a solve starts, and builds the error
 * texts that the solvers share, prefixed with the name each caller passes.
 */
#include "inference/ode/options.hpp"

#include <cmath>

#include "core/checks.hpp"
#include "support/numtext.hpp"

namespace tl_inference::ode_adaptive {

tl_core::Status OdeOptions::validate() const {
  // The first failing check returns, so a bad rtol hides a bad atol.
  TL_TRY_VOID(tl_core::check_positive_finite({}, "rtol", rtol));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "atol", atol));
  if (max_steps == 0) return tl_core::validation_error("max_steps must be > 0");
  return {};
}

std::string dense_limit_message(const char* name, std::size_t n) {
  return std::string(name) + ": ndim()=" + std::to_string(n) + " exceeds the dense-Jacobian limit " +
         std::to_string(kDenseJacobianLimit);
}

// Here t is how far the solve got: rk45 passes its last accepted time, lsoda the end of its last
// finished segment.
std::string step_budget_message(const char* name, std::uint64_t max_steps, double t, double t1) {
  return std::string(name) + ": exceeded max_steps=" + std::to_string(max_steps) + " at t=" + tl_support::fmt_sci6(t) +
         " before reaching t1=" + tl_support::fmt_sci6(t1);
}

}  // namespace tl_inference::ode_adaptive
