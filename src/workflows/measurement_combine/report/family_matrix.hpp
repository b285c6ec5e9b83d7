// The family matrix: one family report ranked three times (fit, calibration, and their product
// as joint severity) with every pair of families compared on the same three axes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/report/family_report.hpp"

namespace tl_inference::measurement_combine {

// One family's row: the portfolio builder reads the three doubles to find its maxima, and the
// Markdown page prints each member as one table column.
struct MeasurementCombinationCalibrationCampaignFamilyMatrixEntry {
  std::string label;
  // The family report leaves its value of the same name at -inf for a brief without entries, so a
  // reader here should not count on a finite number.
  double highest_fit_inflation_value = 0.0;
  double highest_calibration_inflation_value = 0.0;
  // The portfolio builder takes its joint maximum from this stored score and does not multiply the
  // two ratios again, so a changed ratio needs a changed score.
  double joint_severity_score = 0.0;
  std::uint64_t fit_rank = 0;
  std::uint64_t calibration_rank = 0;
  std::uint64_t joint_rank = 0;
  std::uint64_t n_artifacts = 0;
  bool has_mixed_pois = false;
  bool operator==(const MeasurementCombinationCalibrationCampaignFamilyMatrixEntry&) const = default;
};

// Two families compared on the fit, calibration and joint axes; lhs and rhs hold labels, not
// indices, so a relation can be read without the families list.
struct MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation {
  std::string lhs;
  std::string rhs;
  // The sign carries the direction: lhs at 1.5 against rhs at 1.25 is 0.25, and swapping the sides
  // gives -0.25.
  double lhs_fit_minus_rhs = 0.0;
  double lhs_calibration_minus_rhs = 0.0;
  double lhs_joint_minus_rhs = 0.0;
  std::string fit_dominance;
  std::string calibration_dominance;
  std::string joint_dominance;
  bool same_poi_coverage = false;
  bool operator==(const MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation&) const = default;
};

// Labels ordered per axis plus the joint leader; the portfolio builder copies the three orders,
// the leader and n_families from here and does not work them out from the families.
struct MeasurementCombinationCalibrationCampaignFamilyMatrixSummary {
  std::uint64_t n_families = 0;
  std::vector<std::string> fit_order;
  std::vector<std::string> calibration_order;
  std::vector<std::string> joint_order;
  std::string family_with_highest_joint_severity;
  std::vector<std::string> families_with_mixed_pois;
  bool operator==(const MeasurementCombinationCalibrationCampaignFamilyMatrixSummary&) const = default;
};

struct MeasurementCombinationCalibrationCampaignFamilyMatrix {
  // The default gives a freshly built matrix the version that the Markdown renderer and the
  // portfolio builder both insist on; a matrix read from JSON may carry another.
  std::string schema_version{kFamilyMatrixSchemaVersion};
  std::string source_schema_version{kFamilyReportSchemaVersion};
  std::string stability{kResearchGrade};
  // When set, the page prints this one name and ignores pois; when unset, it lists pois.
  std::optional<std::string> shared_poi;
  // The portfolio builder adds these names to its own union and compares two such lists for
  // same_poi_coverage.
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignFamilyMatrixEntry> families;
  std::vector<MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation> pairwise;
  MeasurementCombinationCalibrationCampaignFamilyMatrixSummary aggregate;
  bool operator==(const MeasurementCombinationCalibrationCampaignFamilyMatrix&) const = default;
};

tl_core::Result<MeasurementCombinationCalibrationCampaignFamilyMatrix>
build_measurement_combination_calibration_campaign_family_matrix(
    const MeasurementCombinationCalibrationCampaignFamilyReport& report);

// Returns a validation error when matrix.schema_version differs from kFamilyMatrixSchemaVersion,
// otherwise the whole page as one string.
tl_core::Result<std::string> render_measurement_combination_calibration_campaign_family_matrix_markdown(
    const MeasurementCombinationCalibrationCampaignFamilyMatrix& matrix);

tl_core::Result<MeasurementCombinationCalibrationCampaignFamilyMatrix> read_calibration_campaign_family_matrix_json(
    std::string_view text);
std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignFamilyMatrix& matrix);

// The unused tag argument only selects the overload by type; the function lives in the namespace
// of the struct, so argument-dependent lookup can find it.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignFamilyMatrixEntry>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignFamilyMatrixEntry;
  // A member added to the struct needs a field here too, or the record will not know it although
  // operator== compares it.
  return record("MeasurementCombinationCalibrationCampaignFamilyMatrixEntry", field("label", &R::label),
                field("highest_fit_inflation_value", &R::highest_fit_inflation_value),
                field("highest_calibration_inflation_value", &R::highest_calibration_inflation_value),
                field("joint_severity_score", &R::joint_severity_score), field("fit_rank", &R::fit_rank),
                field("calibration_rank", &R::calibration_rank), field("joint_rank", &R::joint_rank),
                field("n_artifacts", &R::n_artifacts), field("has_mixed_pois", &R::has_mixed_pois));
}

constexpr auto json_record(
    tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation;
  return record("MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation", field("lhs", &R::lhs),
                field("rhs", &R::rhs), field("lhs_fit_minus_rhs", &R::lhs_fit_minus_rhs),
                field("lhs_calibration_minus_rhs", &R::lhs_calibration_minus_rhs),
                field("lhs_joint_minus_rhs", &R::lhs_joint_minus_rhs), field("fit_dominance", &R::fit_dominance),
                field("calibration_dominance", &R::calibration_dominance),
                field("joint_dominance", &R::joint_dominance), field("same_poi_coverage", &R::same_poi_coverage));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignFamilyMatrixSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignFamilyMatrixSummary;
  return record("MeasurementCombinationCalibrationCampaignFamilyMatrixSummary", field("n_families", &R::n_families),
                field("fit_order", &R::fit_order), field("calibration_order", &R::calibration_order),
                field("joint_order", &R::joint_order),
                field("family_with_highest_joint_severity", &R::family_with_highest_joint_severity),
                field("families_with_mixed_pois", &R::families_with_mixed_pois));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignFamilyMatrix>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignFamilyMatrix;
  // families, pairwise and aggregate hold structs of their own, whose records are the three
  // overloads above.
  return record("MeasurementCombinationCalibrationCampaignFamilyMatrix", field("schema_version", &R::schema_version),
                field("source_schema_version", &R::source_schema_version), field("stability", &R::stability),
                field("shared_poi", &R::shared_poi), field("pois", &R::pois), field("families", &R::families),
                field("pairwise", &R::pairwise), field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
