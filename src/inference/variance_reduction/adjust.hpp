// CUPED and CURE: the difference of two experiment arms adjusted by pre-treatment covariates.
// Both arms are pooled, the centred outcome is regressed on the centred covariates, and each
// arm's mean is shifted by the prediction of how far its covariate means lie from the pooled
// ones. The treatment indicator is not part of the regression.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "inference/variance_reduction/arms.hpp"
#include "inference/variance_reduction/regression.hpp"

namespace tl_inference::variance_reduction {

enum class VarianceReductionMethod : unsigned char { Cuped, Cure };

std::string_view method_text(VarianceReductionMethod m) noexcept;

struct CureResult {
  VarianceReductionMethod method = VarianceReductionMethod::Cure;
  double mean_control = 0.0;
  double mean_variant = 0.0;
  double adjusted_mean_control = 0.0;
  double adjusted_mean_variant = 0.0;
  double effect = 0.0;
  std::vector<double> theta;
  double r_squared = 0.0;
  double variance_reduction_factor = 1.0;
  double original_variance = 0.0;
  double adjusted_variance = 0.0;
  double effective_sample_multiplier = 1.0;
  std::size_t num_covariates = 0;
  std::vector<std::string> selected_covariates;
  std::vector<CovariateProvenance> covariate_provenance;
  bool provenance_validated = false;
  RegressionSolver solver = RegressionSolver::Svd;
  std::size_t regression_rank = 0;
  std::optional<double> condition_number;
  std::optional<double> ridge_lambda;
  bool pre_treatment_only = true;
};

struct CupedResult {
  VarianceReductionMethod method = VarianceReductionMethod::Cuped;
  double mean_control = 0.0;
  double mean_variant = 0.0;
  double adjusted_mean_control = 0.0;
  double adjusted_mean_variant = 0.0;
  double effect = 0.0;
  double theta = 0.0;
  double rho = 0.0;
  double r_squared = 0.0;
  double variance_reduction_factor = 1.0;
  double original_variance = 0.0;
  double adjusted_variance = 0.0;
  double effective_sample_multiplier = 1.0;
  std::size_t num_covariates = 1;
  std::vector<std::string> selected_covariates;
  std::vector<CovariateProvenance> covariate_provenance;
  bool provenance_validated = false;
  RegressionSolver solver = RegressionSolver::Svd;
  std::size_t regression_rank = 0;
  std::optional<double> condition_number;
  std::optional<double> ridge_lambda;
  bool pre_treatment_only = true;
};

// Borrowed forms of the arm records for callers that hold the values elsewhere (large arrays
// from buffers): the adjustment reads them in place.
struct SingleArmView {
  std::span<const double> outcomes;
  std::span<const double> covariates;
  std::optional<std::string> covariate_name;
  std::optional<CovariateProvenance> covariate_provenance;
  bool pre_treatment_only = true;
};

struct MultiCovariateArmView {
  std::span<const double> outcomes;
  tl_core::RowMajorView covariates;
  std::vector<std::string> covariate_names;
  std::vector<CovariateProvenance> covariate_provenance;
  bool pre_treatment_only = true;
};

tl_core::Result<CureResult> cure_adjust(const MultiCovariateArmData& control, const MultiCovariateArmData& variant);
tl_core::Result<CureResult> cure_adjust(const MultiCovariateArmView& control, const MultiCovariateArmView& variant);
tl_core::Result<CupedResult> cuped_adjust(const ArmData& control, const ArmData& variant);
tl_core::Result<CupedResult> cuped_adjust(const SingleArmView& control, const SingleArmView& variant);

}  // namespace tl_inference::variance_reduction
