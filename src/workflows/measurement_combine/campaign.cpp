#include "workflows/measurement_combine/campaign.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "workflows/measurement_combine/calibration_study.hpp"
#include "workflows/measurement_combine/fan_out.hpp"

namespace tl_inference::measurement_combine {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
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
  MeasurementCombinationCalibrationStudyReport study =
      TL_TRY(calibrate_measurements_toys_study_with_solver(modified, mode, n_toys, seeds, ci_level));
  MeasurementCombinationCalibrationCampaignScenario out;
  out.name = scenario.name;
  out.assignments = scenario.error_on_error;
  out.fit = scenario_result.result;
  out.calibration = std::move(study.aggregate);
  const ConfidenceInterval& ci = out.fit.confidence_interval;
  const MeasurementCombinationCalibrationStudySummary& cal = out.calibration;
  MeasurementCombinationCalibrationCampaignComparison& c = out.comparison;
  c.fit_sigma_ratio_to_baseline = ci.sigma / baseline_sigma_floor;
  c.fit_interval_width_ratio_to_baseline = (ci.upper - ci.lower) / floored_baseline_value(baseline_interval_width);
  c.calibration_min_mean_sigma_star_to_sigma_ratio = cal.min_mean_sigma_star_to_sigma_ratio;
  c.calibration_max_mean_sigma_star_to_sigma_ratio = cal.max_mean_sigma_star_to_sigma_ratio;
  c.calibration_max_abs_ratio_delta_from_reference = cal.max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference;
  c.calibration_min_sigma_star_ge_sigma_fraction = cal.min_sigma_star_ge_sigma_fraction;
  c.bartlett_improves_mean_q_fraction = cal.bartlett_improves_mean_q_fraction;
  return out;
}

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
    a.all_converged = a.all_converged && s.fit.converged;
    a.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 = a.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 &&
                                                             c.calibration_min_sigma_star_ge_sigma_fraction >= 0.99;
    // Comparisons with NaN are false, so NaN values are skipped and never win.
    if (c.fit_sigma_ratio_to_baseline > a.max_fit_sigma_ratio_to_baseline)
      a.max_fit_sigma_ratio_to_baseline = c.fit_sigma_ratio_to_baseline;
    if (c.fit_sigma_ratio_to_baseline < a.min_fit_sigma_ratio_to_baseline)
      a.min_fit_sigma_ratio_to_baseline = c.fit_sigma_ratio_to_baseline;
    if (c.calibration_max_mean_sigma_star_to_sigma_ratio > a.max_calibration_mean_sigma_star_to_sigma_ratio)
      a.max_calibration_mean_sigma_star_to_sigma_ratio = c.calibration_max_mean_sigma_star_to_sigma_ratio;
    if (c.calibration_min_mean_sigma_star_to_sigma_ratio < a.min_calibration_mean_sigma_star_to_sigma_ratio)
      a.min_calibration_mean_sigma_star_to_sigma_ratio = c.calibration_min_mean_sigma_star_to_sigma_ratio;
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
  MeasurementCombinationScenarioStudyReport fits =
      TL_TRY(study_measurement_combination_scenarios_with_solver(spec, study, mode, ci_level));
  const ScenarioBaseline baseline = ScenarioBaseline::of(fits.baseline);
  const auto one = [&](std::size_t i) {
    return build_measurement_combination_calibration_campaign_scenario(spec, study.scenarios[i], fits.scenarios[i],
                                                                       mode, n_toys, seeds, baseline.interval_width,
                                                                       baseline.sigma_floor, ci_level);
  };
  MeasurementCombinationCalibrationCampaignReport report;
  report.scenarios = TL_TRY(fan_out_try_map(study.scenarios.size(), one));
  report.aggregate = aggregate_calibration_campaign(report.scenarios);
  report.poi = spec.poi;
  report.ci_level = ci_level;
  report.n_toys = n_toys;
  report.seeds.assign(seeds.begin(), seeds.end());
  report.baseline = std::move(fits.baseline);
  return report;
}

}  // namespace tl_inference::measurement_combine
