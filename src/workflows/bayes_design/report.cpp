// Prior-sensitivity campaigns and the design report.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/pool.hpp"
#include "workflows/bayes_design/design.hpp"

#ifndef TL_VERSION
#error "TL_VERSION must be defined by the build"
#endif

namespace tl_inference::bayes_design {

namespace {

// Flattens one forecast into a report row and sets it against the baseline forecast. The priors
// are separate arguments because they are taken from the spec or the campaign, not from the
// forecast. Passing the baseline as both run and base, as the baseline row and the skipped
// variants do, makes the three deltas zero for finite figures.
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
  // Deltas are variant minus baseline, so a positive value means the variant's figure is higher:
  // probabilities of 0.97 and 0.95 give 0.02, and expected sizes of 180 and 200 give -20.
  v.posterior_probability_delta_vs_baseline =
      effect.posterior_probability_gt_margin -
      base.current_analysis.posterior.effect_difference.posterior_probability_gt_margin;
  v.eventual_success_probability_delta_vs_baseline =
      run.eventual_success_probability - base.eventual_success_probability;
  v.expected_total_sample_size_delta_vs_baseline = run.expected_total_sample_size - base.expected_total_sample_size;
  return v;
}

// Whether a variant's forecast is the baseline's: the same priors give the same figures (same
// documents otherwise, same seed), so it is not run twice.
template <class Spec, class Variant>
bool same_priors(const Spec& spec, const Variant& v) {
  // Both arms must match; a variant that changes just one of the two priors still gets a forecast
  // of its own.
  return v.control_prior == spec.control_prior && v.treatment_prior == spec.treatment_prior;
}

// The forecasts of one campaign are independent (each draws from its own generator seeded from
// the design), so they run side by side on the pool; task i < n is variant i's forecast. A
// variant with the design's priors is left empty: its forecast is the baseline.
template <class Spec, class Campaign, class Forecast, class Run>
std::vector<std::optional<Result<Forecast>>> variant_forecasts(const Spec& spec, const Campaign& campaign, Run run,
                                                               std::size_t extra_tasks, auto extra) {
  const std::size_t n = campaign.variants.size();
  // One slot per variant, sized before the tasks start, so a task writes to its own element and
  // the vector does not move its storage while they run. Extra tasks have no slot here and must
  // hand back their results through what they capture.
  std::vector<std::optional<Result<Forecast>>> results(n);
  tl_support::pool::parallel_for_index(n + extra_tasks, [&](std::size_t i) {
    // Indices from n upwards belong to the caller and are renumbered from zero: with 3 variants
    // and 2 extra tasks, i = 3 and i = 4 become extra(0) and extra(1).
    if (i >= n) return extra(i - n);
    if (same_priors(spec, campaign.variants[i])) return;
    // The task changes a copy, since spec is shared with the tasks running beside it. Just the two
    // priors differ, so the looks, rules and seed stay those of the design.
    Spec copy = spec;
    copy.control_prior = campaign.variants[i].control_prior;
    copy.treatment_prior = campaign.variants[i].treatment_prior;
    results[i].emplace(run(copy));
  });
  return results;
}

// Builds the report from finished forecasts and computes none itself. runs must line up with
// campaign.variants index by index. The baseline row comes first, then the variants in campaign
// order, and the slots of runs are emptied on the way.
template <class Report, class VariantResult, class Spec, class Observed, class Campaign, class Forecast>
Result<Report> assemble_sensitivity(const Spec& spec, const Observed& observed, const Campaign& campaign,
                                    const Forecast& baseline, std::vector<std::optional<Result<Forecast>>>& runs,
                                    const char* schema) {
  Report rep;
  rep.schema_version = schema;
  rep.stability = "research-grade";
  rep.design_id = spec.design_id;
  // The look, replicate count and seed are read from the baseline forecast, which has already
  // resolved the observed look and the optional simulation block.
  rep.look = baseline.current_analysis.look;
  rep.observed = observed;
  rep.n_replicates = baseline.n_replicates;
  rep.seed = baseline.seed;
  rep.variants.reserve(campaign.variants.size() + 1);
  rep.variants.push_back(
      variant_result<VariantResult>("baseline", true, baseline, baseline, spec.control_prior, spec.treatment_prior));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& v = campaign.variants[i];
    // An empty slot means the variant has the design's priors. Its row still appears under its own
    // id, with the baseline's figures and is_baseline false, so the report has one row per variant
    // plus one.
    if (!runs[i]) {
      rep.variants.push_back(
          variant_result<VariantResult>(v.id, false, baseline, baseline, v.control_prior, v.treatment_prior));
      continue;
    }
    // Slots are checked in campaign order, so if the first and third variants both fail, the first
    // one's error is returned, whichever task finished earlier. Rows built so far are dropped with
    // rep.
    if (!*runs[i]) return std::unexpected(std::move(*runs[i]).error());
    rep.variants.push_back(
        variant_result<VariantResult>(v.id, false, **runs[i], baseline, v.control_prior, v.treatment_prior));
    // The row holds copies of the figures, so the forecast can be released here instead of being
    // held until the last row is built.
    runs[i].reset();
  }
  return rep;
}

