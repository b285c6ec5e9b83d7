/*
 * Gathers labelled campaign digests into one brief and converts that brief to and from JSON. Both
 * public builders run the same template, so a full digest and a digest head with equal header and
 * aggregate fields yield equal briefs. Every input is checked before anything is built; then
 * entries and aggregate lists are filled in input order, and the two leaders are ranked last, once
 * all ratios are collected.
 */
#include "workflows/measurement_combine/report/campaign_brief.hpp"

#include "support/json_write.hpp"
#include "workflows/measurement_combine/report/ranking.hpp"

namespace tl_inference::measurement_combine {

namespace {

template <class Digest>
tl_core::Result<MeasurementCombinationCalibrationCampaignBrief> build_brief(
    const std::vector<std::pair<std::string, Digest>>& digests) {
  // Must stay ahead of the ranking, since front() on an empty ranked list would be undefined.
  if (digests.empty()) return tl_core::validation_error("calibration campaign brief requires at least one digest");
  PoiUnion pois;
  // A pass of its own, so an unsupported digest fails before any entry is built; the first bad one
  // in input order is the one named in the error.
  for (const auto& [label, digest] : digests) {
    if (digest.schema_version != kCampaignDigestSchemaVersion) {
      return tl_core::validation_error("unsupported calibration campaign summary schema_version '" +
                                       digest.schema_version + "' for '" + label + "'");
    }
    pois.add(digest.poi);
  }

  MeasurementCombinationCalibrationCampaignBrief brief;
  auto& agg = brief.aggregate;
  std::vector<RankedItem> fit_items, calibration_items;
  fit_items.reserve(digests.size());
  calibration_items.reserve(digests.size());
  brief.entries.reserve(digests.size());
  for (const auto& [label, digest] : digests) {
    const auto& da = digest.aggregate;
    agg.labels.push_back(label);
    // The digest's own count decides, not the length of its list.
    if (da.n_calibration_neutral_scenarios != 0) agg.labels_with_near_neutral_calibration.push_back(label);
    // Positional initialisation: the values must follow the member order of the entry struct.
    // Neighbouring strings and neighbouring ratios share a type, so a swapped pair would still
    // compile.
    brief.entries.push_back({label, digest.poi, digest.dominant_fit_scenario, digest.dominant_calibration_scenario,
                             da.max_fit_sigma_ratio_to_baseline, da.max_calibration_mean_sigma_star_to_sigma_ratio,
                             da.n_calibration_neutral_scenarios, da.near_neutral_calibration_scenarios});
    fit_items.push_back({label, da.max_fit_sigma_ratio_to_baseline});
    calibration_items.push_back({label, da.max_calibration_mean_sigma_star_to_sigma_ratio});
  }
  agg.n_artifacts = digests.size();
  // Ranks a consumed list by the largest fit ratio and builds an owned string in the same
  // statement, so the aggregate keeps no tie to the ranked list.
  agg.highest_fit_inflation_label = std::string(rank_items(std::move(fit_items)).front().name);
  agg.highest_calibration_inflation_label = std::string(rank_items(std::move(calibration_items)).front().name);
  brief.shared_poi = pois.shared();
  brief.pois = pois.names();
  return brief;
}

}  // namespace

tl_core::Result<MeasurementCombinationCalibrationCampaignBrief>
build_measurement_combination_calibration_campaign_brief(const std::vector<LabeledCampaignDigest>& digests) {
  return build_brief(digests);
}

tl_core::Result<MeasurementCombinationCalibrationCampaignBrief>
build_measurement_combination_calibration_campaign_brief(const std::vector<LabeledCampaignDigestHead>& digests) {
  return build_brief(digests);
}

tl_core::Result<MeasurementCombinationCalibrationCampaignBrief> read_calibration_campaign_brief_json(
    std::string_view text) {
  return tl_core::json_result(tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignBrief>(text));
}

std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignBrief& brief) {
  return tl_support::json_write::to_string(brief, tl_support::json_write::JsonStyle::pretty);
}

}  // namespace tl_inference::measurement_combine
