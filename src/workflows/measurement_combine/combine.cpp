#include "workflows/measurement_combine/combine.hpp"

#include <string>

#include "support/numtext.hpp"
#include "workflows/measurement_combine/closed_form.hpp"
#include "workflows/measurement_combine/numerical.hpp"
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

tl_core::Result<MeasurementCombinationResult> combine_measurements_with_solver(const MeasurementCombinationSpec& spec,
                                                                               double ci_level,
                                                                               MeasurementCombinationSolverMode mode) {
  TL_TRY_VOID(spec.validate());
  if (!(ci_level > 0.0 && ci_level < 1.0)) {
    return tl_core::validation_error("ci_level must satisfy 0 < ci_level < 1, got=" + tl_support::fmt_float(ci_level));
  }
  PreparedSpec prepared = TL_TRY(PreparedSpec::from_spec(spec));
  if (prepared.shared->systematics.empty()) return fixed_variance_result(std::move(prepared), ci_level);
  if (mode == MeasurementCombinationSolverMode::Numerical) return numerical_gvm_result(std::move(prepared), ci_level);
  // The other gamma-variance solvers are not built yet: refuse rather than answer with the closed form.
  return tl_core::fail(tl_core::Error::not_implemented(
      "combinations with error_on_error > 0 are only supported by solver='numerical' so far"));
}

}  // namespace tl_inference::measurement_combine