// The campaign: the baseline forecast and every variant's, computed together; failures are
// reported in the order baseline, then variants in campaign order. `extra` runs further tasks
// of the caller beside them.
template <class Report, class VariantResult, class Spec, class Observed, class Campaign, class Forecast, class Run>
Result<Report> campaign_run(const Spec& spec, const Observed& observed, const Campaign& campaign, Run run,
                            const char* schema, std::optional<Result<Forecast>>& baseline, std::size_t extra_tasks,
                            auto extra) {
  // The baseline takes the first index after the variants, hence the + 1, and the caller's tasks
  // follow it. With 3 variants and one caller task, indices 0 to 2 are variants, 3 is the baseline
  // and 4 is the caller's. run is called from several tasks at once, so it must not change shared
  // state.
  auto runs = variant_forecasts<Spec, Campaign, Forecast>(spec, campaign, run, extra_tasks + 1, [&](std::size_t i) {
    if (i == 0)
      baseline.emplace(run(spec));
    else
      extra(i - 1);
  });
  // The error is copied rather than moved because the slot belongs to the caller, and
  // design_report reads the same error again afterwards.
  if (!*baseline) return std::unexpected(baseline->error());
  return assemble_sensitivity<Report, VariantResult>(spec, observed, campaign, **baseline, runs, schema);
}

}  // namespace

// Gives the Beta family a non-template entry to the shared row builder. The deltas compare like
// with like when both forecasts come from the same design and observed data.
BetaBinomialPriorSensitivityVariantResult beta_prior_sensitivity_variant_result(
    std::string variant_id, bool is_baseline, const BetaBinomialPosteriorPredictiveResult& run,
    const BetaBinomialPosteriorPredictiveResult& baseline, const BetaPrior& control_prior,
    const BetaPrior& treatment_prior) {
  return variant_result<BetaBinomialPriorSensitivityVariantResult>(std::move(variant_id), is_baseline, run, baseline,
                                                                   control_prior, treatment_prior);
}

// The Normal counterpart goes through the same template, so a change to variant_result alters the
// rows of both families.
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
  // Both documents are checked before a task starts, so an invalid one costs no simulation and its
  // error comes ahead of forecast errors.
  TL_TRY_VOID(validate(spec));
  TL_TRY_VOID(validate(campaign));
  // campaign_run fills this slot. Its type also fixes the Forecast template parameter, which the
  // call below does not name.
  std::optional<Result<BetaBinomialPosteriorPredictiveResult>> baseline;
  // With 0 extra tasks the trailing lambda is never called; it is passed because the parameter has
  // no default.
  return campaign_run<BetaBinomialPriorSensitivityReport, BetaBinomialPriorSensitivityVariantResult>(
      spec, observed, campaign,
      [&](const BetaBinomialDesignSpec& s) { return beta_binomial_posterior_predictive(s, observed); },
      "talvoris_beta_binomial_prior_sensitivity_report_v0", baseline, 0, [](std::size_t) {});
}

// Takes the same path as the beta-binomial campaign with its own forecast function. A design
// without a simulation block ends in an error, since the forecast refuses it.
Result<NormalNormalPriorSensitivityReport> normal_normal_prior_sensitivity(
    const NormalNormalDesignSpec& spec, const NormalNormalObservedData& observed,
    const NormalNormalPriorSensitivityCampaign& campaign) {
  TL_TRY_VOID(validate(spec));
  TL_TRY_VOID(validate(campaign));
  std::optional<Result<NormalNormalPosteriorPredictiveResult>> baseline;
  return campaign_run<NormalNormalPriorSensitivityReport, NormalNormalPriorSensitivityVariantResult>(
      spec, observed, campaign,
      [&](const NormalNormalDesignSpec& s) { return normal_normal_posterior_predictive(s, observed); },
      "talvoris_normal_normal_prior_sensitivity_report_v0", baseline, 0, [](std::size_t) {});
}

std::string_view software_version() { return TL_VERSION; }

// The values are passed on by position. Six neighbouring strings and two neighbouring integers
// share a type, so swapping two of them, such as the seed and the replicate count, would still
// compile.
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

