// Result record of a full maximum-likelihood fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tl_core {

struct FitResult {
  std::vector<double> parameters;
  std::vector<double> uncertainties;
  std::optional<std::vector<double>> covariance;  // n*n, column by column
  double nll = 0.0;
  bool converged = false;
  std::uint64_t n_iter = 0;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  std::string termination_reason;
  double final_grad_norm = 0.0;  // NaN when the optimizer reports no gradient
  double initial_nll = 0.0;
  std::uint64_t n_active_bounds = 0;
  double edm = 0.0;  // NaN when unavailable
  std::vector<std::string> warnings;
};

}  // namespace tl_core
