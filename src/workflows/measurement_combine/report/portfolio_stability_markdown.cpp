// The Markdown page of a portfolio stability report: title, four bullets, the run table and,
// when there are relations, the pair table.
#include "workflows/measurement_combine/report/markdown.hpp"
#include "workflows/measurement_combine/report/portfolio_stability.hpp"

namespace tl_inference::measurement_combine {

tl_core::Result<std::string> render_measurement_combination_calibration_campaign_portfolio_stability_markdown(
    const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport& report) {
  // A report read from JSON carries whatever version its text had, so it is checked here even
  // though the builder sets the right one.
  if (report.schema_version != kPortfolioStabilitySchemaVersion) {
    return tl_core::validation_error("unsupported calibration campaign portfolio stability schema_version '" +
                                     report.schema_version + "'");
  }
  const auto& agg = report.aggregate;
  MarkdownPage page("# Measurement Combination Calibration Campaign Portfolio Stability");
  if (report.shared_poi)
    page.line("- POI: `" + *report.shared_poi + "`");
  else
    page.code_list_line("- POIs: ", report.pois);
  // The bullets show only part of the summary: the joint leader flag and the fit and calibration
  // order flags are left off. They can still be read from the pair table.
  page.line("- Stable fit leader: `" + std::string(yes_no(agg.stable_fit_leader)) + "`");
  page.line("- Stable calibration leader: `" + std::string(yes_no(agg.stable_calibration_leader)) + "`");
  // The joint order, not the joint leader.
  page.line("- Stable joint order: `" + std::string(yes_no(agg.stable_joint_order)) + "`");
  // The blank line ends the bullet list; without it Markdown could take the table header as more
  // text of the last bullet.
  page.blank();
  page.line("| Run | POIs | Portfolios | Fit leader | Calibration leader | Joint leader | Mixed POIs |");
  page.line("| --- | --- | ---: | --- | --- | --- | --- |");
  // One row for each run in report order, with seven cells to match the header: label, POIs and
  // the five chained below.
  for (const auto& run : report.runs) {
    page.begin_row().cell(run.label);
    if (run.shared_poi)
      page.cell(*run.shared_poi);
    else
      page.cell_joined(run.pois);
    page.cell(run.n_portfolios)
        .cell(run.fit_leader)
        .cell(run.calibration_leader)
        .cell(run.joint_leader)
        .cell_yes_no(run.has_mixed_pois)
        .end_row();
  }
  // A report on a single run has no relations, so the page ends after the run table rather than
  // showing an empty one.
  if (!report.pairwise.empty()) {
    page.blank();
    page.line(
        "| LHS | RHS | Same POIs | Same labels | Same fit leader | Same calibration leader | Same joint leader | Same "
        "fit order | Same calibration order | Same joint order |");
    page.line("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |");
    for (const auto& r : report.pairwise) {
      // Two labels and eight yes/no cells fill the ten columns. They must follow the header order,
      // because a swapped pair would still look valid.
      page.begin_row()
          .cell(r.lhs)
          .cell(r.rhs)
          .cell_yes_no(r.same_poi_coverage)
          .cell_yes_no(r.same_portfolio_labels)
          .cell_yes_no(r.same_fit_leader)
          .cell_yes_no(r.same_calibration_leader)
          .cell_yes_no(r.same_joint_leader)
          .cell_yes_no(r.same_fit_order)
          .cell_yes_no(r.same_calibration_order)
          .cell_yes_no(r.same_joint_order)
          .end_row();
    }
  }
  return page.take();
}

}  // namespace tl_inference::measurement_combine
