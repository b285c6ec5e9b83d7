#include "workflows/measurement_combine/campaign_report.hpp"

namespace tl_inference::measurement_combine {

tl_support::json_read::Result<MeasurementCombinationCalibrationCampaignReport> read_calibration_campaign_report_json(
    std::string_view text) {
  return tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignReport>(text);
}

}  // namespace tl_inference::measurement_combine
