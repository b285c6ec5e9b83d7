// Records of the simplified-likelihood document: the diagnostics of its derivation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tl_translate::simplified::schema {

// How the covariance was factorised into a basis.
struct SimplifiedFactorizationDiagnostics {
  std::string method;
  std::uint64_t original_rank = 0;
  std::uint64_t retained_rank = 0;
  double explained_variance_fraction = 0.0;
  double frobenius_residual = 0.0;
  std::uint64_t clipped_negative_eigenvalues = 0;
  double max_clipped_negative_eigenvalue_magnitude = 0.0;
  double input_trace = 0.0;
  double retained_trace = 0.0;
  std::optional<double> stat_covariance_trace;
  std::optional<double> shared_systematic_trace;
};

// How closely the reduced description reproduces the full model.
struct SimplifiedFidelityDiagnostics {
  std::optional<std::uint64_t> nuisance_count_full;
  std::optional<std::uint64_t> nuisance_count_reduced;
  std::optional<std::uint64_t> bins_count;
  std::optional<double> relative_background_cov_residual;
  std::optional<double> max_abs_expected_delta_at_nominal;
  std::optional<double> max_abs_expected_delta_random_draws;
  std::optional<double> qmu_delta_smoke;
  std::optional<double> upper_limit_ratio_smoke;
  std::optional<double> max_abs_yield_delta;
  std::optional<double> max_rel_yield_delta;
};

struct SimplifiedDiagnostics {
  std::optional<SimplifiedFactorizationDiagnostics> factorization;
  std::optional<SimplifiedFidelityDiagnostics> fidelity;
};

}  // namespace tl_translate::simplified::schema
