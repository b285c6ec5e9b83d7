/*
 * Measures how far two calibration campaigns of the same study, run with different solvers, lie
 * apart. The solver entry point runs one campaign per mode and passes both reports to the report
 * comparison, which can also take stored reports. That comparison first refuses reports whose
 * settings differ, then pairs the scenarios by position, records the differences of each pair, and
 * keeps the largest ones with the name of the scenario that holds them.
 */
#include "workflows/measurement_combine/campaign_parity.hpp"

#include <cmath>
#include <utility>

#include "support/json_write.hpp"
#include "support/numtext.hpp"
#include "workflows/measurement_combine/campaign.hpp"

namespace tl_inference::measurement_combine {

namespace {

// Midpoint of the lowest and highest seed, not the mean over seeds: a range of 1.02 to 1.10 gives
// 1.06 wherever the other seeds lie.
double ratio_centre(const MeasurementCombinationCalibrationStudySummary& c) {
  return (c.min_mean_sigma_star_to_sigma_ratio + c.max_mean_sigma_star_to_sigma_ratio) * 0.5;
}

}  // namespace

std::string MeasurementCombinationCalibrationCampaignSolverParityReport::to_json_pretty() const {
  return tl_support::json_write::to_string(*this, tl_support::json_write::JsonStyle::pretty);
}

tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
read_calibration_campaign_solver_parity_report_json(std::string_view text) {
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignSolverParityReport>(text));
}

