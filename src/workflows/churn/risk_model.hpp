// The churn risk model: a Cox proportional-hazards fit (Efron ties) with standard errors from
// a central-difference Hessian of the analytic gradient and Wald intervals of the hazard ratios.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"

namespace tl_inference::churn {

struct ChurnRiskModel {
  std::vector<std::string> names;
  std::vector<double> coefficients;
  std::vector<double> se;
  std::vector<double> hazard_ratios;
  std::vector<double> hr_ci_lower;
  std::vector<double> hr_ci_upper;
  double nll = 0.0;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
};

// conf_level must lie in the open interval (0, 1). names are returned as given.
tl_core::Result<ChurnRiskModel> churn_risk_model(std::span<const double> times, std::span<const std::uint8_t> events,
                                                 tl_core::RowMajorView covariates,
                                                 const std::vector<std::string>& names, double conf_level);

// churn_risk_model of the rows rows[0], rows[1], ... of the arrays copied out in that order (a
// resample, a subset), without the copy; every index must be below times.size().
tl_core::Result<ChurnRiskModel> churn_risk_model_rows(std::span<const double> times,
                                                      std::span<const std::uint8_t> events,
                                                      tl_core::RowMajorView covariates,
                                                      std::span<const std::size_t> rows,
                                                      const std::vector<std::string>& names, double conf_level);

// Inverse of a small dense matrix (row-major k × k): closed forms up to 3 × 3, LU with partial
// pivoting above. Absent when the determinant or a pivot is exactly zero.
std::optional<std::vector<double>> small_inverse(std::span<const double> a, std::size_t k);

}  // namespace tl_inference::churn
