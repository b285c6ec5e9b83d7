// Definition of the profile scan template; included where it is instantiated.
#pragma once

#include <cmath>
#include <limits>

#include "inference/frequentist/asymptotics.hpp"
#include "inference/frequentist/model_ops.hpp"
#include "inference/frequentist/profile_scan.hpp"
#include "support/log.hpp"
#include "support/numtext.hpp"

namespace tl_inference::profile_likelihood {

// One free fit sets the reference minimum, then each mu is refitted with the POI pinned. Points
// depend on earlier ones through warm, so reordering the loop or running it in parallel would
// change the start points. An error from the free, warm or cold fit ends the whole scan, while a
// failed jittered restart is only skipped.
template <class M>
tl_core::Result<ProfileLikelihoodScan> scan_impl(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                 std::span<const double> mu_values, bool parity,
                                                 bool return_diagnostics) {
  static_assert(model_ops::ToyModel<M>);
  const std::size_t poi = TL_TRY(tl_poi_index(model));
  std::vector<double> start = model.parameter_init();
  if (parity) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double mu : mu_values) {
      if (!std::isfinite(mu)) continue;
      lo = std::fmin(lo, mu);
      hi = std::fmax(hi, mu);
    }
    // The free fit starts with the POI midway through the finite requested values: 0, 1 and 4 give
    // 2. With no finite value lo stays above hi and the model's own init is kept.
    if (lo <= hi) start[poi] = 0.5 * (lo + hi);
  }
  auto scratch = model_ops::make_scratch(model);
  const auto prepared = model_ops::prepare(model);
  const tl_core::Bounds full_bounds = model.parameter_bounds();
  const auto free_fit = TL_TRY(model_ops::fit_minimum(mle, prepared, start, full_bounds, scratch));
  ProfileLikelihoodScan scan;
  scan.poi_index = poi;
  scan.mu_hat = free_fit.x[poi];
  scan.nll_hat = free_fit.fval;
  const std::vector<double>& theta_hat = free_fit.x;

  const std::uint64_t restarts = restarts_from_env(parity);
  const double scale = jitter_scale_from_env();
  const bool jitter = restarts > 0 && std::isfinite(scale) && scale > 0.0;

  std::vector<double> warm = theta_hat;
  scan.points.reserve(mu_values.size());
  for (double mu : mu_values) {
    const tl_core::Bounds bounds = model_ops::bounds_with_fixed(full_bounds, poi, mu);
    std::vector<double> x0 = warm;
    // The start has to agree with the bounds, which pin the POI at mu; warm still carries the
    // value of an earlier point.
    x0[poi] = mu;
    auto best = TL_TRY(model_ops::fit_minimum(mle, prepared, x0, bounds, scratch));
    if (parity) {
      x0 = theta_hat;
      x0[poi] = mu;
      auto cold = TL_TRY(model_ops::fit_minimum(mle, prepared, x0, bounds, scratch));
      // Only fval decides, and a tie keeps the earlier fit. The convergence flag and iteration
      // count reported below are those of the winner alone.
      if (cold.fval < best.fval) best = std::move(cold);
      if (jitter) {
        for (std::uint64_t r = 1; r <= restarts; ++r) {
          const std::vector<double> xr = jittered_start(theta_hat, poi, mu, bounds, r, scale);
          auto fit = model_ops::fit_minimum(mle, prepared, xr, bounds, scratch);
          if (fit && fit->fval < best.fval) best = std::move(*fit);
        }
      }
    }
    ProfilePoint point;
    point.mu = mu;
    point.q_mu = asymptotics::one_sided_q(best.fval, scan.nll_hat, scan.mu_hat, mu);
    point.nll_mu = best.fval;
    point.converged = best.converged;
    point.n_iter = best.n_iter;
    if (!best.converged) {
      tl_support::log::warn("tl_inference::profile_likelihood", "Profile scan: fit at mu=" + tl_support::fmt_float(mu) +
                                                                    " did not converge, resetting warm-start");
      // The next point starts again from the free fit instead of from parameters where the
      // optimizer did not converge.
      warm = theta_hat;
    } else {
      // A copy, because the diagnostics below still need best.x.
      warm = best.x;
    }
    if (return_diagnostics) {
      ProfilePointDiag d;
      d.message = best.message;
      d.n_fev = best.n_fev;
      d.n_gev = best.n_gev;
      d.initial_cost = best.initial_cost;
      if (best.final_gradient) {
        double sum = 0.0;
        for (double g : *best.final_gradient) sum += g * g;
        d.grad_l2 = std::sqrt(sum);
      }
      // Moving is possible only here, after the last read of best.x.
      d.params = std::move(best.x);
      point.diag = std::move(d);
    }
    scan.points.push_back(std::move(point));
  }
  return scan;
}

}  // namespace tl_inference::profile_likelihood