// A wrong schema version is a validation error, while reports that are valid but do not belong
// together give a computation error. The versions are tested first, since the remaining fields
// mean little under another schema.
tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
compare_measurement_combination_calibration_campaign_reports(const MeasurementCombinationCalibrationCampaignReport& lhs,
                                                             const MeasurementCombinationCalibrationCampaignReport& rhs,
                                                             std::string_view lhs_solver, std::string_view rhs_solver) {
  if (lhs.schema_version != kCalibrationCampaignSchemaVersion) {
    return tl_core::validation_error("unsupported lhs calibration campaign schema_version '" + lhs.schema_version +
                                     "'");
  }
  if (rhs.schema_version != kCalibrationCampaignSchemaVersion) {
    return tl_core::validation_error("unsupported rhs calibration campaign schema_version '" + rhs.schema_version +
                                     "'");
  }
  if (lhs.poi != rhs.poi) {
    return tl_core::computation_error("campaign solver parity requires matching POIs: lhs='" + lhs.poi + "' rhs='" +
                                      rhs.poi + "'");
  }
  // Written as a negated <= so that a NaN level is refused as well; a plain > would let it
  // through. The tolerance absorbs rounding, while 0.68 against 0.6827 is refused.
  if (!(std::abs(lhs.ci_level - rhs.ci_level) <= 1e-12)) {
    return tl_core::computation_error(
        "campaign solver parity requires matching ci_level: lhs=" + tl_support::fmt_float(lhs.ci_level) +
        " rhs=" + tl_support::fmt_float(rhs.ci_level));
  }
  if (lhs.n_toys != rhs.n_toys) {
    return tl_core::computation_error("campaign solver parity requires matching n_toys: lhs=" +
                                      std::to_string(lhs.n_toys) + " rhs=" + std::to_string(rhs.n_toys));
  }
  // The order counts too: {1, 2} does not match {2, 1}.
  if (lhs.seeds != rhs.seeds) return tl_core::computation_error("campaign solver parity requires matching seeds");
  // Guards the loop below, which indexes both lists with one counter.
  if (lhs.scenarios.size() != rhs.scenarios.size()) {
    return tl_core::computation_error("campaign solver parity reports produced different scenario counts");
  }
  MeasurementCombinationCalibrationCampaignSolverParityReport report;
  report.poi = lhs.poi;
  report.ci_level = lhs.ci_level;
  report.n_toys = lhs.n_toys;
  report.seeds = lhs.seeds;
  report.lhs_solver = std::string(lhs_solver);
  report.rhs_solver = std::string(rhs_solver);
  report.baseline = solver_parity_baseline(lhs.baseline, rhs.baseline);
  const std::string holder(kParityBaselineHolder);
  // The running maxima start from the baseline's differences, so the summary may name the baseline
  // holder instead of a scenario.
  HeldMaximum mu{report.baseline.mu_abs_diff, holder};
  HeldMaximum sigma{report.baseline.sigma_rel_diff, holder};
  // A missing q_star difference enters the maximum as 0.
  HeldMaximum q_star{report.baseline.q_star_abs_diff.value_or(0.0), holder};
  HeldMaximum centre{0.0, ""};  // entries only: the baseline has no calibration
  // The baselines count too, so all_scenarios_converged is false when either baseline fit did not
  // converge, even if the scenarios did.
  bool converged = lhs.baseline.converged && rhs.baseline.converged;
  report.scenarios.reserve(lhs.scenarios.size());
  for (std::size_t i = 0; i < lhs.scenarios.size(); ++i) {
    const MeasurementCombinationCalibrationCampaignScenario& a = lhs.scenarios[i];
    const MeasurementCombinationCalibrationCampaignScenario& b = rhs.scenarios[i];
    // Pairing is by position, so the same scenarios in another order are refused here rather than
    // matched by name.
    if (a.name != b.name) {
      return tl_core::computation_error("campaign solver parity mismatch: lhs='" + a.name + "' rhs='" + b.name + "'");
    }
    const ResultDifferences d = result_differences(a.fit, b.fit);
    MeasurementCombinationCalibrationCampaignSolverParityEntry e;
    e.mean_sigma_star_to_sigma_ratio_center_abs_diff =
        std::abs(ratio_centre(a.calibration) - ratio_centre(b.calibration));
    // Compares the lowest seeds only; the highest fractions of the two sides do not enter.
    e.sigma_star_ge_sigma_fraction_abs_diff =
        std::abs(a.calibration.min_sigma_star_ge_sigma_fraction - b.calibration.min_sigma_star_ge_sigma_fraction);
    e.bartlett_improves_mean_q_fraction_abs_diff =
        std::abs(a.calibration.bartlett_improves_mean_q_fraction - b.calibration.bartlett_improves_mean_q_fraction);
    mu.offer(d.mu_abs_diff, a.name);
    sigma.offer(d.sigma_rel_diff, a.name);
    q_star.offer(d.q_star_abs_diff.value_or(0.0), a.name);
    centre.offer(e.mean_sigma_star_to_sigma_ratio_center_abs_diff, a.name);
    converged = converged && a.fit.converged && b.fit.converged;
    e.name = a.name;
    // Taken from the left report; the assignments of the right one are not compared.
    e.assignments = a.assignments;
    e.lhs_fit_optimizer_method = a.fit.optimizer.method;
    e.rhs_fit_optimizer_method = b.fit.optimizer.method;
    e.fit_mu_abs_diff = d.mu_abs_diff;
    e.fit_sigma_abs_diff = d.sigma_abs_diff;
    e.fit_sigma_rel_diff = d.sigma_rel_diff;
    // Stays optional in the entry, so an absent difference can be told from a true zero here,
    // unlike in the summary maximum.
    e.fit_q_star_abs_diff = d.q_star_abs_diff;
    e.lhs_toy_generation_method = a.calibration.toy_generation_method;
    e.rhs_toy_generation_method = b.calibration.toy_generation_method;
    report.scenarios.push_back(std::move(e));
  }
  MeasurementCombinationCalibrationCampaignSolverParitySummary& s = report.aggregate;
  s.n_scenarios = report.scenarios.size();
  s.max_fit_mu_abs_diff = mu.value;
  // The holder names are moved out, so the accumulators are finished with after this block.
  s.max_fit_mu_abs_diff_scenario = std::move(mu.holder);
  s.max_fit_sigma_rel_diff = sigma.value;
  s.max_fit_sigma_rel_diff_scenario = std::move(sigma.holder);
  s.max_fit_q_star_abs_diff = q_star.value;
  s.max_fit_q_star_abs_diff_scenario = std::move(q_star.holder);
  s.max_calibration_ratio_center_abs_diff = centre.value;
  s.max_calibration_ratio_center_abs_diff_scenario = std::move(centre.holder);
  s.all_scenarios_converged = converged;
  return report;
}

// Note the argument order: ci_level comes before n_toys and seeds here, but last in the campaign
// runner.
tl_core::Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
compare_measurement_combination_calibration_campaign_solvers(const MeasurementCombinationSpec& spec,
                                                             const MeasurementCombinationScenarioStudySpec& study,
                                                             MeasurementCombinationSolverMode lhs_mode,
                                                             MeasurementCombinationSolverMode rhs_mode, double ci_level,
                                                             std::uint64_t n_toys,
                                                             std::span<const std::uint64_t> seeds) {
  // The two campaigns run one after the other; if the left one fails, its error is returned and
  // the right one never starts.
  const MeasurementCombinationCalibrationCampaignReport lhs = TL_TRY(
      run_measurement_combination_calibration_campaign_with_solver(spec, study, lhs_mode, n_toys, seeds, ci_level));
  // Same study, toy count and seeds as on the left, which the comparison requires, so only the
  // solver mode differs.
  const MeasurementCombinationCalibrationCampaignReport rhs = TL_TRY(
      run_measurement_combination_calibration_campaign_with_solver(spec, study, rhs_mode, n_toys, seeds, ci_level));
  return compare_measurement_combination_calibration_campaign_reports(
      lhs, rhs, measurement_combine_solver_mode_name(lhs_mode), measurement_combine_solver_mode_name(rhs_mode));
}

}  // namespace tl_inference::measurement_combine
