/*
 * Ranks and labels the scenarios of a calibration campaign and derives their ratios, giving one
 * digest. It works on the full report or on a slimmer source filled by a JSON reader; small
 * overloads cover the places where the two store things differently, so one template serves both.
 * Ranks are computed over the whole list before any row is built, because a row's label depends on
 * them. Readers whose types drop or count members open a Reading first, so those members share
 * scratch values and remembered layouts during the call.
 */
#include "workflows/measurement_combine/report/campaign_digest.hpp"

#include <cmath>
#include <span>

#include "support/json_write.hpp"
#include "workflows/measurement_combine/report/ranking.hpp"

namespace tl_inference::measurement_combine {

namespace {

// |center - 1| within one thousandth, the bound included; a NaN center is not neutral.
bool near_neutral(double center) { return std::abs(center - 1.0) <= 0.001; }

// The order of the tests sets the precedence: a first rank wins over neutrality. A neutral
// scenario with fit rank 1 and calibration rank 3 is labelled "dominant-fit", though it still
// enters the near-neutral list in the aggregate.
std::string scenario_label(std::uint64_t fit_rank, std::uint64_t calibration_rank, bool neutral,
                           std::string_view name) {
  if (fit_rank == 1 && calibration_rank == 1) return "dominant-fit-and-calibration";
  if (fit_rank == 1) return "dominant-fit";
  if (calibration_rank == 1) return "dominant-calibration";
  if (neutral) return "calibration-neutral";
  std::string label = "secondary:";
  label += name;
  return label;
}

// The report holds the assignments themselves, the slim source just their count.
std::uint64_t n_assignments(const MeasurementCombinationCalibrationCampaignScenario& s) { return s.assignments.size(); }
std::uint64_t n_assignments(const digest_source::Scenario& s) { return s.assignments.size; }

// Returns a reference into the scenario, valid only as long as the report lives; the digest row
// takes a copy.
const std::vector<std::string>& supported_systematics(const MeasurementCombinationCalibrationCampaignScenario& s) {
  return s.fit.diagnostics.bartlett.supported_systematics;
}
const std::vector<std::string>& supported_systematics(const digest_source::Scenario& s) {
  return s.fit.supported_systematics;
}

template <class Report>
tl_core::Result<MeasurementCombinationCalibrationCampaignDigest> summarize(const Report& report) {
  if (report.schema_version != kCalibrationCampaignSchemaVersion) {
    return tl_core::validation_error("unsupported calibration campaign schema_version '" + report.schema_version + "'");
  }
  // A campaign without scenarios is refused, so the ranking and the loop below have at least one
  // record.
  if (report.scenarios.empty()) {
    return tl_core::validation_error("calibration campaign summary requires at least one scenario");
  }

  const std::size_t n = report.scenarios.size();
  const std::span<const typename decltype(report.scenarios)::value_type> scenarios(report.scenarios);
  const RecordRanks ranks(scenarios);
  // Ranks come back by scenario position: fit_ranks[i] belongs to report.scenarios[i], whatever
  // its place in the ranking.
  const std::vector<std::uint64_t> fit_ranks =
      ranks.rank_by(scenarios, [](const auto& s) { return s.comparison.fit_sigma_ratio_to_baseline; });
  // Ranked by the upper end of the calibration ratio, whereas neutrality below is judged by the
  // centre.
  const std::vector<std::uint64_t> calibration_ranks = ranks.rank_by(
      scenarios, [](const auto& s) { return s.comparison.calibration_max_mean_sigma_star_to_sigma_ratio; });

  MeasurementCombinationCalibrationCampaignDigest d;
  d.source_schema_version = report.schema_version;
  d.poi = report.poi;
  d.ci_level = report.ci_level;
  d.stability = report.stability;
  d.baseline_mu_hat = report.baseline.mu_hat;
  d.baseline_sigma = report.baseline.confidence_interval.sigma;
  // Both dominant names are taken from the report's aggregate, not from the ranks computed above.
  d.dominant_fit_scenario = report.aggregate.widest_fit_interval_scenario;
  d.dominant_calibration_scenario = report.aggregate.highest_calibration_sigma_ratio_scenario;

  d.scenarios.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = report.scenarios[i];
    const auto& c = s.comparison;
    MeasurementCombinationCalibrationCampaignDigestScenario row;
    row.name = s.name;
    row.n_assignments = n_assignments(s);
    row.fit_rank_by_sigma = fit_ranks[i];
    row.calibration_rank_by_sigma_ratio = calibration_ranks[i];
    row.fit_sigma_ratio_to_baseline = c.fit_sigma_ratio_to_baseline;
    // The relative change: a ratio of 1.25 gives 0.25, and a fit narrower than the baseline gives
    // a negative value.
    row.fit_sigma_delta_from_baseline = c.fit_sigma_ratio_to_baseline - 1.0;
    row.fit_interval_width_ratio_to_baseline = c.fit_interval_width_ratio_to_baseline;
    // The sum first, then the product with one half.
    row.calibration_mean_sigma_star_to_sigma_ratio_center =
        (c.calibration_min_mean_sigma_star_to_sigma_ratio + c.calibration_max_mean_sigma_star_to_sigma_ratio) * 0.5;
    // The centre alone hides the spread: a minimum of 0.9 and a maximum of 1.1 centre on 1 and
    // count as neutral, while the span of 0.2 shows how far apart they lie.
    row.calibration_mean_sigma_star_to_sigma_ratio_span =
        c.calibration_max_mean_sigma_star_to_sigma_ratio - c.calibration_min_mean_sigma_star_to_sigma_ratio;
    row.calibration_min_sigma_star_ge_sigma_fraction = c.calibration_min_sigma_star_ge_sigma_fraction;
    row.bartlett_improves_mean_q_fraction = c.bartlett_improves_mean_q_fraction;
    row.supported_systematics = supported_systematics(s);
    // Tested once and used for both the label and the aggregate list, so the two rest on the same
    // answer.
    const bool neutral = near_neutral(row.calibration_mean_sigma_star_to_sigma_ratio_center);
    row.label = scenario_label(row.fit_rank_by_sigma, row.calibration_rank_by_sigma_ratio, neutral, s.name);
    if (neutral) d.aggregate.near_neutral_calibration_scenarios.push_back(s.name);
    // Moves the row away, so nothing may read it after this.
    d.scenarios.push_back(std::move(row));
  }

