// Maximum a posteriori estimate of a Posterior: the bounded optimizer on the negative log
// posterior, optional standard errors from a finite-difference Hessian, and the shift of
// the estimate from the maximum-likelihood point.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/mcmc/posterior.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"

namespace tl_inference::posterior {

// The negative log posterior (no Jacobian) as an optimizer objective; borrows the posterior.
template <tl_core::LogDensityModel M>
class MapObjective final : public optimizer::ObjectiveFunction {
 public:
  explicit MapObjective(const Posterior<M>& posterior) : posterior_(posterior) {}

  tl_core::Result<double> eval(std::span<const double> x) const override {
    const double lp = TL_TRY(posterior_.logpdf(x));
    return -lp;
  }
  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override {
    const std::vector<double> g = TL_TRY(posterior_.grad(x));
    const std::size_t n = std::min(g.size(), grad.size());
    for (std::size_t i = 0; i < n; ++i) grad[i] = -g[i];
    return {};
  }

 private:
  const Posterior<M>& posterior_;
};

struct MapConfig {
  std::optional<std::vector<double>> init;  // absent: the model's parameter_init
  std::uint64_t max_iter = 1000;
  double tol = 1e-6;
  std::uint64_t m = 0;  // optimizer history length (0: automatic)
  bool compute_se = true;
  bool compute_shrinkage = true;
};

struct MapResult {
  std::vector<double> params;
  std::optional<std::vector<double>> se;
  std::optional<std::vector<std::string>> param_names;
  std::optional<std::vector<double>> shrinkage;
  double nll_posterior = 0.0;  // negative log posterior at params
  double nll = 0.0;            // the model's nll at params, without priors
  double log_prior = 0.0;      // sum of the Normal prior terms at params
  std::uint64_t n_iter = 0;
  bool converged = false;
};

// Absent optionals are kept as null entries.
constexpr auto json_record(tl_support::json_read::tag<MapResult>) {
  namespace jr = tl_support::json_read;
  return jr::record("MapResult", jr::field("params", &MapResult::params), jr::field("se", &MapResult::se),
                    jr::field("nll_posterior", &MapResult::nll_posterior), jr::field("nll", &MapResult::nll),
                    jr::field("log_prior", &MapResult::log_prior), jr::field("n_iter", &MapResult::n_iter),
                    jr::field("converged", &MapResult::converged), jr::field("param_names", &MapResult::param_names),
                    jr::field("shrinkage", &MapResult::shrinkage));
}

inline constexpr const char* kMapLogTarget = "tl_inference::posterior";

// Inverse of the n×n matrix given by its first n rows, with a diagonal-jitter ladder before an
// LU fallback; absent when no acceptable inverse exists (or a row is shorter than n).
std::optional<std::vector<std::vector<double>>> invert_spd(const std::vector<std::vector<double>>& rows, std::size_t n);

// Standard errors from the symmetrised finite-difference Hessian rows, or nothing.
std::optional<std::vector<double>> standard_errors_from_hessian(std::vector<std::vector<double>> h);

template <tl_core::LogDensityModel M>
tl_core::Result<MapResult> map_estimate(const Posterior<M>& post, const MapConfig& config) {
  const M& model = post.model();
  const std::size_t dim = model.dim();
  std::vector<double> start = config.init ? *config.init : model.parameter_init();
  if (config.init && start.size() != dim)
    return tl_core::validation_error("map_estimate: init length " + std::to_string(start.size()) + " != model.dim() " +
                                     std::to_string(dim));
  const auto bounds = model.parameter_bounds();
  const MapObjective<M> objective(post);
  const optimizer::LbfgsbOptimizer opt{config.max_iter, config.tol, config.m, false, 0};
  const std::vector<double> scales = tl_core::parameter_scales(model);
  optimizer::OptimizationResult res = TL_TRY(opt.minimize(objective, start, bounds, scales));

  MapResult out;
  out.params = res.x;
  out.nll = TL_TRY(model.nll(res.x));
  double log_prior = 0.0;
  const auto& priors = post.priors();
  for (std::size_t i = 0; i < priors.size() && i < res.x.size(); ++i) {
    const Prior& p = priors[i];
    if (p.kind != PriorKind::Normal || !(std::isfinite(p.width) && p.width > 0.0)) continue;
    log_prior += p.log_density(res.x[i]);
  }
  out.log_prior = log_prior;
  auto names = model.parameter_names();
  if (!names.empty()) out.param_names = std::move(names);

  if (config.compute_se) {
    auto hessian = [&]() -> tl_core::Result<std::vector<std::vector<double>>> {
      // Central differences as in the estimator's Hessian (one-sided where a bound leaves no room).
      const std::size_t n = res.x.size();
      std::vector<std::vector<double>> h(n, std::vector<double>(n, 0.0));
      std::vector<double> xp = res.x;
      std::vector<double> g0;
      for (std::size_t j = 0; j < n; ++j) {
        constexpr double kOpen = std::numeric_limits<double>::infinity();
        const auto col = mle::detail::HessianColumn::plan(
            j, res.x[j], j < bounds.size() ? bounds[j] : std::pair<double, double>{-kOpen, kOpen},
            j < scales.size() ? scales[j] : 1.0);
        if (col.kind != mle::detail::HessianColumn::Kind::Central && g0.empty()) g0 = TL_TRY(post.grad(res.x));
        xp[j] = res.x[j] + col.offset(0);
        const std::vector<double> ga = TL_TRY(post.grad(xp));
        xp[j] = res.x[j] + col.offset(1);
        const std::vector<double> gb = TL_TRY(post.grad(xp));
        xp[j] = res.x[j];
        // Gradients of the log posterior: the negative log posterior's are their negatives.
        for (std::size_t i = 0; i < n && i < ga.size() && i < gb.size(); ++i) {
          h[j][i] = -col.derivative(ga[i], gb[i], g0.empty() ? 0.0 : g0[i]);
        }
      }
      return h;
    }();
    if (!hessian) {
      tl_support::log::warn(kMapLogTarget, "MAP: Hessian computation failed: " + hessian.error().display());
    } else {
      out.se = standard_errors_from_hessian(std::move(*hessian));
      if (!out.se) tl_support::log::warn(kMapLogTarget, "MAP: Hessian inversion failed, standard errors unavailable");
    }
  }

  if (config.compute_shrinkage) {
    mle::MaximumLikelihoodEstimator estimator;
    estimator.max_iter = 1000;
    estimator.tol = 1e-6;
    estimator.m = 0;
    estimator.smooth_bounds = false;
    auto fit = estimator.fit(model);
    if (!fit) {
      tl_support::log::warn(kMapLogTarget, "MAP: MLE fit for shrinkage failed: " + fit.error().display());
    } else {
      const auto& mle_x = fit->parameters;
      std::vector<double> s(std::min(mle_x.size(), res.x.size()));
      for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = std::fabs(mle_x[i]) < 1e-15 ? res.x[i] - mle_x[i] : (res.x[i] - mle_x[i]) / mle_x[i];
      out.shrinkage = std::move(s);
    }
  }

  out.nll_posterior = res.fval;
  out.n_iter = res.n_iter;
  out.converged = res.converged;
  return out;
}

}  // namespace tl_inference::posterior
