#include "workflows/measurement_combine/combine.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <variant>

#include "support/numtext.hpp"
#include "support/pool.hpp"
#include "workflows/measurement_combine/analytic.hpp"
#include "workflows/measurement_combine/closed_form.hpp"
#include "workflows/measurement_combine/fan_out.hpp"
#include "workflows/measurement_combine/numerical.hpp"
#include "workflows/measurement_combine/paper.hpp"
#include "workflows/measurement_combine/prepared.hpp"

namespace tl_inference::measurement_combine {

tl_core::Result<MeasurementCombinationSolverMode> measurement_combine_solver_mode(std::string_view name) {
  using M = MeasurementCombinationSolverMode;
  if (name == "numerical") return M::Numerical;
  if (name == "numerical-paper") return M::NumericalPaper;
  if (name == "analytic-perturbative") return M::AnalyticPerturbative;
  if (name == "auto") return M::Auto;
  return tl_core::validation_error("Unknown solver '" + std::string(name) +
                                   "'. Use 'numerical', 'numerical-paper', 'analytic-perturbative', or 'auto'.");
}

std::string_view measurement_combine_solver_mode_name(MeasurementCombinationSolverMode mode) {
  using M = MeasurementCombinationSolverMode;
  switch (mode) {
    case M::Numerical:
      return "numerical";
    case M::NumericalPaper:
      return "numerical-paper";
    case M::AnalyticPerturbative:
      return "analytic-perturbative";
    case M::Auto:
      break;
  }
  return "auto";
}

namespace {

tl_core::Status check_ci_level(double ci_level) {
  if (ci_level > 0.0 && ci_level < 1.0) return {};
  return tl_core::validation_error("ci_level must satisfy 0 < ci_level < 1, got=" + tl_support::fmt_float(ci_level));
}

// Only the numerical solver works in the basis of the correlations' eigenvectors.
bool with_factors(MeasurementCombinationSolverMode mode) { return mode == MeasurementCombinationSolverMode::Numerical; }

// Inputs from this size on are mostly correlation entries of several systematics, each costing
// some ten microseconds to check and prepare (its inverse, and its factor for the numerical
// solver): enough to pay for waking a few of the pool's threads while the text is read. For the
// numerical solver the same threads then take the jobs after the fit.
constexpr std::size_t kPrepareAheadMinBytes = std::size_t{1} << 16;
constexpr std::size_t kPrepareAheadJobs = 4;

}  // namespace

namespace {

// What combine_measurements_with_solver does once the input is prepared (with the factors when
// the mode needs them).
tl_core::Result<MeasurementCombinationResult> combine_prepared(PreparedSpec prepared, double ci_level,
                                                               MeasurementCombinationSolverMode mode) {
  if (prepared.shared->systematics.empty()) return fixed_variance_result(std::move(prepared), ci_level);
  using M = MeasurementCombinationSolverMode;
  switch (mode) {
    case M::Numerical:
      return numerical_gvm_result(std::move(prepared), ci_level);
    case M::NumericalPaper:
      return numerical_paper_gvm_result_with_warm_start(std::move(prepared), nullptr, ci_level);
    case M::AnalyticPerturbative:
      return analytic_perturbative_gvm_result(std::move(prepared), ci_level);
    case M::Auto:
      break;
  }
  // The analytic attempt runs on a copy (sharing the immutable part); the fallback fits the
  // measurement basis from the analytic minimum when there is one.
  AnalyticPerturbativeAttempt attempt = TL_TRY(analytic_perturbative_attempt(prepared, ci_level));
  if (auto* done = std::get_if<std::unique_ptr<MeasurementCombinationResult>>(&attempt)) {
    MeasurementCombinationResult r = std::move(**done);
    std::tie(r.diagnostics.requested_solver, r.diagnostics.effective_solver) =
        maybe_solver_dispatch(M::AnalyticPerturbative);
    return r;
  }
  const auto& guide = std::get<AnalyticFallback>(attempt).warm_start;
  MeasurementCombinationResult r =
      TL_TRY(numerical_paper_gvm_result_with_warm_start(std::move(prepared), guide ? &*guide : nullptr, ci_level));
  std::tie(r.diagnostics.requested_solver, r.diagnostics.effective_solver) = maybe_solver_dispatch(M::NumericalPaper);
  return r;
}

}  // namespace

tl_core::Result<MeasurementCombinationResult> combine_measurements_with_solver(const MeasurementCombinationSpec& spec,
                                                                               double ci_level,
                                                                               MeasurementCombinationSolverMode mode) {
  TL_TRY_VOID(spec.validate());
  TL_TRY_VOID(check_ci_level(ci_level));
  return combine_prepared(TL_TRY(PreparedSpec::from_spec(spec, with_factors(mode))), ci_level, mode);
}

MeasurementCombinationFromJson combine_measurements_json(std::string_view text, double ci_level,
                                                         std::string_view solver) {
  MeasurementCombinationFromJson out;
  const auto read = [&](tl_support::pool::Helpers* helpers) {
    out.spec.emplace(read_spec_json(text, helpers));
    if (!*out.spec) return false;
    out.mode.emplace(measurement_combine_solver_mode(solver));
    return out.mode->has_value();
  };
  const auto named = measurement_combine_solver_mode(solver);
  const std::size_t jobs = std::min(kPrepareAheadJobs, tl_support::pool::num_threads());
  if (!named || text.size() < kPrepareAheadMinBytes || fan_out_sequential(jobs)) {
    if (read(nullptr)) out.result.emplace(combine_measurements_with_solver(**out.spec, ci_level, **out.mode));
    return out;
  }
  // One fork: its threads wake while the text is read, take chunks of the systematics' text as
  // they come, and check and prepare the systematics once it is read (while the calling thread
  // checks the rest of the input). For the numerical solver the fork goes on: its threads wait
  // for the fit to take the upper end of the interval and the records. The other solvers start
  // from the prepared input once the fork has ended, with forks of their own.
  PreparedSystematicsAhead ahead;
  tl_support::pool::Helpers helpers;
  bool head_checked = false;
  bool checked = false;
  std::optional<PreparedSpec> prepared;
  std::optional<NumericalGvmRun> run;
  fork_join_staged(
      jobs, [] { return true; },
      [&](std::size_t i) {
        if (i != 0) {
          helpers.serve();
        } else {
          // However the read ends, the other threads go on (to the systematics started here).
          struct Close {
            tl_support::pool::Helpers& helpers;
            ~Close() { helpers.close(); }
          } close{helpers};
          if (read(&helpers)) {
            const MeasurementCombinationSpec& spec = **out.spec;
            ahead.start(spec, with_factors(**out.mode));
            helpers.close();
            // What combine_measurements_with_solver checks before it prepares anything, but
            // the systematics' own checks, which come with their preparation.
            head_checked = spec.validate_head().has_value() && check_ci_level(ci_level).has_value();
          }
        }
        ahead.run();
      },
      [&] {
        if (!head_checked) return false;
        ahead.wait();
        checked = ahead.systematics_checked().has_value();
        if (!checked) return false;
        auto p = PreparedSpec::from_spec(**out.spec, with_factors(**out.mode), &ahead);
        if (!p) {
          out.result.emplace(tl_core::fail(std::move(p).error()));
          return false;
        }
        if (!with_factors(**out.mode) || p->shared->systematics.empty()) {
          prepared.emplace(std::move(*p));
          return false;
        }
        run.emplace(std::move(*p), ci_level);
        return true;
      },
      [&] { return run->fit(); }, [&](std::size_t i) { run->job(i); }, true, [&](std::size_t i) { run->warm(i); });
  if (!*out.spec || !*out.mode) return out;
  if (!checked) {
    // The checks again, for their message.
    out.result.emplace(combine_measurements_with_solver(**out.spec, ci_level, **out.mode));
  } else if (run) {
    out.result.emplace(run->finish());
  } else if (prepared) {
    out.result.emplace(combine_prepared(std::move(*prepared), ci_level, **out.mode));
  }
  return out;
}

std::pair<std::string, std::string> maybe_solver_dispatch(MeasurementCombinationSolverMode effective) {
  if (effective == MeasurementCombinationSolverMode::AnalyticPerturbative) return {"auto", "analytic-perturbative"};
  return {"auto", "numerical-paper"};
}

}  // namespace tl_inference::measurement_combine
