/*
 * Condenses a solver-parity report into a digest and converts that digest from and to JSON. The
 * summary checks the report, ranks its scenarios twice, then walks them once in report order,
 * joining the ranks by index and adding a label. Header values and maxima are carried over from
 * the report, while the list and count of toy-method mismatches are worked out here. The dominant
 * names have to be in the digest before the walk, because the labels are chosen by them.
 */
#include "workflows/measurement_combine/report/campaign_parity_digest.hpp"

#include <utility>

#include "support/json_write.hpp"
#include "workflows/measurement_combine/report/ranking.hpp"

namespace tl_inference::measurement_combine {

namespace {

using Entry = MeasurementCombinationCalibrationCampaignSolverParityEntry;

// The dominant names are those the report's aggregate gives, not the ranks computed here.
std::string_view scenario_label(const Entry& s, bool same_toy_method, std::string_view fit_dominant,
                                std::string_view calibration_dominant) {
  // A method mismatch comes first and hides dominance: a scenario that leads both gaps still reads
  // `toy-method-mismatch` when its two sides name different methods. Otherwise, with A dominant in
  // fit and B in calibration, A reads `dominant-fit-gap`, B `dominant-calibration-gap` and C
  // `tight`.
  if (!same_toy_method) return "toy-method-mismatch";
  const bool fit = s.name == fit_dominant;
  const bool calibration = s.name == calibration_dominant;
  // The double case must be tested before the single ones, which would otherwise claim it.
  if (fit && calibration) return "dominant-fit-and-calibration-gap";
  if (fit) return "dominant-fit-gap";
  if (calibration) return "dominant-calibration-gap";
  return "tight";
}

}  // namespace

tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityDigest>
summarize_measurement_combination_calibration_campaign_solver_parity(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& report) {
  if (report.schema_version != kCampaignSolverParitySchemaVersion) {
    return tl_core::validation_error("unsupported calibration-campaign solver parity schema_version '" +
                                     report.schema_version + "'");
  }
  if (report.scenarios.empty()) {
    return tl_core::validation_error("calibration-campaign solver parity digest requires at least one scenario");
  }

  // A view, not a copy; both rankings and the loop read through it, which keeps position i the
  // same scenario in all three.
  const std::span<const Entry> rows(report.scenarios);
  const RecordRanks by_name(rows);
  const auto fit_ranks = by_name.rank_by(rows, [](const Entry& s) { return s.fit_sigma_rel_diff; });
  const auto calibration_ranks =
      by_name.rank_by(rows, [](const Entry& s) { return s.mean_sigma_star_to_sigma_ratio_center_abs_diff; });

  MeasurementCombinationCalibrationCampaignSolverParityDigest d;
  d.source_schema_version = report.schema_version;
  d.poi = report.poi;
  d.ci_level = report.ci_level;
  d.lhs_solver = report.lhs_solver;
  d.rhs_solver = report.rhs_solver;
  d.stability = report.stability;
  d.n_toys = report.n_toys;
  d.seeds = report.seeds;
  d.baseline = report.baseline;
  d.dominant_fit_gap_scenario = report.aggregate.max_fit_sigma_rel_diff_scenario;
  d.dominant_calibration_gap_scenario = report.aggregate.max_calibration_ratio_center_abs_diff_scenario;

  // An alias into `d`, so the mismatch names collected in the loop land directly in the result.
  auto& agg = d.aggregate;
  d.scenarios.reserve(report.scenarios.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Entry& s = rows[i];
    MeasurementCombinationCalibrationCampaignSolverParityDigestEntry e;
    e.name = s.name;
    e.n_assignments = s.assignments.size();
    e.fit_gap_rank = fit_ranks[i];
    e.calibration_gap_rank = calibration_ranks[i];
    e.fit_mu_abs_diff = s.fit_mu_abs_diff;
    e.fit_sigma_rel_diff = s.fit_sigma_rel_diff;
    e.fit_q_star_abs_diff = s.fit_q_star_abs_diff;
    e.calibration_ratio_center_abs_diff = s.mean_sigma_star_to_sigma_ratio_center_abs_diff;
    e.sigma_star_ge_sigma_fraction_abs_diff = s.sigma_star_ge_sigma_fraction_abs_diff;
    e.bartlett_improves_mean_q_fraction_abs_diff = s.bartlett_improves_mean_q_fraction_abs_diff;
    // Byte for byte: no case folding, no trimming.
    e.same_toy_generation_method = s.lhs_toy_generation_method == s.rhs_toy_generation_method;
    if (!e.same_toy_generation_method) agg.toy_generation_method_mismatch_scenarios.push_back(s.name);
    e.label = scenario_label(s, e.same_toy_generation_method, d.dominant_fit_gap_scenario,
                             d.dominant_calibration_gap_scenario);
    d.scenarios.push_back(std::move(e));
  }

  agg.n_scenarios = report.aggregate.n_scenarios;
  agg.max_fit_mu_abs_diff = report.aggregate.max_fit_mu_abs_diff;
  agg.max_fit_sigma_rel_diff = report.aggregate.max_fit_sigma_rel_diff;
  agg.max_fit_q_star_abs_diff = report.aggregate.max_fit_q_star_abs_diff;
  agg.max_calibration_ratio_center_abs_diff = report.aggregate.max_calibration_ratio_center_abs_diff;
  // Has to follow the loop, which fills the list being counted; two mismatched scenarios out of
  // five give 2.
  agg.n_toy_generation_method_mismatch_scenarios = agg.toy_generation_method_mismatch_scenarios.size();
  return d;
}

// Only parses: ranks and labels are taken as written in the text, not worked out again.
tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityDigest>
read_calibration_campaign_solver_parity_digest_json(std::string_view text) {
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignSolverParityDigest>(text));
}

std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignSolverParityDigest& digest) {
  return tl_support::json_write::to_string(digest, tl_support::json_write::JsonStyle::pretty);
}

}  // namespace tl_inference::measurement_combine
