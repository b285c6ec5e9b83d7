// The portfolio stability report: labelled portfolios as runs, and whether their leaders, the
// orders of their entries and their POI coverage stay the same from run to run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/report/portfolio.hpp"

namespace tl_inference::measurement_combine {

// One input portfolio reduced to what the comparison needs. The label comes from the caller's
// pair, not from the portfolio itself.
struct MeasurementCombinationCalibrationCampaignPortfolioStabilityRun {
  std::string label;
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  // Copied from the portfolio's aggregate rather than counted from its entries.
  std::uint64_t n_portfolios = 0;
  std::string fit_leader;
  std::string calibration_leader;
  std::string joint_leader;
  // Entry labels from the highest to the lowest maximum fit inflation. The two lists after it hold
  // the same labels, ranked by calibration inflation and joint severity.
  std::vector<std::string> fit_order;
  std::vector<std::string> calibration_order;
  std::vector<std::string> joint_order;
  // Worked out by mixes_pois from this run's own shared_poi and pois, so differences between runs
  // do not affect it.
  bool has_mixed_pois = false;
  bool operator==(const MeasurementCombinationCalibrationCampaignPortfolioStabilityRun&) const = default;
};

// Comparison of two runs, where lhs comes before rhs in the input. The flags start as false, and
// the builder assigns each one.
struct MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation {
  std::string lhs;
  std::string rhs;
  // True when both POI lists hold the same names in the same order.
  bool same_poi_coverage = false;
  // True when both runs have the same set of entry labels, whatever their ranking. If it is false,
  // the three order flags are false too, because lists with different names cannot be equal.
  bool same_portfolio_labels = false;
  bool same_fit_leader = false;
  bool same_calibration_leader = false;
  bool same_joint_leader = false;
  // Needs the full label lists to match, not just their first names: A, B, C against A, C, B gives
  // false.
  bool same_fit_order = false;
  bool same_calibration_order = false;
  bool same_joint_order = false;
  bool operator==(const MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation&) const = default;
};

// Verdicts over all runs. The stable flags start as true because the builder combines them with a
// logical and; a start at false could never become true.
struct MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary {
  std::uint64_t n_runs = 0;
  // Labels in input order, one for each run; a repeated label is kept.
  std::vector<std::string> run_labels;
  // Label of the first run, against which the leaders are compared.
  std::string reference_run;
  bool stable_fit_leader = true;
  bool stable_calibration_leader = true;
  bool stable_joint_leader = true;
  // The order flags come from the pairwise relations, while the leader flags above come from the
  // comparison with the reference run.
  bool stable_fit_order = true;
  bool stable_calibration_order = true;
  bool stable_joint_order = true;
  // A subset of run_labels, in the same order.
  std::vector<std::string> runs_with_mixed_pois;
  bool operator==(const MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary&) const = default;
};

// The whole result as it goes to JSON and to the Markdown page. Equality covers the nested runs,
// relations and summary, including the order of their lists.
struct MeasurementCombinationCalibrationCampaignPortfolioStabilityReport {
  // The builder leaves this and the next two fields at their defaults. The source version is
  // accurate because each input is checked against that same constant before use.
  std::string schema_version{kPortfolioStabilitySchemaVersion};
  std::string source_schema_version{kPortfolioSchemaVersion};
  // A grade for the report as a whole; it does not depend on the stable flags in the aggregate.
  std::string stability{kResearchGrade};
  // When set, the page prints this name in place of the list in pois. Both come from the union of
  // the POIs of all the runs.
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignPortfolioStabilityRun> runs;
  // Holds n * (n - 1) / 2 relations for n runs, in the order (0,1), (0,2), (1,2) for three runs.
  std::vector<MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation> pairwise;
  MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary aggregate;
  bool operator==(const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport&) const = default;
};

using LabeledPortfolio = std::pair<std::string, MeasurementCombinationCalibrationCampaignPortfolioReport>;

// Fails on an empty list and on any portfolio whose schema version is not kPortfolioSchemaVersion.
tl_core::Result<MeasurementCombinationCalibrationCampaignPortfolioStabilityReport>
build_measurement_combination_calibration_campaign_portfolio_stability_report(
    const std::vector<LabeledPortfolio>& portfolios);

// Fails only on an unsupported schema version; the report is printed as given, with no check that
// its flags agree with its runs.
tl_core::Result<std::string> render_measurement_combination_calibration_campaign_portfolio_stability_markdown(
    const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport& report);

tl_core::Result<MeasurementCombinationCalibrationCampaignPortfolioStabilityReport>
read_calibration_campaign_portfolio_stability_json(std::string_view text);
std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport& report);

// Ties each JSON key to a member of the struct. A member added to the struct needs an entry here
// as well, and a changed key string changes the JSON format.
constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignPortfolioStabilityRun>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignPortfolioStabilityRun;
  return record("MeasurementCombinationCalibrationCampaignPortfolioStabilityRun", field("label", &R::label),
                field("shared_poi", &R::shared_poi), field("pois", &R::pois), field("n_portfolios", &R::n_portfolios),
                field("fit_leader", &R::fit_leader), field("calibration_leader", &R::calibration_leader),
                field("joint_leader", &R::joint_leader), field("fit_order", &R::fit_order),
                field("calibration_order", &R::calibration_order), field("joint_order", &R::joint_order),
                field("has_mixed_pois", &R::has_mixed_pois));
}

constexpr auto json_record(
    tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation;
  // The keys equal the member names, so a renamed member leaves the format alone as long as its
  // string stays.
  return record(
      "MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation", field("lhs", &R::lhs),
      field("rhs", &R::rhs), field("same_poi_coverage", &R::same_poi_coverage),
      field("same_portfolio_labels", &R::same_portfolio_labels), field("same_fit_leader", &R::same_fit_leader),
      field("same_calibration_leader", &R::same_calibration_leader), field("same_joint_leader", &R::same_joint_leader),
      field("same_fit_order", &R::same_fit_order), field("same_calibration_order", &R::same_calibration_order),
      field("same_joint_order", &R::same_joint_order));
}

constexpr auto json_record(
    tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary;
  return record("MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary", field("n_runs", &R::n_runs),
                field("run_labels", &R::run_labels), field("reference_run", &R::reference_run),
                field("stable_fit_leader", &R::stable_fit_leader),
                field("stable_calibration_leader", &R::stable_calibration_leader),
                field("stable_joint_leader", &R::stable_joint_leader), field("stable_fit_order", &R::stable_fit_order),
                field("stable_calibration_order", &R::stable_calibration_order),
                field("stable_joint_order", &R::stable_joint_order),
                field("runs_with_mixed_pois", &R::runs_with_mixed_pois));
}

constexpr auto json_record(
    tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignPortfolioStabilityReport>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignPortfolioStabilityReport;
  // The nested lists and the aggregate have record types of their own, described by the functions
  // above.
  return record("MeasurementCombinationCalibrationCampaignPortfolioStabilityReport",
                field("schema_version", &R::schema_version), field("source_schema_version", &R::source_schema_version),
                field("stability", &R::stability), field("shared_poi", &R::shared_poi), field("pois", &R::pois),
                field("runs", &R::runs), field("pairwise", &R::pairwise), field("aggregate", &R::aggregate));
}

}  // namespace tl_inference::measurement_combine
