#include "inference/frequentist/hypotest.hpp"

#include <cmath>
#include <string>

#include "inference/histfactory/histfactory_fit.hpp"
#include "support/log.hpp"
#include "support/numtext.hpp"

namespace tl_inference::hypotest {

namespace {

constexpr char kTarget[] = "tl_inference::hypotest";

double lerp_at(std::span<const double> xs, std::span<const double> ys, std::size_t j, double y0) {
  return xs[j] + (y0 - ys[j]) / (ys[j + 1] - ys[j]) * (xs[j + 1] - xs[j]);
}

std::string not_converged(const char* what, double mu, const std::string& message) {
  return std::string(what) + " did not converge for mu_test=" + tl_support::fmt_float(mu) + ": " + message +
         " (continuing with best-found)";
}

}  // namespace

HistFactoryModel with_parameter_fixed(const HistFactoryModel& model, std::size_t index, double value) {
  HistFactoryModel copy = model;
  if (index < copy.parameters.size()) {
    copy.parameters[index].init = value;
    copy.parameters[index].bounds = {value, value};
  }
  return copy;
}

tl_core::Result<QmuFit> qmu_like_with_free(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                                           std::size_t poi_index, double nll_hat, double mu_hat, double mu_test) {
  const HistFactoryModel fixed = with_parameter_fixed(model, poi_index, mu_test);
  const auto fit = TL_TRY(mle.fit_minimum(fixed));
  if (!fit.converged) tl_support::log::warn(kTarget, not_converged("hypotest: fixed fit", mu_test, fit.message));
  QmuFit out;
  out.q_mu = asymptotics::one_sided_q(fit.fval, nll_hat, mu_hat, mu_test);
  out.nll_mu = fit.fval;
  out.n_iter = fit.n_iter;
  out.converged = fit.converged;
  return out;
}

tl_core::Result<AsymptoticCLsContext> AsymptoticCLsContext::build(const MaximumLikelihoodEstimator& mle,
                                                                  const HistFactoryModel& model) {
  const std::size_t poi = TL_TRY(histfactory_fit::poi_of(model));
  const auto free_fit = TL_TRY(mle.fit_minimum_from(model, model.parameter_init()));
  if (!free_fit.converged) {
    return tl_core::validation_error("Free fit on observed data did not converge: " + free_fit.message);
  }
  const HistFactoryModel bkg_only = with_parameter_fixed(model, poi, 0.0);
  const auto bkg_fit = TL_TRY(mle.fit_minimum_from(bkg_only, bkg_only.parameter_init()));
  if (!bkg_fit.converged) {
    return tl_core::validation_error("Fit for Asimov nuisances (mu=0) did not converge: " + bkg_fit.message);
  }
  const std::vector<double>& theta0 = bkg_fit.x;
  std::vector<double> expected = TL_TRY(model.expected_data(theta0));
  // A negative expected yield is an empty bin to the likelihood; as a count it must be 0.
  for (double& v : expected) v = std::fmax(v, 0.0);
  const HistFactoryModel with_data = TL_TRY(model.with_observed_main(expected));
  const HistFactoryModel with_centers = TL_TRY(with_data.with_constraint_centers(theta0));
  HistFactoryModel asimov = TL_TRY(with_centers.with_shapesys_aux_observed_from_params(theta0));
  const auto asimov_fit = TL_TRY(mle.fit_minimum(asimov));
  if (!asimov_fit.converged) {
    return tl_core::validation_error("Free fit on Asimov data did not converge: " + asimov_fit.message);
  }
  AsymptoticCLsContext ctx{model, std::move(asimov), poi, free_fit.fval, free_fit.x[poi], asimov_fit.fval,
                           asimov_fit.x[poi]};
  return ctx;
}

tl_core::Result<HypotestResult> AsymptoticCLsContext::hypotest_qtilde(const MaximumLikelihoodEstimator& mle,
                                                                      double mu_test) const {
  const QmuFit obs = TL_TRY(qmu_like_with_free(mle, model, poi_index, nll_hat, mu_hat, mu_test));
  const QmuFit asi = TL_TRY(qmu_like_with_free(mle, asimov_model, poi_index, nll_hat_asimov, mu_hat_asimov, mu_test));
  const auto t = asymptotics::qtilde_tails(obs.q_mu, asi.q_mu);
  return HypotestResult{mu_test, t.cls, t.clsb, t.clb, t.teststat, obs.q_mu, asi.q_mu, mu_hat};
}

tl_core::Result<double> AsymptoticCLsContext::observed_cls(const MaximumLikelihoodEstimator& mle, double mu) const {
  return TL_TRY(hypotest_qtilde(mle, mu)).cls;
}

tl_core::Result<asymptotics::Band> AsymptoticCLsContext::expected_cls_band(const MaximumLikelihoodEstimator& mle,
                                                                           double mu) const {
  const QmuFit asi = TL_TRY(qmu_like_with_free(mle, asimov_model, poi_index, nll_hat_asimov, mu_hat_asimov, mu));
  return asymptotics::expected_cls_band_from_sqrtq_a(std::sqrt(asi.q_mu));
}

tl_core::Result<double> AsymptoticCLsContext::upper_limit_qtilde(const MaximumLikelihoodEstimator& mle,
                                                                 std::size_t max_iter, double alpha, double lo,
                                                                 double hi, double rtol) const {
  auto f = [&](double mu) { return observed_cls(mle, mu); };
  return asymptotics::bracket_bisect(f, asymptotics::LimitCurve::Observed, max_iter, alpha, lo, hi, rtol);
}

tl_core::Result<UpperLimitsResult> AsymptoticCLsContext::upper_limits_qtilde_bisection(
    const MaximumLikelihoodEstimator& mle, std::size_t max_iter, double alpha, double lo, double hi,
    double rtol) const {
  UpperLimitsResult out;
  out.obs_limit = TL_TRY(upper_limit_qtilde(mle, max_iter, alpha, lo, hi, rtol));
  for (std::size_t k = 0; k < asymptotics::kBandSize; ++k) {
    auto f = [&](double mu) -> tl_core::Result<double> { return TL_TRY(expected_cls_band(mle, mu))[k]; };
    out.exp_limits[k] =
        TL_TRY(asymptotics::bracket_bisect(f, asymptotics::LimitCurve::Expected, max_iter, alpha, lo, hi, rtol));
  }
  return out;
}

tl_core::Result<UpperLimitsScanResult> AsymptoticCLsContext::upper_limits_qtilde_linear_scan_result(
    const MaximumLikelihoodEstimator& mle, std::span<const double> scan, double alpha) const {
  if (scan.size() < 2) return tl_core::validation_error("scan must have at least 2 points");
  if (!(alpha > 0.0 && alpha < 1.0)) {
    return tl_core::validation_error("alpha must be in (0,1), got " + tl_support::fmt_float(alpha));
  }
  if (scan.size() > kMaxScanPoints) {
    return tl_core::validation_error("scan must have at most " + std::to_string(kMaxScanPoints) + " points, got " +
                                     std::to_string(scan.size()));
  }
  for (double mu : scan) {
    if (!std::isfinite(mu)) return tl_core::validation_error("scan must contain only finite values");
  }
  UpperLimitsScanResult out;
  out.mu_values.assign(scan.begin(), scan.end());
  out.cls_obs.reserve(scan.size());
  out.cls_exp.reserve(scan.size());

  // One warm-started chain of conditional fits per model.
  struct Chain {
    const HistFactoryModel& model;
    double nll_hat;
    double mu_hat;
    const char* label;
    std::vector<double> warm;
  };
  Chain obs{model, nll_hat, mu_hat, "hypotest scan: fixed fit", {}};
  Chain asi{asimov_model, nll_hat_asimov, mu_hat_asimov, "hypotest scan: fixed fit (Asimov)", {}};
  auto q_at = [&](Chain& c, double mu) -> tl_core::Result<double> {
    const HistFactoryModel fixed = with_parameter_fixed(c.model, poi_index, mu);
    std::vector<double> start = c.warm.empty() ? fixed.parameter_init() : c.warm;
    start[poi_index] = mu;
    const auto fit = TL_TRY(mle.fit_minimum_from(fixed, start));
    if (fit.converged) {
      c.warm = fit.x;
    } else {
      tl_support::log::warn(kTarget, not_converged(c.label, mu, fit.message));
    }
    return asymptotics::one_sided_q(fit.fval, c.nll_hat, c.mu_hat, mu);
  };
  for (double mu : scan) {
    const double q = TL_TRY(q_at(obs, mu));
    const double q_a = TL_TRY(q_at(asi, mu));
    out.cls_obs.push_back(asymptotics::qtilde_tails(q, q_a).cls);
    out.cls_exp.push_back(asymptotics::expected_cls_band_from_sqrtq_a(std::sqrt(q_a)));
  }
  out.obs_limit = TL_TRY(interp_limit(out.mu_values, out.cls_obs, alpha));
  std::vector<double> column(scan.size());
  for (std::size_t k = 0; k < asymptotics::kBandSize; ++k) {
    for (std::size_t i = 0; i < scan.size(); ++i) column[i] = out.cls_exp[i][k];
    out.exp_limits[k] = TL_TRY(interp_limit(out.mu_values, column, alpha));
  }
  return out;
}

tl_core::Result<double> interp_limit(std::span<const double> xs, std::span<const double> ys, double y0) {
  if (xs.size() != ys.size()) return tl_core::validation_error("interp input length mismatch");
  const std::size_t n = xs.size();
  if (n == 0) return tl_core::validation_error("interp input must not be empty");
  const std::size_t last = n - 1;
  const bool falling = ys[0] >= ys[last];
  // A curve that stays on one side of y0 gives a grid end, which is not a crossing: the
  // caller's grid does not reach the limit.
  auto end_point = [&](std::size_t k) {
    if (ys[k] != y0) {
      tl_support::log::warn(kTarget, "hypotest: CLs scan does not cross " + tl_support::fmt_float(y0) + " between " +
                                         tl_support::fmt_float(xs[0]) + " and " + tl_support::fmt_float(xs[last]) +
                                         "; using the scan end " + tl_support::fmt_float(xs[k]));
    }
    return xs[k];
  };
  if (falling) {
    if (ys[0] <= y0) return end_point(0);
    if (ys[last] >= y0) return end_point(last);
  } else {
    if (ys[0] >= y0) return end_point(0);
    if (ys[last] <= y0) return end_point(last);
  }
  for (std::size_t j = 0; j + 1 < n; ++j) {
    if (std::abs(ys[j] - y0) < 1e-18) return xs[j];
    const bool brackets = falling ? (ys[j] >= y0 && y0 >= ys[j + 1]) : (ys[j] <= y0 && y0 <= ys[j + 1]);
    if (brackets && std::abs(ys[j + 1] - ys[j]) >= 1e-18) return lerp_at(xs, ys, j, y0);
  }
  tl_support::log::warn(kTarget, "hypotest: non-monotonic CLs scan; using first sign-change fallback");
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const double d0 = ys[j] - y0;
    const double d1 = ys[j + 1] - y0;
    if (d0 == 0.0) return xs[j];
    if ((d0 < 0.0 && d1 > 0.0) || (d0 > 0.0 && d1 < 0.0)) {
      if (std::abs(ys[j + 1] - ys[j]) < 1e-18) return xs[j];
      return lerp_at(xs, ys, j, y0);
    }
  }
  std::size_t best = 0;
  double best_d = std::abs(ys[0] - y0);
  for (std::size_t k = 1; k < n; ++k) {
    const double d = std::abs(ys[k] - y0);
    if (d < best_d || (std::isnan(best_d) && !std::isnan(d))) {
      best = k;
      best_d = d;
    }
  }
  return xs[best];
}

}  // namespace tl_inference::hypotest
