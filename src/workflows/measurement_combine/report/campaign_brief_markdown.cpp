// The Markdown page of a campaign brief: title, four bullets and one row per entry.
#include "workflows/measurement_combine/report/campaign_brief.hpp"
#include "workflows/measurement_combine/report/markdown.hpp"

namespace tl_inference::measurement_combine {

tl_core::Result<std::string> render_measurement_combination_calibration_campaign_brief_markdown(
    const MeasurementCombinationCalibrationCampaignBrief& brief) {
  // Compared before any text is produced, since a brief can come from JSON with any version string
  // in it.
  if (brief.schema_version != kCampaignBriefSchemaVersion) {
    return tl_core::validation_error("unsupported calibration campaign brief schema_version '" + brief.schema_version +
                                     "'");
  }
  MarkdownPage page("# Measurement Combination Calibration Campaign Brief");
  if (brief.shared_poi)
    page.line("- POI: `" + *brief.shared_poi + "`");
  else
    page.code_list_line("- POIs: ", brief.pois);
  // Both leaders are printed as stored in the aggregate, not worked out again from the entries, so
  // an edited brief shows whatever labels it holds.
  page.line("- Highest fit inflation artifact: `" + brief.aggregate.highest_fit_inflation_label + "`");
  page.line("- Highest calibration inflation artifact: `" + brief.aggregate.highest_calibration_inflation_label + "`");
  page.code_list_or_none_line("- Artifacts with near-neutral calibration: ",
                              brief.aggregate.labels_with_near_neutral_calibration);
  page.blank();
  page.line(
      "| Label | POI | Dominant fit | Dominant calibration | Max fit sigma ratio | Max calibration ratio | "
      "Near-neutral count | Near-neutral scenarios |");
  // Colons on the right align the two ratios and the count to the right. Header, separator and
  // each row below must keep the same eight columns in the same order.
  page.line("| --- | --- | --- | --- | ---: | ---: | ---: | --- |");
  // Rows keep the order of the entries, which for a built brief is the input order and not a
  // ranking.
  for (const auto& e : brief.entries) {
    page.begin_row()
        .cell(e.label)
        .cell(e.poi)
        .cell(e.dominant_fit_scenario)
        .cell(e.dominant_calibration_scenario)
        .cell_fixed6(e.max_fit_sigma_ratio_to_baseline)
        .cell_fixed6(e.max_calibration_mean_sigma_star_to_sigma_ratio)
        .cell(e.n_near_neutral_calibration_scenarios)
        .cell_joined(e.near_neutral_calibration_scenarios, "-")
        .end_row();
  }
  return page.take();
}

}  // namespace tl_inference::measurement_combine
