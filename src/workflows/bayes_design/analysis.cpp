// The conjugate analysis at a look: posteriors, equal-tailed intervals, Pr(effect > margin) and
// the decision.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "support/numtext.hpp"
#include "support/special.hpp"
#include "workflows/bayes_design/decide.hpp"
#include "workflows/bayes_design/design.hpp"

namespace tl_inference::bayes_design {

namespace sp = tl_support::special;
using tl_core::computation_error;
using tl_core::validation_error;
using tl_support::fmt_float;

// These strings are also what json_write_value emits, so they must stay equal to kNames in
// json_read_value or written results no longer read back.
const char* action_name(RecommendedAction a) {
  switch (a) {
    case RecommendedAction::StopForSuccess:
      return "stop_for_success";
    case RecommendedAction::StopForFutility:
      return "stop_for_futility";
    case RecommendedAction::Continue:
      break;
  }
  return "continue";
}

bool json_read_value(jr::Parser& p, RecommendedAction& out) {
  static constexpr std::string_view kNames[] = {"continue", "stop_for_success", "stop_for_futility"};
  std::size_t index = 0;
  if (!p.read_variant(kNames, index)) return false;
  // The position in kNames is cast straight to the enumeration, so the names must stand in the
  // order of the enumerators' values.
  out = static_cast<RecommendedAction>(index);
  return true;
}

void json_write_value(tl_support::json_write::Writer& w, const RecommendedAction& a) { w.string(action_name(a)); }

namespace detail {

Flags decision_flags(double p, double success_threshold, double futility_threshold) {
  return {p >= success_threshold, p <= futility_threshold};
}

double beta_quantile(double a, double b, double q) { return sp::ibeta_inv(a, b, q); }

// The probability that the control rate lies below t - margin. Arguments at or outside the ends of
// [0, 1] are answered directly: t = 0.05 with margin 0.1 gives 0, while t = 0.6 gives the integral
// up to 0.5.
double beta_term(double alpha_c, double beta_c, double t, double margin) {
  const double d = t - margin;
  if (d <= 0.0) return 0.0;
  if (d >= 1.0) return 1.0;
  return sp::ibeta(alpha_c, beta_c, d);
}

// A NaN fails both comparisons and is returned unchanged.
double clamp_unit(double p) { return p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p); }

// Uses Pr(X > margin) = 1 - erfc(z) / 2; a mean equal to the margin gives z = 0, erfc 1 and so
// 0.5. NormalNormalDecider settles flags from this same z, so a change to the formula must be made
// there too.
double normal_probability_gt_margin(double mu_d, double sd_d, double margin) {
  const double z = (mu_d - margin) / (sd_d * kSqrt2);
  if (z == INFINITY) return 1.0;
  if (z == -INFINITY) return 0.0;
  return 1.0 - 0.5 * sp::erfc(z);
}

}  // namespace detail

