// Two-arm Bayesian trial designs: validation, the conjugate analysis at a look, simulated
// operating characteristics, posterior predictive forecasts, prior-sensitivity campaigns, the
// design report and its Markdown form. Every operation validates its documents first and
// returns the first failure as an Error value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "support/rng.hpp"
#include "workflows/bayes_design/records.hpp"

namespace tl_inference::bayes_design {

using tl_core::Result;
using tl_core::Status;

// ---- validation ---------------------------------------------------------------------------

// "{name} must be finite and in [0,1]" unless 0 <= value <= 1.
Status validate_probability_unit_interval(std::string_view name, double value);
// "{name}.mean must be finite", then "{name}.sd must be finite and > 0".
Status validate_normal_prior(std::string_view name, const NormalPrior& prior);
Status validate(const BetaBinomialDesignSpec& spec);
Status validate(const NormalNormalDesignSpec& spec);
Status validate(const BetaBinomialPriorSensitivityCampaign& campaign);
Status validate(const NormalNormalPriorSensitivityCampaign& campaign);

// ---- analysis at a look ---------------------------------------------------------------------

// Posterior Beta(alpha + successes, beta + n_total - successes).
Result<std::pair<double, double>> posterior_from_counts(std::uint64_t successes, std::uint64_t n_total, double alpha,
                                                        double beta);
// Posterior mean and variance of an arm mean after n_total observations with known sd.
Result<std::pair<double, double>> posterior_from_normal_sample_mean(std::uint64_t n_total, double prior_mean,
                                                                    double prior_sd, double known_sd,
                                                                    double sample_mean);

// Pr(p_t - p_c > margin) for independent Beta posteriors by the 4096-point midpoint rule over
// the treatment quantiles; exactly 1 for margin <= -1 and 0 for margin >= 1.
double beta_probability_gt_margin(double alpha_c, double beta_c, double alpha_t, double beta_t, double margin);

Result<BetaBinomialDesignAnalysisResult> build_analysis_result(const BetaBinomialDesignSpec& spec,
                                                               const BetaBinomialLook& look,
                                                               BetaBinomialObservedData observed, double margin);
Result<NormalNormalDesignAnalysisResult> build_normal_normal_analysis_result(const NormalNormalDesignSpec& spec,
                                                                             const NormalNormalLook& look,
                                                                             NormalNormalObservedData observed,
                                                                             double margin);
Result<BetaBinomialDesignAnalysisResult> analyze_beta_binomial_design(const BetaBinomialDesignSpec& spec,
                                                                      const BetaBinomialObservedData& observed);
Result<NormalNormalDesignAnalysisResult> analyze_normal_normal_design(const NormalNormalDesignSpec& spec,
                                                                      const NormalNormalObservedData& observed);

// ---- random draws of the simulations ----------------------------------------------------------

Result<double> sample_beta_probability(double alpha, double beta, tl_support::ChaCha12Rng& rng);
Result<double> sample_normal_mean(double mean, double variance, tl_support::ChaCha12Rng& rng);
Result<double> sample_normal_sum(std::uint64_t n, double mean, double sd, tl_support::ChaCha12Rng& rng);

// ---- simulations ------------------------------------------------------------------------------

Result<BetaBinomialOperatingCharacteristicsResult> beta_binomial_operating_characteristics(
    const BetaBinomialDesignSpec& spec);
Result<NormalNormalOperatingCharacteristicsResult> normal_normal_operating_characteristics(
    const NormalNormalDesignSpec& spec);
Result<BetaBinomialPosteriorPredictiveResult> beta_binomial_posterior_predictive(
    const BetaBinomialDesignSpec& spec, const BetaBinomialObservedData& observed);
Result<NormalNormalPosteriorPredictiveResult> normal_normal_posterior_predictive(
    const NormalNormalDesignSpec& spec, const NormalNormalObservedData& observed);

// ---- prior sensitivity --------------------------------------------------------------------------

BetaBinomialPriorSensitivityVariantResult beta_prior_sensitivity_variant_result(
    std::string variant_id, bool is_baseline, const BetaBinomialPosteriorPredictiveResult& run,
    const BetaBinomialPosteriorPredictiveResult& baseline, const BetaPrior& control_prior,
    const BetaPrior& treatment_prior);
NormalNormalPriorSensitivityVariantResult normal_prior_sensitivity_variant_result(
    std::string variant_id, bool is_baseline, const NormalNormalPosteriorPredictiveResult& run,
    const NormalNormalPosteriorPredictiveResult& baseline, const NormalPrior& control_prior,
    const NormalPrior& treatment_prior);
Result<BetaBinomialPriorSensitivityReport> beta_binomial_prior_sensitivity(
    const BetaBinomialDesignSpec& spec, const BetaBinomialObservedData& observed,
    const BetaBinomialPriorSensitivityCampaign& campaign);
Result<NormalNormalPriorSensitivityReport> normal_normal_prior_sensitivity(
    const NormalNormalDesignSpec& spec, const NormalNormalObservedData& observed,
    const NormalNormalPriorSensitivityCampaign& campaign);

// ---- design report ------------------------------------------------------------------------------

// The software version written into provenance blocks (the module's own version).
std::string_view software_version();
BayesianDesignReportProvenance design_report_provenance(std::string design_schema, std::string analysis_schema,
                                                        std::string oc_schema, std::string predictive_schema,
                                                        std::string campaign_schema, std::string sensitivity_schema,
                                                        std::uint64_t simulation_seed, std::uint64_t n_replicates);
Result<BetaBinomialDesignReport> beta_binomial_design_report(const BetaBinomialDesignSpec& spec,
                                                             const BetaBinomialObservedData& observed,
                                                             const BetaBinomialPriorSensitivityCampaign& campaign);
Result<NormalNormalDesignReport> normal_normal_design_report(const NormalNormalDesignSpec& spec,
                                                             const NormalNormalObservedData& observed,
                                                             const NormalNormalPriorSensitivityCampaign& campaign);

// ---- Markdown -----------------------------------------------------------------------------------

// Fixed-point with three decimals of the exact binary value (ties to even), "-" whenever the
// sign bit is set; "NaN", "inf", "-inf". The signed form puts "+" before values with a clear
// sign bit.
std::string format_three_decimals(double x);
std::string format_signed_three_decimals(double x);
Result<std::string> render_beta_binomial_design_report_markdown(const BetaBinomialDesignReport& report);
Result<std::string> render_normal_normal_design_report_markdown(const NormalNormalDesignReport& report);

// ---- documents as text ------------------------------------------------------------------------

// Reads exactly one document of type T (object or array form, nesting at most 127 levels
// counting the document's own; ignored members may nest deeper).
// The error (kind Json) carries the reader's positioned message.
template <class T>
Result<T> read_document(std::string_view text) {
  jr::Parser p(text, jr::Parser::Limits{127, true});
  T v{};
  if (!jr::read_value(p, v) || !p.finish()) return std::unexpected(tl_core::json_error(p.take_error()));
  return v;
}

// Pretty-printed JSON (two spaces per level, keys in field order, no final line break).
template <class T>
std::string write_document(const T& v) {
  return tl_support::json_write::to_string(v, tl_support::json_write::JsonStyle::pretty);
}

}  // namespace tl_inference::bayes_design
