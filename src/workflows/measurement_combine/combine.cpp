/*
 * Runs one combination from the specification to the result. The input is validated and prepared
 * once, then handed to the solver of the chosen mode; without systematics the closed form answers
 * whatever the mode. The automatic mode tries the analytic solver first and falls back to the
 * numerical-paper one, started from the analytic minimum if there is one. The JSON entry puts text
 * reading and the solver name check in front of the same path.
 */
#include "workflows/measurement_combine/combine.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <variant>

#include "support/numtext.hpp"
#include "workflows/measurement_combine/analytic.hpp"
#include "workflows/measurement_combine/closed_form.hpp"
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
  // No default label, so compilers can warn when a new mode is not handled. Auto leaves the switch
  // to reach the return below, which also gives the function a value on every path.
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
  // Tests for the accepted range, so a NaN fails both comparisons and gets the error.
  if (ci_level > 0.0 && ci_level < 1.0) return {};
  return tl_core::validation_error("ci_level must satisfy 0 < ci_level < 1, got=" + tl_support::fmt_float(ci_level));
}

// Only the numerical solver works in the basis of the correlations' eigenvectors.
bool with_factors(MeasurementCombinationSolverMode mode) { return mode == MeasurementCombinationSolverMode::Numerical; }

// What combine_measurements_with_solver does once the input is prepared (with the factors when
// the mode needs them).
tl_core::Result<MeasurementCombinationResult> combine_prepared(PreparedSpec prepared, double ci_level,
                                                               MeasurementCombinationSolverMode mode) {
  // Comes before the switch, so here the automatic mode returns the closed-form diagnostics
  // without the solver pair set further down.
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
  // The attempt has three outcomes: an error, already returned by the macro above, a finished
  // result, or a request to fall back. Only the last one reaches the numerical solver.
  if (auto* done = std::get_if<std::unique_ptr<MeasurementCombinationResult>>(&attempt)) {
    MeasurementCombinationResult r = std::move(**done);
    std::tie(r.diagnostics.requested_solver, r.diagnostics.effective_solver) =
        maybe_solver_dispatch(M::AnalyticPerturbative);
    return r;
  }
  // Refers into attempt, which has to stay alive until the fit below returns, since the solver
  // gets a pointer to this warm start, or null when there is none.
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
  // Preparation starts only after both checks have passed. The mode matters already here, because
  // the numerical solver needs the eigenvector factors.
  return combine_prepared(TL_TRY(PreparedSpec::from_spec(spec, with_factors(mode))), ci_level, mode);
}

MeasurementCombinationFromJson combine_measurements_json(std::string_view text, double ci_level,
                                                         std::string_view solver) {
  MeasurementCombinationFromJson out;
  out.spec.emplace(read_spec_json(text));
  // Tests the Result inside the optional, not the optional itself, which was just filled. With a
  // readable text and an unknown solver name, spec holds a value, mode holds the error and result
  // stays empty. A bad ci_level shows up last, in result.
  if (!*out.spec) return out;
  out.mode.emplace(measurement_combine_solver_mode(solver));
  if (!*out.mode) return out;
  out.result.emplace(combine_measurements_with_solver(**out.spec, ci_level, **out.mode));
  return out;
}

std::pair<std::string, std::string> maybe_solver_dispatch(MeasurementCombinationSolverMode effective) {
  // Any mode other than the analytic one is reported as numerical-paper, so pass only the two
  // solvers the automatic mode can end with.
  if (effective == MeasurementCombinationSolverMode::AnalyticPerturbative) return {"auto", "analytic-perturbative"};
  return {"auto", "numerical-paper"};
}

}  // namespace tl_inference::measurement_combine
