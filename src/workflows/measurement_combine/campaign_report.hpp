// The calibration-campaign report: per scenario the fit, the calibration-study aggregate and
// their comparison with the baseline. Written by the campaign and read back, field by field,
// by the campaign solver parity and the campaign report chain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/calibration_study_summary.hpp"
#include "workflows/measurement_combine/result.hpp"
#include "workflows/measurement_combine/scenario_input.hpp"

namespace tl_inference::measurement_combine {

// Default of schema_version in the campaign report, separate from the version of the parity
// report, so the two layouts can change independently.
inline constexpr std::string_view kCalibrationCampaignSchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_v0";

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

// One scenario with everything it produced. The fit, the calibration summary and the assignments
// are held by value, so copying a scenario copies all of them; pass it by reference where reading
// is enough.
struct MeasurementCombinationCalibrationCampaignScenario {
  std::string name;
  std::vector<ScenarioErrorOnErrorAssignment> assignments;
  MeasurementCombinationResult fit;
  MeasurementCombinationCalibrationStudySummary calibration;
  MeasurementCombinationCalibrationCampaignComparison comparison;
  bool operator==(const MeasurementCombinationCalibrationCampaignScenario&) const = default;
};

// Extremes and flags over the scenarios of one report. It holds names and numbers only and has no
// link back to the entries, so it must be rebuilt when they change.
struct MeasurementCombinationCalibrationCampaignSummary {
  std::uint64_t n_scenarios = 0;
  // Both flags start true, the neutral start for combining scenarios with a logical and: one false
  // scenario turns the flag false. With no scenario they stay true.
  bool all_converged = true;
  // The threshold 0.99 is part of the member name and of the JSON key, so another threshold needs
  // a new key, and texts written with the old one would then be refused.
  bool all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 = true;
  double max_fit_sigma_ratio_to_baseline = 0.0;
  // The default is no starting point for a running minimum: with ratios 1.3 and 1.1, std::min from
  // 0.0 would stay at 0.0. Start from the first scenario instead, which gives 1.1. The calibration
  // minimum below is the same.
  double min_fit_sigma_ratio_to_baseline = 0.0;
  double max_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  double min_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  // Refers to a scenario by name, not by index, so finding the entry again relies on distinct
  // scenario names.
  std::string widest_fit_interval_scenario;
  std::string highest_calibration_sigma_ratio_scenario;
  bool operator==(const MeasurementCombinationCalibrationCampaignSummary&) const = default;
};

// The whole campaign: its settings, the baseline fit, the scenarios and their summary. A report
// with a NaN or an infinity in a plain number can be written but not read back, since it becomes
// null and the reader refuses a null number.
struct MeasurementCombinationCalibrationCampaignReport {
  std::string schema_version{kCalibrationCampaignSchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  std::vector<std::uint64_t> seeds;
  std::string stability{kStabilityResearchGrade};
  // A full result kept apart from the scenarios; it is the reference of the members ending in
  // _to_baseline and is not one of the entries.
  MeasurementCombinationResult baseline;
  std::vector<MeasurementCombinationCalibrationCampaignScenario> scenarios;
  MeasurementCombinationCalibrationCampaignSummary aggregate;
  // Compares doubles exactly, so one changed bit anywhere in the nested results makes two reports
  // unequal.
  bool operator==(const MeasurementCombinationCalibrationCampaignReport&) const = default;

  // Two-space pretty JSON, keys in declaration order, non-finite numbers as null.
  std::string to_json_pretty() const;
};

// One JSON object (or the array of its values in order), optionally surrounded by whitespace.
// Every key of every record is required, unknown keys are skipped, a null number is refused;
// `schema_version` is not judged here.
tl_core::Result<MeasurementCombinationCalibrationCampaignReport> read_calibration_campaign_report_json(
    std::string_view text);

// Found through the struct named in the tag, by argument-dependent lookup; it must therefore stay
// in this namespace.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignComparison>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignComparison;
  // Keys repeat the member names letter for letter. Renaming a member together with its key makes
  // texts written earlier unreadable, because each key is required.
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
  // In the array form a scenario is five values in this order, with fit at index 2 and calibration
  // at index 3; each nested record is read by its own field list.
  return record("MeasurementCombinationCalibrationCampaignScenario", field("name", &R::name),
                field("assignments", &R::assignments), field("fit", &R::fit), field("calibration", &R::calibration),
                field("comparison", &R::comparison));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignSummary;
  // The flags are required like the numbers, so their true defaults never hide a missing key.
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
  // A new member of the report has to be added here as well, and at the end if existing positions
  // of the array form are to keep their meaning.
  return record("MeasurementCombinationCalibrationCampaignReport", field("schema_version", &R::schema_version),
                field("poi", &R::poi), field("ci_level", &R::ci_level), field("n_toys", &R::n_toys),
                field("seeds", &R::seeds), field("stability", &R::stability), field("baseline", &R::baseline),
                field("scenarios", &R::scenarios), field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
