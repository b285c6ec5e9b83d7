// A scenario study extended by a toy-calibration study of every scenario's combination input.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "workflows/measurement_combine/campaign_report.hpp"
#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/scenario_study.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

// Builds the entry of a single scenario. The caller must pass a scenario_result obtained from the
// same scenario, spec, mode and ci_level, because the fit is taken from it while the calibration
// is computed afresh. baseline_sigma_floor divides as given and must not be zero.
tl_core::Result<MeasurementCombinationCalibrationCampaignScenario>
build_measurement_combination_calibration_campaign_scenario(const MeasurementCombinationSpec& spec,
                                                            const MeasurementCombinationScenarioSpec& scenario,
                                                            const MeasurementCombinationScenarioResult& scenario_result,
                                                            MeasurementCombinationSolverMode mode, std::uint64_t n_toys,
                                                            std::span<const std::uint64_t> seeds,
                                                            double baseline_interval_width, double baseline_sigma_floor,
                                                            double ci_level);

// Pure function of the finished entries; NaN ratios are left out of the extremes.
MeasurementCombinationCalibrationCampaignSummary aggregate_calibration_campaign(
    const std::vector<MeasurementCombinationCalibrationCampaignScenario>& scenarios);

// Needs at least one seed, and uses the same seeds and toy count for each scenario. Either the
// whole report or the first error in scenario order is returned; scenarios finished before a
// failure are not handed out.
tl_core::Result<MeasurementCombinationCalibrationCampaignReport>
run_measurement_combination_calibration_campaign_with_solver(const MeasurementCombinationSpec& spec,
                                                             const MeasurementCombinationScenarioStudySpec& study,
                                                             MeasurementCombinationSolverMode mode,
                                                             std::uint64_t n_toys, std::span<const std::uint64_t> seeds,
                                                             double ci_level);

}  // namespace tl_inference::measurement_combine
