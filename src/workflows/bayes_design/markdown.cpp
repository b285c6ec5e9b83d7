// The Markdown form of a design report: a fixed sequence of headings, bullets and pipe tables.
// Texts are copied verbatim (no escaping), numbers take the three-decimal forms.
#include <cmath>
#include <cstdio>
#include <string>

#include "workflows/bayes_design/design.hpp"

namespace tl_inference::bayes_design {

// Turns a double into table text. The two special cases come first, so the printf call below sees
// finite values only. Ties follow the exact binary value: 0.0625 is a true tie and gives 0.062,
// while 0.1875 gives 0.188.
std::string format_three_decimals(double x) {
  // printf may spell this as nan or -nan depending on the sign bit, so the text is fixed here
  // before any sign is looked at.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // glibc prints the exact binary value rounded half to even; the sign of -0.0 and of
  // negatives that round to zero is kept.
  char buf[400];
  // The longest finite value has 309 digits before the point. With a sign, the point, three
  // decimals and the terminator that makes 315 bytes, so 400 cannot truncate and n is the full
  // length.
  const int n = std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Used for differences, where a reader needs to see the direction at once: 0.25 gives +0.250 and
// -0.25 gives -0.250.
std::string format_signed_three_decimals(double x) {
  // Without this return a NaN with a clear sign bit would come out as +NaN.
  if (std::isnan(x)) return "NaN";
  std::string s = format_three_decimals(x);
  // The test is on the sign bit and not on x >= 0. Negative zero compares equal to zero but
  // already prints as -0.000, so a comparison would produce +-0.000. Plain zero becomes +0.000 and
  // positive infinity +inf.
  if (!std::signbit(x)) s.insert(s.begin(), '+');
  return s;
}

namespace {

// Collects the report as one growing string. Lines are only ever appended, so the order of calls
// is the order of the page.
struct Doc {
  std::string out;
  // The text is copied into out before the call returns, so callers may pass a string built inside
  // the argument. Returning the object lets a heading, its blank line and a table head be chained.
  Doc& line(std::string_view s) {
    out += s;
    out += '\n';
    return *this;
  }
  // Blank lines separate headings, lists and tables. One placed between two table rows would end
  // the table in Markdown.
  Doc& blank() { return line(""); }
};

std::string d3(double x) { return format_three_decimals(x); }
std::string s3(double x) { return format_signed_three_decimals(x); }
std::string yes_no(bool b) { return b ? "yes" : "no"; }

// Works for both report types because they name these members alike. It stops right after the
// Priors heading and a blank line, so the caller must write its priors table next.
template <class Report>
void header(Doc& d, const Report& r, std::string_view family) {
  const auto& p = r.provenance;
  d.line("# Bayesian Trial Design Report").blank();
  // The family text is the renderer's own argument; the report's design_family member is not read
  // here.
  d.line("- Family: " + std::string(family));
  d.line("- Design ID: " + r.current_analysis.design_id);
  d.line("- Stability: " + r.stability);
  d.line("- Software: " + p.software_name + " " + p.software_version);
  // Replicates and seed are taken from the provenance block, not from the simulation settings in
  // the design, which are optional.
  d.line("- Simulation: " + std::to_string(p.n_replicates) + " replicates, seed " + std::to_string(p.simulation_seed));
  d.blank().line("## Provenance").blank();
  d.line("- Report schema: " + r.schema_version);
  d.line("- Design schema: " + p.design_schema_version);
  d.line("- Analysis schema: " + p.analysis_schema_version);
  d.line("- Operating characteristics schema: " + p.operating_characteristics_schema_version);
  d.line("- Posterior predictive schema: " + p.posterior_predictive_schema_version);
  d.line("- Prior sensitivity campaign schema: " + p.prior_sensitivity_campaign_schema_version);
  d.line("- Prior sensitivity report schema: " + p.prior_sensitivity_report_schema_version);
  d.blank().line("## Design Spec").blank().line("### Priors").blank();
}

// Expects the table before it to have just ended and adds the separating blank line itself. It
// leaves the page open under Decision Criteria, where the caller puts the rules table of its
// family.
template <class Spec>
void looks_table(Doc& d, const Spec& spec) {
  d.blank().line("### Looks").blank();
  d.line("| Look | N control | N treatment |").line("| --- | ---: | ---: |");
  for (const auto& l : spec.looks)
    d.line("| " + l.id + " | " + std::to_string(l.n_control) + " | " + std::to_string(l.n_treatment) + " |");
  d.blank().line("### Decision Criteria").blank();
}

// Prints the stored results and recomputes nothing. Since d3 rounds each figure separately, the
// three rates of a row may not add up to exactly 1.000 on the page.
template <class Report>
void results(Doc& d, const Report& r) {
  const auto& oc = r.operating_characteristics;
  d.blank().line("## Operating Characteristics").blank();
  d.line("| Scenario | Success | Futility | No decision | Expected total N |");
  d.line("| --- | ---: | ---: | ---: | ---: |");
  for (const auto& s : oc.scenarios)
    d.line("| " + s.scenario_id + " | " + d3(s.success_rate) + " | " + d3(s.futility_rate) + " | " +
           d3(s.no_decision_rate) + " | " + d3(s.expected_total_sample_size) + " |");
  const auto& pp = r.posterior_predictive;
  d.blank().line("## Posterior Predictive Forecast").blank();
  d.line("| Eventual success | Eventual futility | Eventual no decision | Expected total N | Expected remaining N |");
  d.line("| ---: | ---: | ---: | ---: | ---: |");
  d.line("| " + d3(pp.eventual_success_probability) + " | " + d3(pp.eventual_futility_probability) + " | " +
         d3(pp.eventual_no_decision_probability) + " | " + d3(pp.expected_total_sample_size) + " | " +
         d3(pp.expected_remaining_sample_size) + " |");
  d.blank().line("### Future Looks").blank();
  // With no future looks a sentence replaces the table, which would otherwise be a head without
  // rows.
  if (pp.future_look_summaries.empty()) {
    d.line("_No future looks remain._");
  } else {
    d.line("| Future look | Stop | Success | Futility |").line("| --- | ---: | ---: | ---: |");
    for (const auto& f : pp.future_look_summaries)
      d.line("| " + f.look_id + " | " + d3(f.conditional_stop_probability) + " | " +
             d3(f.conditional_success_probability) + " | " + d3(f.conditional_futility_probability) + " |");
  }
  d.blank().line("## Prior Sensitivity").blank();
  // Three columns share the title Delta vs baseline, and each belongs to the column on its left.
  // Title, alignment line and row code must keep the same nine columns in the same order.
  d.line(
      "| Variant | Baseline | Action | Posterior Pr(effect > margin) | Delta vs baseline | Eventual success | Delta vs "
      "baseline | Expected total N | Delta vs baseline |");
  d.line("| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |");
  for (const auto& v : r.prior_sensitivity.variants)
    d.line("| " + v.variant_id + " | " + yes_no(v.is_baseline) + " | " + action_name(v.recommended_action) + " | " +
           d3(v.posterior_probability_gt_margin) + " | " + s3(v.posterior_probability_delta_vs_baseline) + " | " +
           d3(v.eventual_success_probability) + " | " + s3(v.eventual_success_probability_delta_vs_baseline) + " | " +
           d3(v.expected_total_sample_size) + " | " + s3(v.expected_total_sample_size_delta_vs_baseline) + " |");
}

// Split from analysis_tail so that each renderer can put its own bullet of observed data between
// them: counts for one family, means for the other.
template <class Analysis>
void analysis_head(Doc& d, const Analysis& a) {
  d.blank().line("## Current Analysis").blank();
  d.line("- Look: " + a.look.id + " (N control = " + std::to_string(a.look.n_control) +
         ", N treatment = " + std::to_string(a.look.n_treatment) + ")");
}

// Must follow the observed-data bullet directly to stay in the same list. The probability is read
// from the decision, which holds its own copy beside the one in effect_difference.
template <class Analysis>
void analysis_tail(Doc& d, const Analysis& a) {
  d.line(std::string("- Recommended action: ") + action_name(a.decision.recommended_action));
  d.line("- Posterior mean treatment effect: " + d3(a.posterior.effect_difference.posterior_mean));
  d.line("- Posterior Pr(effect > margin): " + d3(a.decision.posterior_probability_gt_margin));
}

// The match is exact, with no prefix or range of versions. A mismatch returns an error naming both
// strings, and an empty Status means success.
Status check_report_schema(std::string_view expected, const std::string& got) {
  if (got != expected)
    return tl_core::validation_error("schema_version must be '" + std::string(expected) + "', got '" + got + "'");
  return {};
}

}  // namespace

// Both checks run before any text is built, so a failure yields an error and never a partial page.
// They cover the schema string and the design spec; the result sections are printed as stored.
Result<std::string> render_beta_binomial_design_report_markdown(const BetaBinomialDesignReport& r) {
  TL_TRY_VOID(check_report_schema("talvoris_beta_binomial_design_report_v0", r.schema_version));
  TL_TRY_VOID(validate(r.design_spec));
  const BetaBinomialDesignSpec& spec = r.design_spec;
  Doc d;
  header(d, r, "beta_binomial");
  d.line("| Arm | Prior | Prior mean |").line("| --- | --- | ---: |");
  // The mean of Beta(a, b) is a / (a + b), so Beta(2, 6) shows 0.250 in the last column.
  const auto prior_row = [&](const char* arm, const BetaPrior& p) {
    d.line(std::string("| ") + arm + " | Beta(" + d3(p.alpha) + ", " + d3(p.beta) + ") | " +
           d3(p.alpha / (p.alpha + p.beta)) + " |");
  };
  prior_row("Control", spec.control_prior);
  prior_row("Treatment", spec.treatment_prior);
  looks_table(d, spec);
  // The level belongs to the whole analysis, so both rule rows repeat the same value.
  const double level = spec.analysis.credible_interval_level;
  d.line("| Rule | Posterior threshold | Margin | Credible interval level |").line("| --- | ---: | ---: | ---: |");
  d.line("| Success | " + d3(spec.decision_rules.success.posterior_probability_threshold) + " | " +
         d3(spec.decision_rules.success.treatment_effect_margin) + " | " + d3(level) + " |");
  d.line("| Futility | " + d3(spec.decision_rules.futility.posterior_probability_threshold) + " | " +
         d3(spec.decision_rules.futility.treatment_effect_margin) + " | " + d3(level) + " |");
  d.blank().line("### Simulation Scenarios").blank();
  d.line("| Scenario | Control rate | Treatment rate |").line("| --- | ---: | ---: |");
  // Scenario rows come from the simulated results, which repeat the rates, so the optional
  // simulation block need not be unwrapped.
  for (const auto& s : r.operating_characteristics.scenarios)
    d.line("| " + s.scenario_id + " | " + d3(s.p_control) + " | " + d3(s.p_treatment) + " |");
  const auto& a = r.current_analysis;
  analysis_head(d, a);
  d.line("- Observed successes: control = " + std::to_string(a.observed.control_successes) +
         ", treatment = " + std::to_string(a.observed.treatment_successes));
  analysis_tail(d, a);
  results(d, r);
  // A member of a local object is not moved implicitly on return; without std::move the whole page
  // would be copied.
  return std::move(d.out);
}

// Follows the same sequence as the beta-binomial renderer with a Likelihood section added. The
// credible level is shown there, so the rules table has one column fewer.
Result<std::string> render_normal_normal_design_report_markdown(const NormalNormalDesignReport& r) {
  TL_TRY_VOID(check_report_schema("talvoris_normal_normal_design_report_v0", r.schema_version));
  TL_TRY_VOID(validate(r.design_spec));
  const NormalNormalDesignSpec& spec = r.design_spec;
  Doc d;
  header(d, r, "normal_normal");
  d.line("| Arm | Prior |").line("| --- | --- |");
  d.line("| Control | Normal(mean=" + d3(spec.control_prior.mean) + ", sd=" + d3(spec.control_prior.sd) + ") |");
  d.line("| Treatment | Normal(mean=" + d3(spec.treatment_prior.mean) + ", sd=" + d3(spec.treatment_prior.sd) + ") |");
  d.blank().line("### Likelihood").blank();
  d.line("| Control known sd | Treatment known sd | Credible interval level |").line("| ---: | ---: | ---: |");
  d.line("| " + d3(spec.likelihood.known_sd_control) + " | " + d3(spec.likelihood.known_sd_treatment) + " | " +
         d3(spec.analysis.credible_interval_level) + " |");
  looks_table(d, spec);
  d.line("| Rule | Posterior threshold | Margin |").line("| --- | ---: | ---: |");
  d.line("| Success | " + d3(spec.decision_rules.success.posterior_probability_threshold) + " | " +
         d3(spec.decision_rules.success.treatment_effect_margin) + " |");
  d.line("| Futility | " + d3(spec.decision_rules.futility.posterior_probability_threshold) + " | " +
         d3(spec.decision_rules.futility.treatment_effect_margin) + " |");
  d.blank().line("### Simulation Scenarios").blank();
  d.line("| Scenario | Control mean | Treatment mean |").line("| --- | ---: | ---: |");
  for (const auto& s : r.operating_characteristics.scenarios)
    d.line("| " + s.scenario_id + " | " + d3(s.mean_control) + " | " + d3(s.mean_treatment) + " |");
  const auto& a = r.current_analysis;
  analysis_head(d, a);
  // Observed means are doubles and go through d3, as std::to_string would print six decimals.
  d.line("- Observed means: control = " + d3(a.observed.control_sample_mean) +
         ", treatment = " + d3(a.observed.treatment_sample_mean));
  analysis_tail(d, a);
  results(d, r);
  return std::move(d.out);
}

}  // namespace tl_inference::bayes_design
