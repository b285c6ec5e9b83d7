// The Markdown page of a portfolio report: title, four bullets, the entry table and, when
// there are relations, the pair table.
#include "workflows/measurement_combine/report/dominance_table.hpp"
#include "workflows/measurement_combine/report/portfolio.hpp"

namespace tl_inference::measurement_combine {

tl_core::Result<std::string> render_measurement_combination_calibration_campaign_portfolio_markdown(
    const MeasurementCombinationCalibrationCampaignPortfolioReport& report) {
  // The version is compared before anything is written, so a report of another schema gives an
  // error and no partial page.
  if (report.schema_version != kPortfolioSchemaVersion) {
    return tl_core::validation_error("unsupported calibration campaign portfolio schema_version '" +
                                     report.schema_version + "'");
  }
  const auto& agg = report.aggregate;
  MarkdownPage page("# Measurement Combination Calibration Campaign Portfolio Report");
  // A single shared POI is shown alone; without one, the whole list goes into the bullet.
  if (report.shared_poi)
    page.line("- POI: `" + *report.shared_poi + "`");
  else
    page.code_list_line("- POIs: ", report.pois);
  page.line("- Portfolio with highest fit inflation: `" + agg.portfolio_with_highest_fit_inflation + "`");
  page.line("- Portfolio with highest calibration inflation: `" + agg.portfolio_with_highest_calibration_inflation +
            "`");
  page.line("- Portfolio with highest joint severity: `" + agg.portfolio_with_highest_joint_severity + "`");
  page.blank();
  page.line(
      "| Portfolio | POIs | Families | Joint leader | Max fit inflation | Max calibration inflation | Max joint "
      "severity | Mixed POIs |");
  page.line("| --- | --- | ---: | --- | ---: | ---: | ---: | --- |");
  // Rows follow the order of the entries in the report; nothing is ranked or sorted here. Each row
  // must fill the eight columns of the header: label, POIs, then the six cells chained below.
  for (const auto& e : report.entries) {
    page.begin_row().cell(e.label);
    if (e.shared_poi)
      page.cell(*e.shared_poi);
    else
      page.cell_joined(e.pois);
    // These cells must stay in header order, since the columns are matched by position alone. The
    // three maxima are printed as fixed6 cells, the family count as it is.
    page.cell(e.n_families)
        .cell(e.family_leader)
        .cell_fixed6(e.max_fit_inflation)
        .cell_fixed6(e.max_calibration_inflation)
        .cell_fixed6(e.max_joint_severity)
        .cell_yes_no(e.has_mixed_pois)
        .end_row();
  }
  write_dominance_table(page, report.pairwise);
  return page.take();
}

}  // namespace tl_inference::measurement_combine
