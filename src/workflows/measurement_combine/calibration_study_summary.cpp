/*
 * Parses JSON text into the study aggregate through its json_record and turns the parser's outcome
 * into a tl_core Result.
 */
#include "workflows/measurement_combine/calibration_study_summary.hpp"

namespace tl_inference::measurement_combine {

tl_core::Result<MeasurementCombinationCalibrationStudySummary> read_calibration_study_summary_json(
    std::string_view text) {
  return tl_core::json_result(tl_support::json_read::from_str<MeasurementCombinationCalibrationStudySummary>(text));
}

}  // namespace tl_inference::measurement_combine
