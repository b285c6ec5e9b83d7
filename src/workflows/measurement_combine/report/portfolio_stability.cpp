/*
 * Turns a list of labelled portfolio reports into one stability report and moves that report to
 * and from JSON. The builder first reduces each portfolio to a run, with leaders copied from its
 * aggregate and label orders ranked anew from its entries. It then compares the finished runs pair
 * by pair, and last compares each run's leaders with those of the first run. The stable flags
 * start as true and are only ever narrowed, so the input order decides the reference run but not
 * the flags.
 */
#include "workflows/measurement_combine/report/portfolio_stability.hpp"

#include <set>

#include "support/json_write.hpp"
#include "workflows/measurement_combine/report/ranking.hpp"

namespace tl_inference::measurement_combine {

namespace {

using Entry = MeasurementCombinationCalibrationCampaignPortfolioEntry;

// The portfolio's entry labels ranked by one of the entry maxima.
std::vector<std::string> entry_order(const std::vector<Entry>& entries, double Entry::* value) {
  // The items borrow the labels from the entries, which outlive this call; ranked_names copies
  // them out. With A at 1.2, B at 1.5 and C at 1.2 the result is B, A, C, as equal values go by
  // name.
  std::vector<RankedItem> items;
  items.reserve(entries.size());
  for (const Entry& e : entries) items.push_back({e.label, e.*value});
  return ranked_names(rank_items(std::move(items)));
}

// Compares names as sets, so order and repeats do not count: A, B, A matches B, A. The views point
// into the two vectors and are dropped on return.
bool same_name_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string_view>(a.begin(), a.end()) == std::set<std::string_view>(b.begin(), b.end());
}

}  // namespace

tl_core::Result<MeasurementCombinationCalibrationCampaignPortfolioStabilityReport>
build_measurement_combination_calibration_campaign_portfolio_stability_report(
    const std::vector<LabeledPortfolio>& portfolios) {
  if (portfolios.empty()) {
    return tl_core::validation_error("calibration campaign portfolio stability report requires at least one portfolio");
  }
  using Run = MeasurementCombinationCalibrationCampaignPortfolioStabilityRun;
  MeasurementCombinationCalibrationCampaignPortfolioStabilityReport report;
  auto& agg = report.aggregate;
  PoiUnion pois;
  report.runs.reserve(portfolios.size());
  // The first portfolio with another schema version ends the build with an error that names its
  // label; runs gathered so far are discarded.
  for (const auto& [label, portfolio] : portfolios) {
    if (portfolio.schema_version != kPortfolioSchemaVersion) {
      return tl_core::validation_error("unsupported calibration campaign portfolio schema_version '" +
                                       portfolio.schema_version + "' for '" + label + "'");
    }
    pois.add_all(portfolio.pois);
    agg.run_labels.push_back(label);
    Run run;
    run.label = label;
    run.shared_poi = portfolio.shared_poi;
    run.pois = portfolio.pois;
    run.n_portfolios = portfolio.aggregate.n_portfolios;
    // The leaders are taken from the portfolio's aggregate, not from the first name of the orders
    // computed below.
    run.fit_leader = portfolio.aggregate.portfolio_with_highest_fit_inflation;
    run.calibration_leader = portfolio.aggregate.portfolio_with_highest_calibration_inflation;
    run.joint_leader = portfolio.aggregate.portfolio_with_highest_joint_severity;
    run.fit_order = entry_order(portfolio.entries, &Entry::max_fit_inflation);
    run.calibration_order = entry_order(portfolio.entries, &Entry::max_calibration_inflation);
    run.joint_order = entry_order(portfolio.entries, &Entry::max_joint_severity);
    run.has_mixed_pois = mixes_pois(portfolio.shared_poi, portfolio.pois);
    if (run.has_mixed_pois) agg.runs_with_mixed_pois.push_back(label);
    report.runs.push_back(std::move(run));
  }

  // No run is added after this point, so the references into the list stay valid through both
  // loops.
  const auto& runs = report.runs;
  const std::size_t n = runs.size();
  // Each unordered pair is visited once, earlier run on the left: four runs give 4 * 3 / 2 = 6
  // relations, and a single run gives none.
  report.pairwise.reserve(n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    const Run& a = runs[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      const Run& b = runs[j];
      auto& r = report.pairwise.emplace_back();
      r.lhs = a.label;
      r.rhs = b.label;
      // This compares the lists element by element, so the order of the POI names counts, unlike
      // the label check on the next line.
      r.same_poi_coverage = a.pois == b.pois;
      // Any of the three orders would serve here, as they hold the same labels in different
      // sequence.
      r.same_portfolio_labels = same_name_set(a.fit_order, b.fit_order);
      r.same_fit_leader = a.fit_leader == b.fit_leader;
      r.same_calibration_leader = a.calibration_leader == b.calibration_leader;
      r.same_joint_leader = a.joint_leader == b.joint_leader;
      r.same_fit_order = a.fit_order == b.fit_order;
      r.same_calibration_order = a.calibration_order == b.calibration_order;
      r.same_joint_order = a.joint_order == b.joint_order;
      // An order is stable only if it is equal in every pair. With one run there is no pair, and
      // the flag keeps its starting value of true.
      agg.stable_fit_order = agg.stable_fit_order && r.same_fit_order;
      agg.stable_calibration_order = agg.stable_calibration_order && r.same_calibration_order;
      agg.stable_joint_order = agg.stable_joint_order && r.same_joint_order;
    }
  }

  const Run& reference = runs.front();
  agg.n_runs = n;
  agg.reference_run = reference.label;
  // Comparing with the first run is enough, since equality with one common leader makes all the
  // leaders equal. The first run meets itself here, which changes nothing.
  for (const Run& run : runs) {
    agg.stable_fit_leader = agg.stable_fit_leader && run.fit_leader == reference.fit_leader;
    agg.stable_calibration_leader =
        agg.stable_calibration_leader && run.calibration_leader == reference.calibration_leader;
    agg.stable_joint_leader = agg.stable_joint_leader && run.joint_leader == reference.joint_leader;
  }
  report.shared_poi = pois.shared();
  report.pois = pois.names();
  return report;
}

tl_core::Result<MeasurementCombinationCalibrationCampaignPortfolioStabilityReport>
read_calibration_campaign_portfolio_stability_json(std::string_view text) {
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignPortfolioStabilityReport>(text));
}

std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport& report) {
  return tl_support::json_write::to_string(report, tl_support::json_write::JsonStyle::pretty);
}

}  // namespace tl_inference::measurement_combine
