/*
 * Solves a measurement combination as given, solves it again under each named scenario and reports
 * how far each one moves the result. Control runs in a fixed order: the study is checked, the
 * baseline is fitted and reduced to four numbers, the scenarios are mapped through the fan-out,
 * and their comparisons are folded into a summary. Each scenario works on its own modified copy of
 * the spec, so the scenario tasks share read-only input alone. An error from a step is returned in
 * place of a report.
 */
#include "workflows/measurement_combine/scenario_study.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "support/json_write.hpp"
#include "support/text.hpp"
#include "workflows/measurement_combine/fan_out.hpp"

namespace tl_inference::measurement_combine {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds only the closing quote; the other quotes must come with prefix and mid. With "scenario '",
// s1, "' references unknown systematic '" and jes it gives: scenario 's1' references unknown
// systematic 'jes'.
std::string quoted_pair(std::string_view prefix, std::string_view scenario, std::string_view mid,
                        std::string_view systematic) {
  std::string s(prefix);
  s += scenario;
  s += mid;
  s += systematic;
  s += "'";
  return s;
}

// Three outcomes are kept apart: no values give an empty optional, values that are all NaN give
// NaN, and otherwise the largest of the rest is returned. For NaN, 0.2 and 0.5 that is 0.5.
std::optional<double> max_condition(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double m = -kInf;
  bool any = false;
  for (double v : values) {
    // The skip keeps `any` honest: std::max(m, NaN) would return m anyway, but a list holding only
    // NaN would then come out as minus infinity instead of NaN.
    if (std::isnan(v)) continue;
    any = true;
    m = std::max(m, v);
  }
  return any ? m : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::string MeasurementCombinationScenarioStudyReport::to_json_pretty() const {
  return tl_support::json_write::to_string(*this, tl_support::json_write::JsonStyle::pretty);
}

tl_core::Result<MeasurementCombinationScenarioStudyReport> read_scenario_study_report_json(std::string_view text) {
  return tl_core::json_result(tl_support::json_read::from_str<MeasurementCombinationScenarioStudyReport>(text));
}

// The NaN test is needed because std::max(x, 1e-12) returns its first argument when the comparison
// is false, which would let NaN through. Zero and negative values become 1e-12.
double floored_baseline_value(double x) { return std::isnan(x) ? 1e-12 : std::max(x, 1e-12); }

ScenarioBaseline ScenarioBaseline::of(const MeasurementCombinationResult& baseline) {
  const ConfidenceInterval& ci = baseline.confidence_interval;
  // The braces fill ScenarioBaseline by position and all four members are doubles, so reordering
  // the struct would still compile and mix them up. The width stays raw here and is floored at the
  // division.
  return {baseline.goodness_of_fit.chi2, baseline.mu_hat, ci.upper - ci.lower, floored_baseline_value(ci.sigma)};
}

// Returns the first failure found, so the order of the tests decides the message: an assignment
// that is both negative and unknown is reported as negative. The spec serves only as the source of
// systematic names and is not validated itself.
tl_core::Status validate_scenario_study(const MeasurementCombinationSpec& spec,
                                        const MeasurementCombinationScenarioStudySpec& study) {
  if (study.schema_version != kScenarioInputSchemaVersion) {
    return tl_core::validation_error("unsupported scenario study schema_version '" + study.schema_version + "'");
  }
  if (study.scenarios.empty()) return tl_core::validation_error("scenario study requires at least one scenario");
  std::set<std::string, std::less<>> known;
  for (const SystematicSource& s : spec.systematics) known.insert(s.name);
  // This set and `assigned` hold views of names stored in the study, so they may not outlive it;
  // `known` holds copies.
  std::set<std::string_view> names;
  for (const MeasurementCombinationScenarioSpec& sc : study.scenarios) {
    // Trimming serves only the emptiness test. Duplicates are compared on the untrimmed name, so
    // "a" and "a " count as two scenarios.
    if (tl_support::text::trim_unicode_space(sc.name).empty()) {
      return tl_core::validation_error("scenario study contains an empty scenario name");
    }
    if (!names.insert(sc.name).second) {
      return tl_core::validation_error("duplicate scenario name '" + sc.name + "'");
    }
    // Created anew for each scenario: the same systematic may appear in many scenarios but only
    // once in each.
    std::set<std::string_view> assigned;
    for (const ScenarioErrorOnErrorAssignment& a : sc.error_on_error) {
      if (a.value < 0.0) {
        return tl_core::validation_error(
            quoted_pair("scenario '", sc.name, "' has negative error_on_error for systematic '", a.systematic));
      }
      if (!known.contains(a.systematic)) {
        return tl_core::validation_error(
            quoted_pair("scenario '", sc.name, "' references unknown systematic '", a.systematic));
      }
      if (!assigned.insert(a.systematic).second) {
        return tl_core::validation_error(
            quoted_pair("scenario '", sc.name, "' contains duplicate systematic assignment '", a.systematic));
      }
    }
  }
  return {};
}

tl_core::Result<MeasurementCombinationSpec> apply_scenario_to_spec(const MeasurementCombinationSpec& spec,
                                                                   const MeasurementCombinationScenarioSpec& scenario) {
  MeasurementCombinationSpec out = spec.clone();
  // Clearing first makes the scenario replace the spec's values instead of adding to them. With a
  // at 0.3 and b at 0.1 in the spec, a scenario that assigns only b = 0.2 is solved with a = 0 and
  // b = 0.2.
  for (SystematicSource& s : out.systematics) s.error_on_error = 0.0;
  for (const ScenarioErrorOnErrorAssignment& a : scenario.error_on_error) {
    auto it = std::find_if(out.systematics.begin(), out.systematics.end(),
                           [&](const SystematicSource& s) { return s.name == a.systematic; });
    // Repeats a check of validate_scenario_study because this function can be called without it.
    if (it == out.systematics.end()) {
      return tl_core::validation_error(
          quoted_pair("scenario '", scenario.name, "' references unknown systematic '", a.systematic));
    }
    it->error_on_error = a.value;
  }
  return out;
}

tl_core::Result<MeasurementCombinationScenarioResult> build_measurement_combination_scenario_result(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioSpec& scenario,
    MeasurementCombinationSolverMode mode, double ci_level, const ScenarioBaseline& baseline) {
  const MeasurementCombinationSpec modified = TL_TRY(apply_scenario_to_spec(spec, scenario));
  MeasurementCombinationScenarioResult out;
  // Mode and level are those the study used for its baseline, so the comparison reflects the
  // changed error_on_error values. The references below point into out.result, which must not be
  // replaced while they are in use.
  out.result = TL_TRY(combine_measurements_with_solver(modified, ci_level, mode));
  const MeasurementCombinationResult& r = out.result;
  const ConfidenceInterval& ci = r.confidence_interval;
  MeasurementCombinationScenarioComparison& c = out.comparison;
  c.mu_shift_from_baseline = r.mu_hat - baseline.mu_hat;
  c.abs_mu_shift_from_baseline = std::abs(c.mu_shift_from_baseline);
  // With a scenario sigma of 0.6 and a baseline sigma of 0.5 the ratio is 1.2. The divisor is at
  // least 1e-12, so a zero baseline sigma causes no division by zero.
  c.sigma_ratio_to_baseline = ci.sigma / baseline.sigma_floor;
  c.interval_width_ratio_to_baseline = (ci.upper - ci.lower) / floored_baseline_value(baseline.interval_width);
  c.chi2_delta_from_baseline = r.goodness_of_fit.chi2 - baseline.chi2;
  const PerturbativeValidityDiagnostics& v = r.diagnostics.perturbative_validity;
  c.max_perturbative_condition = max_condition(v.condition_values);
  // std::all_of is true for an empty range, so a result without conditions counts as within the
  // threshold while its maximum stays absent.
  c.all_perturbative_within_threshold =
      std::all_of(v.within_threshold.begin(), v.within_threshold.end(), [](bool b) { return b; });
  c.supported_systematics = r.diagnostics.bartlett.supported_systematics;
  out.name = scenario.name;
  out.assignments = scenario.error_on_error;
  return out;
}

MeasurementCombinationScenarioStudySummary aggregate_scenario_study(
    const std::vector<MeasurementCombinationScenarioResult>& scenarios) {
  MeasurementCombinationScenarioStudySummary a;
  a.n_scenarios = scenarios.size();
  // The defaults of 0.0 cannot start the search: for ratios 1.2 and 1.5 the minimum would remain
  // 0. Starting the shift at minus infinity also lets a shift of exactly 0.0 take the place and
  // leave its name there.
  a.min_sigma_ratio_to_baseline = kInf;
  a.max_sigma_ratio_to_baseline = -kInf;
  a.largest_abs_mu_shift = -kInf;
  a.widest_interval_ratio_to_baseline = -kInf;
  for (const MeasurementCombinationScenarioResult& s : scenarios) {
    const MeasurementCombinationScenarioComparison& c = s.comparison;
    a.all_converged = a.all_converged && s.result.converged;
    a.all_perturbative_within_threshold = a.all_perturbative_within_threshold && c.all_perturbative_within_threshold;
    // Two separate tests, not an else branch, because the first scenario normally sets both the
    // minimum and the maximum.
    if (c.sigma_ratio_to_baseline < a.min_sigma_ratio_to_baseline)
      a.min_sigma_ratio_to_baseline = c.sigma_ratio_to_baseline;
    if (c.sigma_ratio_to_baseline > a.max_sigma_ratio_to_baseline)
      a.max_sigma_ratio_to_baseline = c.sigma_ratio_to_baseline;
    // Strictly greater: the first of equal maxima keeps the place, NaN never takes it.
    if (c.abs_mu_shift_from_baseline > a.largest_abs_mu_shift) {
      a.largest_abs_mu_shift = c.abs_mu_shift_from_baseline;
      a.largest_abs_mu_shift_scenario = s.name;
    }
    if (c.interval_width_ratio_to_baseline > a.widest_interval_ratio_to_baseline) {
      a.widest_interval_ratio_to_baseline = c.interval_width_ratio_to_baseline;
      a.widest_interval_scenario = s.name;
    }
    // The template argument is spelled out because size() may return a different unsigned type
    // than std::uint64_t, and std::max cannot deduce from two types.
    a.max_supported_systematics = std::max<std::uint64_t>(a.max_supported_systematics, c.supported_systematics.size());
  }
  return a;
}

tl_core::Result<MeasurementCombinationScenarioStudyReport> study_measurement_combination_scenarios_with_solver(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study,
    MeasurementCombinationSolverMode mode, double ci_level) {
  // Comes before any solve, so a misspelled systematic in the last scenario is reported without
  // fitting the earlier ones.
  TL_TRY_VOID(validate_scenario_study(spec, study));
  MeasurementCombinationScenarioStudyReport report;
  // The baseline keeps the spec's own error_on_error values. A scenario without assignments sets
  // them all to 0 and can therefore differ from the baseline.
  report.baseline = TL_TRY(combine_measurements_with_solver(spec, ci_level, mode));
  const ScenarioBaseline baseline = ScenarioBaseline::of(report.baseline);
  // Captures by reference and only reads, which lets calls for different indices run side by side.
  // It uses the reduced baseline numbers, not the report that is still being filled.
  const auto one = [&](std::size_t i) {
    return build_measurement_combination_scenario_result(spec, study.scenarios[i], mode, ci_level, baseline);
  };
  report.scenarios = TL_TRY(fan_out_try_map(study.scenarios.size(), one));
  report.aggregate = aggregate_scenario_study(report.scenarios);
  report.poi = spec.poi;
  report.ci_level = ci_level;
  return report;
}

}  // namespace tl_inference::measurement_combine
