/*
 * Checks scenario studies, calibration campaigns and the comparison of two finished reports. The
 * inputs are built by hand from a few fields, so each expected number can be worked out on paper.
 * Much of the file concerns who holds a maximum: ties, NaN and identical reports each have a
 * defined holder, and the starting value of the search decides it. The error tests fix the order
 * of the checks by breaking more than one rule at once.
 */
#include "workflows/measurement_combine/scenario_parity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "workflows/measurement_combine/campaign.hpp"
#include "workflows/measurement_combine/campaign_parity.hpp"
#include "workflows/measurement_combine/scenario_study.hpp"

namespace {

using namespace tl_inference::measurement_combine;
// Ordered comparisons with NaN are false, so a search for a maximum behaves differently depending
// on whether NaN is the candidate or the value already held.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// x starts at error_on_error 0.0 and y at 0.5, so a scenario that names only x has to change both:
// x goes up and y is switched off.
MeasurementCombinationSpec spec_ab() {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", 1.0}, {"b", 2.0}};
  s.stat_covariance = {{1, 0}, {0, 1}};
  s.systematics = {{"x", {0.1, 0.1}, {{1, 0}, {0, 1}}, 0.0, 0.0}, {"y", {0.1, 0.2}, {{1, 0}, {0, 1}}, 0.5, 0.0}};
  return s;
}

// Fills in the supported input version so that cases using it get past the version check.
MeasurementCombinationScenarioStudySpec study(std::vector<MeasurementCombinationScenarioSpec> sc) {
  return {std::string(kScenarioInputSchemaVersion), std::move(sc)};
}

TEST(ScenarioStudy, InputChecksInOrder) {
  struct Case {
    MeasurementCombinationScenarioStudySpec study;
    const char* message;
  };
  // The first row has a wrong version and no scenarios, and the version is reported. Its string is
  // the one that reports carry, which is not accepted for an input. A tab followed by a no-break
  // space counts as an empty name. In the duplicate row " a" is not the offender, since names are
  // compared untrimmed. There is no tolerance below zero: -1e-300 is already negative.
  const Case cases[] = {
      {{"talvoris_measurement_combination_scenario_study_v0", {}},
       "unsupported scenario study schema_version 'talvoris_measurement_combination_scenario_study_v0'"},
      {study({}), "scenario study requires at least one scenario"},
      {study({{"ok", {}}, {" \t\u00a0", {}}}), "scenario study contains an empty scenario name"},
      {study({{"a", {}}, {" a", {}}, {"a", {}}}), "duplicate scenario name 'a'"},
      {study({{"a", {{"x", -1e-300}}}}), "scenario 'a' has negative error_on_error for systematic 'x'"},
      {study({{"a", {{"z", 0.1}}}}), "scenario 'a' references unknown systematic 'z'"},
      {study({{"a", {{"x", 0.1}, {"x", 0.2}}}}), "scenario 'a' contains duplicate systematic assignment 'x'"},
  };
  for (const Case& c : cases) {
    const auto st = validate_scenario_study(spec_ab(), c.study);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().kind(), tl_core::ErrorKind::Validation);
  }
  // Negative zero does not compare less than zero, so it is allowed, and " a" next to "a" is not a
  // duplicate.
  EXPECT_TRUE(validate_scenario_study(spec_ab(), study({{"a", {{"x", -0.0}}}, {" a", {}}})));
}

