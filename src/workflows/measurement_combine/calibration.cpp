/*
 * Calibrates the goodness-of-fit statistic and the interval half-width by simulation: toys are
 * drawn, each is fitted with the chosen solver, and their plain and corrected q and sigma are
 * condensed into one summary per run. The report functions check the toy count, obtain a reference
 * fit, build the drawing context and hand the batch runner a single run, while the runner itself
 * accepts several. A toy is requested by context, seed and index, so the sequential and the
 * fanned-out path ask for the same toys. Whichever solver is used, a toy counts only if both
 * corrected values exist; a toy that fails leaves its run without a summary. Contexts are borrowed
 * by pointer and must outlive the batch.
 */
#include "workflows/measurement_combine/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "support/cancel.hpp"
#include "support/json_write.hpp"
#include "support/special.hpp"
#include "workflows/measurement_combine/analytic.hpp"
#include "workflows/measurement_combine/bartlett.hpp"
#include "workflows/measurement_combine/fan_out.hpp"
#include "workflows/measurement_combine/numerical.hpp"
#include "workflows/measurement_combine/paper.hpp"

namespace tl_inference::measurement_combine {

namespace {

// Turns an absent corrected value into an error, so the summary never averages over a toy that has
// only its plain q and sigma. q_star is tested first and names the error when both are absent.
tl_core::Result<MeasurementCalibrationToyResult> checked_toy(const std::optional<double>& q_star,
                                                             const std::optional<double>& sigma_star, double q,
                                                             double sigma) {
  if (!q_star) return tl_core::computation_error("missing q_star in toy calibration output");
  if (!sigma_star) return tl_core::computation_error("missing sigma_star in toy calibration output");
  return MeasurementCalibrationToyResult{q, *q_star, sigma, *sigma_star};
}

// The "numerical" toy: the full-parameter fit from its default start, the profile interval
// around it and q against the saturated model (the statistic of the result's chi-square).
tl_core::Result<MeasurementCalibrationToyResult> numerical_toy(const PreparedSpec& toy, double ci_level) {
  const PreparedSpecShared& sh = *toy.shared;
  const MeasurementCombineObjective objective(toy);
  const std::vector<Bound> bounds = toy.bounds();
  const NumericalGvmFit fit = TL_TRY(numerical_gvm_fit(toy, objective, bounds));
  const double f_min = fit.optimization.fval;
  // Two-sided level to a one-sided quantile: ci_level 0.95 is looked up at 0.975, giving z of
  // about 1.96 and z * z of about 3.84.
  const double z = tl_support::special::normal_quantile(0.5 * (1.0 + ci_level));
  const auto [lower, upper] = TL_TRY(
      profile_ci_mu(objective, bounds, fit.optimization.x, f_min, z * z, sh.sigma_total, max_error_on_error(sh)));
  // Half the interval's width stands for sigma even when the ends are not symmetric about the
  // minimum; ends 1.0 and 3.0 give 1.0 before scaling by the unit.
  const double sigma = std::abs((upper - lower) * 0.5) * sh.unit;  // in the measurements' units
  const double q = gvm_fit_chi2(sh, f_min);
  const auto n = static_cast<std::size_t>(toy.observations.size());
  // n is unsigned, so n - 1 without the test for zero would wrap to a huge number of degrees of
  // freedom.
  return calibration_toy_result_from_fit(n, sh, fit.state, n == 0 ? 0 : n - 1, sigma, q);
}

}  // namespace

// `guide` is borrowed and may be null. It serves both the fit and the search for the interval
// ends, so both begin from the same guidance.
tl_core::Result<MeasurementCalibrationToyResult> numerical_paper_gvm_calibration_toy_result_with_warm_start(
    PreparedSpec toy, const PaperWarmStartGuide* guide, double ci_level) {
  const PreparedSpecShared& sh = *toy.shared;
  const PaperMeasurementCombineObjective objective(toy);
  const std::vector<Bound> bounds = objective.bounds();
  // Declared at function scope because `guide` may be pointed into it and is still read by the
  // interval search below.
  std::optional<PaperWarmStartGuide> own;
  if (!guide) {
    // The default start can itself be empty; `guide` then stays null and is passed on that way.
    own = default_numerical_paper_warm_start(objective, ci_level);
    if (own) guide = &*own;
  }
  const NumericalGvmFit fit = TL_TRY(numerical_paper_gvm_fit(sh, objective, bounds, guide));
  const double f_min = fit.optimization.fval;
  const double z = tl_support::special::normal_quantile(0.5 * (1.0 + ci_level));
  const auto [lower, upper] = TL_TRY(profile_ci_mu_paper(objective, bounds, fit.optimization.x, guide, f_min, z * z));
  const double sigma = std::abs((upper - lower) * 0.5) * sh.unit;  // in the measurements' units
  const double q = gvm_fit_chi2(sh, f_min);
  const auto n = static_cast<std::size_t>(toy.observations.size());
  return calibration_toy_result_from_fit(n, sh, fit.state, n == 0 ? 0 : n - 1, sigma, q);
}

std::string MeasurementCombinationCalibrationReport::to_json_pretty() const {
  return tl_support::json_write::to_string(*this, tl_support::json_write::JsonStyle::pretty);
}

// Accepts 1 to kMaxCalibrationToys, both ends included. The lower bound matters to the code behind
// it, since the summary divides by the number of toys and the batch runner by the toys per run.
tl_core::Status check_calibration_toy_count(std::uint64_t n_toys) {
  if (n_toys == 0) return tl_core::validation_error("n_toys must be >= 1");
  if (n_toys > kMaxCalibrationToys) {
    return tl_core::validation_error("n_toys must be <= " + std::to_string(kMaxCalibrationToys));
  }
  return {};
}

MeasurementCombinationCalibrationSummary summarize_calibration_toys(
    std::span<const MeasurementCalibrationToyResult> toys, std::uint64_t df, std::string_view method) {
  const auto n = static_cast<double>(toys.size());
  double sq = 0.0, sqs = 0.0, ss = 0.0, sss = 0.0;
  std::size_t ge = 0;
  for (const MeasurementCalibrationToyResult& t : toys) {
    sq += t.q;
    sqs += t.q_star;
    ss += t.sigma;
    sss += t.sigma_star;
    // A tie counts as sigma_star not being smaller, in line with the "ge" of the reported
    // fraction.
    if (t.sigma <= t.sigma_star) ++ge;
  }
  MeasurementCombinationCalibrationSummary s;
  s.df = df;
  s.mean_q = sq / n;
  s.mean_q_star = sqs / n;
  // The sample variance divides by n - 1, which is zero for a single toy; the standard deviations
  // then keep the values the summary was created with.
  if (toys.size() >= 2) {
    double vq = 0.0, vqs = 0.0;
    for (const MeasurementCalibrationToyResult& t : toys) {
      vq += (t.q - s.mean_q) * (t.q - s.mean_q);
      vqs += (t.q_star - s.mean_q_star) * (t.q_star - s.mean_q_star);
    }
    s.sd_q = std::sqrt(vq / (n - 1.0));
    s.sd_q_star = std::sqrt(vqs / (n - 1.0));
  }
  s.sem_q = s.sd_q / std::sqrt(n);
  s.sem_q_star = s.sd_q_star / std::sqrt(n);
  const auto d = static_cast<double>(df);
  s.mean_q_abs_error_to_df = std::abs(s.mean_q - d);
  s.mean_q_star_abs_error_to_df = std::abs(s.mean_q_star - d);
  // Equal distances count as an improvement. With df 3, mean q 3.4 and mean q_star 2.9 the
  // distances are 0.4 and 0.1, so the flag is true.
  s.bartlett_improves_mean_q = s.mean_q_star_abs_error_to_df <= s.mean_q_abs_error_to_df;  // NaN: false
  s.mean_sigma = ss / n;
  s.mean_sigma_star = sss / n;
  s.mean_sigma_star_to_sigma_ratio = s.mean_sigma_star / s.mean_sigma;
  s.sigma_star_ge_sigma_fraction = static_cast<double>(ge) / n;
  s.toy_generation_method = std::string(method);
  return s;
}

// Common last step of both numerical solvers: the corrections are derived from the fitted `state`,
// and the caller's q and sigma are returned unchanged beside them.
tl_core::Result<MeasurementCalibrationToyResult> calibration_toy_result_from_fit(std::size_t n,
                                                                                 const PreparedSpecShared& shared,
                                                                                 const ProfiledGvmState& state,
                                                                                 std::size_t dof, double sigma,
                                                                                 double q) {
  const BartlettDiagnostics b = compute_bartlett_diagnostics(n, shared, state, dof, sigma, q);
  return checked_toy(b.q_star, b.sigma_star, q, sigma);
}

tl_core::Result<MeasurementCalibrationToyResult> calibration_toy_result_from_full_result(
    const MeasurementCombinationResult& result) {
  const BartlettDiagnostics& b = result.diagnostics.bartlett;
  return checked_toy(b.q_star, b.sigma_star, result.goodness_of_fit.chi2, result.confidence_interval.sigma);
}

tl_core::Result<MeasurementCalibrationToyResult> run_measurement_calibration_toy(
    const MeasurementToyGenerationContext& context, MeasurementCombinationSolverMode mode, std::uint64_t seed,
    std::uint64_t index, double ci_level) {
  PreparedSpec toy = draw_measurement_toy(context, seed, index);
  // Points into `context`, so no guide is copied per toy; null when the context holds none.
  const PaperWarmStartGuide* context_guide = context.paper_guide ? &*context.paper_guide : nullptr;
  using M = MeasurementCombinationSolverMode;
  switch (mode) {
    case M::Numerical:
      return numerical_toy(toy, ci_level);
    case M::NumericalPaper:
      return numerical_paper_gvm_calibration_toy_result_with_warm_start(std::move(toy), context_guide, ci_level);
    case M::AnalyticPerturbative: {
      // A toy outside the validity radius fails the run: this mode has no fallback.
      const MeasurementCombinationResult r = TL_TRY(analytic_perturbative_gvm_result(std::move(toy), ci_level));
      return calibration_toy_result_from_full_result(r);
    }
    case M::Auto:
      // The only case that leaves the switch; the code after it is the automatic mode.
      break;
  }
  // `toy` is not moved here because the numerical fallback below still needs it.
  AnalyticPerturbativeAttempt attempt = TL_TRY(analytic_perturbative_attempt(toy, ci_level));
  if (auto* done = std::get_if<std::unique_ptr<MeasurementCombinationResult>>(&attempt)) {
    return calibration_toy_result_from_full_result(**done);
  }
  // The toy's own analytic minimum is the better start when the attempt found one.
  const std::optional<PaperWarmStartGuide>& own = std::get<AnalyticFallback>(attempt).warm_start;
  // `own` refers into `attempt`, which lives until this call has returned, so the pointer stays
  // valid.
  return numerical_paper_gvm_calibration_toy_result_with_warm_start(std::move(toy), own ? &*own : context_guide,
                                                                    ci_level);
}

tl_core::Result<MeasurementCombinationCalibrationReport> calibrate_measurements_toys_with_solver(
    const MeasurementCombinationSpec& spec, MeasurementCombinationSolverMode mode, std::uint64_t n_toys,
    std::uint64_t seed, double ci_level) {
  // Checked before the reference fit, so a bad count is refused without the cost of a fit.
  TL_TRY_VOID(check_calibration_toy_count(n_toys));
  const MeasurementCombinationResult reference = TL_TRY(combine_measurements_with_solver(spec, ci_level, mode));
  if (!reference.diagnostics.requested_error_on_error) {
    return tl_core::validation_error("toy calibration requires at least one systematic with error_on_error > 0");
  }
  return calibrate_measurements_toys_with_reference(spec, reference, mode, n_toys, seed, ci_level);
}

// Takes a finished reference instead of fitting one. Only its degrees of freedom enter the
// calibration; the rest is copied into the report.
tl_core::Result<MeasurementCombinationCalibrationReport> calibrate_measurements_toys_with_reference(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationResult& reference,
    MeasurementCombinationSolverMode mode, std::uint64_t n_toys, std::uint64_t seed, double ci_level) {
  // The callers have checked the count; it is bounded again here because it sizes the list.
  TL_TRY_VOID(check_calibration_toy_count(n_toys));
  const MeasurementToyGenerationContext context = TL_TRY(build_toy_generation_context(spec, mode));
  const CalibrationRunRequest run{&context, seed, reference.goodness_of_fit.df};
  CalibrationBatchOutcome batch = run_calibration_batch({&run, 1}, mode, n_toys, ci_level);
  // Must come before summaries.front(): a failed single run leaves the list empty, whereas success
  // leaves exactly one entry.
  if (batch.error) return std::unexpected(std::move(*batch.error));
  MeasurementCombinationCalibrationReport report;
  report.poi = spec.poi;
  report.ci_level = ci_level;
  report.n_toys = n_toys;
  report.seed = seed;
  report.reference = reference;
  report.summary = std::move(batch.summaries.front());
  return report;
}

// Summaries come out in the order of `runs`; after a failure they cover only runs that precede the
// failing one. When `runs` is not empty, n_toys must be at least 1, because the grouping divides
// by it.
CalibrationBatchOutcome run_calibration_batch(std::span<const CalibrationRunRequest> runs,
                                              MeasurementCombinationSolverMode mode, std::uint64_t n_toys,
                                              double ci_level, std::size_t toys_per_group) {
  const auto per_run = static_cast<std::size_t>(n_toys);
  const std::string_view method = toy_generation_method(mode);
  CalibrationBatchOutcome out;
  if (runs.empty()) return out;  // the count may be unchecked then
  out.summaries.reserve(runs.size());
  std::vector<MeasurementCalibrationToyResult> toys;
  toys.reserve(per_run);
  // The choice of path looks at the toys of at most two runs: 50 runs of 100 toys ask about 200,
  // not 5000.
  if (fan_out_sequential(std::min<std::size_t>(runs.size(), 2) * per_run)) {
    for (const CalibrationRunRequest& run : runs) {
      toys.clear();
      for (std::size_t i = 0; i < per_run; ++i) {
        if (tl_support::cancel::requested()) {
          out.error = tl_core::Error::cancelled();
          return out;
        }
        tl_core::Result<MeasurementCalibrationToyResult> t =
            run_measurement_calibration_toy(*run.context, mode, run.seed, i, ci_level);
        if (!t) {
          out.error = std::move(t).error();
          return out;
        }
        toys.push_back(*t);
      }
      out.summaries.push_back(summarize_calibration_toys(toys, run.df, method));
    }
    return out;
  }
  // Groups hold whole runs. With toys_per_group 1000, 300 toys per run give 3 runs per group; 5000
  // per run would give 0, and the lower bound of 1 keeps the loop advancing.
  const std::size_t runs_per_group = std::max<std::size_t>(1, toys_per_group / per_run);
  for (std::size_t first = 0; first < runs.size(); first += runs_per_group) {
    // A stop ends the batch between groups; an error of an earlier group stays the first one.
    if (tl_support::cancel::requested()) {
      if (!out.error) out.error = tl_core::Error::cancelled();
      return out;
    }
    const std::size_t count = std::min(runs_per_group, runs.size() - first);
    const auto one_toy = [&](std::size_t t) -> tl_core::Result<MeasurementCalibrationToyResult> {
      // Toys after a stop are skipped, so the group ends within one toy per thread.
      if (tl_support::cancel::requested()) return tl_core::cancelled_error();
      // `t` counts through the group run by run. With 300 toys per run and `first` 3, t = 650 is
      // toy 50 of run 5.
      const CalibrationRunRequest& run = runs[first + t / per_run];
      return run_measurement_calibration_toy(*run.context, mode, run.seed, t % per_run, ci_level);
    };
    std::vector<tl_core::Result<MeasurementCalibrationToyResult>> outcomes = fan_out_map(count * per_run, one_toy);
    // Outcomes are read in run and toy order, so the error reported for a group is the one with
    // the lowest position, not the one that happened first in time.
    for (std::size_t r = 0; r < count && !out.error; ++r) {
      toys.clear();
      for (std::size_t i = 0; i < per_run; ++i) {
        tl_core::Result<MeasurementCalibrationToyResult>& t = outcomes[r * per_run + i];
        if (!t) {
          out.error = std::move(t).error();
          break;
        }
        toys.push_back(*t);
      }
      // Skipped once a toy has failed, since `toys` then holds only the part of the run before the
      // failure.
      if (!out.error) out.summaries.push_back(summarize_calibration_toys(toys, runs[first + r].df, method));
    }
  }
  return out;
}

}  // namespace tl_inference::measurement_combine
