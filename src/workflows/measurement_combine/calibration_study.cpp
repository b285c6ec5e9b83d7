/*
 * Repeats the toy calibration for a list of seeds around one solved reference and condenses the
 * per-seed summaries into stability figures. The entry function checks its input, solves the
 * reference once, builds one toy generation context and hands the seeds to the batch runner as one
 * list of runs. The summaries come back in seed order and go through the aggregation, which the
 * campaign code also calls on its own runs.
 */
#include "workflows/measurement_combine/calibration_study.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "support/json_write.hpp"
#include "workflows/measurement_combine/toys.hpp"

namespace tl_inference::measurement_combine {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Running extremes that skip NaN.
void take_min(double& m, double v) {
  // A comparison with NaN is false, so m keeps its value. For the same reason m must start as a
  // number: a NaN start could never be replaced.
  if (v < m) m = v;
}
void take_max(double& m, double v) {
  if (v > m) m = v;
}

}  // namespace

std::string MeasurementCombinationCalibrationStudyReport::to_json_pretty() const {
  return tl_support::json_write::to_string(*this, tl_support::json_write::JsonStyle::pretty);
}

// Weights each run equally. A NaN in one run turns the matching mean into NaN, while the extremes
// pass over it. With no runs the divisions are 0/0 and give NaN, and the extremes keep their
// infinite start values.
MeasurementCombinationCalibrationStudySummary aggregate_calibration_study(
    std::span<const MeasurementCombinationCalibrationSeedReport> runs, const MeasurementCombinationResult& reference) {
  MeasurementCombinationCalibrationStudySummary a;
  const auto r = static_cast<double>(runs.size());
  a.n_runs = runs.size();
  a.min_mean_sigma = a.min_mean_sigma_star = a.min_mean_sigma_star_to_sigma_ratio = kInf;
  a.max_mean_sigma = a.max_mean_sigma_star = a.max_mean_sigma_star_to_sigma_ratio = -kInf;
  a.min_sigma_star_ge_sigma_fraction = kInf;
  a.max_sigma_star_ge_sigma_fraction = -kInf;
  const double ref_ratio = reference.diagnostics.bartlett.sigma_scale.value_or(1.0);
  double improves = 0.0, sq = 0.0, sqs = 0.0, ss = 0.0, sss = 0.0, delta = 0.0;
  for (const MeasurementCombinationCalibrationSeedReport& run : runs) {
    const MeasurementCombinationCalibrationSummary& s = run.summary;
    if (s.bartlett_improves_mean_q) improves += 1.0;
    sq += s.mean_q;
    sqs += s.mean_q_star;
    ss += s.mean_sigma;
    sss += s.mean_sigma_star;
    take_min(a.min_mean_sigma, s.mean_sigma);
    take_max(a.max_mean_sigma, s.mean_sigma);
    take_min(a.min_mean_sigma_star, s.mean_sigma_star);
    take_max(a.max_mean_sigma_star, s.mean_sigma_star);
    take_min(a.min_mean_sigma_star_to_sigma_ratio, s.mean_sigma_star_to_sigma_ratio);
    take_max(a.max_mean_sigma_star_to_sigma_ratio, s.mean_sigma_star_to_sigma_ratio);
    // Distance on either side counts: with a reference ratio of 1.05, runs at 1.02 and 1.11 lie
    // 0.03 and 0.06 away, so delta ends at 0.06.
    take_max(delta, std::abs(s.mean_sigma_star_to_sigma_ratio - ref_ratio));
    take_min(a.min_sigma_star_ge_sigma_fraction, s.sigma_star_ge_sigma_fraction);
    take_max(a.max_sigma_star_ge_sigma_fraction, s.sigma_star_ge_sigma_fraction);
  }
  a.bartlett_improves_mean_q_fraction = improves / r;
  a.mean_of_mean_q = sq / r;
  a.mean_of_mean_q_star = sqs / r;
  a.mean_of_mean_sigma = ss / r;
  a.mean_of_mean_sigma_star = sss / r;
  a.max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference = delta;
  // The first run's method stands for the whole list; the study and the campaign pass runs that
  // share one generation context and mode.
  if (!runs.empty()) a.toy_generation_method = runs.front().summary.toy_generation_method;
  return a;
}

tl_core::Result<MeasurementCombinationCalibrationStudyReport> calibrate_measurements_toys_study_with_solver(
    const MeasurementCombinationSpec& spec, MeasurementCombinationSolverMode mode, std::uint64_t n_toys,
    std::span<const std::uint64_t> seeds, double ci_level) {
  if (seeds.empty()) return tl_core::validation_error("calibration study requires at least one seed");
  TL_TRY_VOID(check_calibration_toy_count(n_toys));
  // Solved after the two cheap checks, so an empty seed list or a bad toy count costs no fit.
  const MeasurementCombinationResult reference = TL_TRY(combine_measurements_with_solver(spec, ci_level, mode));
  if (!reference.diagnostics.requested_error_on_error) {
    return tl_core::validation_error("toy calibration requires at least one systematic with error_on_error > 0");
  }
  // Every seed's toys come from the one generation context of this combination input.
  const MeasurementToyGenerationContext context = TL_TRY(build_toy_generation_context(spec, mode));
  std::vector<CalibrationRunRequest> requests;
  requests.reserve(seeds.size());
  // Each request borrows the local context, which outlives the batch call.
  for (const std::uint64_t seed : seeds) requests.push_back({&context, seed, reference.goodness_of_fit.df});
  CalibrationBatchOutcome batch = run_calibration_batch(requests, mode, n_toys, ci_level);
  // Must come before the summaries are indexed by seed: after a failure the list ends before the
  // failing run and is shorter than seeds.
  if (batch.error) return std::unexpected(std::move(*batch.error));
  std::vector<MeasurementCombinationCalibrationSeedReport> runs;
  runs.reserve(seeds.size());
  for (std::size_t j = 0; j < seeds.size(); ++j) runs.push_back({seeds[j], std::move(batch.summaries[j])});
  MeasurementCombinationCalibrationStudyReport report;
  report.poi = spec.poi;
  report.ci_level = ci_level;
  report.n_toys = n_toys;
  report.seeds.assign(seeds.begin(), seeds.end());
  // Reads runs, so it has to precede the move of runs into the report.
  report.aggregate = aggregate_calibration_study(runs, reference);
  report.reference = reference;
  report.per_seed = std::move(runs);
  return report;
}

}  // namespace tl_inference::measurement_combine
