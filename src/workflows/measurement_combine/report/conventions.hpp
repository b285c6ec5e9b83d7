// What every level of the campaign report chain shares: the schema identifiers (the two
// solver-parity digests included), the stability label of the aggregated levels, the POI
// union and the dominance words.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tl_inference::measurement_combine {

inline constexpr std::string_view kCampaignDigestSchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_summary_v0";
inline constexpr std::string_view kCampaignBriefSchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_brief_v0";
inline constexpr std::string_view kFamilyReportSchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_family_report_v0";
inline constexpr std::string_view kFamilyMatrixSchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_family_matrix_v0";
inline constexpr std::string_view kPortfolioSchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_portfolio_v0";
inline constexpr std::string_view kPortfolioStabilitySchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_portfolio_stability_v0";
inline constexpr std::string_view kScenarioSolverParityDigestSchemaVersion =
    "talvoris_measurement_combination_scenario_study_solver_parity_digest_v0";
inline constexpr std::string_view kCampaignSolverParityDigestSchemaVersion =
    "talvoris_measurement_combination_calibration_campaign_solver_parity_digest_v0";

// The `stability` of every level from the brief on.
inline constexpr std::string_view kResearchGrade = "research-grade";

// Distinct POI names in ascending byte order.
class PoiUnion {
 public:
  void add(std::string_view name) { names_.emplace(name); }
  void add_all(std::span<const std::string> names) {
    for (const std::string& n : names) add(n);
  }
  // The one name when there is exactly one.
  std::optional<std::string> shared() const;
  std::vector<std::string> names() const { return {names_.begin(), names_.end()}; }

 private:
  std::set<std::string, std::less<>> names_;
};

// "tie" when |lhs - rhs| <= 1e-12, else "lhs_higher" when lhs > rhs, else "rhs_higher" (also
// for a difference that is not a number).
std::string_view dominance(double difference, double lhs, double rhs);

// No shared POI and at least two names.
inline bool mixes_pois(const std::optional<std::string>& shared_poi, std::span<const std::string> pois) {
  return !shared_poi && pois.size() >= 2;
}

}  // namespace tl_inference::measurement_combine