namespace {

using detail::Flags;

// Only the first bad shape is named, so when both are bad the message speaks of A.
Status check_beta(double a, double b) {
  const char* reason = nullptr;
  if (!tl_support::positive_finite(a))
    reason = "Shape A is NaN, infinite, zero or negative";
  else if (!tl_support::positive_finite(b))
    reason = "Shape B is NaN, infinite, zero or negative";
  if (!reason) return {};
  return computation_error("failed to construct Beta(" + fmt_float(a) + ", " + fmt_float(b) + "): " + reason);
}

// Writing !(sd > 0.0) also catches a NaN, which sd <= 0.0 would let through.
Status check_normal(double mu, double sd) {
  const char* reason = nullptr;
  if (std::isnan(mu))
    reason = "Mean is NaN";
  else if (!(sd > 0.0))
    reason = "Standard deviation is NaN, zero or less than zero";
  if (!reason) return {};
  return computation_error("failed to construct Normal(" + fmt_float(mu) + ", " + fmt_float(sd) + "): " + reason);
}

// mu - sd * sqrt(2) * erfc^-1(2q), with erfc^-1 infinite at the ends of its domain.
double normal_quantile(double mu, double sd, double q) {
  // For q = 0.025, y is 0.05 and e about 1.386, which gives mu - 1.96 sd. At q = 0 e is +infinity
  // and the quantile -infinity; q = 1 gives the opposite.
  const double y = 2.0 * q;
  const double e = y <= 0.0 ? INFINITY : (y >= 2.0 ? -INFINITY : sp::erfc_inv(y));
  return mu - sd * detail::kSqrt2 * e;
}

// Success is tested first, so it wins when both flags are set; the summary still carries both
// flags.
RecommendedAction action_of(Flags f) {
  if (f.success) return RecommendedAction::StopForSuccess;
  if (f.futility) return RecommendedAction::StopForFutility;
  return RecommendedAction::Continue;
}

// The summary is filled by position, so both Decision types must declare their members in this
// order. The last four values are doubles, and swapping two of them would still compile.
template <class Decision, class Rules>
Decision decision_summary(double p, const Rules& rules, double margin) {
  const double s = rules.success.posterior_probability_threshold;
  const double f = rules.futility.posterior_probability_threshold;
  const Flags flags = detail::decision_flags(p, s, f);
  return Decision{flags.success, flags.futility, action_of(flags), p, s, f, margin};
}

template <class Look>
Look copy_look(const Look& look) {
  return Look{look.id, look.n_control, look.n_treatment};
}

}  // namespace

// Conjugate update: successes add to alpha, failures to beta. A Beta(1, 1) prior with 7 successes
// out of 10 becomes Beta(8, 4).
Result<std::pair<double, double>> posterior_from_counts(std::uint64_t successes, std::uint64_t n_total, double alpha,
                                                        double beta) {
  // This must come before the subtraction below, which is unsigned: 5 successes out of 3 would
  // wrap round to an enormous count of failures.
  if (successes > n_total)
    return validation_error("successes must be <= n_total, got " + std::to_string(successes) + " > " +
                            std::to_string(n_total));
  return std::pair{alpha + static_cast<double>(successes), beta + static_cast<double>(n_total - successes)};
}

// Weighs the prior and the sample by their precisions and returns the mean and the variance, not
// the standard deviation. With prior mean 0 and sd 1, known sd 2, and 4 observations averaging 3,
// v = 1 / (1 + 4/4) = 0.5 and mu = 0.5 * (0 + 12/4) = 1.5.
Result<std::pair<double, double>> posterior_from_normal_sample_mean(std::uint64_t n_total, double prior_mean,
                                                                    double prior_sd, double known_sd,
                                                                    double sample_mean) {
  TL_TRY_VOID(tl_core::check_positive_finite({}, "known_sd", known_sd));
  if (n_total == 0) return validation_error("n_total must be > 0");
  if (!std::isfinite(sample_mean)) return validation_error("sample_mean must be finite");
  const double p0 = prior_sd * prior_sd;
  const double k = known_sd * known_sd;
  const double n = static_cast<double>(n_total);
  // NormalNormalDecider repeats these two expressions in the same order; regrouping them here
  // alone could round differently and make the flags disagree near a threshold.
  const double v = 1.0 / (1.0 / p0 + n / k);
  const double mu = v * (prior_mean / p0 + (sample_mean * n) / k);
  return std::pair{mu, v};
}

// Averages, over equally likely treatment quantiles, the chance that the control rate is lower by
// more than the margin. With equal posteriors and margin 0 each term is about u_i itself, and the
// midpoints average to 0.5.
double beta_probability_gt_margin(double alpha_c, double beta_c, double alpha_t, double beta_t, double margin) {
  // Two rates differ by less than 1 either way, so margins at or beyond the ends need no sum.
  if (margin <= -1.0) return 1.0;
  if (margin >= 1.0) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < detail::kGridPoints; ++i) {
    const double t = detail::beta_quantile(alpha_t, beta_t, detail::grid_u(i));
    // The terms are added in index order, as in the full sum of BetaBinomialDecider::compute;
    // another order could change the last bits and so a flag at its threshold.
    sum += detail::beta_term(alpha_c, beta_c, t, margin);
  }
  return detail::clamp_unit(sum * detail::kGridStep);
}

