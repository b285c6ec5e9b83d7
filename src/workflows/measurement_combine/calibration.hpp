// Toy calibration of one combination: the observed combination input solved once (the reference),
// toys drawn around the fitted point and refitted with the same solver mode, and the
// Bartlett-corrected statistics set against the uncorrected ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/gvm_objective.hpp"
#include "workflows/measurement_combine/result.hpp"
#include "workflows/measurement_combine/spec.hpp"
#include "workflows/measurement_combine/toys.hpp"

namespace tl_inference::measurement_combine {

inline constexpr std::string_view kCalibrationSchemaVersion = "talvoris_measurement_combination_calibration_v0";
// Toys per run: the result list is sized before the first toy, so the count is bounded first.
inline constexpr std::uint64_t kMaxCalibrationToys = 16777216;

struct MeasurementCalibrationToyResult {
  double q = 0.0;
  double q_star = 0.0;
  double sigma = 0.0;
  double sigma_star = 0.0;
};

struct MeasurementCombinationCalibrationSummary {
  std::uint64_t df = 0;
  double mean_q = 0.0;
  double mean_q_star = 0.0;
  double sd_q = 0.0;
  double sd_q_star = 0.0;
  double sem_q = 0.0;
  double sem_q_star = 0.0;
  double mean_q_abs_error_to_df = 0.0;
  double mean_q_star_abs_error_to_df = 0.0;
  bool bartlett_improves_mean_q = false;
  double mean_sigma = 0.0;
  double mean_sigma_star = 0.0;
  double mean_sigma_star_to_sigma_ratio = 0.0;
  double sigma_star_ge_sigma_fraction = 0.0;
  std::string toy_generation_method;
  bool operator==(const MeasurementCombinationCalibrationSummary&) const = default;
};

struct MeasurementCombinationCalibrationReport {
  std::string schema_version{kCalibrationSchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  std::uint64_t seed = 0;
  std::string stability{kStabilityStable};
  MeasurementCombinationResult reference;
  MeasurementCombinationCalibrationSummary summary;

  std::string to_json_pretty() const;
};

// "n_toys must be >= 1", then "n_toys must be <= 16777216" (Validation).
tl_core::Status check_calibration_toy_count(std::uint64_t n_toys);

// The summary of toys in toy order against the reference's degrees of freedom.
MeasurementCombinationCalibrationSummary summarize_calibration_toys(
    std::span<const MeasurementCalibrationToyResult> toys, std::uint64_t df, std::string_view method);

tl_core::Result<MeasurementCalibrationToyResult> calibration_toy_result_from_fit(std::size_t n,
                                                                                 const PreparedSpecShared& shared,
                                                                                 const ProfiledGvmState& state,
                                                                                 std::size_t dof, double sigma,
                                                                                 double q);
tl_core::Result<MeasurementCalibrationToyResult> calibration_toy_result_from_full_result(
    const MeasurementCombinationResult& result);

// The measurement-basis toy fit from the guide (the default analytic one when none is given),
// its profile interval and q against the saturated model.
tl_core::Result<MeasurementCalibrationToyResult> numerical_paper_gvm_calibration_toy_result_with_warm_start(
    PreparedSpec toy, const PaperWarmStartGuide* guide, double ci_level);

// Draws toy `index` of the run with `seed` and refits it with the mode's solver: "auto" tries
// the analytic profile and falls back to the measurement-basis fit.
tl_core::Result<MeasurementCalibrationToyResult> run_measurement_calibration_toy(
    const MeasurementToyGenerationContext& context, MeasurementCombinationSolverMode mode, std::uint64_t seed,
    std::uint64_t index, double ci_level);

// One run of a batch: the toys of `seed` drawn from `context` (borrowed for the call),
// summarised against `df` degrees of freedom.
struct CalibrationRunRequest {
  const MeasurementToyGenerationContext* context = nullptr;
  std::uint64_t seed = 0;
  std::uint64_t df = 0;
};

// The summaries of the runs before the first failing run, in list order, and the error of that
// run (its first failing toy in toy order); no error when every run succeeded.
struct CalibrationBatchOutcome {
  std::vector<MeasurementCombinationCalibrationSummary> summaries;
  std::optional<tl_core::Error> error;
};

// The toys of several runs (the seeds of a study, the seeds of every scenario of a campaign)
// as one list, so that runs of unequal cost leave no thread idle while one run finishes. On the
// pool the runs are taken in consecutive groups of at most max(n_toys, toys_per_group) toys,
// which bounds the toy outcomes held at once, and every toy of every group runs; in the sequential cases of
// the fan-out rule the toys run in order and the first failure ends the batch. Toy i of a run
// draws from its own generator (seed + i), so neither grouping nor schedule changes a toy, and
// each summary takes its toys in toy order. A stop request (support/cancel.hpp) ends the batch
// with the cancellation error, unless an earlier run has already failed, within about one toy per
// thread. n_toys must have passed check_calibration_toy_count.
inline constexpr std::size_t kCalibrationToysPerGroup = std::size_t{1} << 16;
CalibrationBatchOutcome run_calibration_batch(std::span<const CalibrationRunRequest> runs,
                                              MeasurementCombinationSolverMode mode, std::uint64_t n_toys,
                                              double ci_level, std::size_t toys_per_group = kCalibrationToysPerGroup);

// Checks n_toys, solves the reference and requires an uncertain systematic, then calibrates.
tl_core::Result<MeasurementCombinationCalibrationReport> calibrate_measurements_toys_with_solver(
    const MeasurementCombinationSpec& spec, MeasurementCombinationSolverMode mode, std::uint64_t n_toys,
    std::uint64_t seed, double ci_level);

// The calibration around a reference already solved (a study shares one between its seeds).
tl_core::Result<MeasurementCombinationCalibrationReport> calibrate_measurements_toys_with_reference(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationResult& reference,
    MeasurementCombinationSolverMode mode, std::uint64_t n_toys, std::uint64_t seed, double ci_level);

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationSummary;
  return record("MeasurementCombinationCalibrationSummary", field("df", &R::df), field("mean_q", &R::mean_q),
                field("mean_q_star", &R::mean_q_star), field("sd_q", &R::sd_q), field("sd_q_star", &R::sd_q_star),
                field("sem_q", &R::sem_q), field("sem_q_star", &R::sem_q_star),
                field("mean_q_abs_error_to_df", &R::mean_q_abs_error_to_df),
                field("mean_q_star_abs_error_to_df", &R::mean_q_star_abs_error_to_df),
                field("bartlett_improves_mean_q", &R::bartlett_improves_mean_q), field("mean_sigma", &R::mean_sigma),
                field("mean_sigma_star", &R::mean_sigma_star),
                field("mean_sigma_star_to_sigma_ratio", &R::mean_sigma_star_to_sigma_ratio),
                field("sigma_star_ge_sigma_fraction", &R::sigma_star_ge_sigma_fraction),
                field("toy_generation_method", &R::toy_generation_method));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationReport;
  return record("MeasurementCombinationCalibrationReport", field("schema_version", &R::schema_version),
                field("poi", &R::poi), field("ci_level", &R::ci_level), field("n_toys", &R::n_toys),
                field("seed", &R::seed), field("stability", &R::stability), field("reference", &R::reference),
                field("summary", &R::summary));
}

}  // namespace tl_inference::measurement_combine
