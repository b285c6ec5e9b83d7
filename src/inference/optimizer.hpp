// Bounded quasi-Newton optimizer.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tl_inference::optimizer {

// Carries the outcome of one minimization as a plain value; edm starts as NaN and final_gradient
// empty, so neither can be mistaken for a computed zero.
struct OptimizationResult {
  std::vector<double> x;
  std::string message;
  std::optional<std::vector<double>> final_gradient;
  double fval = 0.0;
  std::uint64_t n_iter = 0;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  double initial_cost = 0.0;
  double edm = std::numeric_limits<double>::quiet_NaN();
  bool converged = false;
};

}  // namespace tl_inference::optimizer
