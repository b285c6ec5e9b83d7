// Records of two-arm Bayesian trial designs (beta-binomial and normal-normal): the design
// documents, the observed data at a look, and every result up to the design report. Each record
// is declared once by its field table; reading and writing follow that table. Input documents
// and the report's own level refuse unknown keys; result records ignore them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "support/json_write.hpp"

namespace tl_inference::bayes_design {

namespace jr = tl_support::json_read;

// ---- design documents -----------------------------------------------------------------------

struct BetaPrior {
  // The two shape parameters act like prior counts. An arm's posterior adds its successes to alpha
  // and its failures to beta: Beta(1, 1) with 12 successes in 40 becomes Beta(13, 29).
  double alpha = 0.0;
  double beta = 0.0;
  // The defaulted comparison is exact, with no tolerance, and goes through the members in declared
  // order. A NaN member makes a record unequal even to itself, while 0.0 and -0.0 count as equal.
  bool operator==(const BetaPrior&) const = default;
};
// The quoted names are the JSON keys and the member pointers say where the values go. The table's
// order is also the order of keys on output and of positions in the array form, so moving an entry
// changes the document format. Swapping two pointers of the same type would still compile.
constexpr auto json_record(jr::tag<BetaPrior>) {
  return jr::strict_record("BetaPrior", jr::field("alpha", &BetaPrior::alpha), jr::field("beta", &BetaPrior::beta));
}

// Describes the prior of an arm's mean by its standard deviation. The posterior helper takes that
// sd but returns a variance, so the two scales must not be mixed.
struct NormalPrior {
  double mean = 0.0;
  // The zero default is a placeholder and not a usable prior: validate_normal_prior demands a
  // finite value above zero.
  double sd = 0.0;
  bool operator==(const NormalPrior&) const = default;
};
// Lives in the same namespace as NormalPrior because argument-dependent lookup on
// jr::tag<NormalPrior> also searches the namespace of the tag's type argument. Being constexpr
// makes it implicitly inline, so the header can be included in many sources.
constexpr auto json_record(jr::tag<NormalPrior>) {
  return jr::strict_record("NormalPrior", jr::field("mean", &NormalPrior::mean), jr::field("sd", &NormalPrior::sd));
}

// Holds the spread of single observations, which the model takes as given and does not estimate.
// The mean of n of them has sd known_sd / sqrt(n), so a known sd of 10 with 25 observations gives
// 2.
struct NormalNormalLikelihood {
  double known_sd_control = 0.0;
  double known_sd_treatment = 0.0;
  bool operator==(const NormalNormalLikelihood&) const = default;
};
// A strict table: a misspelt key in a design document is an error and does not silently leave the
// default of 0.0 in place.
constexpr auto json_record(jr::tag<NormalNormalLikelihood>) {
  return jr::strict_record("NormalNormalLikelihood",
                           jr::field("known_sd_control", &NormalNormalLikelihood::known_sd_control),
                           jr::field("known_sd_treatment", &NormalNormalLikelihood::known_sd_treatment));
}

// A planned analysis point with the arm sizes that hold there. Observed data name a look by this
// id and carry no sizes of their own, so the sizes used in the posterior come from here.
struct BetaBinomialLook {
  std::string id;
  std::uint64_t n_control = 0;
  std::uint64_t n_treatment = 0;
  bool operator==(const BetaBinomialLook&) const = default;
};
// A member added to the struct must be added here too. If it is left out, it is neither read nor
// written but still takes part in operator==, and a record read back from its own text may compare
// unequal.
constexpr auto json_record(jr::tag<BetaBinomialLook>) {
  return jr::strict_record("BetaBinomialLook", jr::field("id", &BetaBinomialLook::id),
                           jr::field("n_control", &BetaBinomialLook::n_control),
                           jr::field("n_treatment", &BetaBinomialLook::n_treatment));
}

// Has the same members as BetaBinomialLook but is a type of its own, so a look of one family
// cannot be passed to a function of the other.
struct NormalNormalLook {
  std::string id;
  std::uint64_t n_control = 0;
  std::uint64_t n_treatment = 0;
  bool operator==(const NormalNormalLook&) const = default;
};
// The type name given here is the normal family's own, although the keys equal those of the
// beta-binomial look.
constexpr auto json_record(jr::tag<NormalNormalLook>) {
  return jr::strict_record("NormalNormalLook", jr::field("id", &NormalNormalLook::id),
                           jr::field("n_control", &NormalNormalLook::n_control),
                           jr::field("n_treatment", &NormalNormalLook::n_treatment));
}

// Pairs a probability threshold with the treatment effect it refers to. The struct does not say in
// which direction the threshold is compared; that belongs to the code that applies the rule.
struct BetaBinomialDecisionRule {
  double posterior_probability_threshold = 0.0;
  // On the scale of the treatment rate minus the control rate, which lies between -1 and 1. At a
  // margin of -1 or less the probability of exceeding it is exactly 1, and at 1 or more it is 0.
  double treatment_effect_margin = 0.0;
  bool operator==(const BetaBinomialDecisionRule&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialDecisionRule>) {
  return jr::strict_record(
      "BetaBinomialDecisionRule",
      jr::field("posterior_probability_threshold", &BetaBinomialDecisionRule::posterior_probability_threshold),
      jr::field("treatment_effect_margin", &BetaBinomialDecisionRule::treatment_effect_margin));
}

// Same shape as the beta-binomial rule, but the margin is in the units of the outcome mean, so the
// limits of -1 and 1 do not apply to it.
struct NormalNormalDecisionRule {
  double posterior_probability_threshold = 0.0;
  double treatment_effect_margin = 0.0;
  bool operator==(const NormalNormalDecisionRule&) const = default;
};
// The keys equal those of the beta-binomial rule, so a rule's text alone does not tell which
// family it belongs to.
constexpr auto json_record(jr::tag<NormalNormalDecisionRule>) {
  return jr::strict_record(
      "NormalNormalDecisionRule",
      jr::field("posterior_probability_threshold", &NormalNormalDecisionRule::posterior_probability_threshold),
      jr::field("treatment_effect_margin", &NormalNormalDecisionRule::treatment_effect_margin));
}

// The two rules share one type and are told apart by member name alone. Each stores its own
// margin, whereas an analysis result carries a single margin.
struct BetaBinomialDecisionRules {
  BetaBinomialDecisionRule success;
  BetaBinomialDecisionRule futility;
  bool operator==(const BetaBinomialDecisionRules&) const = default;
};
// Nested records are read through their own tables, so strictness holds at every level here: an
// unknown key inside success is refused just like one beside it.
constexpr auto json_record(jr::tag<BetaBinomialDecisionRules>) {
  return jr::strict_record("BetaBinomialDecisionRules", jr::field("success", &BetaBinomialDecisionRules::success),
                           jr::field("futility", &BetaBinomialDecisionRules::futility));
}

// Built from the normal rule type, which keeps margins in outcome units from being handed to the
// beta-binomial code.
struct NormalNormalDecisionRules {
  NormalNormalDecisionRule success;
  NormalNormalDecisionRule futility;
  bool operator==(const NormalNormalDecisionRules&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalDecisionRules>) {
  return jr::strict_record("NormalNormalDecisionRules", jr::field("success", &NormalNormalDecisionRules::success),
                           jr::field("futility", &NormalNormalDecisionRules::futility));
}

// A struct with one member, so the document has a nested analysis object. The level is a fraction
// and is shown without conversion: 0.95 appears in the Markdown as 0.950.
struct BetaBinomialAnalysisConfig {
  double credible_interval_level = 0.0;
  bool operator==(const BetaBinomialAnalysisConfig&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialAnalysisConfig>) {
  return jr::strict_record("BetaBinomialAnalysisConfig",
                           jr::field("credible_interval_level", &BetaBinomialAnalysisConfig::credible_interval_level));
}

// Kept apart from the beta-binomial configuration so that either can gain a setting without
// changing the other's document.
struct NormalNormalAnalysisConfig {
  double credible_interval_level = 0.0;
  bool operator==(const NormalNormalAnalysisConfig&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalAnalysisConfig>) {
  return jr::strict_record("NormalNormalAnalysisConfig",
                           jr::field("credible_interval_level", &NormalNormalAnalysisConfig::credible_interval_level));
}

// An assumed truth for a simulation: the response rates from which trial data are drawn. These are
// fixed numbers, in contrast to the priors, which describe uncertainty about the rates.
struct BetaBinomialScenario {
  std::string id;
  double p_control = 0.0;
  double p_treatment = 0.0;
  bool operator==(const BetaBinomialScenario&) const = default;
};
// The id and both rates appear again in the scenario's result record, so a result can be read
// without the design beside it.
constexpr auto json_record(jr::tag<BetaBinomialScenario>) {
  return jr::strict_record("BetaBinomialScenario", jr::field("id", &BetaBinomialScenario::id),
                           jr::field("p_control", &BetaBinomialScenario::p_control),
                           jr::field("p_treatment", &BetaBinomialScenario::p_treatment));
}

// An assumed truth given as arm means. The spread of the simulated observations is not part of a
// scenario; it comes from the likelihood block and is therefore the same for every scenario of a
// design.
struct NormalNormalScenario {
  std::string id;
  double mean_control = 0.0;
  double mean_treatment = 0.0;
  bool operator==(const NormalNormalScenario&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalScenario>) {
  return jr::strict_record("NormalNormalScenario", jr::field("id", &NormalNormalScenario::id),
                           jr::field("mean_control", &NormalNormalScenario::mean_control),
                           jr::field("mean_treatment", &NormalNormalScenario::mean_treatment));
}

// Holds the settings shared by the operating characteristics and the posterior predictive
// forecast. The forecast uses the replicates and the seed; the scenarios matter to the operating
// characteristics.
struct BetaBinomialSimulationConfig {
  // Sets the precision of simulated rates, whose standard error is about sqrt(p(1 - p) / n). For a
  // rate of 0.8 and 10000 replicates that is 0.004, so the third decimal in the report is still
  // noise.
  std::uint64_t n_replicates = 0;
  // Must stay an integer type: values above 2^53 do not all fit a double exactly, and a changed
  // seed gives a different run.
  std::uint64_t seed = 0;
  std::vector<BetaBinomialScenario> scenarios;
  bool operator==(const BetaBinomialSimulationConfig&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialSimulationConfig>) {
  return jr::strict_record("BetaBinomialSimulationConfig",
                           jr::field("n_replicates", &BetaBinomialSimulationConfig::n_replicates),
                           jr::field("seed", &BetaBinomialSimulationConfig::seed),
                           jr::field("scenarios", &BetaBinomialSimulationConfig::scenarios));
}

// Mirrors the beta-binomial settings with the normal family's scenario type. Scenarios are kept in
// a vector, so their document order is preserved and matters to operator==.
struct NormalNormalSimulationConfig {
  std::uint64_t n_replicates = 0;
  std::uint64_t seed = 0;
  std::vector<NormalNormalScenario> scenarios;
  bool operator==(const NormalNormalSimulationConfig&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalSimulationConfig>) {
  return jr::strict_record("NormalNormalSimulationConfig",
                           jr::field("n_replicates", &NormalNormalSimulationConfig::n_replicates),
                           jr::field("seed", &NormalNormalSimulationConfig::seed),
                           jr::field("scenarios", &NormalNormalSimulationConfig::scenarios));
}

// The root of a beta-binomial design document and the input of every operation of that family. It
// is also embedded whole in the design report, so a new member here changes the report's text as
// well.
struct BetaBinomialDesignSpec {
  std::string schema_version;
  std::string design_id;
  BetaPrior control_prior;
  BetaPrior treatment_prior;
  // A list with an order. Equality compares it element by element, so two designs with the same
  // looks in a different order are different designs.
  std::vector<BetaBinomialLook> looks;
  BetaBinomialDecisionRules decision_rules;
  BetaBinomialAnalysisConfig analysis;
  // An absent block is not the same as a block of zeros. Analysing observed data needs none of
  // these settings, but the simulating functions have no other source for replicates and seed,
  // since the design is the only argument that carries them.
  std::optional<BetaBinomialSimulationConfig> simulation;
  bool operator==(const BetaBinomialDesignSpec&) const = default;
};
// In the array form the optional simulation must still be given (as null for none).
constexpr auto json_record(jr::tag<BetaBinomialDesignSpec>) {
  // The wrapper is used for the two design specs, which are the records here with an optional
  // member. In the object form the simulation key may be left out.
  return jr::whole_arrays(jr::strict_record("BetaBinomialDesignSpec",
                                            jr::field("schema_version", &BetaBinomialDesignSpec::schema_version),
                                            jr::field("design_id", &BetaBinomialDesignSpec::design_id),
                                            jr::field("control_prior", &BetaBinomialDesignSpec::control_prior),
                                            jr::field("treatment_prior", &BetaBinomialDesignSpec::treatment_prior),
                                            jr::field("looks", &BetaBinomialDesignSpec::looks),
                                            jr::field("decision_rules", &BetaBinomialDesignSpec::decision_rules),
                                            jr::field("analysis", &BetaBinomialDesignSpec::analysis),
                                            jr::field("simulation", &BetaBinomialDesignSpec::simulation)));
}

// The normal counterpart of the beta-binomial design. The likelihood block is extra, because known
// standard deviations cannot be derived from the means the way a binomial spread follows from its
// rate.
struct NormalNormalDesignSpec {
  std::string schema_version;
  std::string design_id;
  NormalPrior control_prior;
  NormalPrior treatment_prior;
  // Placed before looks in both the struct and the table. In the array form this makes looks the
  // sixth element, while it is the fifth in a beta-binomial design.
  NormalNormalLikelihood likelihood;
  std::vector<NormalNormalLook> looks;
  NormalNormalDecisionRules decision_rules;
  NormalNormalAnalysisConfig analysis;
  // As in the other family, an empty optional means that no simulation was configured. Two designs
  // compare equal here if both are empty or both hold equal settings.
  std::optional<NormalNormalSimulationConfig> simulation;
  bool operator==(const NormalNormalDesignSpec&) const = default;
};
// Wrapped like the beta-binomial table, so a simulation of none must be written as null in the
// array form as well.
constexpr auto json_record(jr::tag<NormalNormalDesignSpec>) {
  return jr::whole_arrays(jr::strict_record(
      "NormalNormalDesignSpec", jr::field("schema_version", &NormalNormalDesignSpec::schema_version),
      jr::field("design_id", &NormalNormalDesignSpec::design_id),
      jr::field("control_prior", &NormalNormalDesignSpec::control_prior),
      jr::field("treatment_prior", &NormalNormalDesignSpec::treatment_prior),
      jr::field("likelihood", &NormalNormalDesignSpec::likelihood), jr::field("looks", &NormalNormalDesignSpec::looks),
      jr::field("decision_rules", &NormalNormalDesignSpec::decision_rules),
      jr::field("analysis", &NormalNormalDesignSpec::analysis),
      jr::field("simulation", &NormalNormalDesignSpec::simulation)));
}

// ---- observed data --------------------------------------------------------------------------

struct BetaBinomialObservedData {
  // The link to the design: it names the look whose arm sizes turn these counts into successes and
  // failures. The counts mean nothing without that look.
  std::string look_id;
  // Must not exceed the look's n_control. The posterior's second parameter is beta + n -
  // successes, so 41 successes out of 40 would push it one below the prior value.
  std::uint64_t control_successes = 0;
  std::uint64_t treatment_successes = 0;
  bool operator==(const BetaBinomialObservedData&) const = default;
};
// Strict although the record also appears inside results. An unknown key in an observed block is
// refused there too, even where the surrounding result record ignores its own unknown keys.
constexpr auto json_record(jr::tag<BetaBinomialObservedData>) {
  return jr::strict_record("BetaBinomialObservedData", jr::field("look_id", &BetaBinomialObservedData::look_id),
                           jr::field("control_successes", &BetaBinomialObservedData::control_successes),
                           jr::field("treatment_successes", &BetaBinomialObservedData::treatment_successes));
}

// Holds arm means and not sums. With the known sd and the look's sizes the means are all a normal
// posterior needs, so no sample variance is recorded.
struct NormalNormalObservedData {
  std::string look_id;
  double control_sample_mean = 0.0;
  double treatment_sample_mean = 0.0;
  bool operator==(const NormalNormalObservedData&) const = default;
};
// The means are keyed by arm and, unlike counts, may be negative or fractional, so they are read
// as doubles.
constexpr auto json_record(jr::tag<NormalNormalObservedData>) {
  return jr::strict_record("NormalNormalObservedData", jr::field("look_id", &NormalNormalObservedData::look_id),
                           jr::field("control_sample_mean", &NormalNormalObservedData::control_sample_mean),
                           jr::field("treatment_sample_mean", &NormalNormalObservedData::treatment_sample_mean));
}

// ---- analysis at a look -----------------------------------------------------------------------

enum class RecommendedAction : unsigned char { Continue, StopForSuccess, StopForFutility };

// "continue", "stop_for_success", "stop_for_futility".
const char* action_name(RecommendedAction a);
// An enum has no members to list in a field table, so it is read and written by this pair of
// functions. Reading reports failure through the bool, in the same way that read_document tests
// the outcome of a whole read.
bool json_read_value(jr::Parser& p, RecommendedAction& out);
// Must write a form that json_read_value accepts; otherwise a written report could not be read
// back.
void json_write_value(tl_support::json_write::Writer& w, const RecommendedAction& a);

// One arm after the data are in. The parameters are the updated ones, not the prior's: for
// Beta(13, 29) the mean is 13 / 42, about 0.310. The interval bounds refer to the credible level
// set in the design.
struct BetaPosteriorSummary {
  double alpha = 0.0;
  double beta = 0.0;
  double mean = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  bool operator==(const BetaPosteriorSummary&) const = default;
};
// A plain record, not a strict one: unknown keys in this block are skipped, so a result text with
// additional members can still be read.
constexpr auto json_record(jr::tag<BetaPosteriorSummary>) {
  return jr::record("BetaPosteriorSummary", jr::field("alpha", &BetaPosteriorSummary::alpha),
                    jr::field("beta", &BetaPosteriorSummary::beta), jr::field("mean", &BetaPosteriorSummary::mean),
                    jr::field("ci_lower", &BetaPosteriorSummary::ci_lower),
                    jr::field("ci_upper", &BetaPosteriorSummary::ci_upper));
}

// Summarises treatment minus control. It has no sd or interval, unlike the normal version, since
// the difference of two Beta variables is not itself a Beta variable with parameters to report.
struct BetaBinomialEffectDifferenceSummary {
  double margin = 0.0;
  double posterior_mean = 0.0;
  // The probability that the rate difference lies above margin. It can be interpreted only
  // together with that margin, which is why both are stored side by side.
  double posterior_probability_gt_margin = 0.0;
  bool operator==(const BetaBinomialEffectDifferenceSummary&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialEffectDifferenceSummary>) {
  return jr::record("BetaBinomialEffectDifferenceSummary",
                    jr::field("margin", &BetaBinomialEffectDifferenceSummary::margin),
                    jr::field("posterior_mean", &BetaBinomialEffectDifferenceSummary::posterior_mean),
                    jr::field("posterior_probability_gt_margin",
                              &BetaBinomialEffectDifferenceSummary::posterior_probability_gt_margin));
}

// Arms are summarised separately because their posteriors are independent. The mean difference
// follows from them, but the probability in effect_difference needs both whole distributions and
// cannot be recovered from the means.
struct BetaBinomialPosteriorSummary {
  BetaPosteriorSummary control;
  BetaPosteriorSummary treatment;
  BetaBinomialEffectDifferenceSummary effect_difference;
  bool operator==(const BetaBinomialPosteriorSummary&) const = default;
};
// None of the three parts is optional, so a posterior block describes both arms and their
// difference together.
constexpr auto json_record(jr::tag<BetaBinomialPosteriorSummary>) {
  return jr::record("BetaBinomialPosteriorSummary", jr::field("control", &BetaBinomialPosteriorSummary::control),
                    jr::field("treatment", &BetaBinomialPosteriorSummary::treatment),
                    jr::field("effect_difference", &BetaBinomialPosteriorSummary::effect_difference));
}

// Keeps the outcome of both rules beside the single action drawn from them. The struct does not
// tie the flags to the action, so code that fills it must set all three consistently.
struct BetaBinomialDecisionSummary {
  bool success = false;
  bool futility = false;
  RecommendedAction recommended_action = RecommendedAction::Continue;
  // The same quantity as in effect_difference, held here so that the decision can be checked
  // against its thresholds without the posterior block. The Markdown report prints this copy.
  double posterior_probability_gt_margin = 0.0;
  // The thresholds are stored with the outcome, which lets a reader retrace the decision without
  // opening the design.
  double success_threshold = 0.0;
  double futility_threshold = 0.0;
  double margin = 0.0;
  bool operator==(const BetaBinomialDecisionSummary&) const = default;
};
// The action goes through the enum's own read and write functions, while the remaining entries are
// plain booleans and numbers.
constexpr auto json_record(jr::tag<BetaBinomialDecisionSummary>) {
  return jr::record(
      "BetaBinomialDecisionSummary", jr::field("success", &BetaBinomialDecisionSummary::success),
      jr::field("futility", &BetaBinomialDecisionSummary::futility),
      jr::field("recommended_action", &BetaBinomialDecisionSummary::recommended_action),
      jr::field("posterior_probability_gt_margin", &BetaBinomialDecisionSummary::posterior_probability_gt_margin),
      jr::field("success_threshold", &BetaBinomialDecisionSummary::success_threshold),
      jr::field("futility_threshold", &BetaBinomialDecisionSummary::futility_threshold),
      jr::field("margin", &BetaBinomialDecisionSummary::margin));
}

// A self-contained account of one look: the sizes, the data, the posterior and the decision. It
// contains the look itself and not just its id, so the arm sizes can be printed without searching
// the design.
struct BetaBinomialDesignAnalysisResult {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  BetaBinomialLook look;
  BetaBinomialObservedData observed;
  BetaBinomialPosteriorSummary posterior;
  BetaBinomialDecisionSummary decision;
  bool operator==(const BetaBinomialDesignAnalysisResult&) const = default;
};
// Unknown keys are ignored at this level, but look and observed have strict tables of their own
// and still refuse them.
constexpr auto json_record(jr::tag<BetaBinomialDesignAnalysisResult>) {
  return jr::record("BetaBinomialDesignAnalysisResult",
                    jr::field("schema_version", &BetaBinomialDesignAnalysisResult::schema_version),
                    jr::field("stability", &BetaBinomialDesignAnalysisResult::stability),
                    jr::field("design_id", &BetaBinomialDesignAnalysisResult::design_id),
                    jr::field("look", &BetaBinomialDesignAnalysisResult::look),
                    jr::field("observed", &BetaBinomialDesignAnalysisResult::observed),
                    jr::field("posterior", &BetaBinomialDesignAnalysisResult::posterior),
                    jr::field("decision", &BetaBinomialDesignAnalysisResult::decision));
}

// Gives the sd, whereas posterior_from_normal_sample_mean returns a variance; the square root lies
// between the two, so a variance of 0.25 is reported as 0.5.
struct NormalPosteriorSummary {
  double posterior_mean = 0.0;
  double posterior_sd = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  bool operator==(const NormalPosteriorSummary&) const = default;
};
// The keys are posterior_mean and posterior_sd, where the Beta summary uses mean, so readers of
// both families cannot share a key list.
constexpr auto json_record(jr::tag<NormalPosteriorSummary>) {
  return jr::record("NormalPosteriorSummary", jr::field("posterior_mean", &NormalPosteriorSummary::posterior_mean),
                    jr::field("posterior_sd", &NormalPosteriorSummary::posterior_sd),
                    jr::field("ci_lower", &NormalPosteriorSummary::ci_lower),
                    jr::field("ci_upper", &NormalPosteriorSummary::ci_upper));
}

// The difference of two independent normal posteriors is again normal, so it can have an sd and an
// interval. Variances add, not standard deviations: arm sds of 0.3 and 0.4 give 0.5.
struct NormalNormalEffectDifferenceSummary {
  double margin = 0.0;
  double posterior_mean = 0.0;
  double posterior_sd = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double posterior_probability_gt_margin = 0.0;
  bool operator==(const NormalNormalEffectDifferenceSummary&) const = default;
};
// Has three entries more than the beta-binomial table (posterior_sd and the two bounds), placed
// between the mean and the probability. Positions in the array form therefore differ between the
// families.
constexpr auto json_record(jr::tag<NormalNormalEffectDifferenceSummary>) {
  return jr::record("NormalNormalEffectDifferenceSummary",
                    jr::field("margin", &NormalNormalEffectDifferenceSummary::margin),
                    jr::field("posterior_mean", &NormalNormalEffectDifferenceSummary::posterior_mean),
                    jr::field("posterior_sd", &NormalNormalEffectDifferenceSummary::posterior_sd),
                    jr::field("ci_lower", &NormalNormalEffectDifferenceSummary::ci_lower),
                    jr::field("ci_upper", &NormalNormalEffectDifferenceSummary::ci_upper),
                    jr::field("posterior_probability_gt_margin",
                              &NormalNormalEffectDifferenceSummary::posterior_probability_gt_margin));
}

// Both arms use the same summary type, but the difference has its own because it also carries the
// margin and the probability of exceeding it.
struct NormalNormalPosteriorSummary {
  NormalPosteriorSummary control;
  NormalPosteriorSummary treatment;
  NormalNormalEffectDifferenceSummary effect_difference;
  bool operator==(const NormalNormalPosteriorSummary&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalPosteriorSummary>) {
  return jr::record("NormalNormalPosteriorSummary", jr::field("control", &NormalNormalPosteriorSummary::control),
                    jr::field("treatment", &NormalNormalPosteriorSummary::treatment),
                    jr::field("effect_difference", &NormalNormalPosteriorSummary::effect_difference));
}

// Same members and meaning as the beta-binomial decision, so the templates of the Markdown
// renderer can read either one by member name. Renaming a member in one family alone would break
// them.
struct NormalNormalDecisionSummary {
  bool success = false;
  bool futility = false;
  RecommendedAction recommended_action = RecommendedAction::Continue;
  double posterior_probability_gt_margin = 0.0;
  double success_threshold = 0.0;
  double futility_threshold = 0.0;
  // The effect size to which the probability refers, in outcome units for this family.
  double margin = 0.0;
  bool operator==(const NormalNormalDecisionSummary&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalDecisionSummary>) {
  return jr::record(
      "NormalNormalDecisionSummary", jr::field("success", &NormalNormalDecisionSummary::success),
      jr::field("futility", &NormalNormalDecisionSummary::futility),
      jr::field("recommended_action", &NormalNormalDecisionSummary::recommended_action),
      jr::field("posterior_probability_gt_margin", &NormalNormalDecisionSummary::posterior_probability_gt_margin),
      jr::field("success_threshold", &NormalNormalDecisionSummary::success_threshold),
      jr::field("futility_threshold", &NormalNormalDecisionSummary::futility_threshold),
      jr::field("margin", &NormalNormalDecisionSummary::margin));
}

// Shares its member names with the beta-binomial analysis; analysis_head and analysis_tail depend
// on that. The observed block differs, so each renderer prints that part itself.
struct NormalNormalDesignAnalysisResult {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  NormalNormalLook look;
  NormalNormalObservedData observed;
  NormalNormalPosteriorSummary posterior;
  NormalNormalDecisionSummary decision;
  bool operator==(const NormalNormalDesignAnalysisResult&) const = default;
};
// The nested look and observed records stay strict here as well, although this level is lenient.
constexpr auto json_record(jr::tag<NormalNormalDesignAnalysisResult>) {
  return jr::record("NormalNormalDesignAnalysisResult",
                    jr::field("schema_version", &NormalNormalDesignAnalysisResult::schema_version),
                    jr::field("stability", &NormalNormalDesignAnalysisResult::stability),
                    jr::field("design_id", &NormalNormalDesignAnalysisResult::design_id),
                    jr::field("look", &NormalNormalDesignAnalysisResult::look),
                    jr::field("observed", &NormalNormalDesignAnalysisResult::observed),
                    jr::field("posterior", &NormalNormalDesignAnalysisResult::posterior),
                    jr::field("decision", &NormalNormalDesignAnalysisResult::decision));
}

// ---- operating characteristics ----------------------------------------------------------------

struct BetaBinomialLookOperatingCharacteristics {
  // Ties the row to a look of the design by id. The arm sizes are not repeated, so they must be
  // looked up there.
  std::string look_id;
  // A trial can stop for success or for futility, the two stopping actions of RecommendedAction,
  // and the next two members give those parts.
  double stop_probability = 0.0;
  double success_probability = 0.0;
  double futility_probability = 0.0;
  bool operator==(const BetaBinomialLookOperatingCharacteristics&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialLookOperatingCharacteristics>) {
  return jr::record("BetaBinomialLookOperatingCharacteristics",
                    jr::field("look_id", &BetaBinomialLookOperatingCharacteristics::look_id),
                    jr::field("stop_probability", &BetaBinomialLookOperatingCharacteristics::stop_probability),
                    jr::field("success_probability", &BetaBinomialLookOperatingCharacteristics::success_probability),
                    jr::field("futility_probability", &BetaBinomialLookOperatingCharacteristics::futility_probability));
}

// A separate type for the normal family, although none of its members depends on the kind of
// outcome.
struct NormalNormalLookOperatingCharacteristics {
  std::string look_id;
  double stop_probability = 0.0;
  double success_probability = 0.0;
  double futility_probability = 0.0;
  bool operator==(const NormalNormalLookOperatingCharacteristics&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalLookOperatingCharacteristics>) {
  return jr::record("NormalNormalLookOperatingCharacteristics",
                    jr::field("look_id", &NormalNormalLookOperatingCharacteristics::look_id),
                    jr::field("stop_probability", &NormalNormalLookOperatingCharacteristics::stop_probability),
                    jr::field("success_probability", &NormalNormalLookOperatingCharacteristics::success_probability),
                    jr::field("futility_probability", &NormalNormalLookOperatingCharacteristics::futility_probability));
}

// The simulated behaviour of the design under one assumed truth. Success, futility and no decision
// are the three ways a simulated trial can end, so with 1000 replicates ending 812, 103 and 85
// times the rates are 0.812, 0.103 and 0.085.
struct BetaBinomialScenarioOperatingCharacteristics {
  std::string scenario_id;
  double p_control = 0.0;
  double p_treatment = 0.0;
  double success_rate = 0.0;
  double futility_rate = 0.0;
  double no_decision_rate = 0.0;
  // An average over trials that end at different looks, hence a double: if 60 percent stop at 100
  // in total and 40 percent at 200, the value is 140. It counts both arms together.
  double expected_total_sample_size = 0.0;
  // Detail for each look that is found in the JSON form only; the Markdown report prints the
  // scenario's overall rates and leaves these out.
  std::vector<BetaBinomialLookOperatingCharacteristics> look_summaries;
  bool operator==(const BetaBinomialScenarioOperatingCharacteristics&) const = default;
};
// The rates under which the scenario was run are written next to the results, and the Markdown's
// scenario table is filled from them.
constexpr auto json_record(jr::tag<BetaBinomialScenarioOperatingCharacteristics>) {
  using S = BetaBinomialScenarioOperatingCharacteristics;
  return jr::record("BetaBinomialScenarioOperatingCharacteristics", jr::field("scenario_id", &S::scenario_id),
                    jr::field("p_control", &S::p_control), jr::field("p_treatment", &S::p_treatment),
                    jr::field("success_rate", &S::success_rate), jr::field("futility_rate", &S::futility_rate),
                    jr::field("no_decision_rate", &S::no_decision_rate),
                    jr::field("expected_total_sample_size", &S::expected_total_sample_size),
                    jr::field("look_summaries", &S::look_summaries));
}

// Differs from the beta-binomial record in the two assumed means. The rate members have the same
// names, which lets one template print the results table for both families.
struct NormalNormalScenarioOperatingCharacteristics {
  std::string scenario_id;
  double mean_control = 0.0;
  double mean_treatment = 0.0;
  double success_rate = 0.0;
  double futility_rate = 0.0;
  double no_decision_rate = 0.0;
  double expected_total_sample_size = 0.0;
  std::vector<NormalNormalLookOperatingCharacteristics> look_summaries;
  bool operator==(const NormalNormalScenarioOperatingCharacteristics&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalScenarioOperatingCharacteristics>) {
  using S = NormalNormalScenarioOperatingCharacteristics;
  return jr::record("NormalNormalScenarioOperatingCharacteristics", jr::field("scenario_id", &S::scenario_id),
                    jr::field("mean_control", &S::mean_control), jr::field("mean_treatment", &S::mean_treatment),
                    jr::field("success_rate", &S::success_rate), jr::field("futility_rate", &S::futility_rate),
                    jr::field("no_decision_rate", &S::no_decision_rate),
                    jr::field("expected_total_sample_size", &S::expected_total_sample_size),
                    jr::field("look_summaries", &S::look_summaries));
}

// One run over all scenarios of a design. Replicates and seed are stored with the figures because
// simulated values can be repeated only if both are known.
struct BetaBinomialOperatingCharacteristicsResult {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  std::uint64_t n_replicates = 0;
  std::uint64_t seed = 0;
  // Kept as a vector, and the Markdown prints rows in this order for both the scenario table and
  // the results table, so the two can be read side by side.
  std::vector<BetaBinomialScenarioOperatingCharacteristics> scenarios;
  bool operator==(const BetaBinomialOperatingCharacteristicsResult&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialOperatingCharacteristicsResult>) {
  using R = BetaBinomialOperatingCharacteristicsResult;
  return jr::record("BetaBinomialOperatingCharacteristicsResult", jr::field("schema_version", &R::schema_version),
                    jr::field("stability", &R::stability), jr::field("design_id", &R::design_id),
                    jr::field("n_replicates", &R::n_replicates), jr::field("seed", &R::seed),
                    jr::field("scenarios", &R::scenarios));
}

// Follows the beta-binomial result member for member, apart from the type of the scenarios.
struct NormalNormalOperatingCharacteristicsResult {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  std::uint64_t n_replicates = 0;
  std::uint64_t seed = 0;
  std::vector<NormalNormalScenarioOperatingCharacteristics> scenarios;
  bool operator==(const NormalNormalOperatingCharacteristicsResult&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalOperatingCharacteristicsResult>) {
  using R = NormalNormalOperatingCharacteristicsResult;
  return jr::record("NormalNormalOperatingCharacteristicsResult", jr::field("schema_version", &R::schema_version),
                    jr::field("stability", &R::stability), jr::field("design_id", &R::design_id),
                    jr::field("n_replicates", &R::n_replicates), jr::field("seed", &R::seed),
                    jr::field("scenarios", &R::scenarios));
}

// ---- posterior predictive forecast ----------------------------------------------------------

struct BetaBinomialPosteriorPredictiveLookSummary {
  // Refers to a look that lies after the one already analysed, so the ids in a forecast are a part
  // of the design's list and positions in the two lists need not match.
  std::string look_id;
  double conditional_stop_probability = 0.0;
  double conditional_success_probability = 0.0;
  double conditional_futility_probability = 0.0;
  bool operator==(const BetaBinomialPosteriorPredictiveLookSummary&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialPosteriorPredictiveLookSummary>) {
  using S = BetaBinomialPosteriorPredictiveLookSummary;
  return jr::record("BetaBinomialPosteriorPredictiveLookSummary", jr::field("look_id", &S::look_id),
                    jr::field("conditional_stop_probability", &S::conditional_stop_probability),
                    jr::field("conditional_success_probability", &S::conditional_success_probability),
                    jr::field("conditional_futility_probability", &S::conditional_futility_probability));
}

// The member names repeat those of the beta-binomial forecast row, since one renderer template
// prints both.
struct NormalNormalPosteriorPredictiveLookSummary {
  std::string look_id;
  double conditional_stop_probability = 0.0;
  double conditional_success_probability = 0.0;
  double conditional_futility_probability = 0.0;
  bool operator==(const NormalNormalPosteriorPredictiveLookSummary&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalPosteriorPredictiveLookSummary>) {
  using S = NormalNormalPosteriorPredictiveLookSummary;
  return jr::record("NormalNormalPosteriorPredictiveLookSummary", jr::field("look_id", &S::look_id),
                    jr::field("conditional_stop_probability", &S::conditional_stop_probability),
                    jr::field("conditional_success_probability", &S::conditional_success_probability),
                    jr::field("conditional_futility_probability", &S::conditional_futility_probability));
}

// Forecasts how a running trial will end, given the data so far. Unlike operating characteristics
// it assumes no fixed rates, so it has no scenarios; the uncertainty comes from the current
// posterior.
struct BetaBinomialPosteriorPredictiveResult {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  // The starting point of the forecast is stored with it. A design report also has a
  // current_analysis at its own level, so the analysis appears in both places.
  BetaBinomialDesignAnalysisResult current_analysis;
  std::uint64_t n_replicates = 0;
  std::uint64_t seed = 0;
  // A whole number held as a double, so that it can be subtracted from the expected total without
  // unsigned arithmetic: 137.5 expected in total with 80 so far leaves 57.5.
  double current_total_sample_size = 0.0;
  double expected_total_sample_size = 0.0;
  double expected_remaining_sample_size = 0.0;
  double eventual_success_probability = 0.0;
  double eventual_futility_probability = 0.0;
  double eventual_no_decision_probability = 0.0;
  // May be empty. The Markdown then prints a sentence saying that no future looks remain instead
  // of a table.
  std::vector<BetaBinomialPosteriorPredictiveLookSummary> future_look_summaries;
  bool operator==(const BetaBinomialPosteriorPredictiveResult&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialPosteriorPredictiveResult>) {
  using R = BetaBinomialPosteriorPredictiveResult;
  return jr::record("BetaBinomialPosteriorPredictiveResult", jr::field("schema_version", &R::schema_version),
                    jr::field("stability", &R::stability), jr::field("design_id", &R::design_id),
                    jr::field("current_analysis", &R::current_analysis), jr::field("n_replicates", &R::n_replicates),
                    jr::field("seed", &R::seed), jr::field("current_total_sample_size", &R::current_total_sample_size),
                    jr::field("expected_total_sample_size", &R::expected_total_sample_size),
                    jr::field("expected_remaining_sample_size", &R::expected_remaining_sample_size),
                    jr::field("eventual_success_probability", &R::eventual_success_probability),
                    jr::field("eventual_futility_probability", &R::eventual_futility_probability),
                    jr::field("eventual_no_decision_probability", &R::eventual_no_decision_probability),
                    jr::field("future_look_summaries", &R::future_look_summaries));
}

// The normal version of the forecast. Its sample sizes are doubles for the same reason: expected
// values are averages and need not be whole.
struct NormalNormalPosteriorPredictiveResult {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  NormalNormalDesignAnalysisResult current_analysis;
  std::uint64_t n_replicates = 0;
  std::uint64_t seed = 0;
  double current_total_sample_size = 0.0;
  double expected_total_sample_size = 0.0;
  double expected_remaining_sample_size = 0.0;
  double eventual_success_probability = 0.0;
  double eventual_futility_probability = 0.0;
  double eventual_no_decision_probability = 0.0;
  std::vector<NormalNormalPosteriorPredictiveLookSummary> future_look_summaries;
  bool operator==(const NormalNormalPosteriorPredictiveResult&) const = default;
};
// Reads leniently at its own level, while the look and observed data deep inside current_analysis
// keep their strict tables.
constexpr auto json_record(jr::tag<NormalNormalPosteriorPredictiveResult>) {
  using R = NormalNormalPosteriorPredictiveResult;
  return jr::record("NormalNormalPosteriorPredictiveResult", jr::field("schema_version", &R::schema_version),
                    jr::field("stability", &R::stability), jr::field("design_id", &R::design_id),
                    jr::field("current_analysis", &R::current_analysis), jr::field("n_replicates", &R::n_replicates),
                    jr::field("seed", &R::seed), jr::field("current_total_sample_size", &R::current_total_sample_size),
                    jr::field("expected_total_sample_size", &R::expected_total_sample_size),
                    jr::field("expected_remaining_sample_size", &R::expected_remaining_sample_size),
                    jr::field("eventual_success_probability", &R::eventual_success_probability),
                    jr::field("eventual_futility_probability", &R::eventual_futility_probability),
                    jr::field("eventual_no_decision_probability", &R::eventual_no_decision_probability),
                    jr::field("future_look_summaries", &R::future_look_summaries));
}

// ---- prior sensitivity ------------------------------------------------------------------------

struct BetaBinomialPriorSensitivityVariant {
  // The name under which the variant appears in the report, where it becomes variant_id.
  std::string id;
  // A variant states complete priors for both arms, not changes to those of the design. To vary
  // one arm alone, the other arm's prior has to be repeated unchanged.
  BetaPrior control_prior;
  BetaPrior treatment_prior;
  bool operator==(const BetaBinomialPriorSensitivityVariant&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialPriorSensitivityVariant>) {
  using V = BetaBinomialPriorSensitivityVariant;
  return jr::strict_record("BetaBinomialPriorSensitivityVariant", jr::field("id", &V::id),
                           jr::field("control_prior", &V::control_prior),
                           jr::field("treatment_prior", &V::treatment_prior));
}

// Replaces the priors and nothing else. The known standard deviations remain those of the design,
// so a campaign cannot test sensitivity to the likelihood.
struct NormalNormalPriorSensitivityVariant {
  std::string id;
  NormalPrior control_prior;
  NormalPrior treatment_prior;
  bool operator==(const NormalNormalPriorSensitivityVariant&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalPriorSensitivityVariant>) {
  using V = NormalNormalPriorSensitivityVariant;
  return jr::strict_record("NormalNormalPriorSensitivityVariant", jr::field("id", &V::id),
                           jr::field("control_prior", &V::control_prior),
                           jr::field("treatment_prior", &V::treatment_prior));
}

// A list of alternative priors with no design id, so the same campaign document can be used with
// any design of its family. Nothing here marks a baseline; that flag exists only in the results.
struct BetaBinomialPriorSensitivityCampaign {
  std::string schema_version;
  std::vector<BetaBinomialPriorSensitivityVariant> variants;
  bool operator==(const BetaBinomialPriorSensitivityCampaign&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialPriorSensitivityCampaign>) {
  using C = BetaBinomialPriorSensitivityCampaign;
  return jr::strict_record("BetaBinomialPriorSensitivityCampaign", jr::field("schema_version", &C::schema_version),
                           jr::field("variants", &C::variants));
}

// The campaign of the normal family. Since the variant types differ, a campaign cannot be combined
// with a design of the other family.
struct NormalNormalPriorSensitivityCampaign {
  std::string schema_version;
  std::vector<NormalNormalPriorSensitivityVariant> variants;
  bool operator==(const NormalNormalPriorSensitivityCampaign&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalPriorSensitivityCampaign>) {
  using C = NormalNormalPriorSensitivityCampaign;
  return jr::strict_record("NormalNormalPriorSensitivityCampaign", jr::field("schema_version", &C::schema_version),
                           jr::field("variants", &C::variants));
}

// One line of the sensitivity comparison, made from a forecast under this variant's priors and the
// baseline forecast. It flattens values of the nested analysis and the forecast into one level, so
// variants can be compared without walking through either.
struct BetaBinomialPriorSensitivityVariantResult {
  std::string variant_id;
  // Marks the reference explicitly, so readers need not rely on its position in the list or on its
  // id.
  bool is_baseline = false;
  BetaPrior control_prior;
  BetaPrior treatment_prior;
  double posterior_mean = 0.0;
  double posterior_probability_gt_margin = 0.0;
  RecommendedAction recommended_action = RecommendedAction::Continue;
  double eventual_success_probability = 0.0;
  double eventual_futility_probability = 0.0;
  double eventual_no_decision_probability = 0.0;
  double expected_total_sample_size = 0.0;
  double expected_remaining_sample_size = 0.0;
  // Uses the forecast's own row type, so a change to that record also changes the sensitivity
  // report.
  std::vector<BetaBinomialPosteriorPredictiveLookSummary> future_look_summaries;
  // Differences are the variant's value less the baseline's: 0.75 against a baseline of 0.5 is
  // shown as +0.250. Three measures have one; for others, such as futility, subtract the value in
  // the baseline row.
  double posterior_probability_delta_vs_baseline = 0.0;
  double eventual_success_probability_delta_vs_baseline = 0.0;
  double expected_total_sample_size_delta_vs_baseline = 0.0;
  bool operator==(const BetaBinomialPriorSensitivityVariantResult&) const = default;
};
// Unknown keys are ignored at this level but refused inside the two priors, whose tables are
// strict because they also serve as input documents.
constexpr auto json_record(jr::tag<BetaBinomialPriorSensitivityVariantResult>) {
  using V = BetaBinomialPriorSensitivityVariantResult;
  return jr::record(
      "BetaBinomialPriorSensitivityVariantResult", jr::field("variant_id", &V::variant_id),
      jr::field("is_baseline", &V::is_baseline), jr::field("control_prior", &V::control_prior),
      jr::field("treatment_prior", &V::treatment_prior), jr::field("posterior_mean", &V::posterior_mean),
      jr::field("posterior_probability_gt_margin", &V::posterior_probability_gt_margin),
      jr::field("recommended_action", &V::recommended_action),
      jr::field("eventual_success_probability", &V::eventual_success_probability),
      jr::field("eventual_futility_probability", &V::eventual_futility_probability),
      jr::field("eventual_no_decision_probability", &V::eventual_no_decision_probability),
      jr::field("expected_total_sample_size", &V::expected_total_sample_size),
      jr::field("expected_remaining_sample_size", &V::expected_remaining_sample_size),
      jr::field("future_look_summaries", &V::future_look_summaries),
      jr::field("posterior_probability_delta_vs_baseline", &V::posterior_probability_delta_vs_baseline),
      jr::field("eventual_success_probability_delta_vs_baseline", &V::eventual_success_probability_delta_vs_baseline),
      jr::field("expected_total_sample_size_delta_vs_baseline", &V::expected_total_sample_size_delta_vs_baseline));
}

// Matches the beta-binomial line except for the prior and look-row types. The template that prints
// the sensitivity table relies on the shared names.
struct NormalNormalPriorSensitivityVariantResult {
  std::string variant_id;
  bool is_baseline = false;
  NormalPrior control_prior;
  NormalPrior treatment_prior;
  double posterior_mean = 0.0;
  double posterior_probability_gt_margin = 0.0;
  RecommendedAction recommended_action = RecommendedAction::Continue;
  double eventual_success_probability = 0.0;
  double eventual_futility_probability = 0.0;
  double eventual_no_decision_probability = 0.0;
  double expected_total_sample_size = 0.0;
  double expected_remaining_sample_size = 0.0;
  std::vector<NormalNormalPosteriorPredictiveLookSummary> future_look_summaries;
  double posterior_probability_delta_vs_baseline = 0.0;
  double eventual_success_probability_delta_vs_baseline = 0.0;
  // Measured in observations, not as a probability, so it can be far larger than 1 and may be
  // negative when the variant's trials end earlier.
  double expected_total_sample_size_delta_vs_baseline = 0.0;
  bool operator==(const NormalNormalPriorSensitivityVariantResult&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalPriorSensitivityVariantResult>) {
  using V = NormalNormalPriorSensitivityVariantResult;
  return jr::record(
      "NormalNormalPriorSensitivityVariantResult", jr::field("variant_id", &V::variant_id),
      jr::field("is_baseline", &V::is_baseline), jr::field("control_prior", &V::control_prior),
      jr::field("treatment_prior", &V::treatment_prior), jr::field("posterior_mean", &V::posterior_mean),
      jr::field("posterior_probability_gt_margin", &V::posterior_probability_gt_margin),
      jr::field("recommended_action", &V::recommended_action),
      jr::field("eventual_success_probability", &V::eventual_success_probability),
      jr::field("eventual_futility_probability", &V::eventual_futility_probability),
      jr::field("eventual_no_decision_probability", &V::eventual_no_decision_probability),
      jr::field("expected_total_sample_size", &V::expected_total_sample_size),
      jr::field("expected_remaining_sample_size", &V::expected_remaining_sample_size),
      jr::field("future_look_summaries", &V::future_look_summaries),
      jr::field("posterior_probability_delta_vs_baseline", &V::posterior_probability_delta_vs_baseline),
      jr::field("eventual_success_probability_delta_vs_baseline", &V::eventual_success_probability_delta_vs_baseline),
      jr::field("expected_total_sample_size_delta_vs_baseline", &V::expected_total_sample_size_delta_vs_baseline));
}

// Look and observed data are stored once for the whole comparison, as every variant is judged on
// the same data and only the priors change. The same holds for the replicates and the seed.
struct BetaBinomialPriorSensitivityReport {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  BetaBinomialLook look;
  BetaBinomialObservedData observed;
  std::uint64_t n_replicates = 0;
  std::uint64_t seed = 0;
  std::vector<BetaBinomialPriorSensitivityVariantResult> variants;
  bool operator==(const BetaBinomialPriorSensitivityReport&) const = default;
};
// The variants keep their order on output, so the Markdown table and the JSON list agree row by
// row.
constexpr auto json_record(jr::tag<BetaBinomialPriorSensitivityReport>) {
  using R = BetaBinomialPriorSensitivityReport;
  return jr::record("BetaBinomialPriorSensitivityReport", jr::field("schema_version", &R::schema_version),
                    jr::field("stability", &R::stability), jr::field("design_id", &R::design_id),
                    jr::field("look", &R::look), jr::field("observed", &R::observed),
                    jr::field("n_replicates", &R::n_replicates), jr::field("seed", &R::seed),
                    jr::field("variants", &R::variants));
}

// Carries the look itself like the analysis result does, so the arm sizes behind the comparison
// are known without the design.
struct NormalNormalPriorSensitivityReport {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  NormalNormalLook look;
  NormalNormalObservedData observed;
  std::uint64_t n_replicates = 0;
  std::uint64_t seed = 0;
  std::vector<NormalNormalPriorSensitivityVariantResult> variants;
  bool operator==(const NormalNormalPriorSensitivityReport&) const = default;
};
constexpr auto json_record(jr::tag<NormalNormalPriorSensitivityReport>) {
  using R = NormalNormalPriorSensitivityReport;
  return jr::record("NormalNormalPriorSensitivityReport", jr::field("schema_version", &R::schema_version),
                    jr::field("stability", &R::stability), jr::field("design_id", &R::design_id),
                    jr::field("look", &R::look), jr::field("observed", &R::observed),
                    jr::field("n_replicates", &R::n_replicates), jr::field("seed", &R::seed),
                    jr::field("variants", &R::variants));
}

// ---- design report ----------------------------------------------------------------------------

struct BayesianDesignReportProvenance {
  // Identifies the software that produced the report. The Markdown prints name and version
  // together on one line.
  std::string software_name;
  std::string software_version;
  // The six schema strings run in the same order as the parameters of design_report_provenance.
  // They all have the same type, so exchanging two of them would compile and mislabel the report.
  std::string design_schema_version;
  std::string analysis_schema_version;
  std::string operating_characteristics_schema_version;
  std::string posterior_predictive_schema_version;
  std::string prior_sensitivity_campaign_schema_version;
  std::string prior_sensitivity_report_schema_version;
  // Repeats the simulation's seed, and the next member its replicates, so the head of the Markdown
  // page can show both without opening a result section.
  std::uint64_t simulation_seed = 0;
  std::uint64_t n_replicates = 0;
  bool operator==(const BayesianDesignReportProvenance&) const = default;
};
// Strict, unlike the result records: an unknown provenance key makes the whole report fail to
// read.
constexpr auto json_record(jr::tag<BayesianDesignReportProvenance>) {
  using P = BayesianDesignReportProvenance;
  return jr::strict_record(
      "BayesianDesignReportProvenance", jr::field("software_name", &P::software_name),
      jr::field("software_version", &P::software_version),
      jr::field("design_schema_version", &P::design_schema_version),
      jr::field("analysis_schema_version", &P::analysis_schema_version),
      jr::field("operating_characteristics_schema_version", &P::operating_characteristics_schema_version),
      jr::field("posterior_predictive_schema_version", &P::posterior_predictive_schema_version),
      jr::field("prior_sensitivity_campaign_schema_version", &P::prior_sensitivity_campaign_schema_version),
      jr::field("prior_sensitivity_report_schema_version", &P::prior_sensitivity_report_schema_version),
      jr::field("simulation_seed", &P::simulation_seed), jr::field("n_replicates", &P::n_replicates));
}

// Bundles the design with every result derived from it, so a page can be rendered from this record
// alone, without running a simulation again. The sections are independent values; the struct
// itself does not check that they belong to the same design.
struct BetaBinomialDesignReport {
  // The renderer compares this with the exact name of the beta-binomial report before anything
  // else, so a report with another value is not rendered.
  std::string schema_version;
  std::string stability;
  // Text for readers of the JSON form. The Markdown renderer writes its own family name and does
  // not consult this member.
  std::string design_family;
  // The complete input, not a reference to it. It is the one section that the renderer validates
  // before printing.
  BetaBinomialDesignSpec design_spec;
  BetaBinomialDesignAnalysisResult current_analysis;
  BetaBinomialOperatingCharacteristicsResult operating_characteristics;
  BetaBinomialPosteriorPredictiveResult posterior_predictive;
  BetaBinomialPriorSensitivityReport prior_sensitivity;
  BayesianDesignReportProvenance provenance;
  bool operator==(const BetaBinomialDesignReport&) const = default;
};
constexpr auto json_record(jr::tag<BetaBinomialDesignReport>) {
  using R = BetaBinomialDesignReport;
  // Strict at the report's own level, so a misspelt section name is refused, while most result
  // sections below it tolerate additional keys.
  return jr::strict_record(
      "BetaBinomialDesignReport", jr::field("schema_version", &R::schema_version),
      jr::field("stability", &R::stability), jr::field("design_family", &R::design_family),
      jr::field("design_spec", &R::design_spec), jr::field("current_analysis", &R::current_analysis),
      jr::field("operating_characteristics", &R::operating_characteristics),
      jr::field("posterior_predictive", &R::posterior_predictive),
      jr::field("prior_sensitivity", &R::prior_sensitivity), jr::field("provenance", &R::provenance));
}

// The normal counterpart, with the same section names, so the shared Markdown templates accept
// either report.
struct NormalNormalDesignReport {
  std::string schema_version;
  std::string stability;
  std::string design_family;
  NormalNormalDesignSpec design_spec;
  NormalNormalDesignAnalysisResult current_analysis;
  NormalNormalOperatingCharacteristicsResult operating_characteristics;
  NormalNormalPosteriorPredictiveResult posterior_predictive;
  NormalNormalPriorSensitivityReport prior_sensitivity;
  BayesianDesignReportProvenance provenance;
  bool operator==(const NormalNormalDesignReport&) const = default;
};
// Sections are written in this order, inputs first, then results, then provenance. In the array
// form the order is part of the format, so a new section in the middle would shift the later ones.
constexpr auto json_record(jr::tag<NormalNormalDesignReport>) {
  using R = NormalNormalDesignReport;
  return jr::strict_record(
      "NormalNormalDesignReport", jr::field("schema_version", &R::schema_version),
      jr::field("stability", &R::stability), jr::field("design_family", &R::design_family),
      jr::field("design_spec", &R::design_spec), jr::field("current_analysis", &R::current_analysis),
      jr::field("operating_characteristics", &R::operating_characteristics),
      jr::field("posterior_predictive", &R::posterior_predictive),
      jr::field("prior_sensitivity", &R::prior_sensitivity), jr::field("provenance", &R::provenance));
}

}  // namespace tl_inference::bayes_design
