// The Markdown pages of the two solver-parity reports and of their digests: rows in the
// document's order (nothing re-ranked), the baseline only in the bullets.
#include "support/numtext.hpp"
#include "workflows/measurement_combine/report/campaign_parity_digest.hpp"
#include "workflows/measurement_combine/report/markdown.hpp"
#include "workflows/measurement_combine/report/scenario_parity_digest.hpp"

namespace tl_inference::measurement_combine {

namespace {

// Shared by all four pages so that these two bullets keep the same wording. It appends to the page
// it is given, so it has to be called straight after the title for the bullets to come first.
void solver_bullets(MarkdownPage& page, const std::string& poi, const std::string& lhs, const std::string& rhs) {
  page.line("- POI: `" + poi + "`");
  page.line("- Solver pair: `" + lhs + "` vs `" + rhs + "`");
}

}  // namespace

// Checks the identifier, writes the title and bullets, then adds one table row for each scenario.
// The values are printed from the report; no gap is computed here.
tl_core::Result<std::string> render_measurement_combination_scenario_study_solver_parity_markdown(
    const MeasurementCombinationScenarioStudySolverParityReport& report) {
  // The report can come from JSON, where schema_version may hold any text. Checking it before the
  // page is started means a refused report yields an error and no partial page.
  if (report.schema_version != kScenarioSolverParitySchemaVersion) {
    return tl_core::validation_error("unsupported scenario-study solver parity schema_version '" +
                                     report.schema_version + "'");
  }
  MarkdownPage page("# Measurement Combination Scenario Study Solver Parity");
  solver_bullets(page, report.poi, report.lhs_solver, report.rhs_solver);
  // The baseline has no row in the table, which is filled from report.scenarios alone, so its gaps
  // appear here. Only mu and sigma are shown; the baseline's q* gap is left to the JSON.
  page.line("- Baseline mu abs diff: `" + tl_support::fmt_fixed6(report.baseline.mu_abs_diff) + "`");
  page.line("- Baseline sigma rel diff: `" + tl_support::fmt_fixed6(report.baseline.sigma_rel_diff) + "`");
  page.blank();
  // Adjacent string literals join into one line of output. The space at the end of the first piece
  // is needed, or the last heading would read "Samesupported systs".
  page.line(
      "| Scenario | LHS method | RHS method | Mu abs diff | Sigma abs diff | Sigma rel diff | q* abs diff | Same "
      "supported systs |");
  // One marker per heading, eight here; "---:" aligns a column to the right and is used for the
  // four numeric ones. Markdown table parsers generally need this count to equal the header's.
  page.line("| --- | --- | --- | ---: | ---: | ---: | ---: | --- |");
  for (const auto& s : report.scenarios) {
    // Cells are matched to headings by position only, so a new column needs a change in the
    // header, in the alignment row and at the same place in this chain. Only q* uses the dash
    // variant, because it is the one gap here that may be absent.
    page.begin_row()
        .cell(s.name)
        .cell(s.lhs_optimizer_method)
        .cell(s.rhs_optimizer_method)
        .cell_fixed6(s.mu_abs_diff)
        .cell_fixed6(s.sigma_abs_diff)
        .cell_fixed6(s.sigma_rel_diff)
        .cell_fixed6_or_dash(s.q_star_abs_diff)
        .cell_yes_no(s.same_supported_systematics)
        .end_row();
  }
  return page.take();
}

// Prints a finished digest: ranks, labels and dominant names are taken as stored, so a digest
// whose parts disagree is printed with that disagreement.
tl_core::Result<std::string> render_measurement_combination_scenario_study_solver_parity_digest_markdown(
    const MeasurementCombinationScenarioStudySolverParityDigest& digest) {
  // This compares with the digest's own identifier, not the report's, so the two document kinds
  // cannot be mixed up through their JSON.
  if (digest.schema_version != kScenarioSolverParityDigestSchemaVersion) {
    return tl_core::validation_error("unsupported scenario-study solver parity digest schema_version '" +
                                     digest.schema_version + "'");
  }
  MarkdownPage page("# Measurement Combination Scenario Study Solver Parity Digest");
  solver_bullets(page, digest.poi, digest.lhs_solver, digest.rhs_solver);
  // One name for each of the three rank columns below.
  page.line("- Dominant mu gap scenario: `" + digest.dominant_mu_gap_scenario + "`");
  page.line("- Dominant sigma gap scenario: `" + digest.dominant_sigma_gap_scenario + "`");
  page.line("- Dominant q* gap scenario: `" + digest.dominant_q_star_gap_scenario + "`");
  // These two lines use the or-none variant since a study without mismatches or failures is an
  // ordinary outcome, and the bullet is written in that case too.
  page.code_list_or_none_span_line("- Supported-systematics mismatches: ",
                                   digest.aggregate.supported_systematics_mismatch_scenarios);
  page.code_list_or_none_span_line("- Perturbative overlap failures: ",
                                   digest.aggregate.perturbative_overlap_failure_scenarios);
  page.blank();
  page.line(
      "| Scenario | Label | Assignments | Mu rank | Sigma rank | q* rank | Mu abs diff | Sigma rel diff | q* abs "
      "diff | Same supported systs | Both perturbative |");
  // Eleven columns: two of text, seven right-aligned numbers from Assignments to the q* gap, then
  // two yes/no columns.
  page.line("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | --- |");
  // Row order is list order. An entry with mu_gap_rank 1 in third place of the list is printed as
  // the third row, with 1 in its Mu rank cell.
  for (const auto& s : digest.scenarios) {
    page.begin_row()
        .cell(s.name)
        .cell(s.label)
        .cell(s.n_assignments)
        .cell(s.mu_gap_rank)
        .cell(s.sigma_gap_rank)
        .cell(s.q_star_gap_rank)
        .cell_fixed6(s.mu_abs_diff)
        .cell_fixed6(s.sigma_rel_diff)
        .cell_fixed6_or_dash(s.q_star_abs_diff)
        .cell_yes_no(s.same_supported_systematics)
        .cell_yes_no(s.both_perturbative_within_threshold)
        .end_row();
  }
  return page.take();
}

// Follows the same steps as the scenario-study page, with the seeds added to the bullets and the
// toy methods of both sides added to the rows.
tl_core::Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& report) {
  if (report.schema_version != kCampaignSolverParitySchemaVersion) {
    return tl_core::validation_error("unsupported calibration-campaign solver parity schema_version '" +
                                     report.schema_version + "'");
  }
  MarkdownPage page("# Measurement Combination Calibration Campaign Solver Parity");
  solver_bullets(page, report.poi, report.lhs_solver, report.rhs_solver);
  // The span is a view of report.seeds, not a copy. The report outlives this call, so the view
  // stays valid while the line is built.
  page.code_list_line("- Seeds: ", std::span<const std::uint64_t>(report.seeds));
  page.line("- Baseline mu abs diff: `" + tl_support::fmt_fixed6(report.baseline.mu_abs_diff) + "`");
  page.line("- Baseline sigma rel diff: `" + tl_support::fmt_fixed6(report.baseline.sigma_rel_diff) + "`");
  page.blank();
  page.line(
      "| Scenario | LHS fit method | RHS fit method | Fit mu abs diff | Fit sigma rel diff | Fit q* abs diff | Cal "
      "ratio center abs diff | LHS toy method | RHS toy method |");
  // Nine columns, with the four right-aligned gaps between the fit methods and the toy methods.
  page.line("| --- | --- | --- | ---: | ---: | ---: | ---: | --- | --- |");
  for (const auto& s : report.scenarios) {
    page.begin_row()
        .cell(s.name)
        .cell(s.lhs_fit_optimizer_method)
        .cell(s.rhs_fit_optimizer_method)
        .cell_fixed6(s.fit_mu_abs_diff)
        .cell_fixed6(s.fit_sigma_rel_diff)
        .cell_fixed6_or_dash(s.fit_q_star_abs_diff)
        .cell_fixed6(s.mean_sigma_star_to_sigma_ratio_center_abs_diff)
        .cell(s.lhs_toy_generation_method)
        .cell(s.rhs_toy_generation_method)
        .end_row();
  }
  return page.take();
}

