// The combination re-solved under named error_on_error scenarios and compared with the
// baseline (the combination input as given).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/result.hpp"
#include "workflows/measurement_combine/scenario_input.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

// Written into each new study report through the default of schema_version; it is a different text
// from the one used by the solver parity report.
inline constexpr std::string_view kScenarioStudySchemaVersion = "talvoris_measurement_combination_scenario_study_v0";

// Differences are scenario minus baseline and ratios are scenario over baseline, so no change
// reads as 0 and 1. With mu going from 1.0 to 0.8 and sigma from 0.5 to 0.6, the shift is -0.2,
// its absolute value 0.2 and the sigma ratio 1.2.
struct MeasurementCombinationScenarioComparison {
  double mu_shift_from_baseline = 0.0;
  double abs_mu_shift_from_baseline = 0.0;
  // Both ratios divide by a floored baseline. For a baseline sigma of 0 and a scenario sigma of
  // 0.5 the result is 5e11, a very large number but a finite one.
  double sigma_ratio_to_baseline = 0.0;
  double interval_width_ratio_to_baseline = 0.0;
  double chi2_delta_from_baseline = 0.0;
  std::optional<double> max_perturbative_condition;  // absent without conditions
  bool all_perturbative_within_threshold = true;
  std::vector<std::string> supported_systematics;
  bool operator==(const MeasurementCombinationScenarioComparison&) const = default;
};

// Keeps the scenario's name and assignments beside the full solver result, so a stored report can
// be read without the study input that produced it.
struct MeasurementCombinationScenarioResult {
  std::string name;
  std::vector<ScenarioErrorOnErrorAssignment> assignments;
  MeasurementCombinationResult result;
  MeasurementCombinationScenarioComparison comparison;
  bool operator==(const MeasurementCombinationScenarioResult&) const = default;
};

// These defaults are not the start values of the fold: aggregate_scenario_study replaces the
// extremes with infinities before it looks at the scenarios. The two flags do rely on starting at
// true.
struct MeasurementCombinationScenarioStudySummary {
  std::uint64_t n_scenarios = 0;
  // Covers the scenarios only. Whether the baseline fit converged has to be read from the report's
  // baseline.
  bool all_converged = true;
  bool all_perturbative_within_threshold = true;
  double min_sigma_ratio_to_baseline = 0.0;
  double max_sigma_ratio_to_baseline = 0.0;
  // The first scenario in list order that reaches the largest value; a later tie does not replace
  // it.
  std::string largest_abs_mu_shift_scenario;
  double largest_abs_mu_shift = 0.0;
  std::string widest_interval_scenario;
  double widest_interval_ratio_to_baseline = 0.0;
  // The largest number of supported systematics in a single scenario, not the number of distinct
  // names over the study: scenarios supporting {a, b} and {b, c} give 2.
  std::uint64_t max_supported_systematics = 0;
  bool operator==(const MeasurementCombinationScenarioStudySummary&) const = default;
};