  d.aggregate.n_scenarios = report.aggregate.n_scenarios;
  // Counted from the list built in the loop, so count and list agree in a fresh digest; the
  // scenario total above is copied from the report instead.
  d.aggregate.n_calibration_neutral_scenarios = d.aggregate.near_neutral_calibration_scenarios.size();
  d.aggregate.max_fit_sigma_ratio_to_baseline = report.aggregate.max_fit_sigma_ratio_to_baseline;
  d.aggregate.max_calibration_mean_sigma_star_to_sigma_ratio =
      report.aggregate.max_calibration_mean_sigma_star_to_sigma_ratio;
  return d;
}

}  // namespace

// Tries the remembered values first and parses the whole result only when none matches. Reuse is
// sound because a match differs only in its numbers, and what is kept here is a list of names.
bool digest_source::json_read_value(tl_support::json_read::Parser& p, FitSystematics& out) {
  return Reading::with([&](Reading& r) {
    auto& seen = r.seen<FitSystematics, std::vector<std::string>>();
    if (const std::vector<std::string>* kept = seen.skip(p)) {
      out.supported_systematics = *kept;
      return true;
    }
    auto& fit = r.scratch<MeasurementCombinationResult>();
    // Holds until the lambda returns and then restores the former setting, so later members such
    // as the comparison ratios are converted again.
    const DiscardNumbers discard(p);
    const auto start = p.mark();
    // A failed read leaves before remember(), so a broken value never becomes a pattern for later
    // ones.
    if (!tl_support::json_read::read_value(p, fit)) return false;
    out.supported_systematics = fit.diagnostics.bartlett.supported_systematics;
    seen.remember(p, start, out.supported_systematics);
    return true;
  });
}

tl_core::Result<MeasurementCombinationCalibrationCampaignDigest> summarize_measurement_combination_calibration_campaign(
    const MeasurementCombinationCalibrationCampaignReport& report) {
  return summarize(report);
}

tl_core::Result<MeasurementCombinationCalibrationCampaignDigest> summarize_measurement_combination_calibration_campaign(
    const MeasurementCombinationCalibrationCampaignDigestSource& report) {
  return summarize(report);
}

tl_core::Result<MeasurementCombinationCalibrationCampaignDigestSource> read_calibration_campaign_digest_source_json(
    std::string_view text) {
  // Has to be a named object that outlives the parse. Without it each slimmed member would open a
  // reading of its own, and nothing learnt from one scenario would help with the next.
  const digest_source::Reading reading;
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignDigestSource>(text));
}

tl_core::Result<MeasurementCombinationCalibrationCampaignDigest> read_calibration_campaign_digest_json(
    std::string_view text) {
  // No Reading is needed here: the full digest keeps its rows and has no dropped or counted
  // members.
  return tl_core::json_result(tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignDigest>(text));
}

std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignDigest& digest) {
  return tl_support::json_write::to_string(digest, tl_support::json_write::JsonStyle::pretty);
}

tl_core::Result<MeasurementCombinationCalibrationCampaignDigestHead> read_calibration_campaign_digest_head_json(
    std::string_view text) {
  // Serves the counted rows, which are read in full by their own rules or matched to a remembered
  // list, leaving only their number.
  const digest_source::Reading reading;
  return tl_core::json_result(
      tl_support::json_read::from_str<MeasurementCombinationCalibrationCampaignDigestHead>(text));
}

}  // namespace tl_inference::measurement_combine
