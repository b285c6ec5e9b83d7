// The calibration-campaign artifact as the report chain reads it back: every record the
// campaign writes, key for key, so that a stored campaign reads only when it is complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_read.hpp"
#include "workflows/measurement_combine/result.hpp"

namespace tl_inference::measurement_combine {

inline constexpr std::string_view kCalibrationCampaignSchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_v0";

struct ScenarioErrorOnErrorAssignment {
  std::string systematic;
  double value = 0.0;
  bool operator==(const ScenarioErrorOnErrorAssignment&) const = default;
};

// The aggregate of a calibration study over seeds.
struct MeasurementCombinationCalibrationStudySummary {
  std::uint64_t n_runs = 0;
  double bartlett_improves_mean_q_fraction = 0.0;
  double mean_of_mean_q = 0.0;
  double mean_of_mean_q_star = 0.0;
  double mean_of_mean_sigma = 0.0;
  double mean_of_mean_sigma_star = 0.0;
  double min_mean_sigma = 0.0;
  double max_mean_sigma = 0.0;
  double min_mean_sigma_star = 0.0;
  double max_mean_sigma_star = 0.0;
  double min_mean_sigma_star_to_sigma_ratio = 0.0;
  double max_mean_sigma_star_to_sigma_ratio = 0.0;
  double max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference = 0.0;
  double min_sigma_star_ge_sigma_fraction = 0.0;
  double max_sigma_star_ge_sigma_fraction = 0.0;
  std::string toy_generation_method;
  bool operator==(const MeasurementCombinationCalibrationStudySummary&) const = default;
};

struct MeasurementCombinationCalibrationCampaignComparison {
  double fit_sigma_ratio_to_baseline = 0.0;
  double fit_interval_width_ratio_to_baseline = 0.0;
  double calibration_min_mean_sigma_star_to_sigma_ratio = 0.0;
  double calibration_max_mean_sigma_star_to_sigma_ratio = 0.0;
  double calibration_max_abs_ratio_delta_from_reference = 0.0;
  double calibration_min_sigma_star_ge_sigma_fraction = 0.0;
  double bartlett_improves_mean_q_fraction = 0.0;
  bool operator==(const MeasurementCombinationCalibrationCampaignComparison&) const = default;
};

struct MeasurementCombinationCalibrationCampaignScenario {
  std::string name;
  std::vector<ScenarioErrorOnErrorAssignment> assignments;
  MeasurementCombinationResult fit;
  MeasurementCombinationCalibrationStudySummary calibration;
  MeasurementCombinationCalibrationCampaignComparison comparison;
  bool operator==(const MeasurementCombinationCalibrationCampaignScenario&) const = default;
};

struct MeasurementCombinationCalibrationCampaignSummary {
  std::uint64_t n_scenarios = 0;
  bool all_converged = true;
  bool all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 = true;
  double max_fit_sigma_ratio_to_baseline = 0.0;
  double min_fit_sigma_ratio_to_baseline = 0.0;
  double max_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  double min_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  std::string widest_fit_interval_scenario;
  std::string highest_calibration_sigma_ratio_scenario;
  bool operator==(const MeasurementCombinationCalibrationCampaignSummary&) const = default;
};

struct MeasurementCombinationCalibrationCampaignReport {
  std::string schema_version{kCalibrationCampaignSchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  std::vector<std::uint64_t> seeds;
  std::string stability;
  MeasurementCombinationResult baseline;
  std::vector<MeasurementCombinationCalibrationCampaignScenario> scenarios;
  MeasurementCombinationCalibrationCampaignSummary aggregate;
  bool operator==(const MeasurementCombinationCalibrationCampaignReport&) const = default;
};

// Reads a stored campaign; `schema_version` is not judged here (its users check it).
tl_support::json_read::Result<MeasurementCombinationCalibrationCampaignReport> read_calibration_campaign_report_json(
    std::string_view text);

constexpr auto json_record(tl_support::json_read::tag<ScenarioErrorOnErrorAssignment>) {
  using namespace tl_support::json_read;
  using R = ScenarioErrorOnErrorAssignment;
  return record("ScenarioErrorOnErrorAssignment", field("systematic", &R::systematic), field("value", &R::value));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationStudySummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationStudySummary;
  return record("MeasurementCombinationCalibrationStudySummary", field("n_runs", &R::n_runs),
                field("bartlett_improves_mean_q_fraction", &R::bartlett_improves_mean_q_fraction),
                field("mean_of_mean_q", &R::mean_of_mean_q), field("mean_of_mean_q_star", &R::mean_of_mean_q_star),
                field("mean_of_mean_sigma", &R::mean_of_mean_sigma),
                field("mean_of_mean_sigma_star", &R::mean_of_mean_sigma_star),
                field("min_mean_sigma", &R::min_mean_sigma), field("max_mean_sigma", &R::max_mean_sigma),
                field("min_mean_sigma_star", &R::min_mean_sigma_star),
                field("max_mean_sigma_star", &R::max_mean_sigma_star),
                field("min_mean_sigma_star_to_sigma_ratio", &R::min_mean_sigma_star_to_sigma_ratio),
                field("max_mean_sigma_star_to_sigma_ratio", &R::max_mean_sigma_star_to_sigma_ratio),
                field("max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference",
                      &R::max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference),
                field("min_sigma_star_ge_sigma_fraction", &R::min_sigma_star_ge_sigma_fraction),
                field("max_sigma_star_ge_sigma_fraction", &R::max_sigma_star_ge_sigma_fraction),
                field("toy_generation_method", &R::toy_generation_method));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignComparison>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignComparison;
  return record(
      "MeasurementCombinationCalibrationCampaignComparison",
      field("fit_sigma_ratio_to_baseline", &R::fit_sigma_ratio_to_baseline),
      field("fit_interval_width_ratio_to_baseline", &R::fit_interval_width_ratio_to_baseline),
      field("calibration_min_mean_sigma_star_to_sigma_ratio", &R::calibration_min_mean_sigma_star_to_sigma_ratio),
      field("calibration_max_mean_sigma_star_to_sigma_ratio", &R::calibration_max_mean_sigma_star_to_sigma_ratio),
      field("calibration_max_abs_ratio_delta_from_reference", &R::calibration_max_abs_ratio_delta_from_reference),
      field("calibration_min_sigma_star_ge_sigma_fraction", &R::calibration_min_sigma_star_ge_sigma_fraction),
      field("bartlett_improves_mean_q_fraction", &R::bartlett_improves_mean_q_fraction));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignScenario>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignScenario;
  return record("MeasurementCombinationCalibrationCampaignScenario", field("name", &R::name),
                field("assignments", &R::assignments), field("fit", &R::fit), field("calibration", &R::calibration),
                field("comparison", &R::comparison));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignSummary;
  return record(
      "MeasurementCombinationCalibrationCampaignSummary", field("n_scenarios", &R::n_scenarios),
      field("all_converged", &R::all_converged),
      field("all_calibration_sigma_star_ge_sigma_fraction_ge_0_99",
            &R::all_calibration_sigma_star_ge_sigma_fraction_ge_0_99),
      field("max_fit_sigma_ratio_to_baseline", &R::max_fit_sigma_ratio_to_baseline),
      field("min_fit_sigma_ratio_to_baseline", &R::min_fit_sigma_ratio_to_baseline),
      field("max_calibration_mean_sigma_star_to_sigma_ratio", &R::max_calibration_mean_sigma_star_to_sigma_ratio),
      field("min_calibration_mean_sigma_star_to_sigma_ratio", &R::min_calibration_mean_sigma_star_to_sigma_ratio),
      field("widest_fit_interval_scenario", &R::widest_fit_interval_scenario),
      field("highest_calibration_sigma_ratio_scenario", &R::highest_calibration_sigma_ratio_scenario));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignReport;
  return record("MeasurementCombinationCalibrationCampaignReport", field("schema_version", &R::schema_version),
                field("poi", &R::poi), field("ci_level", &R::ci_level), field("n_toys", &R::n_toys),
                field("seeds", &R::seeds), field("stability", &R::stability), field("baseline", &R::baseline),
                field("scenarios", &R::scenarios), field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
