/*
 * Compares two solvers on the same scenario study and reports how far their results lie apart. One
 * entry point runs the study once per solver mode and passes both reports to the other, which also
 * accepts reports made earlier. That comparison first checks that the reports belong together,
 * then walks the baseline and the scenario pairs, keeping running maxima and a convergence flag
 * that become the aggregate.
 */
#include "workflows/measurement_combine/scenario_parity.hpp"

#include <cmath>
#include <utility>

#include "support/json_write.hpp"
#include "support/numtext.hpp"

namespace tl_inference::measurement_combine {

std::string MeasurementCombinationScenarioStudySolverParityReport::to_json_pretty() const {
  return tl_support::json_write::to_string(*this, tl_support::json_write::JsonStyle::pretty);
}

tl_core::Result<MeasurementCombinationScenarioStudySolverParityReport> read_scenario_study_solver_parity_report_json(
    std::string_view text) {
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationScenarioStudySolverParityReport>(text));
}

// Scenarios are paired by position, with the name as a check. Two empty scenario lists are
// accepted; the maxima then come from the baseline alone.
tl_core::Result<MeasurementCombinationScenarioStudySolverParityReport>
compare_measurement_combination_scenario_study_reports(const MeasurementCombinationScenarioStudyReport& lhs,
                                                       const MeasurementCombinationScenarioStudyReport& rhs,
                                                       std::string_view lhs_solver, std::string_view rhs_solver) {
  if (lhs.schema_version != kScenarioStudySchemaVersion) {
    return tl_core::validation_error("unsupported lhs scenario study schema_version '" + lhs.schema_version + "'");
  }
  if (rhs.schema_version != kScenarioStudySchemaVersion) {
    return tl_core::validation_error("unsupported rhs scenario study schema_version '" + rhs.schema_version + "'");
  }
  if (lhs.poi != rhs.poi) {
    return tl_core::computation_error("scenario solver parity requires matching POIs: lhs='" + lhs.poi + "' rhs='" +
                                      rhs.poi + "'");
  }
  // Written as a negated <= so that NaN is refused: a comparison with NaN is false, and the
  // negation turns that into an error, where a plain > would let it pass. Levels 0.68 and 0.95
  // differ by 0.27 and fail; a rounding difference of 1e-13 passes.
  if (!(std::abs(lhs.ci_level - rhs.ci_level) <= 1e-12)) {
    return tl_core::computation_error(
        "scenario solver parity requires matching ci_level: lhs=" + tl_support::fmt_float(lhs.ci_level) +
        " rhs=" + tl_support::fmt_float(rhs.ci_level));
  }
  // Needed before the loop, which runs to the size of lhs.scenarios and uses the same index on
  // rhs.scenarios.
  if (lhs.scenarios.size() != rhs.scenarios.size()) {
    return tl_core::computation_error("scenario solver parity reports produced different scenario counts");
  }
  MeasurementCombinationScenarioStudySolverParityReport report;
  report.poi = lhs.poi;
  report.ci_level = lhs.ci_level;
  report.lhs_solver = std::string(lhs_solver);
  report.rhs_solver = std::string(rhs_solver);
  report.baseline = solver_parity_baseline(lhs.baseline, rhs.baseline);
  const std::string holder(kParityBaselineHolder);
  // The maxima start from the baseline, so the scenario named in the aggregate can be the baseline
  // holder instead of a real scenario.
  HeldMaximum mu{report.baseline.mu_abs_diff, holder};
  HeldMaximum sigma{report.baseline.sigma_rel_diff, holder};
  // A missing q* gap counts as 0.0 for the maximum, here and in the loop.
  HeldMaximum q_star{report.baseline.q_star_abs_diff.value_or(0.0), holder};
  bool converged = lhs.baseline.converged && rhs.baseline.converged;
  report.scenarios.reserve(lhs.scenarios.size());
  for (std::size_t i = 0; i < lhs.scenarios.size(); ++i) {
    const MeasurementCombinationScenarioResult& a = lhs.scenarios[i];
    const MeasurementCombinationScenarioResult& b = rhs.scenarios[i];
    // Order matters: scenarios A, B against B, A fail at index 0 although the sets are equal.
    if (a.name != b.name) {
      return tl_core::computation_error("scenario solver parity mismatch: lhs='" + a.name + "' rhs='" + b.name + "'");
    }
    const ResultDifferences d = result_differences(a.result, b.result);
    mu.offer(d.mu_abs_diff, a.name);
    sigma.offer(d.sigma_rel_diff, a.name);
    q_star.offer(d.q_star_abs_diff.value_or(0.0), a.name);
    converged = converged && a.result.converged && b.result.converged;
    MeasurementCombinationScenarioSolverParityEntry e;
    e.name = a.name;
    e.assignments = a.assignments;
    e.lhs_optimizer_method = a.result.optimizer.method;
    e.rhs_optimizer_method = b.result.optimizer.method;
    e.mu_abs_diff = d.mu_abs_diff;
    e.sigma_abs_diff = d.sigma_abs_diff;
    e.sigma_rel_diff = d.sigma_rel_diff;
    e.chi2_abs_diff = d.chi2_abs_diff;
    // Keeps the optional, so the row can still show that q* was missing where the maximum only saw
    // 0.0.
    e.q_star_abs_diff = d.q_star_abs_diff;
    // Both lists are stored next to the flag, so a reader can see what differed.
    e.same_supported_systematics = a.comparison.supported_systematics == b.comparison.supported_systematics;
    e.lhs_supported_systematics = a.comparison.supported_systematics;
    e.rhs_supported_systematics = b.comparison.supported_systematics;
    e.lhs_all_perturbative_within_threshold = a.comparison.all_perturbative_within_threshold;
    e.rhs_all_perturbative_within_threshold = b.comparison.all_perturbative_within_threshold;
    report.scenarios.push_back(std::move(e));
  }
  MeasurementCombinationScenarioSolverParitySummary& s = report.aggregate;
  // Counts scenarios only, although the maxima and the convergence flag include the baseline. With
  // two converged scenarios and a baseline that did not converge, this is 2 and
  // all_scenarios_converged is false.
  s.n_scenarios = report.scenarios.size();
  s.max_mu_abs_diff = mu.value;
  // Moving the name out is fine as the tracker is not used again; value has already been read.
  s.max_mu_abs_diff_scenario = std::move(mu.holder);
  s.max_sigma_rel_diff = sigma.value;
  s.max_sigma_rel_diff_scenario = std::move(sigma.holder);
  s.max_q_star_abs_diff = q_star.value;
  s.max_q_star_abs_diff_scenario = std::move(q_star.holder);
  s.all_scenarios_converged = converged;
  return report;
}

// Both runs get the same spec, study and ci_level, so the solver mode is the only input that
// differs. A failed left run returns its error before the right one starts. Passing the same mode
// twice still runs the study twice.
tl_core::Result<MeasurementCombinationScenarioStudySolverParityReport>
compare_measurement_combination_scenario_study_solvers(const MeasurementCombinationSpec& spec,
                                                       const MeasurementCombinationScenarioStudySpec& study,
                                                       MeasurementCombinationSolverMode lhs_mode,
                                                       MeasurementCombinationSolverMode rhs_mode, double ci_level) {
  const MeasurementCombinationScenarioStudyReport lhs =
      TL_TRY(study_measurement_combination_scenarios_with_solver(spec, study, lhs_mode, ci_level));
  const MeasurementCombinationScenarioStudyReport rhs =
      TL_TRY(study_measurement_combination_scenarios_with_solver(spec, study, rhs_mode, ci_level));
  return compare_measurement_combination_scenario_study_reports(
      lhs, rhs, measurement_combine_solver_mode_name(lhs_mode), measurement_combine_solver_mode_name(rhs_mode));
}

}  // namespace tl_inference::measurement_combine
