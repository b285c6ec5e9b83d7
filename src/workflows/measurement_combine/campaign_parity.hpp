// How far apart two solver modes are on one calibration campaign: the fits and the toy
// calibration summaries of two campaign reports compared scenario by scenario.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/campaign_report.hpp"
#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/scenario_input.hpp"
#include "workflows/measurement_combine/solver_parity_baseline.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

// Default value of schema_version in the report below. The reader keeps whatever version text the
// JSON holds, so a caller that depends on the layout has to compare it with this constant itself.
inline constexpr std::string_view kCampaignSolverParitySchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_solver_parity_v0";

// The gaps between two solver modes on one scenario. The lhs_ and rhs_ texts keep both sides
// apart, while each number is a single gap, so the fitted values themselves have to be looked up
// in the two campaign reports.
struct MeasurementCombinationCalibrationCampaignSolverParityEntry {
  std::string name;
  std::vector<ScenarioErrorOnErrorAssignment> assignments;
  std::string lhs_fit_optimizer_method;
  std::string rhs_fit_optimizer_method;
  double fit_mu_abs_diff = 0.0;
  double fit_sigma_abs_diff = 0.0;
  // The summary keeps a maximum of this relative gap but none of the absolute one above, so the
  // worst absolute sigma gap has to be searched for in the entries.
  double fit_sigma_rel_diff = 0.0;
  // Empty means there is no q* gap for this scenario, which is not the same as 0.0, a gap that was
  // taken and came out as zero. Equality keeps the two apart as well.
  std::optional<double> fit_q_star_abs_diff;
  double mean_sigma_star_to_sigma_ratio_center_abs_diff = 0.0;
  double sigma_star_ge_sigma_fraction_abs_diff = 0.0;
  double bartlett_improves_mean_q_fraction_abs_diff = 0.0;
  std::string lhs_toy_generation_method;
  std::string rhs_toy_generation_method;
  // Member by member and exact, without tolerance: two entries that differ in the last bit of one
  // double are unequal, and an entry holding a NaN is unequal even to itself.
  bool operator==(const MeasurementCombinationCalibrationCampaignSolverParityEntry&) const = default;
};

// The worst gaps over the scenarios, each maximum followed by the name of the scenario it belongs
// to. A maximum and its name have to be updated together, or the report points at the wrong
// scenario.
struct MeasurementCombinationCalibrationCampaignSolverParitySummary {
  // Stored on its own rather than derived from the scenarios list of the report, so code that
  // edits that list has to update this count too.
  std::uint64_t n_scenarios = 0;
  double max_fit_mu_abs_diff = 0.0;
  std::string max_fit_mu_abs_diff_scenario;
  double max_fit_sigma_rel_diff = 0.0;
  std::string max_fit_sigma_rel_diff_scenario;
  // A plain number although the gap of an entry is optional: 0.0 here can't tell full agreement
  // from no q* gap at all, so look at the entries to tell them apart.
  double max_fit_q_star_abs_diff = 0.0;
  std::string max_fit_q_star_abs_diff_scenario;
  double max_calibration_ratio_center_abs_diff = 0.0;
  std::string max_calibration_ratio_center_abs_diff_scenario;
  // Starts false, so a summary nobody filled in doesn't claim convergence; all_converged of the
  // campaign summary starts true instead.
  bool all_scenarios_converged = false;
  bool operator==(const MeasurementCombinationCalibrationCampaignSolverParitySummary&) const = default;
};