TEST(ScenarioStudy, ApplySwitchesOffEverythingElse) {
  const auto m = apply_scenario_to_spec(spec_ab(), {"s", {{"x", 0.25}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->systematics[0].error_on_error, 0.25);
  // The spec gave y 0.5; a systematic the scenario does not mention ends at 0, it does not keep
  // its own value.
  EXPECT_EQ(m->systematics[1].error_on_error, 0.0);
  EXPECT_EQ(m->measurements, spec_ab().measurements);
  // apply_scenario_to_spec does its own lookup and reports an unknown name in the same words as
  // the validation, so it does not depend on validate_scenario_study having run.
  EXPECT_EQ(apply_scenario_to_spec(spec_ab(), {"s", {{"q", 0.25}}}).error().message(),
            "scenario 's' references unknown systematic 'q'");
}

// Sets the comparison numbers directly, without deriving them from a fit; the baseline they refer
// to is not needed for aggregation.
MeasurementCombinationScenarioResult scenario(std::string name, double abs_shift, double width, double sigma_ratio,
                                              bool converged) {
  MeasurementCombinationScenarioResult r;
  r.name = std::move(name);
  r.comparison.abs_mu_shift_from_baseline = abs_shift;
  r.comparison.interval_width_ratio_to_baseline = width;
  r.comparison.sigma_ratio_to_baseline = sigma_ratio;
  r.result.converged = converged;
  return r;
}

TEST(ScenarioStudy, AggregateTiesGoToTheEarlierAndNaNNeverWins) {
  // The NaN entry comes first on purpose: a search that started from the first entry would hold
  // NaN for good. a and b tie on shift 0.5 and width 2.0, so a later entry must be strictly larger
  // to take over. Only b is not converged, which is enough to clear all_converged.
  std::vector<MeasurementCombinationScenarioResult> s = {
      scenario("n", kNaN, kNaN, kNaN, true), scenario("a", 0.5, 2.0, 1.5, true), scenario("b", 0.5, 2.0, 0.5, false)};
  s[1].comparison.supported_systematics = {"x", "y"};
  auto a = aggregate_scenario_study(s);
  EXPECT_EQ(a.largest_abs_mu_shift_scenario, "a");
  EXPECT_EQ(a.widest_interval_scenario, "a");
  EXPECT_EQ(a.min_sigma_ratio_to_baseline, 0.5);
  EXPECT_EQ(a.max_sigma_ratio_to_baseline, 1.5);
  EXPECT_FALSE(a.all_converged);
  EXPECT_EQ(a.max_supported_systematics, 2u);
  // With nothing but NaN the starting values remain: -infinity for a maximum, +infinity for a
  // minimum and an empty name for the holder.
  a = aggregate_scenario_study({scenario("n", kNaN, kNaN, kNaN, true)});
  EXPECT_EQ(a.largest_abs_mu_shift_scenario, "");
  EXPECT_EQ(a.largest_abs_mu_shift, -kInf);
  EXPECT_EQ(a.min_sigma_ratio_to_baseline, kInf);
}

TEST(ScenarioStudy, BaselineFloorsItsDivisors) {
  MeasurementCombinationResult b;
  // Equal edges give a width of 0 and sigma is NaN, the two cases in which dividing by the
  // baseline would give no usable ratio.
  b.confidence_interval = {0.68, 1.0, 1.0, kNaN};
  const ScenarioBaseline base = ScenarioBaseline::of(b);
  EXPECT_EQ(base.sigma_floor, 1e-12);
  // The width is kept as it is and floored only when floored_baseline_value is called, whereas
  // sigma_floor already holds the floored value.
  EXPECT_EQ(base.interval_width, 0.0);
  EXPECT_EQ(floored_baseline_value(base.interval_width), 1e-12);
}

TEST(CalibrationCampaign, AggregateThresholdAndHolders) {
  // Two arguments feed two fields each: the smallest mean ratio is max_ratio - 0.1 and the sigma
  // ratio is width / 2.
  auto entry = [](std::string name, double min_fraction, double width, double max_ratio) {
    MeasurementCombinationCalibrationCampaignScenario s;
    s.name = std::move(name);
    s.fit.converged = true;
    s.comparison.calibration_min_sigma_star_ge_sigma_fraction = min_fraction;
    s.comparison.fit_interval_width_ratio_to_baseline = width;
    s.comparison.calibration_max_mean_sigma_star_to_sigma_ratio = max_ratio;
    s.comparison.calibration_min_mean_sigma_star_to_sigma_ratio = max_ratio - 0.1;
    s.comparison.fit_sigma_ratio_to_baseline = width / 2;
    return s;
  };
  // 0.99 itself meets the threshold. Both entries tie on width 3.0 and ratio 1.2, so the earlier
  // one holds both maxima. The smallest mean ratio is 1.2 - 0.1 = 1.1 and the sigma ratio is 3.0 /
  // 2 = 1.5.
  auto a = aggregate_calibration_campaign({entry("a", 0.99, 3.0, 1.2), entry("b", 1.0, 3.0, 1.2)});
  EXPECT_TRUE(a.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99);
  EXPECT_EQ(a.widest_fit_interval_scenario, "a");
  EXPECT_EQ(a.highest_calibration_sigma_ratio_scenario, "a");
  EXPECT_DOUBLE_EQ(a.min_calibration_mean_sigma_star_to_sigma_ratio, 1.1);
  EXPECT_EQ(a.max_fit_sigma_ratio_to_baseline, 1.5);
  // 0.9899 lies just under the threshold and is enough to clear the flag. The NaN fraction of b
  // does not keep b from holding the widest interval, as each maximum is searched separately.
  a = aggregate_calibration_campaign({entry("a", 0.9899, 1.0, 1.0), entry("b", kNaN, 2.0, 1.5)});
  EXPECT_FALSE(a.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99);
  EXPECT_EQ(a.widest_fit_interval_scenario, "b");
  a = aggregate_calibration_campaign({entry("a", 1.0, 1.0, 1.0)});
  EXPECT_TRUE(a.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99);
  EXPECT_EQ(aggregate_calibration_campaign({entry("n", kNaN, kNaN, kNaN)}).highest_calibration_sigma_ratio_scenario,
            "");
}

TEST(CalibrationCampaign, EmptySeedListFailsBeforeTheStudyIsLookedAt) {
  // This study has an unknown version and no scenarios, so the seed message can only appear if the
  // seeds are checked first.
  const MeasurementCombinationScenarioStudySpec invalid{"nope", {}};
  const auto r = run_measurement_combination_calibration_campaign_with_solver(
      spec_ab(), invalid, MeasurementCombinationSolverMode::Numerical, 8, {}, 0.68);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "calibration campaign requires at least one seed");
}

// q_star may be absent, which the comparison treats differently from a value of 0.
MeasurementCombinationResult fit(double mu, double sigma, std::optional<double> q_star, bool converged = true) {
  MeasurementCombinationResult r;
  r.mu_hat = mu;
  r.confidence_interval.sigma = sigma;
  r.diagnostics.bartlett.q_star = q_star;
  r.converged = converged;
  r.optimizer.method = "m";
  return r;
}

// The per-scenario comparison block stays at its defaults, so the differences tested below come
// from the fit results. The report's default schema_version is kept, and the comparison accepts
// it.
MeasurementCombinationScenarioStudyReport study_report(
    const std::vector<std::pair<std::string, MeasurementCombinationResult>>& s, MeasurementCombinationResult baseline) {
  MeasurementCombinationScenarioStudyReport r;
  r.poi = "mu";
  r.ci_level = 0.68;
  r.baseline = std::move(baseline);
  for (const auto& [name, res] : s) {
    MeasurementCombinationScenarioResult e;
    e.name = name;
    e.result = res;
    r.scenarios.push_back(e);
  }
  return r;
}

TEST(ScenarioParity, DifferencesMaximaAndHolders) {
  const auto lhs = study_report({{"s1", fit(1.0, 0.5, 2.0)}, {"s2", fit(1.0, 0.5, std::nullopt)}}, fit(1.0, 0.5, 1.0));
  const auto rhs = study_report({{"s1", fit(1.1, 0.4, 2.5)}, {"s2", fit(1.0, 0.5, 3.0)}}, fit(1.0, 0.5, 1.0));
  auto p = compare_measurement_combination_scenario_study_reports(lhs, rhs, "left", "right");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->lhs_solver, "left");
  // |0.5 - 0.4| = 0.1 is divided by the larger sigma: 0.1 / 0.5 = 0.2. Dividing by 0.4 would give
  // 0.25.
  EXPECT_DOUBLE_EQ(p->scenarios[0].sigma_rel_diff, 0.2);
  EXPECT_DOUBLE_EQ(p->scenarios[0].sigma_abs_diff, 0.1);
  // s2 has a q_star on the right side only, so there is no difference to report, and it does not
  // enter the maximum. That leaves s1 with |2.0 - 2.5| = 0.5.
  EXPECT_FALSE(p->scenarios[1].q_star_abs_diff.has_value());
  EXPECT_EQ(p->aggregate.max_mu_abs_diff_scenario, "s1");
  EXPECT_EQ(p->aggregate.max_q_star_abs_diff_scenario, "s1");
  EXPECT_EQ(p->aggregate.max_q_star_abs_diff, 0.5);
  EXPECT_EQ(p->baseline.q_star_abs_diff, 0.0);
  // Swapping the sides must not change the relative difference, which holds because the larger
  // sigma is the divisor in both directions.
  auto back = compare_measurement_combination_scenario_study_reports(rhs, lhs, "r", "l");
  EXPECT_DOUBLE_EQ(back->scenarios[0].sigma_rel_diff, 0.2);

  // Identical reports: zeros held by the baseline; both sigma 0 give 0.
  const auto zero = study_report({{"s", fit(2.0, 0.0, std::nullopt)}}, fit(2.0, 0.0, std::nullopt));
  p = compare_measurement_combination_scenario_study_reports(zero, zero, "a", "a");
  // The search starts at the baseline and a scenario must exceed it; a difference of 0 does not
  // exceed 0.
  EXPECT_EQ(p->aggregate.max_mu_abs_diff_scenario, "baseline");
  EXPECT_EQ(p->aggregate.max_sigma_rel_diff, 0.0);
  // The baseline is named even though neither report has any q_star here.
  EXPECT_EQ(p->aggregate.max_q_star_abs_diff_scenario, "baseline");
  EXPECT_TRUE(p->scenarios[0].same_supported_systematics);
  EXPECT_TRUE(p->aggregate.all_scenarios_converged);

  // A NaN baseline maximum is never replaced.
  const auto nan_base = study_report({{"s", fit(9.0, 0.5, std::nullopt)}}, fit(kNaN, 0.5, std::nullopt, false));
  p = compare_measurement_combination_scenario_study_reports(nan_base, zero, "a", "b");
  // The scenario differs by |9 - 2| = 7, but 7 > NaN is false, so the baseline stays. The study
  // aggregate above starts from -infinity instead and therefore skips NaN.
  EXPECT_EQ(p->aggregate.max_mu_abs_diff_scenario, "baseline");
  // Only the left baseline is not converged, so this flag covers the baselines as well as the
  // scenarios.
  EXPECT_FALSE(p->aggregate.all_scenarios_converged);
}

