/*
 * Writes a campaign report as pretty JSON and reads one back, leaving the format to the shared
 * JSON helpers and passing the read outcome through json_result as a Result.
 */
#include "workflows/measurement_combine/campaign_report.hpp"

#include "support/json_write.hpp"

namespace tl_inference::measurement_combine {

std::string MeasurementCombinationCalibrationCampaignReport::to_json_pretty() const {
  return tl_support::json_write::to_string(*this, tl_support::json_write::JsonStyle::pretty);
}

tl_core::Result<MeasurementCombinationCalibrationCampaignReport> read_calibration_campaign_report_json(
    std::string_view text) {
  return tl_core::json_result(tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignReport>(text));
}

}  // namespace tl_inference::measurement_combine
