// One combination: validation, preparation and the choice of solver.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "support/json_read.hpp"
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

// What the JSON entry does with its text, in order: the input read, the solver name checked,
// then combine_measurements_with_solver; each member is set once the ones before it succeeded.
struct MeasurementCombinationFromJson {
  std::optional<tl_core::Result<MeasurementCombinationSpec>> spec;
  std::optional<tl_core::Result<MeasurementCombinationSolverMode>> mode;
  std::optional<tl_core::Result<MeasurementCombinationResult>> result;
};
MeasurementCombinationFromJson combine_measurements_json(std::string_view text, double ci_level,
                                                         std::string_view solver);

// The solver record of an "auto" result: ("auto", the name of the solver that answered).
std::pair<std::string, std::string> maybe_solver_dispatch(MeasurementCombinationSolverMode effective);

}  // namespace tl_inference::measurement_combine