struct MeasurementCombinationCalibrationCampaignSolverParityReport {
  // Braces are needed because std::string converts from a string_view only explicitly; the form
  // with an equals sign would not compile.
  std::string schema_version{kCampaignSolverParitySchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  std::vector<std::uint64_t> seeds;
  // Plain text rather than the enum. To run the same mode again, pass the name through
  // measurement_combine_solver_mode, which refuses an unknown one.
  std::string lhs_solver;
  std::string rhs_solver;
  std::string stability{kStabilityResearchGrade};
  MeasurementCombinationSolverParityBaseline baseline;
  std::vector<MeasurementCombinationCalibrationCampaignSolverParityEntry> scenarios;
  MeasurementCombinationCalibrationCampaignSolverParitySummary aggregate;
  bool operator==(const MeasurementCombinationCalibrationCampaignSolverParityReport&) const = default;

  std::string to_json_pretty() const;
};

// One JSON object (or the array of its values in order), optionally surrounded by whitespace.
// Every field is required but the q* gaps (missing or null: absent); unknown keys are skipped;
// `schema_version` is not judged here.
tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
read_calibration_campaign_solver_parity_report_json(std::string_view text);

// The campaign report has no solver field of its own at the top level, so the caller names both
// sides. The names must be given in the order of the reports, or the result labels the wrong side.
tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
compare_measurement_combination_calibration_campaign_reports(const MeasurementCombinationCalibrationCampaignReport& lhs,
                                                             const MeasurementCombinationCalibrationCampaignReport& rhs,
                                                             std::string_view lhs_solver, std::string_view rhs_solver);

// Takes the inputs of a campaign instead of finished reports. A single ci_level, toy count and
// seed list serve both modes, which leaves the mode as the only argument that differs between the
// sides. The seeds are a view, so their storage must outlive the call.
tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
compare_measurement_combination_calibration_campaign_solvers(const MeasurementCombinationSpec& spec,
                                                             const MeasurementCombinationScenarioStudySpec& study,
                                                             MeasurementCombinationSolverMode lhs_mode,
                                                             MeasurementCombinationSolverMode rhs_mode, double ci_level,
                                                             std::uint64_t n_toys,
                                                             std::span<const std::uint64_t> seeds);

// The struct named in the tag brings this namespace into argument-dependent lookup, so the
// overload has to stay in the namespace of the struct.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignSolverParityEntry>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignSolverParityEntry;
  // The order matters for the array form, where values are matched by position: index 0 is name
  // and index 7 is fit_q_star_abs_diff. A member added to the struct must be listed here too; the
  // defaulted equality picks it up without help, this list does not.
  return record(
      "MeasurementCombinationCalibrationCampaignSolverParityEntry", field("name", &R::name),
      field("assignments", &R::assignments), field("lhs_fit_optimizer_method", &R::lhs_fit_optimizer_method),
      field("rhs_fit_optimizer_method", &R::rhs_fit_optimizer_method), field("fit_mu_abs_diff", &R::fit_mu_abs_diff),
      field("fit_sigma_abs_diff", &R::fit_sigma_abs_diff), field("fit_sigma_rel_diff", &R::fit_sigma_rel_diff),
      field("fit_q_star_abs_diff", &R::fit_q_star_abs_diff),
      field("mean_sigma_star_to_sigma_ratio_center_abs_diff", &R::mean_sigma_star_to_sigma_ratio_center_abs_diff),
      field("sigma_star_ge_sigma_fraction_abs_diff", &R::sigma_star_ge_sigma_fraction_abs_diff),
      field("bartlett_improves_mean_q_fraction_abs_diff", &R::bartlett_improves_mean_q_fraction_abs_diff),
      field("lhs_toy_generation_method", &R::lhs_toy_generation_method),
      field("rhs_toy_generation_method", &R::rhs_toy_generation_method));
}

// All ten keys are required, the q* maximum included, even when no entry has a q* gap.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignSolverParitySummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignSolverParitySummary;
  return record(
      "MeasurementCombinationCalibrationCampaignSolverParitySummary", field("n_scenarios", &R::n_scenarios),
      field("max_fit_mu_abs_diff", &R::max_fit_mu_abs_diff),
      field("max_fit_mu_abs_diff_scenario", &R::max_fit_mu_abs_diff_scenario),
      field("max_fit_sigma_rel_diff", &R::max_fit_sigma_rel_diff),
      field("max_fit_sigma_rel_diff_scenario", &R::max_fit_sigma_rel_diff_scenario),
      field("max_fit_q_star_abs_diff", &R::max_fit_q_star_abs_diff),
      field("max_fit_q_star_abs_diff_scenario", &R::max_fit_q_star_abs_diff_scenario),
      field("max_calibration_ratio_center_abs_diff", &R::max_calibration_ratio_center_abs_diff),
      field("max_calibration_ratio_center_abs_diff_scenario", &R::max_calibration_ratio_center_abs_diff_scenario),
      field("all_scenarios_converged", &R::all_scenarios_converged));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignSolverParityReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignSolverParityReport;
  // The two solver names stand between seeds and stability, so the array form departs from that of
  // the campaign report at index 5: lhs_solver here, stability there. The default texts of
  // schema_version and stability don't stand in for a missing key.
  return record("MeasurementCombinationCalibrationCampaignSolverParityReport",
                field("schema_version", &R::schema_version), field("poi", &R::poi), field("ci_level", &R::ci_level),
                field("n_toys", &R::n_toys), field("seeds", &R::seeds), field("lhs_solver", &R::lhs_solver),
                field("rhs_solver", &R::rhs_solver), field("stability", &R::stability), field("baseline", &R::baseline),
                field("scenarios", &R::scenarios), field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
