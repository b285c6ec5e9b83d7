// The campaign brief: labelled digests side by side, with the fit and calibration leaders and
// the artifacts that hold near-neutral scenarios.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/report/campaign_digest.hpp"

namespace tl_inference::measurement_combine {

// One digest's line in the brief. The builder fills it by position, so adding or moving a member
// means changing that initialiser as well as the JSON table below.
struct MeasurementCombinationCalibrationCampaignBriefEntry {
  std::string label;
  std::string poi;
  std::string dominant_fit_scenario;
  std::string dominant_calibration_scenario;
  double max_fit_sigma_ratio_to_baseline = 0.0;
  double max_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  // Copied from the count in the digest's aggregate, not taken from the length of the list that
  // follows. A digest read from JSON can hold a count of 2 beside a list of another length, and
  // both are passed on as they are.
  std::uint64_t n_near_neutral_calibration_scenarios = 0;
  std::vector<std::string> near_neutral_calibration_scenarios;
  // Doubles compare exactly, so an entry with a NaN ratio is unequal even to itself, and so is a
  // brief that holds it.
  bool operator==(const MeasurementCombinationCalibrationCampaignBriefEntry&) const = default;
};

struct MeasurementCombinationCalibrationCampaignBriefSummary {
  // The number of digests given, which the builder also makes the length of `labels` and of the
  // brief's entries.
  std::uint64_t n_artifacts = 0;
  std::vector<std::string> labels;
  std::string highest_fit_inflation_label;
  std::string highest_calibration_inflation_label;
  // In input order, the labels whose digest reports a nonzero neutral count; empty when there are
  // none.
  std::vector<std::string> labels_with_near_neutral_calibration;
  bool operator==(const MeasurementCombinationCalibrationCampaignBriefSummary&) const = default;
};

struct MeasurementCombinationCalibrationCampaignBrief {
  // The builder leaves the two versions and the stability at these defaults, so changing a
  // constant changes what new briefs carry. A brief read from JSON can hold other strings.
  std::string schema_version{kCampaignBriefSchemaVersion};
  // True of a built brief because the builder refuses a digest with any other version.
  std::string source_schema_version{kCampaignDigestSchemaVersion};
  std::string stability{kResearchGrade};
  // When this is empty, the Markdown page prints the list in `pois` instead of a single name.
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignBriefEntry> entries;
  MeasurementCombinationCalibrationCampaignBriefSummary aggregate;
  bool operator==(const MeasurementCombinationCalibrationCampaignBrief&) const = default;
};

using LabeledCampaignDigest = std::pair<std::string, MeasurementCombinationCalibrationCampaignDigest>;

using LabeledCampaignDigestHead = std::pair<std::string, MeasurementCombinationCalibrationCampaignDigestHead>;

tl_core::Result<MeasurementCombinationCalibrationCampaignBrief>
build_measurement_combination_calibration_campaign_brief(const std::vector<LabeledCampaignDigest>& digests);
// Takes digests whose rows were only counted. That is enough, because the builder reads the header
// fields and the aggregate and never the rows.
tl_core::Result<MeasurementCombinationCalibrationCampaignBrief>
build_measurement_combination_calibration_campaign_brief(const std::vector<LabeledCampaignDigestHead>& digests);

// Fails on a brief whose schema_version is not the current one; the JSON reader below has no such
// comparison of its own.
tl_core::Result<std::string> render_measurement_combination_calibration_campaign_brief_markdown(
    const MeasurementCombinationCalibrationCampaignBrief& brief);

tl_core::Result<MeasurementCombinationCalibrationCampaignBrief> read_calibration_campaign_brief_json(
    std::string_view text);
std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignBrief& brief);

// Ties each JSON key to a member by pointer. A member can be renamed freely, but a changed key
// string no longer matches briefs already written.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignBriefEntry>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignBriefEntry;
  return record(
      "MeasurementCombinationCalibrationCampaignBriefEntry", field("label", &R::label), field("poi", &R::poi),
      field("dominant_fit_scenario", &R::dominant_fit_scenario),
      field("dominant_calibration_scenario", &R::dominant_calibration_scenario),
      field("max_fit_sigma_ratio_to_baseline", &R::max_fit_sigma_ratio_to_baseline),
      field("max_calibration_mean_sigma_star_to_sigma_ratio", &R::max_calibration_mean_sigma_star_to_sigma_ratio),
      field("n_near_neutral_calibration_scenarios", &R::n_near_neutral_calibration_scenarios),
      field("near_neutral_calibration_scenarios", &R::near_neutral_calibration_scenarios));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignBriefSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignBriefSummary;
  return record("MeasurementCombinationCalibrationCampaignBriefSummary", field("n_artifacts", &R::n_artifacts),
                field("labels", &R::labels), field("highest_fit_inflation_label", &R::highest_fit_inflation_label),
                field("highest_calibration_inflation_label", &R::highest_calibration_inflation_label),
                field("labels_with_near_neutral_calibration", &R::labels_with_near_neutral_calibration));
}

// The entries and the aggregate are records too and go through the two tables above, so a member
// added to either struct has to be added to its own table.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignBrief>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignBrief;
  return record("MeasurementCombinationCalibrationCampaignBrief", field("schema_version", &R::schema_version),
                field("source_schema_version", &R::source_schema_version), field("stability", &R::stability),
                field("shared_poi", &R::shared_poi), field("pois", &R::pois), field("entries", &R::entries),
                field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
