/*
 * Turns a family report into a matrix: each family's fit, calibration and joint severity with its
 * ranks, and one comparison for each pair of families. Values are first gathered by position, then
 * sorted into three orders, and the ranks are read back by label while the families keep the
 * report's order. The joint products are computed once and shared by the ranking, the family rows
 * and the pair differences, so the three agree. The matrix can also be read from and written to
 * JSON.
 */
#include "workflows/measurement_combine/report/family_matrix.hpp"

#include "support/json_write.hpp"
#include "workflows/measurement_combine/report/ranking.hpp"

namespace tl_inference::measurement_combine {

tl_core::Result<MeasurementCombinationCalibrationCampaignFamilyMatrix>
build_measurement_combination_calibration_campaign_family_matrix(
    const MeasurementCombinationCalibrationCampaignFamilyReport& report) {
  if (report.schema_version != kFamilyReportSchemaVersion) {
    return tl_core::validation_error("unsupported calibration campaign family report schema_version '" +
                                     report.schema_version + "'");
  }
  const auto& families = report.families;
  const std::size_t n = families.size();
  std::vector<double> joint(n);
  std::vector<RankedItem> fit_items, calibration_items, joint_items;
  fit_items.reserve(n);
  calibration_items.reserve(n);
  joint_items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = families[i];
    // A product, so a fit value of 1.2 and a calibration value of 1.1 give about 1.32, and equal
    // joint values can come from quite different families.
    joint[i] = f.highest_fit_inflation_value * f.highest_calibration_inflation_value;
    fit_items.push_back({f.label, f.highest_fit_inflation_value});
    calibration_items.push_back({f.label, f.highest_calibration_inflation_value});
    joint_items.push_back({f.label, joint[i]});
  }
  const auto fit_ranked = rank_items(std::move(fit_items));
  const auto calibration_ranked = rank_items(std::move(calibration_items));
  const auto joint_ranked = rank_items(std::move(joint_items));
  const RankTable fit_ranks(fit_ranked), calibration_ranks(calibration_ranked), joint_ranks(joint_ranked);

  MeasurementCombinationCalibrationCampaignFamilyMatrix m;
  m.shared_poi = report.shared_poi;
  m.pois = report.pois;
  auto& agg = m.aggregate;
  agg.n_families = report.aggregate.n_families;
  agg.fit_order = ranked_names(fit_ranked);
  agg.calibration_order = ranked_names(calibration_ranked);
  agg.joint_order = ranked_names(joint_ranked);
  // Only a label that stands once, at the top, holds rank 1; a top label repeated lower
  // down reads the larger rank, and then no label leads.
  if (!joint_ranked.empty() && joint_ranks.rank(joint_ranked.front().name) == 1)
    agg.family_with_highest_joint_severity = std::string(joint_ranked.front().name);
  agg.families_with_mixed_pois = report.aggregate.families_with_mixed_pois;

  m.families.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = families[i];
    // Initialised by position: the three ranks share one type, so swapping two of them would still
    // compile.
    m.families.push_back({f.label, f.highest_fit_inflation_value, f.highest_calibration_inflation_value, joint[i],
                          fit_ranks.rank(f.label), calibration_ranks.rank(f.label), joint_ranks.rank(f.label),
                          f.n_artifacts, f.has_mixed_pois});
  }

  // Four families give 4 * 3 / 2 = 6 pairs; none or one gives no pair.
  m.pairwise.reserve(n < 2 ? 0 : n * (n - 1) / 2);
  // Each pair appears once, with the family that comes earlier in the report as `lhs`, whatever
  // the ranks; the mirrored pair is not written.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = families[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto& b = families[j];
      auto& r = m.pairwise.emplace_back();
      r.lhs = a.label;
      r.rhs = b.label;
      r.lhs_fit_minus_rhs = a.highest_fit_inflation_value - b.highest_fit_inflation_value;
      r.lhs_calibration_minus_rhs = a.highest_calibration_inflation_value - b.highest_calibration_inflation_value;
      // Two separately rounded products (the sources are built without contraction).
      r.lhs_joint_minus_rhs = joint[i] - joint[j];
      // The three verdicts are independent: 1.5 and 1.0 against 1.2 and 1.4 gives `lhs_higher` for
      // fit, `rhs_higher` for calibration and, with 1.5 against 1.68, `rhs_higher` for joint.
      r.fit_dominance = dominance(r.lhs_fit_minus_rhs, a.highest_fit_inflation_value, b.highest_fit_inflation_value);
      r.calibration_dominance = dominance(r.lhs_calibration_minus_rhs, a.highest_calibration_inflation_value,
                                          b.highest_calibration_inflation_value);
      r.joint_dominance = dominance(r.lhs_joint_minus_rhs, joint[i], joint[j]);
      // Equality, not overlap: a family whose POIs are only part of the other's gives false.
      r.same_poi_coverage = a.pois == b.pois;
    }
  }
  return m;
}

tl_core::Result<MeasurementCombinationCalibrationCampaignFamilyMatrix> read_calibration_campaign_family_matrix_json(
    std::string_view text) {
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignFamilyMatrix>(text));
}

std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignFamilyMatrix& matrix) {
  return tl_support::json_write::to_string(matrix, tl_support::json_write::JsonStyle::pretty);
}

}  // namespace tl_inference::measurement_combine