TEST(ScenarioParity, RefusesReportsThatCannotBeCompared) {
  const auto base = study_report({{"a", fit(1, 1, 1)}, {"b", fit(1, 1, 1)}}, fit(1, 1, 1));
  auto other = base;
  // One trailing space is enough: the version is compared exactly, and the message says which side
  // is at fault.
  other.schema_version += " ";
  EXPECT_EQ(compare_measurement_combination_scenario_study_reports(base, other, "", "").error().message(),
            "unsupported rhs scenario study schema_version 'talvoris_measurement_combination_scenario_study_v0 '");
  other = base;
  // ci_level is compared with a small tolerance, so a rounding difference of 1e-13 passes while
  // 0.69 against 0.68 does not.
  other.ci_level = 0.68 + 1e-13;
  EXPECT_TRUE(compare_measurement_combination_scenario_study_reports(base, other, "", ""));
  other.ci_level = 0.69;
  auto e = compare_measurement_combination_scenario_study_reports(base, other, "", "");
  EXPECT_EQ(e.error().display(),
            "Computation error: scenario solver parity requires matching ci_level: lhs=0.68 rhs=0.69");
  other = base;
  // Scenarios are paired by position, not looked up by name, so the same set in another order is
  // refused.
  std::swap(other.scenarios[0], other.scenarios[1]);
  EXPECT_EQ(compare_measurement_combination_scenario_study_reports(base, other, "", "").error().message(),
            "scenario solver parity mismatch: lhs='a' rhs='b'");
  // The right side now holds only b, which also mismatches a by name; the count is reported
  // because it is checked first.
  other.scenarios.pop_back();
  EXPECT_EQ(compare_measurement_combination_scenario_study_reports(base, other, "", "").error().message(),
            "scenario solver parity reports produced different scenario counts");
}