namespace {

// The report's steps are independent computations from the same documents: the forecast with
// the design's priors (which is also the campaign's baseline: same inputs, same seed, same
// figures), the operating characteristics and every variant's forecast run side by side; the
// first failure is reported in the order forecast, operating characteristics, variants.
template <class Report, class VariantResult, class SensitivityReport, class Spec, class Observed, class Campaign,
          class Forecast, class Oc>
Result<Report> design_report(const Spec& spec, const Observed& observed, const Campaign& campaign, auto forecast,
                             auto characteristics, const char* sensitivity_schema) {
  // campaign_run does not validate, so both checks have to come before it.
  TL_TRY_VOID(validate(spec));
  TL_TRY_VOID(validate(campaign));
  std::optional<Result<Forecast>> baseline;
  std::optional<Result<Oc>> oc;
  // The single extra task computes the operating characteristics and stores them in oc, so its
  // index is ignored. The forecast lands in baseline, where it serves both as the campaign's
  // reference and as the report's own forecast.
  auto sensitivity = campaign_run<SensitivityReport, VariantResult>(
      spec, observed, campaign, [&](const Spec& s) { return forecast(s, observed); }, sensitivity_schema, baseline, 1,
      [&](std::size_t) { oc.emplace(characteristics(spec)); });
  // campaign_run starts the tasks before it can return an error, so both slots are filled even
  // when sensitivity failed. Testing oc ahead of sensitivity puts its failure before a variant's;
  // a baseline failure, which sensitivity also carries, is caught first.
  if (!*baseline) return std::unexpected(baseline->error());
  if (!*oc) return std::unexpected(oc->error());
  if (!sensitivity) return std::unexpected(std::move(sensitivity).error());
  Report r;
  r.stability = "research-grade";
  r.design_spec = spec;
  // This copy must come before the forecast is moved into posterior_predictive below, because it
  // reads from the same object.
  r.current_analysis = (*baseline)->current_analysis;
  r.operating_characteristics = std::move(**oc);
  r.posterior_predictive = std::move(**baseline);
  r.prior_sensitivity = std::move(*sensitivity);
  return r;
}

}  // namespace

Result<BetaBinomialDesignReport> beta_binomial_design_report(const BetaBinomialDesignSpec& spec,
                                                             const BetaBinomialObservedData& observed,
                                                             const BetaBinomialPriorSensitivityCampaign& campaign) {
  // The inner parentheses keep the commas of the template argument list from being read as
  // separators of macro arguments.
  auto r = TL_TRY((design_report<BetaBinomialDesignReport, BetaBinomialPriorSensitivityVariantResult,
                                 BetaBinomialPriorSensitivityReport, BetaBinomialDesignSpec, BetaBinomialObservedData,
                                 BetaBinomialPriorSensitivityCampaign, BetaBinomialPosteriorPredictiveResult,
                                 BetaBinomialOperatingCharacteristicsResult>(
      spec, observed, campaign,
      [](const BetaBinomialDesignSpec& s, const BetaBinomialObservedData& o) {
        return beta_binomial_posterior_predictive(s, o);
      },
      [](const BetaBinomialDesignSpec& s) { return beta_binomial_operating_characteristics(s); },
      "talvoris_beta_binomial_prior_sensitivity_report_v0")));
  // design_report leaves the schema version, family and provenance unset because they differ by
  // family; they are filled in here.
  r.schema_version = "talvoris_beta_binomial_design_report_v0";
  r.design_family = "beta_binomial";
  // The sensitivity report name must equal the one passed to design_report above, and the
  // operating characteristics and forecast names must equal those their simulations write.
  // simulation can be dereferenced because a design without it has already failed in the forecast.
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
  // Differs from the beta-binomial report in its types, its two simulation functions and its
  // names; the order of steps and of failures comes from the shared template.
  auto r = TL_TRY((design_report<NormalNormalDesignReport, NormalNormalPriorSensitivityVariantResult,
                                 NormalNormalPriorSensitivityReport, NormalNormalDesignSpec, NormalNormalObservedData,
                                 NormalNormalPriorSensitivityCampaign, NormalNormalPosteriorPredictiveResult,
                                 NormalNormalOperatingCharacteristicsResult>(
      spec, observed, campaign,
      [](const NormalNormalDesignSpec& s, const NormalNormalObservedData& o) {
        return normal_normal_posterior_predictive(s, o);
      },
      [](const NormalNormalDesignSpec& s) { return normal_normal_operating_characteristics(s); },
      "talvoris_normal_normal_prior_sensitivity_report_v0")));
  r.schema_version = "talvoris_normal_normal_design_report_v0";
  r.design_family = "normal_normal";
  // As for the beta-binomial report, reading simulation depends on the TL_TRY above having
  // returned early when the block is absent.
  r.provenance = design_report_provenance(
      "talvoris_normal_normal_design_v0", "talvoris_normal_normal_design_analysis_v0",
      "talvoris_normal_normal_operating_characteristics_v0", "talvoris_normal_normal_posterior_predictive_v0",
      "talvoris_normal_normal_prior_sensitivity_campaign_v0", "talvoris_normal_normal_prior_sensitivity_report_v0",
      spec.simulation->seed, spec.simulation->n_replicates);
  return r;
}

}  // namespace tl_inference::bayes_design