// Builds the whole result for one look, stopping at the first error. The look must belong to the
// same design, since the priors and rules come from the specification.
Result<BetaBinomialDesignAnalysisResult> build_analysis_result(const BetaBinomialDesignSpec& spec,
                                                               const BetaBinomialLook& look,
                                                               BetaBinomialObservedData observed, double margin) {
  const double level = spec.analysis.credible_interval_level;
  // The probability left outside the interval is split evenly: a level of 0.95 gives the quantiles
  // 0.025 and 0.975.
  const double q_lo = (1.0 - level) * 0.5;
  const double q_hi = 1.0 - q_lo;
  const auto [ac, bc] = TL_TRY(posterior_from_counts(observed.control_successes, look.n_control,
                                                     spec.control_prior.alpha, spec.control_prior.beta));
  const auto [at, bt] = TL_TRY(posterior_from_counts(observed.treatment_successes, look.n_treatment,
                                                     spec.treatment_prior.alpha, spec.treatment_prior.beta));
  // The shapes are checked before any quantile is taken, so an unusable prior ends as an error
  // instead of reaching the inverse beta function.
  TL_TRY_VOID(check_beta(ac, bc));
  BetaPosteriorSummary control{ac, bc, ac / (ac + bc), detail::beta_quantile(ac, bc, q_lo),
                               detail::beta_quantile(ac, bc, q_hi)};
  TL_TRY_VOID(check_beta(at, bt));
  BetaPosteriorSummary treatment{at, bt, at / (at + bt), detail::beta_quantile(at, bt, q_lo),
                                 detail::beta_quantile(at, bt, q_hi)};
  // A NaN margin would pass both range tests of beta_probability_gt_margin and spread into the
  // grid sum.
  if (!std::isfinite(margin)) return validation_error("margin must be finite");
  const double p = beta_probability_gt_margin(ac, bc, at, bt, margin);
  BetaBinomialDesignAnalysisResult r;
  r.schema_version = "talvoris_beta_binomial_design_analysis_v0";
  r.stability = "research-grade";
  r.design_id = spec.design_id;
  r.look = copy_look(look);
  // Moved only now, because the success counts were read from it above.
  r.observed = std::move(observed);
  r.posterior.control = control;
  r.posterior.treatment = treatment;
  // The middle value is the plain difference of the posterior means; p comes from the grid, so the
  // two are computed independently.
  r.posterior.effect_difference = {margin, treatment.mean - control.mean, p};
  r.decision = decision_summary<BetaBinomialDecisionSummary>(p, spec.decision_rules, margin);
  return r;
}

// The closed-form counterpart of build_analysis_result: the difference of two normal posteriors is
// itself normal, so its interval and probability need no grid. NormalNormalDecider::decide falls
// back to this function for states its short path cannot take, and passes on its errors.
Result<NormalNormalDesignAnalysisResult> build_normal_normal_analysis_result(const NormalNormalDesignSpec& spec,
                                                                             const NormalNormalLook& look,
                                                                             NormalNormalObservedData observed,
                                                                             double margin) {
  const double level = spec.analysis.credible_interval_level;
  const double q_lo = (1.0 - level) * 0.5;
  const double q_hi = 1.0 - q_lo;
  const auto [mc, vc] =
      TL_TRY(posterior_from_normal_sample_mean(look.n_control, spec.control_prior.mean, spec.control_prior.sd,
                                               spec.likelihood.known_sd_control, observed.control_sample_mean));
  const auto [mt, vt] =
      TL_TRY(posterior_from_normal_sample_mean(look.n_treatment, spec.treatment_prior.mean, spec.treatment_prior.sd,
                                               spec.likelihood.known_sd_treatment, observed.treatment_sample_mean));
  // The update returns variances, while the checks, quantiles and summaries take standard
  // deviations.
  const double sc = std::sqrt(vc);
  TL_TRY_VOID(check_normal(mc, sc));
  const NormalPosteriorSummary control{mc, sc, normal_quantile(mc, sc, q_lo), normal_quantile(mc, sc, q_hi)};
  const double st = std::sqrt(vt);
  TL_TRY_VOID(check_normal(mt, st));
  const NormalPosteriorSummary treatment{mt, st, normal_quantile(mt, st, q_lo), normal_quantile(mt, st, q_hi)};
  const double md = mt - mc;
  // The arms are independent, so their variances add, not their standard deviations: 0.5 and 0.5
  // give an sd of 1.
  const double sd = std::sqrt(vc + vt);
  TL_TRY_VOID(check_normal(md, sd));
  const double p = detail::normal_probability_gt_margin(md, sd, margin);
  NormalNormalDesignAnalysisResult r;
  r.schema_version = "talvoris_normal_normal_design_analysis_v0";
  r.stability = "research-grade";
  r.design_id = spec.design_id;
  r.look = copy_look(look);
  r.observed = std::move(observed);
  r.posterior.control = control;
  r.posterior.treatment = treatment;
  r.posterior.effect_difference = {margin, md, sd, normal_quantile(md, sd, q_lo), normal_quantile(md, sd, q_hi), p};
  r.decision = decision_summary<NormalNormalDecisionSummary>(p, spec.decision_rules, margin);
  return r;
}

