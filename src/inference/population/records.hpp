// The records of the FOCE family: the estimator's configuration, the option records of the
// iterative two-stage and importance-sampling methods, the covariance-step record and the
// result that every population fit (FOCE family and SAEM) returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inference/population/omega.hpp"

namespace tl_inference::foce {

struct FoceConfig {
  std::optional<double> lloq;
  std::vector<bool> omega_fixed;
  std::size_t max_outer_iter = 100;
  std::size_t max_inner_iter = 20;
  double tol = 1e-4;
  double rel_tol = 1e-8;
  double omega_damping = 0.7;
  double omega_max_ratio = 100.0;
  bool interaction = true;
  bool estimate_sigma = true;
  bool diagonal_omega = false;
};

struct ItsConfig {
  std::size_t max_iter = 30;
  std::size_t max_individual_iter = 60;
  double tol = 1e-4;
  double omega_damping = 0.3;
};

struct ImpConfig {
  std::size_t n_iter = 15;
  std::size_t n_samples = 300;
  double proposal_scale = 1.0;
  std::uint64_t seed = 42;
  double tol = 1e-4;
  bool e_only = false;
};

struct ImpDiagnostics {
  std::vector<double> ofv_trace;
  std::vector<double> ess_fraction_trace;
  std::vector<double> max_weight_trace;
};

// The sandwich covariance step (covariance = 2 R^-1,
// R the Hessian of -2 log L).
struct CovarianceStepResult {
  std::vector<std::string> parameter_names;
  Matrix r_matrix;
  Matrix s_matrix;
  Matrix covariance;
  Matrix robust_covariance;
  std::vector<double> se;
  std::vector<double> rse_pct;
  std::vector<double> r_eigenvalues;
  double r_condition_number = 0.0;
};

struct FoceResult {
  std::vector<double> theta;
  // Standard deviations of the final Omega.
  std::vector<double> omega;
  OmegaMatrix omega_matrix;
  Matrix correlation;
  std::vector<std::vector<double>> eta;
  std::optional<CovarianceStepResult> covariance_step;
  double ofv = 0.0;
  std::size_t n_iter = 0;
  double sigma = 0.0;
  double sigma_init = 0.0;
  bool converged = false;
};

// The largest finite double: the objective that cannot be evaluated.
inline constexpr double kOfvUnavailable = 1.7976931348623157e308;

}  // namespace tl_inference::foce
