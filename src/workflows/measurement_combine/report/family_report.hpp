// The family report: labelled briefs as families, each with its highest fit and calibration
// inflation recomputed from the brief's entries, and the leading family on each axis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/report/campaign_brief.hpp"

namespace tl_inference::measurement_combine {

// One family, made from one labelled brief; the counts and label lists are copied, while the
// highest values and artifacts are worked out from the brief's entries when it has any.
struct MeasurementCombinationCalibrationCampaignFamilyReportEntry {
  std::string label;
  // The brief's own POI, not the report's; the page prints it in the POIs column, or pois joined
  // by commas when it is unset.
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  // Copied from the brief's aggregate, so it need not equal the number of entries the maxima were
  // taken over.
  std::uint64_t n_artifacts = 0;
  std::vector<std::string> artifact_labels;
  // Falls back to the brief's own leader label when the brief has no entries.
  std::string highest_fit_inflation_artifact;
  // The 0.0 is only the default; the builder starts from -inf, which stays when the brief has no
  // entries or no ratio above it.
  double highest_fit_inflation_value = 0.0;
  std::string highest_calibration_inflation_artifact;
  double highest_calibration_inflation_value = 0.0;
  // One label here is enough to put the family into families_with_near_neutral_calibration.
  std::vector<std::string> labels_with_near_neutral_calibration;
  bool has_mixed_pois = false;
  bool operator==(const MeasurementCombinationCalibrationCampaignFamilyReportEntry&) const = default;
};

// Figures over all families; the label lists follow the order of the briefs.
struct MeasurementCombinationCalibrationCampaignFamilyReportSummary {
  std::uint64_t n_families = 0;
  // Plain sum of the families' n_artifacts, so an artifact counted in two briefs counts twice.
  std::uint64_t n_total_artifacts = 0;
  std::vector<std::string> family_labels;
  // Families are ranked by their highest value, so this names the family and its entry names the
  // artifact within it.
  std::string family_with_highest_fit_inflation;
  std::string family_with_highest_calibration_inflation;
  std::vector<std::string> families_with_mixed_pois;
  std::vector<std::string> families_with_near_neutral_calibration;
  bool operator==(const MeasurementCombinationCalibrationCampaignFamilyReportSummary&) const = default;
};

struct MeasurementCombinationCalibrationCampaignFamilyReport {
  std::string schema_version{kFamilyReportSchemaVersion};
  // The version each input brief must carry; the builder rejects another one.
  std::string source_schema_version{kCampaignBriefSchemaVersion};
  std::string stability{kResearchGrade};
  // Both this and pois come from the union of all briefs' POIs, not from one brief.
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignFamilyReportEntry> families;
  MeasurementCombinationCalibrationCampaignFamilyReportSummary aggregate;
  bool operator==(const MeasurementCombinationCalibrationCampaignFamilyReport&) const = default;
};

using LabeledCampaignBrief = std::pair<std::string, MeasurementCombinationCalibrationCampaignBrief>;

// Fails with a validation error on an empty list or on the first brief with another
// schema_version; no partial report is returned.
tl_core::Result<MeasurementCombinationCalibrationCampaignFamilyReport>
build_measurement_combination_calibration_campaign_family_report(const std::vector<LabeledCampaignBrief>& briefs);

// Checks the report's schema_version itself, since a report can also come from JSON.
tl_core::Result<std::string> render_measurement_combination_calibration_campaign_family_report_markdown(
    const MeasurementCombinationCalibrationCampaignFamilyReport& report);

tl_core::Result<MeasurementCombinationCalibrationCampaignFamilyReport> read_calibration_campaign_family_report_json(
    std::string_view text);
std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignFamilyReport& report);

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignFamilyReportEntry>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignFamilyReportEntry;
  // Member pointers tie each quoted name to its struct member, so a member renamed in C++ can keep
  // its field name in the record.
  return record("MeasurementCombinationCalibrationCampaignFamilyReportEntry", field("label", &R::label),
                field("shared_poi", &R::shared_poi), field("pois", &R::pois), field("n_artifacts", &R::n_artifacts),
                field("artifact_labels", &R::artifact_labels),
                field("highest_fit_inflation_artifact", &R::highest_fit_inflation_artifact),
                field("highest_fit_inflation_value", &R::highest_fit_inflation_value),
                field("highest_calibration_inflation_artifact", &R::highest_calibration_inflation_artifact),
                field("highest_calibration_inflation_value", &R::highest_calibration_inflation_value),
                field("labels_with_near_neutral_calibration", &R::labels_with_near_neutral_calibration),
                field("has_mixed_pois", &R::has_mixed_pois));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignFamilyReportSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignFamilyReportSummary;
  return record("MeasurementCombinationCalibrationCampaignFamilyReportSummary", field("n_families", &R::n_families),
                field("n_total_artifacts", &R::n_total_artifacts), field("family_labels", &R::family_labels),
                field("family_with_highest_fit_inflation", &R::family_with_highest_fit_inflation),
                field("family_with_highest_calibration_inflation", &R::family_with_highest_calibration_inflation),
                field("families_with_mixed_pois", &R::families_with_mixed_pois),
                field("families_with_near_neutral_calibration", &R::families_with_near_neutral_calibration));
}

// The families and aggregate members hold structs themselves, described by the two overloads
// above.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignFamilyReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignFamilyReport;
  return record("MeasurementCombinationCalibrationCampaignFamilyReport", field("schema_version", &R::schema_version),
                field("source_schema_version", &R::source_schema_version), field("stability", &R::stability),
                field("shared_poi", &R::shared_poi), field("pois", &R::pois), field("families", &R::families),
                field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
