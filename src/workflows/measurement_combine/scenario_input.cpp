/*
 * Parses a scenario-study document from JSON text and returns the study or the parse error as a
 * Result.
 */
#include "workflows/measurement_combine/scenario_input.hpp"

namespace tl_inference::measurement_combine {

tl_core::Result<MeasurementCombinationScenarioStudySpec> read_scenario_study_spec_json(std::string_view text) {
  return tl_core::json_result(tl_support::json_read::from_str<MeasurementCombinationScenarioStudySpec>(text));
}

}  // namespace tl_inference::measurement_combine
