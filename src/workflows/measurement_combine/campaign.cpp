/*
 * Fits every scenario of a study, calibrates each with toys over the same seeds, and relates both
 * to the baseline fit. The scenario study runs first; its fits serve as references for the
 * calibrations. Each scenario then gets its checks and a generation context, the seeds of all
 * usable scenarios go to the batch runner as one flat list, and the outcomes are walked back in
 * scenario order. That walk decides which error is reported and builds the entries from which the
 * campaign summary is taken. A second entry point does the same for one scenario through the
 * complete study function.
 */
#include "workflows/measurement_combine/campaign.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "workflows/measurement_combine/calibration_study.hpp"
#include "workflows/measurement_combine/fan_out.hpp"
#include "workflows/measurement_combine/toys.hpp"

namespace tl_inference::measurement_combine {

namespace {

// Start value of the extremes below, negated for maxima, so that the first ordinary number
// replaces it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Joins a scenario's fit with its calibration aggregate and derives the comparison from the two.
// The baseline sigma must arrive already floored, because it is used as a divisor unchanged, while
// the interval width is floored here.
MeasurementCombinationCalibrationCampaignScenario campaign_scenario_entry(
    const MeasurementCombinationScenarioSpec& scenario, const MeasurementCombinationScenarioResult& scenario_result,
    MeasurementCombinationCalibrationStudySummary calibration, double baseline_interval_width,
    double baseline_sigma_floor) {
  MeasurementCombinationCalibrationCampaignScenario out;
  out.name = scenario.name;
  out.assignments = scenario.error_on_error;
  out.fit = scenario_result.result;
  out.calibration = std::move(calibration);
  // Bound to the members of out, not to the parameters: calibration has been moved from by now.
  const ConfidenceInterval& ci = out.fit.confidence_interval;
  const MeasurementCombinationCalibrationStudySummary& cal = out.calibration;
  MeasurementCombinationCalibrationCampaignComparison& c = out.comparison;
  // A ratio above 1 means the scenario widened the result: a sigma of 0.6 over a baseline of 0.5
  // gives 1.2.
  c.fit_sigma_ratio_to_baseline = ci.sigma / baseline_sigma_floor;
  c.fit_interval_width_ratio_to_baseline = (ci.upper - ci.lower) / floored_baseline_value(baseline_interval_width);
  c.calibration_min_mean_sigma_star_to_sigma_ratio = cal.min_mean_sigma_star_to_sigma_ratio;
  c.calibration_max_mean_sigma_star_to_sigma_ratio = cal.max_mean_sigma_star_to_sigma_ratio;
  c.calibration_max_abs_ratio_delta_from_reference = cal.max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference;
  c.calibration_min_sigma_star_ge_sigma_fraction = cal.min_sigma_star_ge_sigma_fraction;
  c.bartlett_improves_mean_q_fraction = cal.bartlett_improves_mean_q_fraction;
  return out;
}

// What a scenario's calibration study needs before its first toy: the checks of the study in
// its order and the generation context that every seed of the scenario draws from. The
// scenario's fit is the study's reference (the same combination of the same modified input).
tl_core::Result<MeasurementToyGenerationContext> prepare_scenario_calibration(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioSpec& scenario,
    const MeasurementCombinationResult& reference, MeasurementCombinationSolverMode mode, std::uint64_t n_toys) {
  // The toys have to come from the input with the scenario's assignments applied, as the reference
  // did, not from the unmodified spec.
  const MeasurementCombinationSpec modified = TL_TRY(apply_scenario_to_spec(spec, scenario));
  TL_TRY_VOID(check_calibration_toy_count(n_toys));
  // Read from the scenario's own fit, so one scenario without an uncertain systematic is enough to
  // end the campaign with this error when its turn comes.
  if (!reference.diagnostics.requested_error_on_error) {
    return tl_core::validation_error("toy calibration requires at least one systematic with error_on_error > 0");
  }
  return build_toy_generation_context(modified, mode);
}

}  // namespace

tl_core::Result<MeasurementCombinationCalibrationCampaignScenario>
build_measurement_combination_calibration_campaign_scenario(const MeasurementCombinationSpec& spec,
                                                            const MeasurementCombinationScenarioSpec& scenario,
                                                            const MeasurementCombinationScenarioResult& scenario_result,
                                                            MeasurementCombinationSolverMode mode, std::uint64_t n_toys,
                                                            std::span<const std::uint64_t> seeds,
                                                            double baseline_interval_width, double baseline_sigma_floor,
                                                            double ci_level) {
  const MeasurementCombinationSpec modified = TL_TRY(apply_scenario_to_spec(spec, scenario));
  // Solves the modified input again as the study's own reference; of the study only the aggregate
  // is kept, and the fit in the entry is the one passed in.
  MeasurementCombinationCalibrationStudyReport study =
      TL_TRY(calibrate_measurements_toys_study_with_solver(modified, mode, n_toys, seeds, ci_level));
  return campaign_scenario_entry(scenario, scenario_result, std::move(study.aggregate), baseline_interval_width,
                                 baseline_sigma_floor);
}

// Folds the scenario comparisons in list order. For an empty list the extremes stay infinite and
// the two scenario names keep their defaults.
MeasurementCombinationCalibrationCampaignSummary aggregate_calibration_campaign(
    const std::vector<MeasurementCombinationCalibrationCampaignScenario>& scenarios) {
  MeasurementCombinationCalibrationCampaignSummary a;
  a.n_scenarios = scenarios.size();
  a.max_fit_sigma_ratio_to_baseline = -kInf;
  a.min_fit_sigma_ratio_to_baseline = kInf;
  a.max_calibration_mean_sigma_star_to_sigma_ratio = -kInf;
  a.min_calibration_mean_sigma_star_to_sigma_ratio = kInf;
  double widest = -kInf, highest = -kInf;
  for (const MeasurementCombinationCalibrationCampaignScenario& s : scenarios) {
    const MeasurementCombinationCalibrationCampaignComparison& c = s.comparison;
    // Covers the scenario fits; the baseline is not in this list and does not affect the flag.
    a.all_converged = a.all_converged && s.fit.converged;
    // Tests the lowest seed of each scenario: seeds at 1.0, 1.0 and 0.98 clear the flag although
    // their average is above 0.99. A NaN fraction clears it too.
    a.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 = a.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 &&
                                                             c.calibration_min_sigma_star_ge_sigma_fraction >= 0.99;
    // Comparisons with NaN are false, so NaN values are skipped and never win.
    if (c.fit_sigma_ratio_to_baseline > a.max_fit_sigma_ratio_to_baseline)
      a.max_fit_sigma_ratio_to_baseline = c.fit_sigma_ratio_to_baseline;
    if (c.fit_sigma_ratio_to_baseline < a.min_fit_sigma_ratio_to_baseline)
      a.min_fit_sigma_ratio_to_baseline = c.fit_sigma_ratio_to_baseline;
    // The maximum is fed by each scenario's highest seed and the minimum by its lowest, so the
    // pair spans single seeds: ranges of 1.02 to 1.05 and 1.01 to 1.04 give 1.01 and 1.05.
    if (c.calibration_max_mean_sigma_star_to_sigma_ratio > a.max_calibration_mean_sigma_star_to_sigma_ratio)
      a.max_calibration_mean_sigma_star_to_sigma_ratio = c.calibration_max_mean_sigma_star_to_sigma_ratio;
    if (c.calibration_min_mean_sigma_star_to_sigma_ratio < a.min_calibration_mean_sigma_star_to_sigma_ratio)
      a.min_calibration_mean_sigma_star_to_sigma_ratio = c.calibration_min_mean_sigma_star_to_sigma_ratio;
    // Strictly greater, so on a tie the earlier scenario keeps the name: ratios 1.3, 1.5, 1.5 name
    // the second. The width itself is not stored in the summary, hence the local.
    if (c.fit_interval_width_ratio_to_baseline > widest) {
      widest = c.fit_interval_width_ratio_to_baseline;
      a.widest_fit_interval_scenario = s.name;
    }
    if (c.calibration_max_mean_sigma_star_to_sigma_ratio > highest) {
      highest = c.calibration_max_mean_sigma_star_to_sigma_ratio;
      a.highest_calibration_sigma_ratio_scenario = s.name;
    }
  }
  return a;
}

tl_core::Result<MeasurementCombinationCalibrationCampaignReport>
run_measurement_combination_calibration_campaign_with_solver(const MeasurementCombinationSpec& spec,
                                                             const MeasurementCombinationScenarioStudySpec& study,
                                                             MeasurementCombinationSolverMode mode,
                                                             std::uint64_t n_toys, std::span<const std::uint64_t> seeds,
                                                             double ci_level) {
  if (seeds.empty()) return tl_core::validation_error("calibration campaign requires at least one seed");
  // A failing fit is reported before the toy count is looked at, since that check belongs to the
  // calibration of each scenario.
  MeasurementCombinationScenarioStudyReport fits =
      TL_TRY(study_measurement_combination_scenarios_with_solver(spec, study, mode, ci_level));
  const ScenarioBaseline baseline = ScenarioBaseline::of(fits.baseline);
  // Every scenario's calibration study, with its seeds' toys for all scenarios as one list: the
  // scenarios differ in cost, and as the parallel level they would leave threads idle while
  // the dearest finishes. Outcomes are walked in scenario order, each scenario's checks before
  // its seeds, so the report and the first error are those of one study after another.
  const std::size_t n_scenarios = study.scenarios.size();
  const auto prepare = [&](std::size_t k) {
    return prepare_scenario_calibration(spec, study.scenarios[k], fits.scenarios[k].result, mode, n_toys);
  };
  // Failures are kept as elements rather than returned here, so that a failed run of an earlier
  // scenario can still be reported first. The vector must not change after this, as the requests
  // point into it.
  const std::vector<tl_core::Result<MeasurementToyGenerationContext>> contexts = fan_out_map(n_scenarios, prepare);
  std::vector<CalibrationRunRequest> requests;
  // Index of each scenario's first request. A failed context adds no requests: with three seeds
  // and the second of three scenarios failed, this holds 0, 3, 3.
  std::vector<std::size_t> first_run(n_scenarios, 0);
  for (std::size_t k = 0; k < n_scenarios; ++k) {
    first_run[k] = requests.size();
    if (!contexts[k]) continue;
    // Each scenario is measured against the degrees of freedom of its own fit, not those of the
    // baseline.
    const std::uint64_t df = fits.scenarios[k].result.goodness_of_fit.df;
    for (const std::uint64_t seed : seeds) requests.push_back({&*contexts[k], seed, df});
  }
  CalibrationBatchOutcome batch = run_calibration_batch(requests, mode, n_toys, ci_level);
  MeasurementCombinationCalibrationCampaignReport report;
  report.scenarios.reserve(n_scenarios);
  // One buffer reused by all scenarios; every slot is overwritten before it is aggregated, and the
  // per-seed summaries are not kept in the report.
  std::vector<MeasurementCombinationCalibrationSeedReport> runs(seeds.size());
  for (std::size_t k = 0; k < n_scenarios; ++k) {
    // Comes before first_run[k] is used, because for a failed context that index belongs to the
    // next scenario.
    if (!contexts[k]) return std::unexpected(contexts[k].error());
    for (std::size_t j = 0; j < seeds.size(); ++j) {
      const std::size_t r = first_run[k] + j;
      // The summaries end right before the first failing run, and r grows by one per step, so
      // equality catches that run exactly. With two seeds per scenario and run 3 failing there are
      // three summaries, and the walk stops at scenario 1, seed 1.
      if (r == batch.summaries.size()) return std::unexpected(std::move(*batch.error));
      runs[j] = {seeds[j], std::move(batch.summaries[r])};
    }
    report.scenarios.push_back(campaign_scenario_entry(study.scenarios[k], fits.scenarios[k],
                                                       aggregate_calibration_study(runs, fits.scenarios[k].result),
                                                       baseline.interval_width, baseline.sigma_floor));
  }
  report.aggregate = aggregate_calibration_campaign(report.scenarios);
  report.poi = spec.poi;
  report.ci_level = ci_level;
  report.n_toys = n_toys;
  report.seeds.assign(seeds.begin(), seeds.end());
  // Moved only now, after the last use of fits in the loop above.
  report.baseline = std::move(fits.baseline);
  return report;
}

}  // namespace tl_inference::measurement_combine
