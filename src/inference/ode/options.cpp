#include "inference/ode/options.hpp"

#include <cmath>

#include "support/numtext.hpp"

namespace tl_inference::ode_adaptive {

namespace {
bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }
}  // namespace

tl_core::Status OdeOptions::validate() const {
  if (!finite_positive(rtol)) return tl_core::validation_error("rtol must be finite and > 0");
  if (!finite_positive(atol)) return tl_core::validation_error("atol must be finite and > 0");
  if (max_steps == 0) return tl_core::validation_error("max_steps must be > 0");
  return {};
}

std::string dense_limit_message(const char* name, std::size_t n) {
  return std::string(name) + ": ndim()=" + std::to_string(n) + " exceeds the dense-Jacobian limit " +
         std::to_string(kDenseJacobianLimit);
}

std::string step_budget_message(const char* name, std::uint64_t max_steps, double t, double t1) {
  return std::string(name) + ": exceeded max_steps=" + std::to_string(max_steps) + " at t=" + tl_support::fmt_sci6(t) +
         " before reaching t1=" + tl_support::fmt_sci6(t1);
}

}  // namespace tl_inference::ode_adaptive
