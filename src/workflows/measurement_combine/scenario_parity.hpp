// How far apart two solver modes are on one scenario study: two scenario-study reports
// compared scenario by scenario, nothing refitted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/scenario_input.hpp"
#include "workflows/measurement_combine/scenario_study.hpp"
#include "workflows/measurement_combine/solver_parity_baseline.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

// Every newly built report takes this text as its schema_version, so changing it changes the JSON
// that is written. The reader takes other strings as well, so code that depends on the format must
// compare the version itself.
inline constexpr std::string_view kScenarioSolverParitySchemaVersion =
    "talvoris_measurement_combination_scenario_study_solver_parity_v0";

// One scenario seen under two solver modes. The gap fields match those of ResultDifferences. A
// default entry has gaps of 0.0, which look like perfect agreement, while its flags start at
// false, so an unfilled entry does not claim agreement by its flags.
struct MeasurementCombinationScenarioSolverParityEntry {
  std::string name;
  std::vector<ScenarioErrorOnErrorAssignment> assignments;
  std::string lhs_optimizer_method;
  std::string rhs_optimizer_method;
  double mu_abs_diff = 0.0;
  double sigma_abs_diff = 0.0;
  double sigma_rel_diff = 0.0;
  double chi2_abs_diff = 0.0;
  // Empty means there is no gap to state, which differs from 0.0, the gap of two equal q* values.
  // Test for presence before reading it.
  std::optional<double> q_star_abs_diff;
  bool same_supported_systematics = false;
  std::vector<std::string> lhs_supported_systematics;
  std::vector<std::string> rhs_supported_systematics;
  bool lhs_all_perturbative_within_threshold = false;
  bool rhs_all_perturbative_within_threshold = false;
  // Members are compared exactly, without a tolerance. The vectors must agree in order too, and an
  // entry holding a NaN gap is not even equal to itself.
  bool operator==(const MeasurementCombinationScenarioSolverParityEntry&) const = default;
};

// Each maximum is paired with the name of the scenario that holds it. The pair must be updated
// together. A default summary has 0.0 beside an empty name.
struct MeasurementCombinationScenarioSolverParitySummary {
  std::uint64_t n_scenarios = 0;
  double max_mu_abs_diff = 0.0;
  std::string max_mu_abs_diff_scenario;
  double max_sigma_rel_diff = 0.0;
  std::string max_sigma_rel_diff_scenario;
  double max_q_star_abs_diff = 0.0;
  std::string max_q_star_abs_diff_scenario;
  // Starts at false, unlike all_converged in the study summary, so whoever fills the summary has
  // to set it explicitly.
  bool all_scenarios_converged = false;
  bool operator==(const MeasurementCombinationScenarioSolverParitySummary&) const = default;
};

