// Internal: the generic driver of the FOCE family over a structural model: EM-like passes
// (modes, centring, residual error, objective, outer step, damped Omega update), then the
// Newton phase, and the best state visited.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "inference/population/driver.hpp"
#include "inference/population/newton_phase.hpp"
#include "support/cancel.hpp"
#include "support/pool.hpp"

namespace tl_inference::foce::detail {

// The generic driver: modes, centring, residual error, objective and its convergence test,
// outer step and damped Omega update for at most 20 passes; then, while the budget lasts, the
// Newton phase, which carries the whole Omega. A fit whose effects are not one per typical value
// (occasion effects, whose variances are tied) or that has a typical value <= 0 keeps the passes
// for its whole budget, with the stall test from pass 21 on. The fit returns the best state it
// visited.
// `final_error`, when given, receives the error model of the returned state.
template <class Model>
tl_core::Result<FoceResult> fit_generic_passes(const FoceConfig& cfg, const Problem<Model>& pr, Population pop,
                                               std::size_t n_eta, pk::ErrorModel* final_error = nullptr) {
  const pk::ErrorModel initial_error = pop.error_model;
  const Matrix m_init = pop.omega.to_matrix();
  std::vector<double> v_init(m_init.size());
  for (std::size_t i = 0; i < m_init.size(); ++i) v_init[i] = m_init[i][i];
  Etas eta(pr.subjects->size(), std::vector<double>(n_eta, 0.0));
  double prev = kOfvUnavailable;
  double ofv = kOfvUnavailable;
  bool converged = false;
  std::size_t n_iter = 0;
  // The typical values, one per effect; covariate coefficients after them take any sign.
  const std::size_t n_typical = std::min(pr.n_positive, pop.theta.size());
  const bool newton = n_eta == n_typical && pop.omega.n() == n_eta &&
                      std::all_of(pop.theta.begin(), pop.theta.begin() + static_cast<std::ptrdiff_t>(n_typical),
                                  [](double t) { return std::isfinite(t) && t > 0.0; }) &&
                      std::all_of(pop.theta.begin() + static_cast<std::ptrdiff_t>(n_typical), pop.theta.end(),
                                  [](double t) { return std::isfinite(t); });
  const std::size_t passes = newton ? std::min<std::size_t>(cfg.max_outer_iter, 20) : cfg.max_outer_iter;
  Visited best;
  for (std::size_t k = 0; k < passes; ++k) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    update_modes(pr, pop, eta, cfg.max_inner_iter);
    centre_theta(pr, pop.theta, eta, n_eta);
    if (cfg.estimate_sigma) {
      pop.error_model = blend_sigma(pop.error_model, estimate_sigma_mle_generic(pr, pop.theta, eta, pop.error_model));
    }
    ofv = compute_ofv(pr, pop, eta, cfg.interaction);
    if (ofv < best.ofv) best = Visited{pop, eta, ofv};
    if (k > 0 && (std::fabs(prev - ofv) < cfg.tol ||
                  (prev != 0.0 && !std::isnan(prev) && std::fabs((prev - ofv) / prev) < cfg.rel_tol))) {
      converged = true;
      n_iter = k + 1;
      break;
    }
    auto [theta_new, candidate] = outer_step_generic(pr, pop, eta);
    const double w = cfg.omega_damping * std::fmin(static_cast<double>(k) / 20.0, 1.0);
    auto blended = damped_omega_blend(pop.omega, candidate, w, cfg.omega_max_ratio, v_init);
    OmegaMatrix omega_new = blended ? std::move(*blended) : pop.omega;
    if (k > 20) {
      double dtheta = 0.0, domega = 0.0;
      for (std::size_t j = 0; j < pop.theta.size(); ++j) {
        dtheta = std::fmax(dtheta, std::fabs(theta_new[j] - pop.theta[j]) / std::fmax(std::fabs(pop.theta[j]), 1e-10));
      }
      const Matrix a = pop.omega.to_matrix(), b = omega_new.to_matrix();
      for (std::size_t j = 0; j < a.size(); ++j) {
        domega = std::fmax(domega, std::fabs(b[j][j] - a[j][j]) / std::fmax(std::fabs(a[j][j]), 1e-10));
      }
      if (dtheta < 1e-3 && domega < 1e-3) {
        pop.theta = std::move(theta_new);
        pop.omega = std::move(omega_new);
        converged = true;
        n_iter = k + 1;
        break;
      }
    }
    pop.theta = std::move(theta_new);
    pop.omega = std::move(omega_new);
    prev = ofv;
    n_iter = k + 1;
  }
  // The passes are not monotone (a change below the tolerance at a state worse than one they
  // visited is a stall): the Newton phase goes on from the best state visited.
  if (newton && converged && best.ofv < ofv - cfg.tol) converged = false;
  if (newton && !converged && cfg.max_outer_iter > n_iter && best.ofv < kOfvUnavailable) {
    pop = best.pop;
    eta = best.eta;
    const NestedOfv<Model> nested(pr, pop.error_model, cfg.estimate_sigma, cfg.max_inner_iter, pop.theta.size(), n_eta,
                                  {}, v_init, false);
    const NewtonOutcome outcome = TL_TRY(newton_phase(nested, cfg, cfg.max_outer_iter - n_iter, pop, eta));
    converged = outcome.converged;
    n_iter = outcome.converged ? n_iter + outcome.gradients_taken : cfg.max_outer_iter;
    update_modes(pr, pop, eta, cfg.max_inner_iter);
    ofv = compute_ofv(pr, pop, eta, cfg.interaction);
  }
  // (best holds no state while every objective was unavailable: an infinite ofv is not worse.)
  if (best.ofv < kOfvUnavailable && best.ofv < ofv - cfg.tol) {
    pop = std::move(best.pop);
    eta = std::move(best.eta);
    ofv = best.ofv;
    converged = false;
  }
  if (final_error != nullptr) *final_error = pop.error_model;
  FoceResult r;
  r.theta = std::move(pop.theta);
  r.omega = pop.omega.sds();
  r.correlation = pop.omega.correlation();
  r.omega_matrix = std::move(pop.omega);
  r.eta = std::move(eta);
  r.ofv = ofv;
  r.n_iter = n_iter;
  r.sigma = first_parameter(pop.error_model);
  r.sigma_init = first_parameter(initial_error);
  r.converged = converged;
  return r;
}

// fit_generic_passes with the pool's threads held as one team for its passes over the subjects.
template <class Model>
tl_core::Result<FoceResult> fit_generic(const FoceConfig& cfg, const Problem<Model>& pr, Population pop,
                                        std::size_t n_eta, pk::ErrorModel* final_error = nullptr) {
  std::optional<tl_core::Result<FoceResult>> out;
  tl_support::pool::with_team(
      [&](tl_support::pool::Team&) { out.emplace(fit_generic_passes(cfg, pr, std::move(pop), n_eta, final_error)); });
  return std::move(*out);
}

}  // namespace tl_inference::foce::detail
