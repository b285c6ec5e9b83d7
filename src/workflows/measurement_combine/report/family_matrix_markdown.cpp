// The Markdown page of a family matrix: title, four bullets, the family table and, when there
// are relations, the pair table.
#include "workflows/measurement_combine/report/dominance_table.hpp"
#include "workflows/measurement_combine/report/family_matrix.hpp"

namespace tl_inference::measurement_combine {

// Prints the matrix as it stands: rows follow matrix.families, and no rank, order or leader is
// worked out here.
tl_core::Result<std::string> render_measurement_combination_calibration_campaign_family_matrix_markdown(
    const MeasurementCombinationCalibrationCampaignFamilyMatrix& matrix) {
  // Checked before anything is written, so a matrix read from JSON with another version yields an
  // error and no partial page.
  if (matrix.schema_version != kFamilyMatrixSchemaVersion) {
    return tl_core::validation_error("unsupported calibration campaign family matrix schema_version '" +
                                     matrix.schema_version + "'");
  }
  const auto& agg = matrix.aggregate;
  MarkdownPage page("# Measurement Combination Calibration Campaign Family Matrix");
  // An unset shared_poi falls back to the list, and an empty list there still leaves an empty code
  // span.
  if (matrix.shared_poi)
    page.line("- POI: `" + *matrix.shared_poi + "`");
  else
    page.code_list_line("- POIs: ", matrix.pois);
  page.code_list_line("- Fit order: ", agg.fit_order);
  page.code_list_line("- Calibration order: ", agg.calibration_order);
  page.line("- Joint severity leader: `" + agg.family_with_highest_joint_severity + "`");
  page.blank();
  page.line(
      "| Family | Fit rank | Calibration rank | Joint rank | Fit sigma ratio | Calibration ratio | Joint severity | "
      "Artifacts | Mixed POIs |");
  page.line("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |");
  for (const auto& f : matrix.families) {
    // Nine cells in the order of the nine header columns; a new column has to go into the header,
    // the alignment line and this chain.
    page.begin_row()
        .cell(f.label)
        .cell(f.fit_rank)
        .cell(f.calibration_rank)
        .cell(f.joint_rank)
        .cell_fixed6(f.highest_fit_inflation_value)
        .cell_fixed6(f.highest_calibration_inflation_value)
        .cell_fixed6(f.joint_severity_score)
        .cell(f.n_artifacts)
        .cell_yes_no(f.has_mixed_pois)
        .end_row();
  }
  write_dominance_table(page, matrix.pairwise);
  // take moves the text out of the page, so the pair table has to be written first.
  return page.take();
}

}  // namespace tl_inference::measurement_combine