// lo and hi are the ends of the range of mean ratios. The fits are equal in every report built
// here, so only the ratio range and the run settings can differ.
MeasurementCombinationCalibrationCampaignReport campaign(double lo, double hi, std::vector<std::uint64_t> seeds) {
  MeasurementCombinationCalibrationCampaignReport r;
  r.poi = "mu";
  r.ci_level = 0.68;
  r.n_toys = 128;
  r.seeds = std::move(seeds);
  r.baseline = fit(1, 1, std::nullopt);
  MeasurementCombinationCalibrationCampaignScenario s;
  s.name = "s";
  s.fit = fit(1, 1, std::nullopt);
  s.calibration.min_mean_sigma_star_to_sigma_ratio = lo;
  s.calibration.max_mean_sigma_star_to_sigma_ratio = hi;
  r.scenarios = {s};
  return r;
}

TEST(CampaignParity, RatioCentresAndChecks) {
  auto p = compare_measurement_combination_calibration_campaign_reports(campaign(0.9, 1.1, {42, 43, 44}),
                                                                        campaign(0.8, 1.0, {42, 43, 44}), "l", "r");
  ASSERT_TRUE(p) << p.error().display();
  // The centres are (0.9 + 1.1) / 2 = 1.0 and (0.8 + 1.0) / 2 = 0.9, hence 0.1. The tolerance
  // absorbs the rounding of these decimals.
  EXPECT_NEAR(p->scenarios[0].mean_sigma_star_to_sigma_ratio_center_abs_diff, 0.1, 1e-15);
  EXPECT_EQ(p->aggregate.max_calibration_ratio_center_abs_diff_scenario, "s");
  EXPECT_EQ(p->aggregate.max_fit_mu_abs_diff_scenario, "baseline");
  p = compare_measurement_combination_calibration_campaign_reports(campaign(1, 1, {1}), campaign(1, 1, {1}), "l", "r");
  // For the ratio centres no baseline value starts the search, so equal reports leave the holder
  // empty, while the fit maxima name the baseline.
  EXPECT_EQ(p->aggregate.max_calibration_ratio_center_abs_diff_scenario, "");
  EXPECT_FALSE(p->scenarios[0].fit_q_star_abs_diff.has_value());

  // The same seeds in reverse order do not match: the lists are compared element by element.
  auto e = compare_measurement_combination_calibration_campaign_reports(campaign(1, 1, {42, 43, 44}),
                                                                        campaign(1, 1, {44, 43, 42}), "l", "r");
  EXPECT_EQ(e.error().display(), "Computation error: campaign solver parity requires matching seeds");
  // A shorter list that agrees as far as it goes is refused too.
  e = compare_measurement_combination_calibration_campaign_reports(campaign(1, 1, {42, 43}),
                                                                   campaign(1, 1, {42, 43, 44}), "l", "r");
  EXPECT_EQ(e.error().message(), "campaign solver parity requires matching seeds");
  auto fewer = campaign(1, 1, {1});
  fewer.n_toys = 64;
  e = compare_measurement_combination_calibration_campaign_reports(campaign(1, 1, {1}), fewer, "l", "r");
  EXPECT_EQ(e.error().message(), "campaign solver parity requires matching n_toys: lhs=128 rhs=64");
  auto x = campaign(1, 1, {1});
  x.poi = "x";
  e = compare_measurement_combination_calibration_campaign_reports(campaign(1, 1, {1}), x, "l", "r");
  EXPECT_EQ(e.error().message(), "campaign solver parity requires matching POIs: lhs='mu' rhs='x'");
  x = campaign(1, 1, {1});
  x.schema_version = "v";
  // Both sides carry the bad version, and the left one is reported first.
  EXPECT_EQ(compare_measurement_combination_calibration_campaign_reports(x, x, "l", "r").error().message(),
            "unsupported lhs calibration campaign schema_version 'v'");
}

}  // namespace