namespace detail {

// Returns an index into spec.looks; were an id to occur twice, the first look would be taken.
template <class Spec>
Result<std::size_t> find_look(const Spec& spec, const std::string& look_id) {
  for (std::size_t i = 0; i < spec.looks.size(); ++i)
    if (spec.looks[i].id == look_id) return i;
  return validation_error("look_id '" + look_id + "' was not found in the design");
}

// Bounds the counts by the sizes of the look found, so the error can name the look;
// posterior_from_counts would report only the numbers.
Result<std::size_t> find_look_checked(const BetaBinomialDesignSpec& spec, const BetaBinomialObservedData& observed) {
  const std::size_t i = TL_TRY(find_look(spec, observed.look_id));
  const BetaBinomialLook& look = spec.looks[i];
  if (observed.control_successes > look.n_control)
    return validation_error("control_successes must be <= n_control at look '" + look.id + "'");
  if (observed.treatment_successes > look.n_treatment)
    return validation_error("treatment_successes must be <= n_treatment at look '" + look.id + "'");
  return i;
}

// Rejects NaN and infinite means here, where the message can tell the look and the arm.
Result<std::size_t> find_look_checked(const NormalNormalDesignSpec& spec, const NormalNormalObservedData& observed) {
  const std::size_t i = TL_TRY(find_look(spec, observed.look_id));
  const NormalNormalLook& look = spec.looks[i];
  if (!std::isfinite(observed.control_sample_mean))
    return validation_error("look '" + look.id + "' requires finite control_sample_mean");
  if (!std::isfinite(observed.treatment_sample_mean))
    return validation_error("look '" + look.id + "' requires finite treatment_sample_mean");
  return i;
}

}  // namespace detail

Result<BetaBinomialDesignAnalysisResult> analyze_beta_binomial_design(const BetaBinomialDesignSpec& spec,
                                                                      const BetaBinomialObservedData& observed) {
  // The design is validated before the look is searched for, so an invalid design is reported
  // ahead of an unknown look id.
  TL_TRY_VOID(validate(spec));
  const std::size_t i = TL_TRY(detail::find_look_checked(spec, observed));
  // One margin serves both rules: the futility threshold is compared with the same probability,
  // taken at the success rule's margin. The observed data are copied into the by-value parameter,
  // so the caller's object stays intact.
  return build_analysis_result(spec, spec.looks[i], observed, spec.decision_rules.success.treatment_effect_margin);
}

Result<NormalNormalDesignAnalysisResult> analyze_normal_normal_design(const NormalNormalDesignSpec& spec,
                                                                      const NormalNormalObservedData& observed) {
  TL_TRY_VOID(validate(spec));
  // The index found here is valid for spec.looks below, as the specification is const and
  // unchanged in between.
  const std::size_t i = TL_TRY(detail::find_look_checked(spec, observed));
  return build_normal_normal_analysis_result(spec, spec.looks[i], observed,
                                             spec.decision_rules.success.treatment_effect_margin);
}

}  // namespace tl_inference::bayes_design
