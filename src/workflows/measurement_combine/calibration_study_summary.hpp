// The aggregate of a calibration study over seeds: the record a campaign embeds per scenario
// and reads back from stored campaign reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_inference::measurement_combine {

// Filled by aggregate_calibration_study. The zeros are only defaults: the aggregation overwrites
// the extremes with infinities before it looks at a run, so a zero default never takes part in a
// minimum.
struct MeasurementCombinationCalibrationStudySummary {
  std::uint64_t n_runs = 0;
  // Share of runs, between 0 and 1, whose summary has bartlett_improves_mean_q set; it counts
  // seeds, not toys.
  double bartlett_improves_mean_q_fraction = 0.0;
  // An average of per-run averages, in which each seed has the same weight.
  double mean_of_mean_q = 0.0;
  double mean_of_mean_q_star = 0.0;
  double mean_of_mean_sigma = 0.0;
  double mean_of_mean_sigma_star = 0.0;
  // The min and max pairs span the per-seed means, not single toys: they show the spread from seed
  // to seed.
  double min_mean_sigma = 0.0;
  double max_mean_sigma = 0.0;
  double min_mean_sigma_star = 0.0;
  double max_mean_sigma_star = 0.0;
  double min_mean_sigma_star_to_sigma_ratio = 0.0;
  double max_mean_sigma_star_to_sigma_ratio = 0.0;
  // The largest distance of a run's mean ratio from the reference's ratio, with the sign dropped,
  // so it does not tell whether the toys lay above or below.
  double max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference = 0.0;
  // The worst seed's share of toys with sigma_star at or above sigma; the campaign holds this
  // value against 0.99.
  double min_sigma_star_ge_sigma_fraction = 0.0;
  double max_sigma_star_ge_sigma_fraction = 0.0;
  std::string toy_generation_method;
  // Compares doubles exactly, so two aggregates from the same runs are unequal if a field is NaN.
  bool operator==(const MeasurementCombinationCalibrationStudySummary&) const = default;
};

// Every key required; a null number is refused (a non-finite value written as null does not
// read back).
tl_core::Result<MeasurementCombinationCalibrationStudySummary> read_calibration_study_summary_json(
    std::string_view text);

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationStudySummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationStudySummary;
  // Reading needs each of these keys, so adding one makes older stored aggregates unreadable.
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

}  // namespace tl_inference::measurement_combine
