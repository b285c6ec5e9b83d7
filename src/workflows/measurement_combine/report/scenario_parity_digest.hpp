// The scenario-study solver-parity digest: a parity report condensed into per-scenario gap
// ranks, the two check lists and one label per scenario; and the Markdown pages of the report
// and of its digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/report/conventions.hpp"
#include "workflows/measurement_combine/scenario_parity.hpp"
#include "workflows/measurement_combine/solver_parity_baseline.hpp"

namespace tl_inference::measurement_combine {

// Holds the study-wide maxima and the two check lists. Each count is stored apart from its list of
// names and nothing in the type ties them together, so code that edits a list must update the
// matching count as well.
struct MeasurementCombinationScenarioStudySolverParityDigestSummary {
  std::uint64_t n_scenarios = 0;
  double max_mu_abs_diff = 0.0;
  double max_sigma_rel_diff = 0.0;
  // A plain double, unlike the optional gap of an entry, so this field cannot say that q* was
  // absent: its default 0.0 reads the same as exact agreement.
  double max_q_star_abs_diff = 0.0;
  std::uint64_t n_supported_systematics_mismatch_scenarios = 0;
  std::uint64_t n_perturbative_overlap_failure_scenarios = 0;
  std::vector<std::string> supported_systematics_mismatch_scenarios;
  std::vector<std::string> perturbative_overlap_failure_scenarios;
  // Member-by-member equality compares the doubles exactly, without a tolerance, and a NaN in one
  // of them makes a summary unequal to itself.
  bool operator==(const MeasurementCombinationScenarioStudySolverParityDigestSummary&) const = default;
};

// One scenario's row. The ranks are stored as data because the position in the list does not
// express them: the Markdown page prints entries in list order and shows the ranks as cells.
struct MeasurementCombinationScenarioStudySolverParityDigestEntry {
  std::string name;
  std::uint64_t n_assignments = 0;
  // The three gaps are ranked separately, so one scenario can stand high for mu and low for sigma.
  // A default-constructed entry holds 0 in all three.
  std::uint64_t mu_gap_rank = 0;
  std::uint64_t sigma_gap_rank = 0;
  std::uint64_t q_star_gap_rank = 0;
  double mu_abs_diff = 0.0;
  double sigma_rel_diff = 0.0;
  // Empty means there is no q* gap to show, which differs from a gap of 0.0. Test it before
  // reading the value.
  std::optional<double> q_star_abs_diff;
  bool same_supported_systematics = false;
  bool both_perturbative_within_threshold = false;
  std::string label;
  bool operator==(const MeasurementCombinationScenarioStudySolverParityDigestEntry&) const = default;
};

struct MeasurementCombinationScenarioStudySolverParityDigest {
  // A new digest starts with the identifier this code writes. The digest renderer accepts only
  // this exact text, so a digest filled from JSON with another identifier is refused there.
  std::string schema_version{kScenarioSolverParityDigestSchemaVersion};
  // Names the format of the report behind the digest. The digest renderer does not look at it.
  std::string source_schema_version{kScenarioSolverParitySchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::string lhs_solver;
  std::string rhs_solver;
  std::string stability;
  // Carried for JSON readers and for ==; the digest's Markdown page does not print it.
  MeasurementCombinationSolverParityBaseline baseline;
  // The three dominant names are free text, printed as stored. The type does not require that they
  // match an entry in scenarios.
  std::string dominant_mu_gap_scenario;
  std::string dominant_sigma_gap_scenario;
  std::string dominant_q_star_gap_scenario;
  MeasurementCombinationScenarioStudySolverParityDigestSummary aggregate;
  std::vector<MeasurementCombinationScenarioStudySolverParityDigestEntry> scenarios;
  bool operator==(const MeasurementCombinationScenarioStudySolverParityDigest&) const = default;
};

tl_core::Result<MeasurementCombinationScenarioStudySolverParityDigest>
summarize_measurement_combination_scenario_study_solver_parity(
    const MeasurementCombinationScenarioStudySolverParityReport& report);

tl_core::Result<std::string> render_measurement_combination_scenario_study_solver_parity_markdown(
    const MeasurementCombinationScenarioStudySolverParityReport& report);

tl_core::Result<std::string> render_measurement_combination_scenario_study_solver_parity_digest_markdown(
    const MeasurementCombinationScenarioStudySolverParityDigest& digest);

tl_core::Result<MeasurementCombinationScenarioStudySolverParityDigest> read_scenario_study_solver_parity_digest_json(
    std::string_view text);
// A free function, whereas the parity report offers its pretty JSON as a member of the same name.
std::string to_json_pretty(const MeasurementCombinationScenarioStudySolverParityDigest& digest);

// The unnamed tag argument carries no data and only selects the overload. As the record type is a
// template argument of the tag, argument-dependent lookup searches this namespace too, so keep the
// function beside its type.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioStudySolverParityDigestSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioStudySolverParityDigestSummary;
  // The keys are written out as strings and do not follow the member names: renaming a member
  // leaves the document unchanged, while editing a string changes the format. A member missing
  // from this list still compiles and still counts in ==, but has no JSON key.
  return record("MeasurementCombinationScenarioStudySolverParityDigestSummary", field("n_scenarios", &R::n_scenarios),
                field("max_mu_abs_diff", &R::max_mu_abs_diff), field("max_sigma_rel_diff", &R::max_sigma_rel_diff),
                field("max_q_star_abs_diff", &R::max_q_star_abs_diff),
                field("n_supported_systematics_mismatch_scenarios", &R::n_supported_systematics_mismatch_scenarios),
                field("n_perturbative_overlap_failure_scenarios", &R::n_perturbative_overlap_failure_scenarios),
                field("supported_systematics_mismatch_scenarios", &R::supported_systematics_mismatch_scenarios),
                field("perturbative_overlap_failure_scenarios", &R::perturbative_overlap_failure_scenarios));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioStudySolverParityDigestEntry>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioStudySolverParityDigestEntry;
  // The optional q_star_abs_diff is listed without omit_empty, the marker that the result record
  // puts on keys to be left out when absent.
  return record("MeasurementCombinationScenarioStudySolverParityDigestEntry", field("name", &R::name),
                field("n_assignments", &R::n_assignments), field("mu_gap_rank", &R::mu_gap_rank),
                field("sigma_gap_rank", &R::sigma_gap_rank), field("q_star_gap_rank", &R::q_star_gap_rank),
                field("mu_abs_diff", &R::mu_abs_diff), field("sigma_rel_diff", &R::sigma_rel_diff),
                field("q_star_abs_diff", &R::q_star_abs_diff),
                field("same_supported_systematics", &R::same_supported_systematics),
                field("both_perturbative_within_threshold", &R::both_perturbative_within_threshold),
                field("label", &R::label));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioStudySolverParityDigest>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioStudySolverParityDigest;
  // The aggregate and scenarios fields are records themselves and depend on the two json_record
  // overloads above.
  return record("MeasurementCombinationScenarioStudySolverParityDigest", field("schema_version", &R::schema_version),
                field("source_schema_version", &R::source_schema_version), field("poi", &R::poi),
                field("ci_level", &R::ci_level), field("lhs_solver", &R::lhs_solver),
                field("rhs_solver", &R::rhs_solver), field("stability", &R::stability), field("baseline", &R::baseline),
                field("dominant_mu_gap_scenario", &R::dominant_mu_gap_scenario),
                field("dominant_sigma_gap_scenario", &R::dominant_sigma_gap_scenario),
                field("dominant_q_star_gap_scenario", &R::dominant_q_star_gap_scenario),
                field("aggregate", &R::aggregate), field("scenarios", &R::scenarios));
}

}  // namespace tl_inference::measurement_combine