// Holds the complete baseline result. The reduced ScenarioBaseline is not stored, but can be
// rebuilt from it with ScenarioBaseline::of.
struct MeasurementCombinationScenarioStudyReport {
  std::string schema_version{kScenarioStudySchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::string stability{kStabilityResearchGrade};
  MeasurementCombinationResult baseline;
  std::vector<MeasurementCombinationScenarioResult> scenarios;
  MeasurementCombinationScenarioStudySummary aggregate;
  bool operator==(const MeasurementCombinationScenarioStudyReport&) const = default;

  std::string to_json_pretty() const;
};

// Every key required but `max_perturbative_condition` (absent or null); a null number is
// refused; `schema_version` is not judged here.
tl_core::Result<MeasurementCombinationScenarioStudyReport> read_scenario_study_report_json(std::string_view text);

// The four numbers of the baseline every scenario is compared with.
struct ScenarioBaseline {
  // The order of these members is relied on by `of`, which fills them by position.
  double chi2 = 0.0;
  double mu_hat = 0.0;
  double interval_width = 0.0;  // upper - lower, not floored
  double sigma_floor = 1e-12;   // max(sigma, 1e-12), 1e-12 for NaN
  // Computed once before the scenarios are solved, so they are all measured against the same
  // numbers and the same sigma floor.
  static ScenarioBaseline of(const MeasurementCombinationResult& baseline);
};

// max(x, 1e-12), with 1e-12 for NaN: the divisor of every ratio to the baseline.
double floored_baseline_value(double x);

// The input checks of a study, in order, before anything is fitted.
tl_core::Status validate_scenario_study(const MeasurementCombinationSpec& spec,
                                        const MeasurementCombinationScenarioStudySpec& study);

// A copy with every error_on_error at 0, then the scenario's assignments (first systematic of
// each name).
tl_core::Result<MeasurementCombinationSpec> apply_scenario_to_spec(const MeasurementCombinationSpec& spec,
                                                                   const MeasurementCombinationScenarioSpec& scenario);

// Used alone, this does not run the study checks. An unknown systematic still gives an error, but
// if one is assigned twice the later value wins.
tl_core::Result<MeasurementCombinationScenarioResult> build_measurement_combination_scenario_result(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioSpec& scenario,
    MeasurementCombinationSolverMode mode, double ci_level, const ScenarioBaseline& baseline);

// Works on finished results and solves nothing. An empty list leaves plus infinity in the minimum
// and minus infinity in the maxima; a validated study has at least one scenario.
MeasurementCombinationScenarioStudySummary aggregate_scenario_study(
    const std::vector<MeasurementCombinationScenarioResult>& scenarios);

// Costs one solve for the baseline and one per scenario, so five scenarios mean six solves, all
// with the same mode and ci_level.
tl_core::Result<MeasurementCombinationScenarioStudyReport> study_measurement_combination_scenarios_with_solver(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study,
    MeasurementCombinationSolverMode mode, double ci_level);

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioComparison>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioComparison;
  // The table must list each member that is meant to survive writing and reading back. The
  // optional condition is the one field here that may be missing or null.
  return record("MeasurementCombinationScenarioComparison", field("mu_shift_from_baseline", &R::mu_shift_from_baseline),
                field("abs_mu_shift_from_baseline", &R::abs_mu_shift_from_baseline),
                field("sigma_ratio_to_baseline", &R::sigma_ratio_to_baseline),
                field("interval_width_ratio_to_baseline", &R::interval_width_ratio_to_baseline),
                field("chi2_delta_from_baseline", &R::chi2_delta_from_baseline),
                field("max_perturbative_condition", &R::max_perturbative_condition),
                field("all_perturbative_within_threshold", &R::all_perturbative_within_threshold),
                field("supported_systematics", &R::supported_systematics));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioResult>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioResult;
  // The assignments, the result and the comparison are nested values, so their JSON form follows
  // the descriptions of their own types, not this table.
  return record("MeasurementCombinationScenarioResult", field("name", &R::name), field("assignments", &R::assignments),
                field("result", &R::result), field("comparison", &R::comparison));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioStudySummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioStudySummary;
  // Here the scenario name comes before its value, the reverse of the solver parity summary. Keep
  // that in mind when moving fields between the two.
  return record("MeasurementCombinationScenarioStudySummary", field("n_scenarios", &R::n_scenarios),
                field("all_converged", &R::all_converged),
                field("all_perturbative_within_threshold", &R::all_perturbative_within_threshold),
                field("min_sigma_ratio_to_baseline", &R::min_sigma_ratio_to_baseline),
                field("max_sigma_ratio_to_baseline", &R::max_sigma_ratio_to_baseline),
                field("largest_abs_mu_shift_scenario", &R::largest_abs_mu_shift_scenario),
                field("largest_abs_mu_shift", &R::largest_abs_mu_shift),
                field("widest_interval_scenario", &R::widest_interval_scenario),
                field("widest_interval_ratio_to_baseline", &R::widest_interval_ratio_to_baseline),
                field("max_supported_systematics", &R::max_supported_systematics));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioStudyReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioStudyReport;
  // Keys are tied to members by pointer, so a renamed member is caught by the compiler, whereas a
  // changed key text silently alters the format of stored reports.
  return record("MeasurementCombinationScenarioStudyReport", field("schema_version", &R::schema_version),
                field("poi", &R::poi), field("ci_level", &R::ci_level), field("stability", &R::stability),
                field("baseline", &R::baseline), field("scenarios", &R::scenarios), field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
