#include "workflows/measurement_combine/scenario_input.hpp"

namespace tl_inference::measurement_combine {

tl_support::json_read::Result<MeasurementCombinationScenarioStudySpec> read_scenario_study_spec_json(
    std::string_view text) {
  return tl_support::json_read::from_str<MeasurementCombinationScenarioStudySpec>(text);
}

}  // namespace tl_inference::measurement_combine
