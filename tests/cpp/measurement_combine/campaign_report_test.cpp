/*
 * Checks that a campaign report written as pretty JSON reads back equal, and that the campaign and
 * study summary readers refuse input they cannot represent. Both campaign tests start from one
 * filled sample; the refusal test then damages the writer's own text, so each bad input differs
 * from a good one in a known way. The summary test builds its text by hand, first as a positional
 * array and then as an object with named keys. Refusals are matched on the start of the message,
 * which leaves the reported position free to change.
 */
#include "workflows/measurement_combine/campaign_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "workflows/measurement_combine/calibration_study_summary.hpp"

namespace {

using namespace tl_inference::measurement_combine;

MeasurementCombinationCalibrationCampaignReport sample_report() {
  MeasurementCombinationCalibrationCampaignReport r;
  // The leading space must survive both directions: the expected text below contains it, so
  // trimming in the writer or the reader would fail the test.
  r.poi = " mu";
  r.ci_level = 0.68;
  r.n_toys = 64;
  // The last seed is 2^64 - 1. A reader that went through a double would round it to 2^64, so the
  // round trip also proves that seeds stay integers.
  r.seeds = {42, 43, 18446744073709551615ull};
  r.baseline.poi = " mu";
  r.baseline.mu_hat = 10.1;
  r.baseline.diagnostics.bartlett = BartlettDiagnostics::unsupported("no systematics");
  MeasurementCombinationCalibrationCampaignScenario s;
  s.name = "s1";
  s.assignments = {{"s1", 0.3}};
  s.fit = r.baseline;
  // The fit starts as a copy of the baseline; this value makes the two differ, so a reader that
  // mixed them up would break the final equality.
  s.fit.diagnostics.bartlett.q_star = 2.5;
  s.calibration.n_runs = 3;
  s.calibration.min_mean_sigma_star_to_sigma_ratio = 0.9;
  s.calibration.toy_generation_method = "m";
  s.comparison.fit_sigma_ratio_to_baseline = 1.25;
  r.scenarios = {s};
  r.aggregate.n_scenarios = 1;
  r.aggregate.widest_fit_interval_scenario = "s1";
  return r;
}

TEST(CalibrationCampaignReport, WritesInOrderAndReadsBack) {
  const MeasurementCombinationCalibrationCampaignReport r = sample_report();
  const std::string text = r.to_json_pretty();
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the text begins with this prefix.
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": \"talvoris_measurement_combination_calibration_campaign_v0\",\n"
                       "  \"poi\": \" mu\",\n  \"ci_level\": 0.68,\n  \"n_toys\": 64,\n  \"seeds\": [\n    42,",
                       0),
            0u);
  EXPECT_NE(text.find("\"stability\": \"research-grade\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // Whitespace around the value is accepted, unlike the trailing "x" in the refusal test.
  auto back = read_calibration_campaign_report_json("  " + text + "\n");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST(CalibrationCampaignReport, ReaderRefusesWhatItCannotHold) {
  MeasurementCombinationCalibrationCampaignReport r = sample_report();
  // JSON has no number for an infinity. The writer puts null in its place and the reader wants a
  // number there, so such a report can be written but not read back.
  r.aggregate.max_fit_sigma_ratio_to_baseline = -std::numeric_limits<double>::infinity();
  const std::string with_null = r.to_json_pretty();
  ASSERT_NE(with_null.find("\"max_fit_sigma_ratio_to_baseline\": null"), std::string::npos);
  auto e = read_calibration_campaign_report_json(with_null);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with(std::string("invalid type: null, expected f64") + " at line "))
      << e.error().message();

  std::string no_seeds = sample_report().to_json_pretty();
  // Cutting from the indentation of one key to that of a later one removes whole members with
  // their commas, so the text stays valid JSON and the error is about the field, not the syntax.
  const std::size_t a = no_seeds.find("  \"seeds\"");
  const std::size_t b = no_seeds.find("  \"stability\"");
  no_seeds.erase(a, b - a);
  e = read_calibration_campaign_report_json(no_seeds);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with(std::string("missing field `seeds`") + " at line "))
      << e.error().message();

  // This object also lacks the other fields, yet the duplicate is what gets reported: repeats are
  // caught while reading, before missing fields are looked for.
  e = read_calibration_campaign_report_json(R"({"schema_version": "a", "schema_version": "b"})");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with(std::string("duplicate field `schema_version`") + " at line "))
      << e.error().message();
  e = read_calibration_campaign_report_json(sample_report().to_json_pretty() + " x");
  ASSERT_FALSE(e);
}

TEST(CalibrationStudySummary, ReaderTakesEveryFieldAndRefusesNull) {
  const std::string keys[] = {"n_runs",
                              "bartlett_improves_mean_q_fraction",
                              "mean_of_mean_q",
                              "mean_of_mean_q_star",
                              "mean_of_mean_sigma",
                              "mean_of_mean_sigma_star",
                              "min_mean_sigma",
                              "max_mean_sigma",
                              "min_mean_sigma_star",
                              "max_mean_sigma_star",
                              "min_mean_sigma_star_to_sigma_ratio",
                              "max_mean_sigma_star_to_sigma_ratio",
                              "max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference",
                              "min_sigma_star_ge_sigma_fraction",
                              "max_sigma_star_ge_sigma_fraction"};
  std::string array = "[3";
  // Element i holds i + 0.5, so a value names its own position: index 2 gives mean_of_mean_q = 2.5
  // and index 14 gives 14.5. Fields read in the wrong order would show up. Element 0 is a plain
  // integer because n_runs is a count.
  for (int i = 1; i < 15; ++i) array += ", " + std::to_string(i) + ".5";
  array += ", \"m\"]";
  auto s = read_calibration_study_summary_json(array);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->n_runs, 3u);
  EXPECT_EQ(s->max_sigma_star_ge_sigma_fraction, 14.5);
  EXPECT_EQ(s->toy_generation_method, "m");
  EXPECT_EQ(s->mean_of_mean_q, 2.5);

  std::string obj = "{";
  for (const std::string& k : keys) obj += "\"" + k + "\": " + (k == "max_mean_sigma" ? "null" : "1") + ", ";
  obj += "\"toy_generation_method\": \"m\", \"extra\": [1]}";
  auto e = read_calibration_study_summary_json(obj);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with(std::string("invalid type: null, expected f64") + " at line "))
      << e.error().message();
  e = read_calibration_study_summary_json(R"({"n_runs": -1})");
  ASSERT_FALSE(e);
}

}  // namespace
