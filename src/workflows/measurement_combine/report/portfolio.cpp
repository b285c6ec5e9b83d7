/*
 * Condenses labelled family matrices into one portfolio report and reads or writes it as JSON. The
 * builder first turns each matrix into an entry with its three maxima, then picks a leader per
 * axis, then compares each pair of entries. The later steps read the finished entries, so the list
 * has to be complete before them. An empty input or a matrix with another schema version stops the
 * build with a validation error.
 */
#include "workflows/measurement_combine/report/portfolio.hpp"

#include <limits>

#include "support/json_write.hpp"
#include "workflows/measurement_combine/report/ranking.hpp"

namespace tl_inference::measurement_combine {

namespace {

void keep_max(double& running, double x) {
  // The comparison is false for NaN, so a NaN x leaves the running value alone.
  if (x > running) running = x;
}

// The member pointer picks the axis, one of the three doubles of an entry. entries must not be
// empty, because front is taken from the ranked list.
template <class Member>
std::string leader(const std::vector<MeasurementCombinationCalibrationCampaignPortfolioEntry>& entries, Member member) {
  std::vector<RankedItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back({e.label, e.*member});
  return std::string(rank_items(std::move(items)).front().name);
}

}  // namespace

tl_core::Result<MeasurementCombinationCalibrationCampaignPortfolioReport>
build_measurement_combination_calibration_campaign_portfolio_report(const std::vector<LabeledFamilyMatrix>& matrices) {
  if (matrices.empty()) {
    return tl_core::validation_error("calibration campaign portfolio report requires at least one family matrix");
  }
  using Entry = MeasurementCombinationCalibrationCampaignPortfolioEntry;
  MeasurementCombinationCalibrationCampaignPortfolioReport report;
  auto& agg = report.aggregate;
  PoiUnion pois;
  report.entries.reserve(matrices.size());
  for (const auto& [label, matrix] : matrices) {
    if (matrix.schema_version != kFamilyMatrixSchemaVersion) {
      return tl_core::validation_error("unsupported calibration campaign family matrix schema_version '" +
                                       matrix.schema_version + "' for '" + label + "'");
    }
    pois.add_all(matrix.pois);
    agg.portfolio_labels.push_back(label);
    Entry e;
    e.label = label;
    e.shared_poi = matrix.shared_poi;
    e.pois = matrix.pois;
    e.n_families = matrix.aggregate.n_families;
    e.family_leader = matrix.aggregate.family_with_highest_joint_severity;
    constexpr double kLowest = -std::numeric_limits<double>::infinity();
    // Each maximum is taken on its own. Families with fit 2, calibration 1, joint 2 and fit 1,
    // calibration 3, joint 3 give 2, 3 and 3, not a joint value of 6. Without families all three
    // stay at -inf.
    e.max_fit_inflation = e.max_calibration_inflation = e.max_joint_severity = kLowest;
    for (const auto& f : matrix.families) {
      keep_max(e.max_fit_inflation, f.highest_fit_inflation_value);
      keep_max(e.max_calibration_inflation, f.highest_calibration_inflation_value);
      keep_max(e.max_joint_severity, f.joint_severity_score);
    }
    e.fit_order = matrix.aggregate.fit_order;
    e.calibration_order = matrix.aggregate.calibration_order;
    e.joint_order = matrix.aggregate.joint_order;
    e.has_mixed_pois = mixes_pois(matrix.shared_poi, matrix.pois);
    if (e.has_mixed_pois) agg.portfolios_with_mixed_pois.push_back(label);
    report.entries.push_back(std::move(e));
  }

  const auto& entries = report.entries;
  agg.n_portfolios = matrices.size();
  agg.portfolio_with_highest_fit_inflation = leader(entries, &Entry::max_fit_inflation);
  agg.portfolio_with_highest_calibration_inflation = leader(entries, &Entry::max_calibration_inflation);
  agg.portfolio_with_highest_joint_severity = leader(entries, &Entry::max_joint_severity);

  const std::size_t n = entries.size();
  // n is at least 1 here. Four portfolios give 4 * 3 / 2 = 6 pairs, one gives none.
  report.pairwise.reserve(n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& a = entries[i];
    // Starting at i + 1 skips self-pairs and mirrored pairs; lhs is the earlier entry.
    for (std::size_t j = i + 1; j < n; ++j) {
      const Entry& b = entries[j];
      auto& r = report.pairwise.emplace_back();
      r.lhs = a.label;
      r.rhs = b.label;
      // If both sides are -inf the difference is NaN, and if only one is, it is infinite;
      // dominance below also receives the two values.
      r.lhs_fit_minus_rhs = a.max_fit_inflation - b.max_fit_inflation;
      r.lhs_calibration_minus_rhs = a.max_calibration_inflation - b.max_calibration_inflation;
      r.lhs_joint_minus_rhs = a.max_joint_severity - b.max_joint_severity;
      r.fit_dominance = dominance(r.lhs_fit_minus_rhs, a.max_fit_inflation, b.max_fit_inflation);
      r.calibration_dominance =
          dominance(r.lhs_calibration_minus_rhs, a.max_calibration_inflation, b.max_calibration_inflation);
      r.joint_dominance = dominance(r.lhs_joint_minus_rhs, a.max_joint_severity, b.max_joint_severity);
      // Vector equality needs the same names in the same order.
      r.same_poi_coverage = a.pois == b.pois;
    }
  }
  report.shared_poi = pois.shared();
  report.pois = pois.names();
  return report;
}

tl_core::Result<MeasurementCombinationCalibrationCampaignPortfolioReport> read_calibration_campaign_portfolio_json(
    std::string_view text) {
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignPortfolioReport>(text));
}

std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignPortfolioReport& report) {
  return tl_support::json_write::to_string(report, tl_support::json_write::JsonStyle::pretty);
}

}  // namespace tl_inference::measurement_combine
