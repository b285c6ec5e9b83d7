// Validation of design documents and prior-sensitivity campaigns: checks in a fixed order, the
// first failure reported.
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/checks.hpp"
#include "support/numtext.hpp"
#include "support/text.hpp"
#include "workflows/bayes_design/design.hpp"

namespace tl_inference::bayes_design {

namespace {

using tl_core::validation_error;

// Compared whole, version suffix included, so a document of the other family, or of another
// version, is refused before its other fields are looked at.
constexpr std::string_view kBetaDesignSchema = "talvoris_beta_binomial_design_v0";
constexpr std::string_view kNormalDesignSchema = "talvoris_normal_normal_design_v0";
constexpr std::string_view kBetaCampaignSchema = "talvoris_beta_binomial_prior_sensitivity_campaign_v0";
constexpr std::string_view kNormalCampaignSchema = "talvoris_normal_normal_prior_sensitivity_campaign_v0";

// True for an empty string and for one made only of white space, such as "  ". The trimmed form is
// used for this test alone: ids are compared and quoted as given, so "a" and "a " count as two
// different ids.
bool blank(std::string_view s) { return tl_support::text::trim_unicode_space(s).empty(); }

// Each validate overload runs this first, so that every later message concerns a document of the
// expected kind. The match is exact, with no trimming or case folding.
Status check_schema(std::string_view expected, const std::string& got) {
  if (got != expected)
    return validation_error("schema_version must be '" + std::string(expected) + "', got '" + got + "'");
  return {};
}

// The largest prior parameter the Beta quantiles of the analysis are computed for: past about
// 1e16 the quantile's root-finder loses its bracket (a prior that strong is a point mass).
constexpr double kMaxBetaParameter = 1e15;

// Both parameters are checked for sign and finiteness before either meets the ceiling: alpha =
// 2e15 with beta = -1 reports beta, not alpha. The ceiling is inclusive, so exactly 1e15 passes.
// `name` is the path of the prior and becomes the start of the message.
Status check_beta_prior(std::string_view name, const BetaPrior& p) {
  TL_TRY_VOID(tl_core::check_positive_finite({}, std::string(name) + ".alpha", p.alpha));
  TL_TRY_VOID(tl_core::check_positive_finite({}, std::string(name) + ".beta", p.beta));
  for (const auto& [field, v] : {std::pair{".alpha", p.alpha}, std::pair{".beta", p.beta}}) {
    if (v > kMaxBetaParameter) {
      return validation_error(std::string(name) + field + " must be at most " + tl_support::fmt_sci(kMaxBetaParameter) +
                              ", got " + tl_support::fmt_sci(v));
    }
  }
  return {};
}

// Steps 8 to 14: thresholds, margins and the credible level, the same in both families.
template <class Rules>
Status check_rules(const Rules& rules, double level) {
  // Thresholds may be 0 or 1 themselves, while the credible level below must lie strictly between
  // them. The checks run from single values to pairs, so a comparison of two fields can rely on
  // both being finite.
  const double s = rules.success.posterior_probability_threshold;
  const double f = rules.futility.posterior_probability_threshold;
  TL_TRY_VOID(validate_probability_unit_interval("decision_rules.success.posterior_probability_threshold", s));
  TL_TRY_VOID(validate_probability_unit_interval("decision_rules.futility.posterior_probability_threshold", f));
  // Equal thresholds are refused as well: 0.9 with 0.1 passes, 0.5 with 0.5 does not.
  if (!(s > f)) return validation_error("success threshold must be strictly greater than futility threshold");
  const double ms = rules.success.treatment_effect_margin;
  const double mf = rules.futility.treatment_effect_margin;
  // Both margins must be known finite before they are subtracted below. Two infinite margins would
  // give inf - inf = NaN, and NaN > 1e-12 is false, so the comparison would let them through.
  if (!std::isfinite(ms)) return validation_error("decision_rules.success.treatment_effect_margin must be finite");
  if (!std::isfinite(mf)) return validation_error("decision_rules.futility.treatment_effect_margin must be finite");
  // An absolute tolerance, so that margins differing only by rounding count as shared: 0.1 and 0.1
  // + 1e-13 pass, 0.1 and 0.1001 do not. The two stored values can therefore still differ in their
  // last digits.
  if (std::fabs(ms - mf) > 1e-12)
    return validation_error("success and futility rules must share the same treatment_effect_margin in v0");
  // An open interval: 0 and 1 are both refused. Stating the accepted range and negating it also
  // turns NaN away.
  if (!(std::isfinite(level) && level > 0.0 && level < 1.0))
    return validation_error("analysis.credible_interval_level must be finite and in (0,1)");
  return {};
}

// Sample sizes are running totals, so each look counts the subjects of the looks before it. Either
// arm may stand still between looks: (50, 50) then (50, 80) passes, while (50, 50) then (40, 100)
// fails on the control arm even though the total grew. An empty list passes here; the callers
// refuse it beforehand with a message naming their family.
template <class Look>
Status check_looks(const std::vector<Look>& looks) {
  // The set holds views into the looks' own id strings, not copies. This works because the looks
  // are const here and outlive the set.
  std::set<std::string_view> seen;
  // Starting from zero lets the first look pass the ordering tests whatever its sizes.
  std::uint64_t prev_c = 0;
  std::uint64_t prev_t = 0;
  for (const Look& look : looks) {
    if (blank(look.id)) return validation_error("look id must be non-empty");
    // insert reports false in `second` when the id is already there, so one lookup both tests and
    // records it. The blank test comes first, so the quoted id is never empty.
    if (!seen.insert(look.id).second) return validation_error("duplicate look id '" + look.id + "'");
    if (look.n_control == 0) return validation_error("look '" + look.id + "' must have n_control > 0");
    if (look.n_treatment == 0) return validation_error("look '" + look.id + "' must have n_treatment > 0");
    if (look.n_control < prev_c) return validation_error("looks must be cumulative and non-decreasing for n_control");
    if (look.n_treatment < prev_t)
      return validation_error("looks must be cumulative and non-decreasing for n_treatment");
    prev_c = look.n_control;
    prev_t = look.n_treatment;
  }
  return {};
}

// Steps 17 to 19; `scenario` checks one scenario's two values.
template <class Sim, class ScenarioCheck>
Status check_simulation(const Sim& sim, ScenarioCheck scenario) {
  // Zero replicates would leave nothing to estimate from. The upper bound below looks at the
  // replicate count alone, not at the number of looks or scenarios.
  if (sim.n_replicates == 0) return validation_error("simulation.n_replicates must be >= 1");
  // About a day of replicates of the cheapest design (one look, one scenario: 2.6e7 a second).
  constexpr std::uint64_t kMaxReplicates = 2'000'000'000'000;
  // The bound itself is accepted. At the rate given above, 2e12 / 2.6e7 is about 77,000 seconds,
  // or some 21 hours.
  if (sim.n_replicates > kMaxReplicates) {
    return validation_error("simulation.n_replicates must be at most " + std::to_string(kMaxReplicates) + ", got " +
                            std::to_string(sim.n_replicates));
  }
  if (sim.scenarios.empty()) return validation_error("simulation.scenarios must contain at least one scenario");
  std::set<std::string_view> seen;
  for (const auto& s : sim.scenarios) {
    if (blank(s.id)) return validation_error("simulation scenario id must be non-empty");
    if (!seen.insert(s.id).second) return validation_error("duplicate simulation scenario id '" + s.id + "'");
    // Runs after the id checks because the callbacks quote the scenario id in their messages,
    // which by now is non-blank and unlike those of the scenarios before it.
    TL_TRY_VOID(scenario(s));
  }
  return {};
}

// Campaign steps 2 to 3.3; `priors` checks one variant's two priors.
template <class Campaign, class PriorCheck>
Status check_variants(const Campaign& c, PriorCheck priors) {
  // A campaign without variants is an error, unlike a design without a simulation, which is valid.
  if (c.variants.empty()) return validation_error("prior sensitivity campaign requires at least one variant");
  std::set<std::string_view> seen;
  for (const auto& v : c.variants) {
    if (blank(v.id)) return validation_error("prior sensitivity variant id must be non-empty");
    // Only this exact spelling is reserved; "Baseline" passes. The test precedes the duplicate
    // check, so two variants named 'baseline' get this message and not the one about duplicates.
    if (v.id == "baseline") return validation_error("prior sensitivity variant id 'baseline' is reserved");
    if (!seen.insert(v.id).second) return validation_error("duplicate prior sensitivity variant id '" + v.id + "'");
    TL_TRY_VOID(priors(v));
  }
  return {};
}

}  // namespace

// Both ends are included, so 0 and 1 pass, and NaN and the infinities fail. Serves the decision
// thresholds and the event rates of beta-binomial scenarios; `name` opens the message, so callers
// pass the full field path.
Status validate_probability_unit_interval(std::string_view name, double value) {
  if (!(std::isfinite(value) && value >= 0.0 && value <= 1.0))
    return validation_error(std::string(name) + " must be finite and in [0,1]");
  return {};
}

// The mean may be any finite number, negative or zero. The standard deviation must be positive and
// finite but has no ceiling, unlike the Beta parameters.
Status validate_normal_prior(std::string_view name, const NormalPrior& prior) {
  if (!std::isfinite(prior.mean)) return validation_error(std::string(name) + ".mean must be finite");
  TL_TRY_VOID(tl_core::check_positive_finite({}, std::string(name) + ".sd", prior.sd));
  return {};
}

// An empty look list is reported before any fault in the decision rules, while faults inside
// single looks come after them. Moving a check changes which message a document with several
// faults receives.
Status validate(const BetaBinomialDesignSpec& spec) {
  TL_TRY_VOID(check_schema(kBetaDesignSchema, spec.schema_version));
  if (blank(spec.design_id)) return validation_error("design_id must be non-empty");
  TL_TRY_VOID(check_beta_prior("control_prior", spec.control_prior));
  TL_TRY_VOID(check_beta_prior("treatment_prior", spec.treatment_prior));
  if (spec.looks.empty()) return validation_error("beta-binomial design requires at least one look");
  TL_TRY_VOID(check_rules(spec.decision_rules, spec.analysis.credible_interval_level));
  TL_TRY_VOID(check_looks(spec.looks));
  // The simulation block is optional: without it the design is complete and valid at this point.
  if (!spec.simulation) return {};
  // The callback holds what is particular to this family, namely that a scenario's two values are
  // probabilities. Replicate count, ids and duplicates are handled by the shared function.
  return check_simulation(*spec.simulation, [](const BetaBinomialScenario& s) -> Status {
    TL_TRY_VOID(validate_probability_unit_interval("simulation scenario '" + s.id + "' p_control", s.p_control));
    return validate_probability_unit_interval("simulation scenario '" + s.id + "' p_treatment", s.p_treatment);
  });
}

// Follows the beta-binomial order, with the two known standard deviations checked between the
// priors and the looks. They must be strictly positive, so a likelihood without spread is refused.
Status validate(const NormalNormalDesignSpec& spec) {
  TL_TRY_VOID(check_schema(kNormalDesignSchema, spec.schema_version));
  if (blank(spec.design_id)) return validation_error("design_id must be non-empty");
  TL_TRY_VOID(validate_normal_prior("control_prior", spec.control_prior));
  TL_TRY_VOID(validate_normal_prior("treatment_prior", spec.treatment_prior));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "likelihood.known_sd_control", spec.likelihood.known_sd_control));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "likelihood.known_sd_treatment", spec.likelihood.known_sd_treatment));
  if (spec.looks.empty()) return validation_error("normal-normal design requires at least one look");
  TL_TRY_VOID(check_rules(spec.decision_rules, spec.analysis.credible_interval_level));
  TL_TRY_VOID(check_looks(spec.looks));
  if (!spec.simulation) return {};
  return check_simulation(*spec.simulation, [](const NormalNormalScenario& s) -> Status {
    // Scenario means are on the outcome's own scale, so any finite value is allowed, negative ones
    // included.
    if (!std::isfinite(s.mean_control))
      return validation_error("simulation scenario '" + s.id + "' mean_control must be finite");
    if (!std::isfinite(s.mean_treatment))
      return validation_error("simulation scenario '" + s.id + "' mean_treatment must be finite");
    return {};
  });
}

// Variants go through the same prior check as a design's own priors, so a prior accepted here is
// also one the design check would accept. Only the campaign is examined; no design is passed in.
Status validate(const BetaBinomialPriorSensitivityCampaign& campaign) {
  TL_TRY_VOID(check_schema(kBetaCampaignSchema, campaign.schema_version));
  return check_variants(campaign, [](const BetaBinomialPriorSensitivityVariant& v) -> Status {
    TL_TRY_VOID(check_beta_prior("variant.control_prior", v.control_prior));
    return check_beta_prior("variant.treatment_prior", v.treatment_prior);
  });
}

// The normal counterpart, with means and standard deviations held to the rules of
// validate_normal_prior.
Status validate(const NormalNormalPriorSensitivityCampaign& campaign) {
  TL_TRY_VOID(check_schema(kNormalCampaignSchema, campaign.schema_version));
  return check_variants(campaign, [](const NormalNormalPriorSensitivityVariant& v) -> Status {
    TL_TRY_VOID(validate_normal_prior("variant.control_prior", v.control_prior));
    return validate_normal_prior("variant.treatment_prior", v.treatment_prior);
  });
}

}  // namespace tl_inference::bayes_design
