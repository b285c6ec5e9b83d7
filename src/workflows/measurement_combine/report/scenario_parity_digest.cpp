/*
 * Condenses a solver parity report into a digest with one entry for each scenario, carrying its
 * gaps, their ranks and a label. Ranks are computed here for three gap measures, while the
 * dominant scenarios and the largest gaps are copied from the report's aggregate. The mismatch and
 * overlap lists are filled during the same pass over the scenarios, and their counts are taken
 * once it is done.
 */
#include "workflows/measurement_combine/report/scenario_parity_digest.hpp"

#include <utility>

#include "support/json_write.hpp"
#include "workflows/measurement_combine/report/ranking.hpp"

namespace tl_inference::measurement_combine {

namespace {

using Entry = MeasurementCombinationScenarioSolverParityEntry;

// The label follows the names the report's aggregate gives for the largest gaps, not the
// ranks computed here: a scenario may hold rank 1 and still be "tight".
std::string_view scenario_label(const Entry& s, bool both_perturbative,
                                const MeasurementCombinationScenarioSolverParitySummary& aggregate) {
  // The checks run from most to least serious, and the first that applies wins. A scenario that
  // fails both this one and the next gets the mismatch label, even if it also holds the largest
  // gap.
  if (!s.same_supported_systematics) return "supported-systematics-mismatch";
  if (!both_perturbative) return "perturbative-overlap-failure";
  if (s.name == aggregate.max_mu_abs_diff_scenario || s.name == aggregate.max_sigma_rel_diff_scenario ||
      s.name == aggregate.max_q_star_abs_diff_scenario) {
    return "dominant-gap";
  }
  return "tight";
}

}  // namespace

tl_core::Result<MeasurementCombinationScenarioStudySolverParityDigest>
summarize_measurement_combination_scenario_study_solver_parity(
    const MeasurementCombinationScenarioStudySolverParityReport& report) {
  if (report.schema_version != kScenarioSolverParitySchemaVersion) {
    return tl_core::validation_error("unsupported scenario-study solver parity schema_version '" +
                                     report.schema_version + "'");
  }
  // An empty report is refused here, so the ranking and the loop below have at least one row.
  if (report.scenarios.empty()) {
    return tl_core::validation_error("scenario-study solver parity digest requires at least one scenario");
  }

  const std::span<const Entry> rows(report.scenarios);
  // Groups repeated names once for the three rankings. The same rows must be passed to rank_by,
  // since the grouping is kept by position.
  const RecordRanks by_name(rows);
  const auto mu_ranks = by_name.rank_by(rows, [](const Entry& s) { return s.mu_abs_diff; });
  const auto sigma_ranks = by_name.rank_by(rows, [](const Entry& s) { return s.sigma_rel_diff; });
  // An absent q* gap ranks as a zero gap.
  const auto q_star_ranks = by_name.rank_by(rows, [](const Entry& s) { return s.q_star_abs_diff.value_or(0.0); });

  MeasurementCombinationScenarioStudySolverParityDigest d;
  d.source_schema_version = report.schema_version;
  d.poi = report.poi;
  d.ci_level = report.ci_level;
  d.lhs_solver = report.lhs_solver;
  d.rhs_solver = report.rhs_solver;
  d.stability = report.stability;
  d.baseline = report.baseline;
  d.dominant_mu_gap_scenario = report.aggregate.max_mu_abs_diff_scenario;
  d.dominant_sigma_gap_scenario = report.aggregate.max_sigma_rel_diff_scenario;
  d.dominant_q_star_gap_scenario = report.aggregate.max_q_star_abs_diff_scenario;

  auto& agg = d.aggregate;
  d.scenarios.reserve(report.scenarios.size());
  // The rank lists are indexed by scenario position, so they line up with the rows. Two scenarios
  // of the same name in places 1 and 3 of a ranking both read 3.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Entry& s = rows[i];
    MeasurementCombinationScenarioStudySolverParityDigestEntry e;
    e.name = s.name;
    e.n_assignments = s.assignments.size();
    e.mu_gap_rank = mu_ranks[i];
    e.sigma_gap_rank = sigma_ranks[i];
    e.q_star_gap_rank = q_star_ranks[i];
    e.mu_abs_diff = s.mu_abs_diff;
    e.sigma_rel_diff = s.sigma_rel_diff;
    // The gap stays absent in the entry, although it was ranked as zero.
    e.q_star_abs_diff = s.q_star_abs_diff;
    e.same_supported_systematics = s.same_supported_systematics;
    // Both solvers must be within the threshold; one failure is enough to list the scenario below.
    e.both_perturbative_within_threshold =
        s.lhs_all_perturbative_within_threshold && s.rhs_all_perturbative_within_threshold;
    // The two lists are filled independently of the label, so a scenario with both problems
    // appears in both.
    if (!e.same_supported_systematics) agg.supported_systematics_mismatch_scenarios.push_back(s.name);
    if (!e.both_perturbative_within_threshold) agg.perturbative_overlap_failure_scenarios.push_back(s.name);
    e.label = scenario_label(s, e.both_perturbative_within_threshold, report.aggregate);
    d.scenarios.push_back(std::move(e));
  }

  // The scenario count and the maxima are taken over from the report, not recomputed from its
  // rows.
  agg.n_scenarios = report.aggregate.n_scenarios;
  agg.max_mu_abs_diff = report.aggregate.max_mu_abs_diff;
  agg.max_sigma_rel_diff = report.aggregate.max_sigma_rel_diff;
  agg.max_q_star_abs_diff = report.aggregate.max_q_star_abs_diff;
  // The counts are read after the loop, when the lists are complete, so they always equal the list
  // lengths.
  agg.n_supported_systematics_mismatch_scenarios = agg.supported_systematics_mismatch_scenarios.size();
  agg.n_perturbative_overlap_failure_scenarios = agg.perturbative_overlap_failure_scenarios.size();
  return d;
}

tl_core::Result<MeasurementCombinationScenarioStudySolverParityDigest> read_scenario_study_solver_parity_digest_json(
    std::string_view text) {
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationScenarioStudySolverParityDigest>(text));
}

std::string to_json_pretty(const MeasurementCombinationScenarioStudySolverParityDigest& digest) {
  return tl_support::json_write::to_string(digest, tl_support::json_write::JsonStyle::pretty);
}

}  // namespace tl_inference::measurement_combine