// The aggregate is stored beside the scenarios and not derived on reading, so a change to the
// scenarios vector leaves it stale until it is computed again.
struct MeasurementCombinationScenarioStudySolverParityReport {
  // Braces are needed because the std::string constructor taking a string_view is explicit;
  // initialisation with an equals sign would not compile.
  std::string schema_version{kScenarioSolverParitySchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::string lhs_solver;
  std::string rhs_solver;
  std::string stability{kStabilityResearchGrade};
  MeasurementCombinationSolverParityBaseline baseline;
  std::vector<MeasurementCombinationScenarioSolverParityEntry> scenarios;
  MeasurementCombinationScenarioSolverParitySummary aggregate;
  bool operator==(const MeasurementCombinationScenarioStudySolverParityReport&) const = default;

  std::string to_json_pretty() const;
};

// One JSON object (or the array of its values in order), optionally surrounded by whitespace.
// Every field is required but the q* gaps (missing or null: absent); unknown keys are skipped;
// `schema_version` is not judged here.
tl_core::Result<MeasurementCombinationScenarioStudySolverParityReport> read_scenario_study_solver_parity_report_json(
    std::string_view text);

// The labels are copied unchanged and not interpreted.
tl_core::Result<MeasurementCombinationScenarioStudySolverParityReport>
compare_measurement_combination_scenario_study_reports(const MeasurementCombinationScenarioStudyReport& lhs,
                                                       const MeasurementCombinationScenarioStudyReport& rhs,
                                                       std::string_view lhs_solver, std::string_view rhs_solver);

// The study with lhs_mode, then (if it succeeded) with rhs_mode, compared under the modes'
// canonical names.
tl_core::Result<MeasurementCombinationScenarioStudySolverParityReport>
compare_measurement_combination_scenario_study_solvers(const MeasurementCombinationSpec& spec,
                                                       const MeasurementCombinationScenarioStudySpec& study,
                                                       MeasurementCombinationSolverMode lhs_mode,
                                                       MeasurementCombinationSolverMode rhs_mode, double ci_level);

// The unnamed tag carries only a type, and that type selects the overload. Argument-dependent
// lookup can reach this function through the struct's namespace, so the two belong in the same
// namespace.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioSolverParityEntry>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioSolverParityEntry;
  // The quoted texts are the JSON keys, so renaming a member leaves the format alone while editing
  // a text changes it. Order counts as well, since an array of values is matched by position: with
  // mu_abs_diff and sigma_abs_diff exchanged here, both would still parse as doubles but land in
  // each other's member.
  return record("MeasurementCombinationScenarioSolverParityEntry", field("name", &R::name),
                field("assignments", &R::assignments), field("lhs_optimizer_method", &R::lhs_optimizer_method),
                field("rhs_optimizer_method", &R::rhs_optimizer_method), field("mu_abs_diff", &R::mu_abs_diff),
                field("sigma_abs_diff", &R::sigma_abs_diff), field("sigma_rel_diff", &R::sigma_rel_diff),
                field("chi2_abs_diff", &R::chi2_abs_diff), field("q_star_abs_diff", &R::q_star_abs_diff),
                field("same_supported_systematics", &R::same_supported_systematics),
                field("lhs_supported_systematics", &R::lhs_supported_systematics),
                field("rhs_supported_systematics", &R::rhs_supported_systematics),
                field("lhs_all_perturbative_within_threshold", &R::lhs_all_perturbative_within_threshold),
                field("rhs_all_perturbative_within_threshold", &R::rhs_all_perturbative_within_threshold));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioSolverParitySummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioSolverParitySummary;
  // Value and holder alternate in this table, the value first. The three maxima share one type, so
  // a wrong order among them would go unnoticed by the compiler and by a type check of array
  // input.
  return record("MeasurementCombinationScenarioSolverParitySummary", field("n_scenarios", &R::n_scenarios),
                field("max_mu_abs_diff", &R::max_mu_abs_diff),
                field("max_mu_abs_diff_scenario", &R::max_mu_abs_diff_scenario),
                field("max_sigma_rel_diff", &R::max_sigma_rel_diff),
                field("max_sigma_rel_diff_scenario", &R::max_sigma_rel_diff_scenario),
                field("max_q_star_abs_diff", &R::max_q_star_abs_diff),
                field("max_q_star_abs_diff_scenario", &R::max_q_star_abs_diff_scenario),
                field("all_scenarios_converged", &R::all_scenarios_converged));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioStudySolverParityReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioStudySolverParityReport;
  // The nested members are described by their own json_record overloads, the baseline's in
  // solver_parity_baseline.hpp. A member added to the struct must be added here too; otherwise
  // operator== compares it although the JSON does not carry it.
  return record("MeasurementCombinationScenarioStudySolverParityReport", field("schema_version", &R::schema_version),
                field("poi", &R::poi), field("ci_level", &R::ci_level), field("lhs_solver", &R::lhs_solver),
                field("rhs_solver", &R::rhs_solver), field("stability", &R::stability), field("baseline", &R::baseline),
                field("scenarios", &R::scenarios), field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