// Works like the scenario-study digest page but with two rankings, one for the fit and one for the
// calibration, so there are two dominant names and two rank columns.
tl_core::Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_digest_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityDigest& digest) {
  if (digest.schema_version != kCampaignSolverParityDigestSchemaVersion) {
    return tl_core::validation_error("unsupported calibration-campaign solver parity digest schema_version '" +
                                     digest.schema_version + "'");
  }
  MarkdownPage page("# Measurement Combination Calibration Campaign Solver Parity Digest");
  solver_bullets(page, digest.poi, digest.lhs_solver, digest.rhs_solver);
  page.line("- Dominant fit gap scenario: `" + digest.dominant_fit_gap_scenario + "`");
  page.line("- Dominant calibration gap scenario: `" + digest.dominant_calibration_gap_scenario + "`");
  page.code_list_or_none_span_line("- Toy-method mismatches: ",
                                   digest.aggregate.toy_generation_method_mismatch_scenarios);
  page.blank();
  // Three literals form a single header line. The breaks fall inside headings, so the trailing
  // spaces have to stay.
  page.line(
      "| Scenario | Label | Assignments | Fit rank | Calibration rank | Fit mu abs diff | Fit sigma rel diff | Fit q* "
      "abs diff | Cal ratio center abs diff | Sigma* frac abs diff | Bartlett improve frac abs diff | Same toy method "
      "|");
  // Twelve columns: two of text, nine right-aligned numbers and one yes/no. The cell chain below
  // has to supply the same twelve in this order.
  page.line("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |");
  for (const auto& s : digest.scenarios) {
    page.begin_row()
        .cell(s.name)
        .cell(s.label)
        .cell(s.n_assignments)
        .cell(s.fit_gap_rank)
        .cell(s.calibration_gap_rank)
        .cell_fixed6(s.fit_mu_abs_diff)
        .cell_fixed6(s.fit_sigma_rel_diff)
        .cell_fixed6_or_dash(s.fit_q_star_abs_diff)
        .cell_fixed6(s.calibration_ratio_center_abs_diff)
        .cell_fixed6(s.sigma_star_ge_sigma_fraction_abs_diff)
        .cell_fixed6(s.bartlett_improves_mean_q_fraction_abs_diff)
        .cell_yes_no(s.same_toy_generation_method)
        .end_row();
  }
  return page.take();
}

}  // namespace tl_inference::measurement_combine
