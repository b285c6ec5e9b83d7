// The toy calibration repeated over several seeds against one reference, and how stable its
// statistics are from seed to seed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/calibration.hpp"
#include "workflows/measurement_combine/calibration_study_summary.hpp"
#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/result.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

// Written into each new study report through the default of schema_version; change it together
// with the keys in json_record below.
inline constexpr std::string_view kCalibrationStudySchemaVersion =
    "talvoris_measurement_combination_calibration_study_v0";

// Ties a summary to the seed that produced it, since the summary itself does not carry the seed.
struct MeasurementCombinationCalibrationSeedReport {
  std::uint64_t seed = 0;
  MeasurementCombinationCalibrationSummary summary;
  bool operator==(const MeasurementCombinationCalibrationSeedReport&) const = default;
};

// Holds the inputs of the study next to its results, so that a stored report shows which toys it
// rests on. The study function fills it so that per_seed[j] belongs to seeds[j].
struct MeasurementCombinationCalibrationStudyReport {
  std::string schema_version{kCalibrationStudySchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  // In the caller's order, repeats included; a seed listed twice gives two runs and counts twice
  // in the aggregate.
  std::vector<std::uint64_t> seeds;
  std::string stability{kStabilityStable};
  // The solve of the observed input, shared by all seeds; its degrees of freedom are what each run
  // is summarised against.
  MeasurementCombinationResult reference;
  std::vector<MeasurementCombinationCalibrationSeedReport> per_seed;
  MeasurementCombinationCalibrationStudySummary aggregate;

  std::string to_json_pretty() const;
};

// The aggregate of the runs in list order; the ratio distance is measured from the reference's
// Bartlett sigma_scale (1 when absent).
MeasurementCombinationCalibrationStudySummary aggregate_calibration_study(
    std::span<const MeasurementCombinationCalibrationSeedReport> runs, const MeasurementCombinationResult& reference);

// Fails on the first of these: an empty seed list, a toy count out of range, a failed reference
// solve, a reference with no uncertain systematic, a failed generation context, or a failing run.
// A failing run discards the whole study, including the seeds that had succeeded.
tl_core::Result<MeasurementCombinationCalibrationStudyReport> calibrate_measurements_toys_study_with_solver(
    const MeasurementCombinationSpec& spec, MeasurementCombinationSolverMode mode, std::uint64_t n_toys,
    std::span<const std::uint64_t> seeds, double ci_level);

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationSeedReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationSeedReport;
  // The strings are the stored key names, kept apart from the member names, so renaming a member
  // leaves stored reports readable while changing a string does not.
  return record("MeasurementCombinationCalibrationSeedReport", field("seed", &R::seed), field("summary", &R::summary));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationStudyReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationStudyReport;
  // A new member of the report has to be listed here as well, or it stays out of the JSON.
  return record("MeasurementCombinationCalibrationStudyReport", field("schema_version", &R::schema_version),
                field("poi", &R::poi), field("ci_level", &R::ci_level), field("n_toys", &R::n_toys),
                field("seeds", &R::seeds), field("stability", &R::stability), field("reference", &R::reference),
                field("per_seed", &R::per_seed), field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
