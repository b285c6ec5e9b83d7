// The Markdown page of a family report: title, five bullets and one row per family.
#include "workflows/measurement_combine/report/family_report.hpp"
#include "workflows/measurement_combine/report/markdown.hpp"

namespace tl_inference::measurement_combine {

tl_core::Result<std::string> render_measurement_combination_calibration_campaign_family_report_markdown(
    const MeasurementCombinationCalibrationCampaignFamilyReport& report) {
  // Runs first, so a report with another version gives an error instead of a page.
  if (report.schema_version != kFamilyReportSchemaVersion) {
    return tl_core::validation_error("unsupported calibration campaign family report schema_version '" +
                                     report.schema_version + "'");
  }
  const auto& agg = report.aggregate;
  MarkdownPage page("# Measurement Combination Calibration Campaign Family Report");
  if (report.shared_poi)
    page.line("- POI: `" + *report.shared_poi + "`");
  else
    page.code_list_line("- POIs: ", report.pois);
  page.line("- Family with highest fit inflation: `" + agg.family_with_highest_fit_inflation + "`");
  page.line("- Family with highest calibration inflation: `" + agg.family_with_highest_calibration_inflation + "`");
  // An empty list here reads "none", unlike the POIs line above, which would show an empty code
  // span.
  page.code_list_or_none_line("- Families with mixed POIs: ", agg.families_with_mixed_pois);
  page.code_list_or_none_line("- Families with near-neutral calibration: ", agg.families_with_near_neutral_calibration);
  page.blank();
  page.line(
      "| Family | POIs | Artifacts | Highest fit artifact | Max fit sigma ratio | Highest calibration artifact | "
      "Max calibration ratio | Mixed POIs | Near-neutral artifacts |");
  page.line("| --- | --- | --- | --- | ---: | --- | ---: | --- | --- |");
  for (const auto& f : report.families) {
    // The chain breaks after the label because the second cell depends on whether shared_poi is
    // set; the row stays open until end_row.
    page.begin_row().cell(f.label);
    if (f.shared_poi)
      page.cell(*f.shared_poi);
    else
      page.cell_joined(f.pois);
    // These seven cells with the two before them fill the nine header columns. Only the last list
    // shows "-" when empty; empty artifact labels leave a blank cell.
    page.cell_joined(f.artifact_labels)
        .cell(f.highest_fit_inflation_artifact)
        .cell_fixed6(f.highest_fit_inflation_value)
        .cell(f.highest_calibration_inflation_artifact)
        .cell_fixed6(f.highest_calibration_inflation_value)
        .cell_yes_no(f.has_mixed_pois)
        .cell_joined(f.labels_with_near_neutral_calibration, "-")
        .end_row();
  }
  // take moves the buffer out of the page, so it comes after the last row.
  return page.take();
}

}  // namespace tl_inference::measurement_combine
