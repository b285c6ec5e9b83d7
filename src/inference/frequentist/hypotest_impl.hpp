// Definitions of the asymptotic test templates; included where they are instantiated.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/checks.hpp"
#include "inference/frequentist/hypotest.hpp"
#include "inference/frequentist/model_ops.hpp"
#include "support/log.hpp"
#include "support/numtext.hpp"

namespace tl_inference::hypotest {

namespace detail {

inline constexpr char kTarget[] = "tl_inference::hypotest";

inline std::string not_converged(const char* what, double mu, const std::string& message) {
  return std::string(what) + " did not converge for mu_test=" + tl_support::fmt_float(mu) + ": " + message +
         " (continuing with best-found)";
}

}  // namespace detail

template <class M>
M with_parameter_fixed(const M& model, std::size_t index, double value) {
  return tl_with_parameter_fixed(model, index, value);
}

// The minimum from `init` with parameter `index` held at value: the fit of
// with_parameter_fixed(model, index, value) from init, which changes only that parameter's
// init and bounds, without copying the model; on the caller's prepared form of the model
// when given.
template <class M>
tl_core::Result<optimizer::OptimizationResult> fit_minimum_fixed(const MaximumLikelihoodEstimator& mle, const M& model,
                                                                 std::size_t index, double value,
                                                                 std::vector<double> init,
                                                                 tl_core::PreparedOf<M>* prepared = nullptr) {
  // The start has to agree with the collapsed bounds: holding parameter 0 at 2.5 turns init {1, 0}
  // into {2.5, 0} with bounds (2.5, 2.5) for that entry. An index past the end changes neither.
  if (index < init.size()) init[index] = value;
  const tl_core::Bounds bounds = model_ops::bounds_with_fixed(model.parameter_bounds(), index, value);
  // The prepared form must have been built from this same model, since the fit is given both.
  if (prepared != nullptr) return mle.fit_minimum_within(model, init, bounds, *prepared);
  return mle.fit_minimum_within(model, init, bounds);
}

template <class M>
tl_core::Result<QmuFit> qmu_like_with_free(const MaximumLikelihoodEstimator& mle, const M& model, std::size_t poi_index,
                                           double nll_hat, double mu_hat, double mu_test) {
  // Starts from the model's own inits at each call, so the start does not depend on which values
  // were tested before; the grid scan below warm-starts instead.
  const auto fit = TL_TRY(fit_minimum_fixed(mle, model, poi_index, mu_test, model.parameter_init()));
  if (!fit.converged) {
    tl_support::log::warn(detail::kTarget, detail::not_converged("hypotest: fixed fit", mu_test, fit.message));
  }
  QmuFit out;
  out.q_mu = asymptotics::one_sided_q(fit.fval, nll_hat, mu_hat, mu_test);
  out.nll_mu = fit.fval;
  out.n_iter = fit.n_iter;
  out.converged = fit.converged;
  return out;
}

template <class M>
tl_core::Result<AsymptoticCLsContext<M>> AsymptoticCLsContext<M>::build(const MaximumLikelihoodEstimator& mle,
                                                                        const M& model) {
  // The copy is a temporary, which selects the overload taking M&& and leaves the caller's model
  // untouched.
  return build(mle, M(model));
}

// Runs three fits in a fixed order: free on the observed data, POI held at 0 on the same data,
// then free on the Asimov model made from the second fit's parameters. The first and third supply
// the reference minima and best-fit POI values that the later tests compare against.
template <class M>
tl_core::Result<AsymptoticCLsContext<M>> AsymptoticCLsContext<M>::build(const MaximumLikelihoodEstimator& mle,
                                                                        M&& model) {
  static_assert(model_ops::ToyModel<M>);
  const std::size_t poi = TL_TRY(tl_poi_index(model));
  // Both fits to the observed data share one prepared form.
  auto prepared = tl_core::make_prepared(std::as_const(model));
  const auto free_fit =
      TL_TRY(mle.fit_minimum_within(model, model.parameter_init(), model.parameter_bounds(), prepared));
  // An error here, where the conditional fits at a tested value only warn: this minimum is the
  // reference for every later observed statistic, so a poor one would shift them all.
  if (!free_fit.converged) {
    return tl_core::validation_error("Free fit on observed data did not converge: " + free_fit.message);
  }
  const auto bkg_fit = TL_TRY(fit_minimum_fixed(mle, model, poi, 0.0, model.parameter_init(), &prepared));
  if (!bkg_fit.converged) {
    return tl_core::validation_error("Fit for Asimov nuisances (mu=0) did not converge: " + bkg_fit.message);
  }
  const std::vector<double>& theta0 = bkg_fit.x;
  // theta0 is the full parameter vector, with the POI entry at 0 and the other parameters at their
  // conditional best fit.
  M asimov = TL_TRY(tl_asimov(model, theta0));
  const auto asimov_fit = TL_TRY(mle.fit_minimum(asimov));
  if (!asimov_fit.converged) {
    return tl_core::validation_error("Free fit on Asimov data did not converge: " + asimov_fit.message);
  }
  // The model is moved only now, after the last use of the prepared form made from it. The
  // initializers follow the order in which the struct declares its members, so reordering those
  // fields would silently mix up the doubles.
  AsymptoticCLsContext<M> ctx{std::move(model), std::move(asimov), poi, free_fit.fval, free_fit.x[poi],
                              asimov_fit.fval,  asimov_fit.x[poi]};
  return ctx;
}

// Fits both models at the same mu_test, each against its own free-fit values, and turns the two
// statistics into tail probabilities. The mu_hat reported is the observed one.
template <class M>
tl_core::Result<HypotestResult> AsymptoticCLsContext<M>::hypotest_qtilde(const MaximumLikelihoodEstimator& mle,
                                                                         double mu_test) const {
  const QmuFit obs = TL_TRY(qmu_like_with_free(mle, model, poi_index, nll_hat, mu_hat, mu_test));
  const QmuFit asi = TL_TRY(qmu_like_with_free(mle, asimov_model, poi_index, nll_hat_asimov, mu_hat_asimov, mu_test));
  const auto t = asymptotics::qtilde_tails(obs.q_mu, asi.q_mu);
  return HypotestResult{mu_test, t.cls, t.clsb, t.clb, t.teststat, obs.q_mu, asi.q_mu, mu_hat};
}

// Costs two conditional fits per call, as the observed tail probabilities need the Asimov
// statistic too.
template <class M>
tl_core::Result<double> AsymptoticCLsContext<M>::observed_cls(const MaximumLikelihoodEstimator& mle, double mu) const {
  return TL_TRY(hypotest_qtilde(mle, mu)).cls;
}

// The band depends on the Asimov statistic alone, so one conditional fit is enough and the
// observed data are not refitted.
template <class M>
tl_core::Result<asymptotics::Band> AsymptoticCLsContext<M>::expected_cls_band(const MaximumLikelihoodEstimator& mle,
                                                                              double mu) const {
  const QmuFit asi = TL_TRY(qmu_like_with_free(mle, asimov_model, poi_index, nll_hat_asimov, mu_hat_asimov, mu));
  return asymptotics::expected_cls_band_from_sqrtq_a(std::sqrt(asi.q_mu));
}

// Each point the search evaluates is a complete observed_cls test, so max_iter and rtol largely
// set the cost. An error from a fit is handed to the search as a failed Result.
template <class M>
tl_core::Result<double> AsymptoticCLsContext<M>::upper_limit_qtilde(const MaximumLikelihoodEstimator& mle,
                                                                    std::size_t max_iter, double alpha, double lo,
                                                                    double hi, double rtol) const {
  auto f = [&](double mu) { return observed_cls(mle, mu); };
  return asymptotics::bracket_bisect(f, asymptotics::LimitCurve::Observed, max_iter, alpha, lo, hi, rtol);
}

template <class M>
tl_core::Result<UpperLimitsResult> AsymptoticCLsContext<M>::upper_limits_qtilde_bisection(
    const MaximumLikelihoodEstimator& mle, std::size_t max_iter, double alpha, double lo, double hi,
    double rtol) const {
  UpperLimitsResult out;
  out.obs_limit = TL_TRY(upper_limit_qtilde(mle, max_iter, alpha, lo, hi, rtol));
  for (std::size_t k = 0; k < asymptotics::kBandSize; ++k) {
    // Each evaluation computes the whole band with one Asimov fit and keeps entry k; nothing is
    // shared between the searches.
    auto f = [&](double mu) -> tl_core::Result<double> { return TL_TRY(expected_cls_band(mle, mu))[k]; };
    out.exp_limits[k] =
        TL_TRY(asymptotics::bracket_bisect(f, asymptotics::LimitCurve::Expected, max_iter, alpha, lo, hi, rtol));
  }
  return out;
}

// Walks the grid once, filling one observed and one expected entry per point, then interpolates
// six curves over the same mu values. Points are used in the order given, which matters both for
// the warm starts and for the interpolation between neighbours.
template <class M>
tl_core::Result<UpperLimitsScanResult> AsymptoticCLsContext<M>::upper_limits_qtilde_linear_scan_result(
    const MaximumLikelihoodEstimator& mle, std::span<const double> scan, double alpha) const {
  if (scan.size() < 2) return tl_core::validation_error("scan must have at least 2 points");
  // Written as a negation so that a NaN alpha, for which both comparisons are false, is rejected
  // as well.
  if (!(alpha > 0.0 && alpha < 1.0)) {
    return tl_core::validation_error("alpha must be in (0,1), got " + tl_support::fmt_float(alpha));
  }
  if (scan.size() > kMaxScanPoints) {
    return tl_core::validation_error("scan must have at most " + std::to_string(kMaxScanPoints) + " points, got " +
                                     std::to_string(scan.size()));
  }
  TL_TRY_VOID(tl_core::check_finite({}, "scan", scan));
  UpperLimitsScanResult out;
  out.mu_values.assign(scan.begin(), scan.end());
  out.cls_obs.reserve(scan.size());
  out.cls_exp.reserve(scan.size());

  // One warm-started chain of conditional fits per model.
  struct Chain {
    // Refers to the context's model without copying it. Each chain has its own warm vector because
    // the observed and Asimov data generally prefer different nuisance values.
    const M& model;
    double nll_hat;
    double mu_hat;
    const char* label;
    std::vector<double> warm;
  };
  Chain obs{model, nll_hat, mu_hat, "hypotest scan: fixed fit", {}};
  Chain asi{asimov_model, nll_hat_asimov, mu_hat_asimov, "hypotest scan: fixed fit (Asimov)", {}};
  auto q_at = [&](Chain& c, double mu) -> tl_core::Result<double> {
    // The first point starts from the model's inits, later ones from the last converged fit. The
    // POI entry still holds the earlier mu, and fit_minimum_fixed overwrites it with the new one.
    std::vector<double> start = c.warm.empty() ? c.model.parameter_init() : c.warm;
    const auto fit = TL_TRY(fit_minimum_fixed(mle, c.model, poi_index, mu, std::move(start)));
    // Only a converged point becomes the next start. After a failure the chain keeps its earlier
    // start, while the best value found still enters the statistic for this point.
    if (fit.converged) {
      c.warm = fit.x;
    } else {
      tl_support::log::warn(detail::kTarget, detail::not_converged(c.label, mu, fit.message));
    }
    return asymptotics::one_sided_q(fit.fval, c.nll_hat, c.mu_hat, mu);
  };
  for (double mu : scan) {
    // Observed and Asimov statistics are taken at the same mu before either result is stored, so
    // cls_obs and cls_exp stay aligned with mu_values.
    const double q = TL_TRY(q_at(obs, mu));
    const double q_a = TL_TRY(q_at(asi, mu));
    out.cls_obs.push_back(asymptotics::qtilde_tails(q, q_a).cls);
    out.cls_exp.push_back(asymptotics::expected_cls_band_from_sqrtq_a(std::sqrt(q_a)));
  }
  out.obs_limit = TL_TRY(interp_limit(out.mu_values, out.cls_obs, alpha));
  std::vector<double> column(scan.size());
  for (std::size_t k = 0; k < asymptotics::kBandSize; ++k) {
    // The bands are stored per grid point, but interp_limit wants one curve over the grid, so
    // entry k of each band is gathered into a buffer that is overwritten for the next k.
    for (std::size_t i = 0; i < scan.size(); ++i) column[i] = out.cls_exp[i][k];
    out.exp_limits[k] = TL_TRY(interp_limit(out.mu_values, column, alpha));
  }
  return out;
}

}  // namespace tl_inference::hypotest
