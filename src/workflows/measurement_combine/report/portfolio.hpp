// The portfolio report: labelled family matrices as portfolios, each condensed to its largest
// fit, calibration and joint values, ranked and compared pairwise on the three axes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/report/family_matrix.hpp"

namespace tl_inference::measurement_combine {

// One input matrix in condensed form; label is the one paired with the matrix, and the rest is
// copied or reduced from it.
struct MeasurementCombinationCalibrationCampaignPortfolioEntry {
  std::string label;
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  // Taken from the matrix summary, not counted from its families list.
  std::uint64_t n_families = 0;
  // The matrix's joint severity leader, copied as it is and not worked out from
  // max_joint_severity.
  std::string family_leader;
  // The three maxima are independent and may come from different families; the builder leaves -inf
  // when the matrix has no families, so 0.0 is only the default.
  double max_fit_inflation = 0.0;
  double max_calibration_inflation = 0.0;
  double max_joint_severity = 0.0;
  // The three orders list families inside this portfolio, not portfolios.
  std::vector<std::string> fit_order;
  std::vector<std::string> calibration_order;
  std::vector<std::string> joint_order;
  // Worked out from the matrix's shared_poi and pois; the same flag puts the label into
  // portfolios_with_mixed_pois.
  bool has_mixed_pois = false;
  bool operator==(const MeasurementCombinationCalibrationCampaignPortfolioEntry&) const = default;
};

// The family relation's fields, with portfolio entries as its sides.
struct MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation {
  // The entry that comes earlier in entries: A, B, C give the pairs A-B, A-C and B-C.
  std::string lhs;
  std::string rhs;
  // The lhs maximum less the rhs maximum, so 1.5 against 1.25 gives 0.25, and a positive number
  // means lhs is larger.
  double lhs_fit_minus_rhs = 0.0;
  double lhs_calibration_minus_rhs = 0.0;
  double lhs_joint_minus_rhs = 0.0;
  std::string fit_dominance;
  std::string calibration_dominance;
  std::string joint_dominance;
  // True when the two pois lists are equal element by element, order included.
  bool same_poi_coverage = false;
  // A NaN difference, as two -inf maxima produce, makes a relation unequal even to its own copy.
  bool operator==(const MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation&) const = default;
};

struct MeasurementCombinationCalibrationCampaignPortfolioSummary {
  std::uint64_t n_portfolios = 0;
  // In input order with duplicates kept, since labels are not compared.
  std::vector<std::string> portfolio_labels;
  // The three leaders are ranked separately, each by its own maximum, so they can be three
  // different portfolios.
  std::string portfolio_with_highest_fit_inflation;
  std::string portfolio_with_highest_calibration_inflation;
  std::string portfolio_with_highest_joint_severity;
  std::vector<std::string> portfolios_with_mixed_pois;
  bool operator==(const MeasurementCombinationCalibrationCampaignPortfolioSummary&) const = default;
};

struct MeasurementCombinationCalibrationCampaignPortfolioReport {
  std::string schema_version{kPortfolioSchemaVersion};
  // Also the version each input matrix has to carry for the build to succeed.
  std::string source_schema_version{kFamilyMatrixSchemaVersion};
  std::string stability{kResearchGrade};
  std::optional<std::string> shared_poi;
  // The union of the POIs of all matrices; shared_poi is derived from the same union.
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignPortfolioEntry> entries;
  // One relation per unordered pair, so n entries give n * (n - 1) / 2, and a single portfolio
  // gives an empty list.
  std::vector<MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation> pairwise;
  MeasurementCombinationCalibrationCampaignPortfolioSummary aggregate;
  bool operator==(const MeasurementCombinationCalibrationCampaignPortfolioReport&) const = default;
};

using LabeledFamilyMatrix = std::pair<std::string, MeasurementCombinationCalibrationCampaignFamilyMatrix>;

// Returns a validation error for an empty list or a matrix with another schema_version, naming its
// label in the second case.
tl_core::Result<MeasurementCombinationCalibrationCampaignPortfolioReport>
build_measurement_combination_calibration_campaign_portfolio_report(const std::vector<LabeledFamilyMatrix>& matrices);

tl_core::Result<std::string> render_measurement_combination_calibration_campaign_portfolio_markdown(
    const MeasurementCombinationCalibrationCampaignPortfolioReport& report);

// The text is parsed into the struct; no schema_version comparison is made in this function.
tl_core::Result<MeasurementCombinationCalibrationCampaignPortfolioReport> read_calibration_campaign_portfolio_json(
    std::string_view text);
std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignPortfolioReport& report);

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignPortfolioEntry>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignPortfolioEntry;
  return record("MeasurementCombinationCalibrationCampaignPortfolioEntry", field("label", &R::label),
                field("shared_poi", &R::shared_poi), field("pois", &R::pois), field("n_families", &R::n_families),
                field("family_leader", &R::family_leader), field("max_fit_inflation", &R::max_fit_inflation),
                field("max_calibration_inflation", &R::max_calibration_inflation),
                field("max_joint_severity", &R::max_joint_severity), field("fit_order", &R::fit_order),
                field("calibration_order", &R::calibration_order), field("joint_order", &R::joint_order),
                field("has_mixed_pois", &R::has_mixed_pois));
}

constexpr auto json_record(
    tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation;
  // Same field names as the family relation's record, but tied to this struct, since the two types
  // are unrelated in C++.
  return record("MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation", field("lhs", &R::lhs),
                field("rhs", &R::rhs), field("lhs_fit_minus_rhs", &R::lhs_fit_minus_rhs),
                field("lhs_calibration_minus_rhs", &R::lhs_calibration_minus_rhs),
                field("lhs_joint_minus_rhs", &R::lhs_joint_minus_rhs), field("fit_dominance", &R::fit_dominance),
                field("calibration_dominance", &R::calibration_dominance),
                field("joint_dominance", &R::joint_dominance), field("same_poi_coverage", &R::same_poi_coverage));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignPortfolioSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignPortfolioSummary;
  return record("MeasurementCombinationCalibrationCampaignPortfolioSummary", field("n_portfolios", &R::n_portfolios),
                field("portfolio_labels", &R::portfolio_labels),
                field("portfolio_with_highest_fit_inflation", &R::portfolio_with_highest_fit_inflation),
                field("portfolio_with_highest_calibration_inflation", &R::portfolio_with_highest_calibration_inflation),
                field("portfolio_with_highest_joint_severity", &R::portfolio_with_highest_joint_severity),
                field("portfolios_with_mixed_pois", &R::portfolios_with_mixed_pois));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignPortfolioReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignPortfolioReport;
  // entries, pairwise and aggregate hold structs described by the three overloads above.
  return record("MeasurementCombinationCalibrationCampaignPortfolioReport", field("schema_version", &R::schema_version),
                field("source_schema_version", &R::source_schema_version), field("stability", &R::stability),
                field("shared_poi", &R::shared_poi), field("pois", &R::pois), field("entries", &R::entries),
                field("pairwise", &R::pairwise), field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
