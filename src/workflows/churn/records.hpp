// Field tables of the churn result records: the key order of their dictionary and JSON forms.
#pragma once

#include "support/json_read.hpp"
#include "workflows/churn/cohort.hpp"
#include "workflows/churn/compare.hpp"
#include "workflows/churn/diagnostics.hpp"
#include "workflows/churn/risk_model.hpp"
#include "workflows/churn/survival_uplift.hpp"
#include "workflows/churn/uplift.hpp"

namespace tl_inference::churn {

namespace jr = tl_support::json_read;

// The tag argument is unnamed and only picks the overload by type, so no model is needed to get
// the table. Lookup through the tag's template argument reaches this namespace, so the function
// belongs beside the struct. The keys start with n, n_events and nll although the struct declares
// them last: the order here counts, not the order of the members.
constexpr auto json_record(jr::tag<ChurnRiskModel>) {
  using R = ChurnRiskModel;
  // Each key is a string separate from its member pointer. Renaming a member stops the build here,
  // but the key and the record name stay as written until they are changed by hand.
  return jr::record("ChurnRiskModel", jr::field("n", &R::n), jr::field("n_events", &R::n_events),
                    jr::field("nll", &R::nll), jr::field("names", &R::names),
                    jr::field("coefficients", &R::coefficients), jr::field("se", &R::se),
                    jr::field("hazard_ratios", &R::hazard_ratios), jr::field("hr_ci_lower", &R::hr_ci_lower),
                    jr::field("hr_ci_upper", &R::hr_ci_upper));
}

// The three counts come first and the two rates derived per period follow, so inserting a field
// between them shifts the later keys.
constexpr auto json_record(jr::tag<LifeTablePeriod>) {
  using R = LifeTablePeriod;
  return jr::record("LifeTablePeriod", jr::field("n_at_risk", &R::n_at_risk), jr::field("n_events", &R::n_events),
                    jr::field("n_censored", &R::n_censored), jr::field("retention_rate", &R::retention_rate),
                    jr::field("cumulative_retention", &R::cumulative_retention));
}

// The label and the totals of a row precede its list of periods, which keeps the long part at the
// end.
constexpr auto json_record(jr::tag<CohortMatrixRow>) {
  using R = CohortMatrixRow;
  return jr::record("CohortMatrixRow", jr::field("cohort", &R::cohort), jr::field("n_total", &R::n_total),
                    jr::field("n_events", &R::n_events), jr::field("periods", &R::periods));
}

// The boundaries lead, ahead of the cohorts and the overall entry that are read against them.
constexpr auto json_record(jr::tag<CohortRetentionMatrix>) {
  using R = CohortRetentionMatrix;
  return jr::record("CohortRetentionMatrix", jr::field("period_boundaries", &R::period_boundaries),
                    jr::field("cohorts", &R::cohorts), jr::field("overall", &R::overall));
}

// The order matches the struct. Among these members only gamma_critical is a std::optional, so it
// alone can hold no value; the counts and the interval are plain numbers that start at 0.
constexpr auto json_record(jr::tag<ChurnUpliftResult>) {
  using R = ChurnUpliftResult;
  return jr::record("ChurnUpliftResult", jr::field("ate", &R::ate), jr::field("se", &R::se),
                    jr::field("ci_lower", &R::ci_lower), jr::field("ci_upper", &R::ci_upper),
                    jr::field("n_treated", &R::n_treated), jr::field("n_control", &R::n_control),
                    jr::field("gamma_critical", &R::gamma_critical));
}

// The median is a std::optional copied from the arm's Kaplan-Meier estimate, so this table carries
// a field that may have no value, unlike rmst.
constexpr auto json_record(jr::tag<SurvivalUpliftArm>) {
  using R = SurvivalUpliftArm;
  return jr::record("SurvivalUpliftArm", jr::field("arm", &R::arm), jr::field("n", &R::n),
                    jr::field("n_events", &R::n_events), jr::field("rmst", &R::rmst), jr::field("median", &R::median));
}

// The difference is stored beside the two survivals it comes from: survival_uplift_report fills it
// as treated minus control, so 0.8 and 0.7 give 0.1. A change of sign there changes the meaning of
// this key.
constexpr auto json_record(jr::tag<SurvivalDiffPoint>) {
  using R = SurvivalDiffPoint;
  return jr::record(
      "SurvivalDiffPoint", jr::field("horizon", &R::horizon), jr::field("survival_treated", &R::survival_treated),
      jr::field("survival_control", &R::survival_control), jr::field("delta_survival", &R::delta_survival));
}

// The first three keys, group, n and n_events, are the same and in the same order as in the
// SegmentSummary table; keep the two in step.
constexpr auto json_record(jr::tag<SegmentCensoring>) {
  using R = SegmentCensoring;
  return jr::record("SegmentCensoring", jr::field("group", &R::group), jr::field("n", &R::n),
                    jr::field("n_events", &R::n_events), jr::field("n_censored", &R::n_censored),
                    jr::field("frac_censored", &R::frac_censored));
}

// The standardised figure precedes the two arm means.
constexpr auto json_record(jr::tag<CovariateBalance>) {
  using R = CovariateBalance;
  return jr::record("CovariateBalance", jr::field("name", &R::name), jr::field("smd_raw", &R::smd_raw),
                    jr::field("mean_treated", &R::mean_treated), jr::field("mean_control", &R::mean_control));
}

// The low and high trimming counts stand next to the trim value they belong to.
constexpr auto json_record(jr::tag<PropensityOverlap>) {
  using R = PropensityOverlap;
  return jr::record("PropensityOverlap", jr::field("quantiles", &R::quantiles), jr::field("mean", &R::mean),
                    jr::field("n_trimmed_low", &R::n_trimmed_low), jr::field("n_trimmed_high", &R::n_trimmed_high),
                    jr::field("trim", &R::trim));
}

// The two classifying fields come before the free text.
constexpr auto json_record(jr::tag<DiagnosticWarning>) {
  using R = DiagnosticWarning;
  return jr::record("DiagnosticWarning", jr::field("category", &R::category), jr::field("severity", &R::severity),
                    jr::field("message", &R::message));
}

// The scalar fields, ending with the gate's outcome, come before the four detailed sections, so a
// reader of the text form meets the verdict first.
constexpr auto json_record(jr::tag<ChurnDiagnosticsReport>) {
  using R = ChurnDiagnosticsReport;
  return jr::record("ChurnDiagnosticsReport", jr::field("n", &R::n), jr::field("n_events", &R::n_events),
                    jr::field("overall_censoring_frac", &R::overall_censoring_frac),
                    jr::field("trust_gate_passed", &R::trust_gate_passed),
                    jr::field("censoring_by_segment", &R::censoring_by_segment),
                    jr::field("covariate_balance", &R::covariate_balance),
                    jr::field("propensity_overlap", &R::propensity_overlap), jr::field("warnings", &R::warnings));
}

// Opens with the same three keys as SegmentCensoring, then goes its own way with median, observed
// and expected.
constexpr auto json_record(jr::tag<SegmentSummary>) {
  using R = SegmentSummary;
  return jr::record("SegmentSummary", jr::field("group", &R::group), jr::field("n", &R::n),
                    jr::field("n_events", &R::n_events), jr::field("median", &R::median),
                    jr::field("observed", &R::observed), jr::field("expected", &R::expected));
}

// Both labels lead, since a comparison is identified by its pair. The raw p-value precedes the
// adjusted one, and the two must not be swapped: their keys are the only thing that tells them
// apart in the output.
constexpr auto json_record(jr::tag<PairwiseComparison>) {
  using R = PairwiseComparison;
  return jr::record("PairwiseComparison", jr::field("group_a", &R::group_a), jr::field("group_b", &R::group_b),
                    jr::field("chi_squared", &R::chi_squared), jr::field("p_value", &R::p_value),
                    jr::field("p_adjusted", &R::p_adjusted), jr::field("hazard_ratio_proxy", &R::hazard_ratio_proxy),
                    jr::field("median_diff", &R::median_diff), jr::field("significant", &R::significant));
}

}  // namespace tl_inference::churn
