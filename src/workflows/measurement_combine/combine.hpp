// One combination: validation, preparation and the choice of solver.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "workflows/measurement_combine/result.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

enum class MeasurementCombinationSolverMode { Numerical, NumericalPaper, AnalyticPerturbative, Auto };

// Exact, case-sensitive names; the error text is the one Python users see.
tl_core::Result<MeasurementCombinationSolverMode> measurement_combine_solver_mode(std::string_view name);
// The canonical name of a mode (the text the parser takes).
std::string_view measurement_combine_solver_mode_name(MeasurementCombinationSolverMode mode);

// Stateless; safe to call concurrently.
tl_core::Result<MeasurementCombinationResult> combine_measurements_with_solver(const MeasurementCombinationSpec& spec,
                                                                               double ci_level,
                                                                               MeasurementCombinationSolverMode mode);

// The solver record of an "auto" result: ("auto", the name of the solver that answered).
std::pair<std::string, std::string> maybe_solver_dispatch(MeasurementCombinationSolverMode effective);

}  // namespace tl_inference::measurement_combine
