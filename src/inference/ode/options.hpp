// Options of the adaptive ODE solvers and their check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "core/error.hpp"

namespace tl_inference::ode_adaptive {

struct OdeOptions {
  double rtol = 1e-6;
  double atol = 1e-9;
  // Not > 0 (0, negative, NaN): the solver picks its first step.
  double h0 = 0.0;
  // Smallest step, and the tolerance with which the end time counts as reached.
  double h_min = 1e-14;
  double h_max = std::numeric_limits<double>::infinity();
  // Step attempts, accepted and rejected together.
  std::uint64_t max_steps = 100000;
  // true: the start point and every accepted step; false: the final point only.
  bool dense_output = true;

  // rtol, atol finite and > 0, max_steps > 0; h0, h_min and h_max are not looked at.
  tl_core::Status validate() const;
};

// Solvers that hold an n x n matrix refuse larger systems before any evaluation: the matrix
// of a state sized from outside input would otherwise exhaust memory.
inline constexpr std::size_t kDenseJacobianLimit = 4096;

// "{name}: ndim()={n} exceeds the dense-Jacobian limit 4096"
std::string dense_limit_message(const char* name, std::size_t n);
// "{name}: exceeded max_steps={max_steps} at t={t} before reaching t1={t1}", times in the
// six-decimal scientific form.
std::string step_budget_message(const char* name, std::uint64_t max_steps, double t, double t1);

}  // namespace tl_inference::ode_adaptive
