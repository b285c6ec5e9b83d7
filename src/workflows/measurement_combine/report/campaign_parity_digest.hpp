// The calibration-campaign solver-parity digest: a campaign parity report condensed into
// per-scenario fit and calibration gap ranks, the toy-method mismatches and one label per
// scenario; and the Markdown pages of the report and of its digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/campaign_parity.hpp"
#include "workflows/measurement_combine/report/conventions.hpp"
#include "workflows/measurement_combine/solver_parity_baseline.hpp"

namespace tl_inference::measurement_combine {

// Figures for the whole campaign. The scenario count and the maxima come from the report's own
// aggregate; only the mismatch count and list are built during the summary.
struct MeasurementCombinationCalibrationCampaignSolverParityDigestSummary {
  std::uint64_t n_scenarios = 0;
  double max_fit_mu_abs_diff = 0.0;
  double max_fit_sigma_rel_diff = 0.0;
  double max_fit_q_star_abs_diff = 0.0;
  double max_calibration_ratio_center_abs_diff = 0.0;
  std::uint64_t n_toy_generation_method_mismatch_scenarios = 0;
  // Scenario names in report order, one for each entry whose `same_toy_generation_method` is
  // false.
  std::vector<std::string> toy_generation_method_mismatch_scenarios;
  bool operator==(const MeasurementCombinationCalibrationCampaignSolverParityDigestSummary&) const = default;
};

// One scenario's gaps between the two solvers. It is filled from a single report entry plus the
// two ranks found for the same position, so the entries keep report order rather than rank order.
struct MeasurementCombinationCalibrationCampaignSolverParityDigestEntry {
  std::string name;
  // Size of the report entry's assignment list; the assignments themselves are not kept in the
  // digest.
  std::uint64_t n_assignments = 0;
  // Ranks `fit_sigma_rel_diff`, not the mu or q-star difference. The 0 is just the value before
  // the summary sets it.
  std::uint64_t fit_gap_rank = 0;
  std::uint64_t calibration_gap_rank = 0;
  double fit_mu_abs_diff = 0.0;
  double fit_sigma_rel_diff = 0.0;
  // Empty is distinct from a difference of 0.0, so code that reads this has to check for a value
  // first.
  std::optional<double> fit_q_star_abs_diff;
  double calibration_ratio_center_abs_diff = 0.0;
  double sigma_star_ge_sigma_fraction_abs_diff = 0.0;
  double bartlett_improves_mean_q_fraction_abs_diff = 0.0;
  bool same_toy_generation_method = false;
  // One of five fixed texts when the summary sets it. `tight` means neither dominant nor
  // mismatched; no size limit is applied, so it says nothing about how small the gaps are.
  std::string label;
  bool operator==(const MeasurementCombinationCalibrationCampaignSolverParityDigestEntry&) const = default;
};

struct MeasurementCombinationCalibrationCampaignSolverParityDigest {
  // Braces, not `=`: a string_view converts to std::string only by explicit construction.
  std::string schema_version{kCampaignSolverParityDigestSchemaVersion};
  // Names the layout of the report behind the digest, not of the digest itself. The summary copies
  // it after the version check, so there it equals this default.
  std::string source_schema_version{kCampaignSolverParitySchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::string lhs_solver;
  std::string rhs_solver;
  std::string stability;
  std::uint64_t n_toys = 0;
  std::vector<std::uint64_t> seeds;
  MeasurementCombinationSolverParityBaseline baseline;
  // Taken by name from the report's aggregate, while the ranks in `scenarios` are computed afresh;
  // labels follow this name, not rank 1.
  std::string dominant_fit_gap_scenario;
  std::string dominant_calibration_gap_scenario;
  MeasurementCombinationCalibrationCampaignSolverParityDigestSummary aggregate;
  std::vector<MeasurementCombinationCalibrationCampaignSolverParityDigestEntry> scenarios;
  // Member by member and exact: doubles get no tolerance, a NaN among them makes two digests
  // unequal, and the same scenarios in another order do not compare equal.
  bool operator==(const MeasurementCombinationCalibrationCampaignSolverParityDigest&) const = default;
};

// Fails on a version other than the supported one and on a report without scenarios; the report is
// left unchanged.
tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityDigest>
summarize_measurement_combination_calibration_campaign_solver_parity(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& report);

tl_core::Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& report);

tl_core::Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_digest_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityDigest& digest);

tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityDigest>
read_calibration_campaign_solver_parity_digest_json(std::string_view text);
std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignSolverParityDigest& digest);

constexpr auto json_record(
    tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignSolverParityDigestSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignSolverParityDigestSummary;
  // Each text is the JSON key and sits beside the member it belongs to. A new member joins the
  // record only when it is listed here, and renaming a key changes the JSON form even if the
  // member keeps its name.
  return record("MeasurementCombinationCalibrationCampaignSolverParityDigestSummary",
                field("n_scenarios", &R::n_scenarios), field("max_fit_mu_abs_diff", &R::max_fit_mu_abs_diff),
                field("max_fit_sigma_rel_diff", &R::max_fit_sigma_rel_diff),
                field("max_fit_q_star_abs_diff", &R::max_fit_q_star_abs_diff),
                field("max_calibration_ratio_center_abs_diff", &R::max_calibration_ratio_center_abs_diff),
                field("n_toy_generation_method_mismatch_scenarios", &R::n_toy_generation_method_mismatch_scenarios),
                field("toy_generation_method_mismatch_scenarios", &R::toy_generation_method_mismatch_scenarios));
}

constexpr auto json_record(
    tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignSolverParityDigestEntry>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignSolverParityDigestEntry;
  return record("MeasurementCombinationCalibrationCampaignSolverParityDigestEntry", field("name", &R::name),
                field("n_assignments", &R::n_assignments), field("fit_gap_rank", &R::fit_gap_rank),
                field("calibration_gap_rank", &R::calibration_gap_rank), field("fit_mu_abs_diff", &R::fit_mu_abs_diff),
                field("fit_sigma_rel_diff", &R::fit_sigma_rel_diff),
                field("fit_q_star_abs_diff", &R::fit_q_star_abs_diff),
                field("calibration_ratio_center_abs_diff", &R::calibration_ratio_center_abs_diff),
                field("sigma_star_ge_sigma_fraction_abs_diff", &R::sigma_star_ge_sigma_fraction_abs_diff),
                field("bartlett_improves_mean_q_fraction_abs_diff", &R::bartlett_improves_mean_q_fraction_abs_diff),
                field("same_toy_generation_method", &R::same_toy_generation_method), field("label", &R::label));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignSolverParityDigest>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignSolverParityDigest;
  // The elements of `scenarios` and the `aggregate` have records of their own above, so a change
  // to their layout is made there.
  return record("MeasurementCombinationCalibrationCampaignSolverParityDigest",
                field("schema_version", &R::schema_version), field("source_schema_version", &R::source_schema_version),
                field("poi", &R::poi), field("ci_level", &R::ci_level), field("lhs_solver", &R::lhs_solver),
                field("rhs_solver", &R::rhs_solver), field("stability", &R::stability), field("n_toys", &R::n_toys),
                field("seeds", &R::seeds), field("baseline", &R::baseline),
                field("dominant_fit_gap_scenario", &R::dominant_fit_gap_scenario),
                field("dominant_calibration_gap_scenario", &R::dominant_calibration_gap_scenario),
                field("aggregate", &R::aggregate), field("scenarios", &R::scenarios));
}

}  // namespace tl_inference::measurement_combine
