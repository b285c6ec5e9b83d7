// Experiment arms for covariate adjustment: covariate provenance, the one- and
// multi-covariate arm records, their validation, the reconciliation of the covariate names
// both arms declare, and the sample statistics the adjustments are computed from.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"

namespace tl_inference::variance_reduction {

// When a covariate was measured relative to the start of the treatment. Only pre-treatment
// covariates are admitted: anything measured later may carry the effect itself.
enum class CovariateTiming : unsigned char { PreTreatment, Unknown, PostTreatment, Mixed };

std::string_view timing_text(CovariateTiming t) noexcept;
// The timing of an exact, case-sensitive text form; absent for any other text.
std::optional<CovariateTiming> timing_from_text(std::string_view text) noexcept;

struct CovariateProvenance {
  std::string name;
  CovariateTiming timing = CovariateTiming::PreTreatment;
  std::optional<std::string> source_dataset;

  bool operator==(const CovariateProvenance&) const = default;
};

// One arm with a single covariate (CUPED input).
struct ArmData {
  std::vector<double> outcomes;
  std::vector<double> covariates;
  std::optional<std::string> covariate_name;
  std::optional<CovariateProvenance> covariate_provenance;
  bool pre_treatment_only = true;
};

// One arm with several covariates (CURE input): row i of covariates holds unit i's values,
// one per covariate column (rows of another width recorded as ragged).
struct MultiCovariateArmData {
  std::vector<double> outcomes;
  tl_core::RowMajorMatrix covariates;
  std::vector<std::string> covariate_names;
  std::vector<CovariateProvenance> covariate_provenance;
  bool pre_treatment_only = true;
};

// "CUPED/CURE covariates must be pre-treatment only" unless both arms assert it.
tl_core::Status require_pre_treatment(bool control_pre_treatment_only, bool variant_pre_treatment_only);

tl_core::Status validate_single_covariate_arm(std::string_view label, const ArmData& arm);
// The checks of validate_single_covariate_arm over borrowed values.
tl_core::Status validate_single_covariate_values(std::string_view label, std::span<const double> outcomes,
                                                 std::span<const double> covariates);
tl_core::Status validate_multi_covariate_arm(std::string_view label, const MultiCovariateArmData& arm);
// The checks of validate_multi_covariate_arm over borrowed outcomes and rows.
tl_core::Status validate_covariate_rows(std::string_view label, std::span<const double> outcomes,
                                        const tl_core::RowMajorView& rows);
tl_core::Status validate_covariate_provenance(std::string_view label, const CovariateProvenance& provenance);

tl_core::Result<std::vector<std::string>> normalize_single_covariate_names(std::optional<std::string> control,
                                                                           std::optional<std::string> variant);
tl_core::Result<std::vector<std::string>> normalize_multi_covariate_names(const std::vector<std::string>& control,
                                                                          const std::vector<std::string>& variant,
                                                                          std::size_t p);

tl_core::Result<double> mean(std::span<const double> x);
tl_core::Result<double> sample_variance(std::span<const double> x, double m);
tl_core::Result<double> sample_covariance(std::span<const double> x, std::span<const double> y, double mx, double my);
// Column means of rows with exactly p entries each.
tl_core::Result<std::vector<double>> column_means(const tl_core::RowMajorView& rows, std::size_t p);

}  // namespace tl_inference::variance_reduction
