// The Markdown page of a campaign digest: title, five bullets and one row per scenario, as
// stored (no re-ranking or re-labelling).
#include "support/numtext.hpp"
#include "workflows/measurement_combine/report/campaign_digest.hpp"
#include "workflows/measurement_combine/report/markdown.hpp"

namespace tl_inference::measurement_combine {

// The page is collected in a local MarkdownPage, one line or row at a time, and handed over only
// at the end, so a caller gets either the whole page or an error.
tl_core::Result<std::string> render_measurement_combination_calibration_campaign_digest_markdown(
    const MeasurementCombinationCalibrationCampaignDigest& digest) {
  // Exact match: the columns below rely on this layout's fields, so a digest with another version
  // text, an empty one included, is turned away.
  if (digest.schema_version != kCampaignDigestSchemaVersion) {
    return tl_core::validation_error("unsupported calibration campaign summary schema_version '" +
                                     digest.schema_version + "'");
  }
  MarkdownPage page("# Measurement Combination Calibration Campaign Digest");
  page.line("- POI: `" + digest.poi + "`");
  page.line("- Baseline: `mu_hat = " + tl_support::fmt_fixed6(digest.baseline_mu_hat) +
            "` and `sigma = " + tl_support::fmt_fixed6(digest.baseline_sigma) + "`");
  page.line("- Dominant fit scenario: `" + digest.dominant_fit_scenario + "`");
  page.line("- Dominant calibration scenario: `" + digest.dominant_calibration_scenario + "`");
  page.code_list_or_none_line("- Near-neutral calibration scenarios: ",
                              digest.aggregate.near_neutral_calibration_scenarios);
  // Without the empty line a Markdown parser can take the table header as a continuation of the
  // last bullet.
  page.blank();
  // Header, alignment row and the cell chain below must agree in number and order: eleven columns,
  // of which the eight numeric ones are right-aligned by `---:`. A new column needs a change in
  // all three places.
  page.line(
      "| Scenario | Label | Fit Rank | Cal Rank | Fit sigma ratio | Fit delta | Cal center | Cal span | Min "
      "sigma*>=sigma frac | Bartlett improve frac | Supported systs |");
  page.line("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |");
  // With no scenarios the page ends after the alignment row, and that is not an error.
  for (const auto& s : digest.scenarios) {
    page.begin_row()
        .cell(s.name)
        .cell(s.label)
        .cell(s.fit_rank_by_sigma)
        .cell(s.calibration_rank_by_sigma_ratio)
        .cell_fixed6(s.fit_sigma_ratio_to_baseline)
        .cell_fixed6(s.fit_sigma_delta_from_baseline)
        .cell_fixed6(s.calibration_mean_sigma_star_to_sigma_ratio_center)
        .cell_fixed6(s.calibration_mean_sigma_star_to_sigma_ratio_span)
        .cell_fixed6(s.calibration_min_sigma_star_ge_sigma_fraction)
        .cell_fixed6(s.bartlett_improves_mean_q_fraction)
        .cell_joined(s.supported_systematics, "-")
        .end_row();
  }
  return page.take();
}

}  // namespace tl_inference::measurement_combine
