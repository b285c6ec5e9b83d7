// Least-squares coefficients of a centred outcome on centred covariates, by a thresholded
// singular-value solve, falling back to ridge regression with an escalating penalty when the
// design is rank-deficient, badly conditioned, or the solve is not finite.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"

namespace tl_inference::variance_reduction {

enum class RegressionSolver : unsigned char { Svd, Ridge };

std::string_view solver_text(RegressionSolver s) noexcept;

struct RegressionSolution {
  // σmax / σmin over the singular values above the tolerance; describes X whichever solver ran.
  std::optional<double> condition_number;
  // Penalty of the ridge attempt that succeeded; absent for the singular-value solve.
  std::optional<double> ridge_lambda;
  std::vector<double> theta;
  std::size_t rank = 0;
  RegressionSolver solver = RegressionSolver::Svd;
};

// X is n×p, y has n entries; both are expected centred by the caller and are not changed.
// Errors: Validation "pre-treatment covariates have zero pooled variance" when every singular
// value is at or below 1e-12; Computation when no ridge attempt gives finite coefficients.
tl_core::Result<RegressionSolution> solve_regression_with_guardrails(const Eigen::MatrixXd& x,
                                                                     const Eigen::VectorXd& y);

// The same solve, overwriting x and y with their factorisation (no copy of a large design).
tl_core::Result<RegressionSolution> solve_regression_with_guardrails_in_place(Eigen::Ref<Eigen::MatrixXd> x,
                                                                              Eigen::Ref<Eigen::VectorXd> y);

// The same solve for a single centred column x of n entries, given only sxx = xᵀx and
// sxy = xᵀy (the decomposition of one column is known in closed form).
tl_core::Result<RegressionSolution> solve_single_column(double sxx, double sxy, std::size_t n);

}  // namespace tl_inference::variance_reduction
