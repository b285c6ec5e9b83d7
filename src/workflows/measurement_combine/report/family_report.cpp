/*
 * Turns labelled campaign briefs into one family report, and reads or writes that report as JSON.
 * The builder makes a single pass over the briefs, filling one entry from each, recomputing its
 * highest fit and calibration ratios from the brief's entries, and collecting POIs and labels on
 * the way. Only after that pass are the leading families ranked, since the ranking needs the
 * finished entries. An empty input or a brief with another schema version ends the build with a
 * validation error.
 */
#include "workflows/measurement_combine/report/family_report.hpp"

#include <limits>

#include "support/json_write.hpp"
#include "workflows/measurement_combine/report/ranking.hpp"

namespace tl_inference::measurement_combine {

namespace {

// The larger of the running value and x; a NaN x never replaces it.
void keep_max(double& running, double x) {
  if (x > running) running = x;
}

}  // namespace

// Families keep the order of the briefs, and labels are not compared with each other, so two
// briefs with one label give two families.
tl_core::Result<MeasurementCombinationCalibrationCampaignFamilyReport>
build_measurement_combination_calibration_campaign_family_report(const std::vector<LabeledCampaignBrief>& briefs) {
  if (briefs.empty())
    return tl_core::validation_error("calibration campaign family report requires at least one brief");

  MeasurementCombinationCalibrationCampaignFamilyReport report;
  auto& agg = report.aggregate;
  PoiUnion pois;
  report.families.reserve(briefs.size());
  std::vector<RankedItem> items;
  for (const auto& [label, brief] : briefs) {
    if (brief.schema_version != kCampaignBriefSchemaVersion) {
      return tl_core::validation_error("unsupported calibration campaign brief schema_version '" +
                                       brief.schema_version + "' for '" + label + "'");
    }
    pois.add_all(brief.pois);
    agg.family_labels.push_back(label);
    const bool mixed = mixes_pois(brief.shared_poi, brief.pois);
    if (mixed) agg.families_with_mixed_pois.push_back(label);
    if (!brief.aggregate.labels_with_near_neutral_calibration.empty())
      agg.families_with_near_neutral_calibration.push_back(label);

    MeasurementCombinationCalibrationCampaignFamilyReportEntry e;
    e.label = label;
    e.shared_poi = brief.shared_poi;
    e.pois = brief.pois;
    e.n_artifacts = brief.aggregate.n_artifacts;
    e.artifact_labels = brief.aggregate.labels;
    e.labels_with_near_neutral_calibration = brief.aggregate.labels_with_near_neutral_calibration;
    e.has_mixed_pois = mixed;
    // Starting at -inf lets the first finite ratio replace it: ratios 1.2, NaN, 1.5 take the value
    // through 1.2, 1.2, 1.5. If each one is NaN, -inf remains.
    e.highest_fit_inflation_value = -std::numeric_limits<double>::infinity();
    e.highest_calibration_inflation_value = -std::numeric_limits<double>::infinity();
    for (const auto& be : brief.entries) {
      keep_max(e.highest_fit_inflation_value, be.max_fit_sigma_ratio_to_baseline);
      keep_max(e.highest_calibration_inflation_value, be.max_calibration_mean_sigma_star_to_sigma_ratio);
    }
    if (brief.entries.empty()) {
      // Without entries the brief's own leaders stand, and the values stay at -inf (null).
      e.highest_fit_inflation_artifact = brief.aggregate.highest_fit_inflation_label;
      e.highest_calibration_inflation_artifact = brief.aggregate.highest_calibration_inflation_label;
    } else {
      // The artifact name comes from rank_items, not from keep_max, so both have to be fed the
      // same ratios for name and value to match. front needs the non-empty list that this branch
      // ensures.
      items.clear();
      for (const auto& be : brief.entries) items.push_back({be.label, be.max_fit_sigma_ratio_to_baseline});
      e.highest_fit_inflation_artifact = std::string(rank_items(items).front().name);
      items.clear();
      for (const auto& be : brief.entries)
        items.push_back({be.label, be.max_calibration_mean_sigma_star_to_sigma_ratio});
      e.highest_calibration_inflation_artifact = std::string(rank_items(items).front().name);
    }
    // Adds the brief's own count, not the number of its entries: counts 3 and 4 give 7.
    agg.n_total_artifacts += brief.aggregate.n_artifacts;
    report.families.push_back(std::move(e));
  }

  // The empty check at the top guarantees at least one family here. A family without entries
  // competes with -inf.
  items.clear();
  for (const auto& f : report.families) items.push_back({f.label, f.highest_fit_inflation_value});
  agg.family_with_highest_fit_inflation = std::string(rank_items(items).front().name);
  items.clear();
  for (const auto& f : report.families) items.push_back({f.label, f.highest_calibration_inflation_value});
  agg.family_with_highest_calibration_inflation = std::string(rank_items(items).front().name);

  agg.n_families = briefs.size();
  // Taken from the union of all briefs, so it must be read after the loop.
  report.shared_poi = pois.shared();
  report.pois = pois.names();
  return report;
}

tl_core::Result<MeasurementCombinationCalibrationCampaignFamilyReport> read_calibration_campaign_family_report_json(
    std::string_view text) {
  // No schema_version comparison is made in this function; the Markdown renderer makes its own.
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignFamilyReport>(text));
}

std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignFamilyReport& report) {
  return tl_support::json_write::to_string(report, tl_support::json_write::JsonStyle::pretty);
}

}  // namespace tl_inference::measurement_combine
