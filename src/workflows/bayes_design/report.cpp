// Prior-sensitivity campaigns and the design report.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/pool.hpp"
#include "workflows/bayes_design/design.hpp"
#include "workflows/bayes_design/internal.hpp"

#ifndef TL_VERSION
#error "TL_VERSION must be defined by the build"
#endif

namespace tl_inference::bayes_design {

namespace {

template <class VariantResult, class Forecast, class Prior>
VariantResult variant_result(std::string id, bool is_baseline, const Forecast& run, const Forecast& base,
                             const Prior& control, const Prior& treatment) {
  VariantResult v;
  v.variant_id = std::move(id);
  v.is_baseline = is_baseline;
  v.control_prior = control;
  v.treatment_prior = treatment;
  const auto& effect = run.current_analysis.posterior.effect_difference;
  v.posterior_mean = effect.posterior_mean;
  v.posterior_probability_gt_margin = effect.posterior_probability_gt_margin;
  v.recommended_action = run.current_analysis.decision.recommended_action;
  v.eventual_success_probability = run.eventual_success_probability;
  v.eventual_futility_probability = run.eventual_futility_probability;
  v.eventual_no_decision_probability = run.eventual_no_decision_probability;
  v.expected_total_sample_size = run.expected_total_sample_size;
  v.expected_remaining_sample_size = run.expected_remaining_sample_size;
  v.future_look_summaries = run.future_look_summaries;
  v.posterior_probability_delta_vs_baseline =
      effect.posterior_probability_gt_margin -
      base.current_analysis.posterior.effect_difference.posterior_probability_gt_margin;
  v.eventual_success_probability_delta_vs_baseline =
      run.eventual_success_probability - base.eventual_success_probability;
  v.expected_total_sample_size_delta_vs_baseline = run.expected_total_sample_size - base.expected_total_sample_size;
  return v;
}

// The variants' forecasts are independent (each draws from its own generator seeded from the
// design), so they run side by side on the pool; the first failure in campaign order wins.
template <class Spec, class Campaign, class Forecast, class Run>
Result<std::vector<Forecast>> variant_forecasts(const Spec& spec, const Campaign& campaign, Run run) {
  const std::size_t n = campaign.variants.size();
  std::vector<std::optional<Result<Forecast>>> results(n);
  tl_support::pool::parallel_for_index(n, [&](std::size_t i) {
    Spec copy = spec;
    copy.control_prior = campaign.variants[i].control_prior;
    copy.treatment_prior = campaign.variants[i].treatment_prior;
    results[i].emplace(run(copy));
  });
  std::vector<Forecast> out;
  out.reserve(n);
  for (auto& r : results) {
    if (!*r) return std::unexpected(std::move(*r).error());
    out.push_back(std::move(**r));
  }
  return out;
}

template <class Report, class Spec, class Observed, class Campaign, class Forecast, class VariantResult>
Result<Report> sensitivity_with(const Spec& spec, const Observed& observed, const Campaign& campaign,
                                const Forecast& baseline, const char* schema, auto run) {
  const auto forecasts = TL_TRY((variant_forecasts<Spec, Campaign, Forecast>(spec, campaign, run)));
  Report rep;
  rep.schema_version = schema;
  rep.stability = "research-grade";
  rep.design_id = spec.design_id;
  rep.look = baseline.current_analysis.look;
  rep.observed = observed;
  rep.n_replicates = baseline.n_replicates;
  rep.seed = baseline.seed;
  rep.variants.reserve(campaign.variants.size() + 1);
  rep.variants.push_back(
      variant_result<VariantResult>("baseline", true, baseline, baseline, spec.control_prior, spec.treatment_prior));
  for (std::size_t i = 0; i < forecasts.size(); ++i) {
    const auto& v = campaign.variants[i];
    rep.variants.push_back(
        variant_result<VariantResult>(v.id, false, forecasts[i], baseline, v.control_prior, v.treatment_prior));
  }
  return rep;
}

Result<BetaBinomialPriorSensitivityReport> beta_sensitivity(const BetaBinomialDesignSpec& spec,
                                                            const BetaBinomialObservedData& observed,
                                                            const BetaBinomialPriorSensitivityCampaign& campaign,
                                                            const BetaBinomialPosteriorPredictiveResult& baseline) {
  return sensitivity_with<BetaBinomialPriorSensitivityReport, BetaBinomialDesignSpec, BetaBinomialObservedData,
                          BetaBinomialPriorSensitivityCampaign, BetaBinomialPosteriorPredictiveResult,
                          BetaBinomialPriorSensitivityVariantResult>(
      spec, observed, campaign, baseline, "talvoris_beta_binomial_prior_sensitivity_report_v0",
      [&](const BetaBinomialDesignSpec& s) { return beta_binomial_posterior_predictive(s, observed); });
}

Result<NormalNormalPriorSensitivityReport> normal_sensitivity(const NormalNormalDesignSpec& spec,
                                                              const NormalNormalObservedData& observed,
                                                              const NormalNormalPriorSensitivityCampaign& campaign,
                                                              const NormalNormalPosteriorPredictiveResult& baseline) {
  return sensitivity_with<NormalNormalPriorSensitivityReport, NormalNormalDesignSpec, NormalNormalObservedData,
                          NormalNormalPriorSensitivityCampaign, NormalNormalPosteriorPredictiveResult,
                          NormalNormalPriorSensitivityVariantResult>(
      spec, observed, campaign, baseline, "talvoris_normal_normal_prior_sensitivity_report_v0",
      [&](const NormalNormalDesignSpec& s) { return normal_normal_posterior_predictive(s, observed); });
}

}  // namespace

BetaBinomialPriorSensitivityVariantResult beta_prior_sensitivity_variant_result(
    std::string variant_id, bool is_baseline, const BetaBinomialPosteriorPredictiveResult& run,
    const BetaBinomialPosteriorPredictiveResult& baseline, const BetaPrior& control_prior,
    const BetaPrior& treatment_prior) {
  return variant_result<BetaBinomialPriorSensitivityVariantResult>(std::move(variant_id), is_baseline, run, baseline,
                                                                   control_prior, treatment_prior);
}

NormalNormalPriorSensitivityVariantResult normal_prior_sensitivity_variant_result(
    std::string variant_id, bool is_baseline, const NormalNormalPosteriorPredictiveResult& run,
    const NormalNormalPosteriorPredictiveResult& baseline, const NormalPrior& control_prior,
    const NormalPrior& treatment_prior) {
  return variant_result<NormalNormalPriorSensitivityVariantResult>(std::move(variant_id), is_baseline, run, baseline,
                                                                   control_prior, treatment_prior);
}

Result<BetaBinomialPriorSensitivityReport> beta_binomial_prior_sensitivity(
    const BetaBinomialDesignSpec& spec, const BetaBinomialObservedData& observed,
    const BetaBinomialPriorSensitivityCampaign& campaign) {
  TL_TRY_VOID(validate(spec));
  TL_TRY_VOID(validate(campaign));
  const auto baseline = TL_TRY(beta_binomial_posterior_predictive(spec, observed));
  return beta_sensitivity(spec, observed, campaign, baseline);
}

Result<NormalNormalPriorSensitivityReport> normal_normal_prior_sensitivity(
    const NormalNormalDesignSpec& spec, const NormalNormalObservedData& observed,
    const NormalNormalPriorSensitivityCampaign& campaign) {
  TL_TRY_VOID(validate(spec));
  TL_TRY_VOID(validate(campaign));
  const auto baseline = TL_TRY(normal_normal_posterior_predictive(spec, observed));
  return normal_sensitivity(spec, observed, campaign, baseline);
}

std::string_view software_version() { return TL_VERSION; }

BayesianDesignReportProvenance design_report_provenance(std::string design_schema, std::string analysis_schema,
                                                        std::string oc_schema, std::string predictive_schema,
                                                        std::string campaign_schema, std::string sensitivity_schema,
                                                        std::uint64_t simulation_seed, std::uint64_t n_replicates) {
  return BayesianDesignReportProvenance{"talvoris",
                                        std::string(software_version()),
                                        std::move(design_schema),
                                        std::move(analysis_schema),
                                        std::move(oc_schema),
                                        std::move(predictive_schema),
                                        std::move(campaign_schema),
                                        std::move(sensitivity_schema),
                                        simulation_seed,
                                        n_replicates};
}

// The forecast with the design's own priors is the report's forecast and the campaign's
// baseline alike (same inputs, same seed, same figures), so it is computed once; the operating
// characteristics share its decision cache.
Result<BetaBinomialDesignReport> beta_binomial_design_report(const BetaBinomialDesignSpec& spec,
                                                             const BetaBinomialObservedData& observed,
                                                             const BetaBinomialPriorSensitivityCampaign& campaign) {
  TL_TRY_VOID(validate(spec));
  TL_TRY_VOID(validate(campaign));
  detail::BetaBinomialDecider decider(spec);
  auto forecast = TL_TRY(detail::beta_binomial_forecast(spec, observed, decider));
  auto oc = TL_TRY(detail::beta_binomial_oc(spec, decider));
  auto sensitivity = TL_TRY(beta_sensitivity(spec, observed, campaign, forecast));
  BetaBinomialDesignReport r;
  r.schema_version = "talvoris_beta_binomial_design_report_v0";
  r.stability = "research-grade";
  r.design_family = "beta_binomial";
  r.design_spec = spec;
  r.current_analysis = forecast.current_analysis;
  r.operating_characteristics = std::move(oc);
  r.posterior_predictive = std::move(forecast);
  r.prior_sensitivity = std::move(sensitivity);
  r.provenance = design_report_provenance(
      "talvoris_beta_binomial_design_v0", "talvoris_beta_binomial_design_analysis_v0",
      "talvoris_beta_binomial_operating_characteristics_v0", "talvoris_beta_binomial_posterior_predictive_v0",
      "talvoris_beta_binomial_prior_sensitivity_campaign_v0", "talvoris_beta_binomial_prior_sensitivity_report_v0",
      spec.simulation->seed, spec.simulation->n_replicates);
  return r;
}

Result<NormalNormalDesignReport> normal_normal_design_report(const NormalNormalDesignSpec& spec,
                                                             const NormalNormalObservedData& observed,
                                                             const NormalNormalPriorSensitivityCampaign& campaign) {
  TL_TRY_VOID(validate(spec));
  TL_TRY_VOID(validate(campaign));
  auto forecast = TL_TRY(detail::normal_normal_forecast(spec, observed));
  auto oc = TL_TRY(detail::normal_normal_oc(spec));
  auto sensitivity = TL_TRY(normal_sensitivity(spec, observed, campaign, forecast));
  NormalNormalDesignReport r;
  r.schema_version = "talvoris_normal_normal_design_report_v0";
  r.stability = "research-grade";
  r.design_family = "normal_normal";
  r.design_spec = spec;
  r.current_analysis = forecast.current_analysis;
  r.operating_characteristics = std::move(oc);
  r.posterior_predictive = std::move(forecast);
  r.prior_sensitivity = std::move(sensitivity);
  r.provenance = design_report_provenance(
      "talvoris_normal_normal_design_v0", "talvoris_normal_normal_design_analysis_v0",
      "talvoris_normal_normal_operating_characteristics_v0", "talvoris_normal_normal_posterior_predictive_v0",
      "talvoris_normal_normal_prior_sensitivity_campaign_v0", "talvoris_normal_normal_prior_sensitivity_report_v0",
      spec.simulation->seed, spec.simulation->n_replicates);
  return r;
}

}  // namespace tl_inference::bayes_design
