// The reference FOCE/FOCEI fit of the one-compartment oral model: an EM-like
// phase of at most 20 outer iterations and, when it has not converged, the damped Newton phase
// on the Laplace objective over (ln theta, Omega's Cholesky factor, ln sigma); the best state
// visited; then the covariance step.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/checks.hpp"
#include "inference/population/covariance_driver.hpp"
#include "inference/population/driver.hpp"
#include "inference/population/fit_forms.hpp"
#include "inference/population/models.hpp"
#include "inference/population/newton_phase.hpp"
#include "support/cancel.hpp"
#include "support/pool.hpp"

namespace tl_inference::foce {

namespace {

using detail::Etas;
using detail::Population;
using Oral1 = SingleDoseModel<CompartmentModel::Oral1>;
using Problem1 = detail::Problem<Oral1>;

tl_core::Result<FoceResult> fit_oral_reference(const FoceConfig& cfg, const PopulationData& data,
                                               double bioavailability, std::span<const double> doses,
                                               const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                               OmegaMatrix omega);

}  // namespace

tl_core::Result<FoceResult> detail::fit_1cpt_oral_reference(const FoceConfig& cfg, const PopulationData& data,
                                                            double bioavailability, std::span<const double> doses,
                                                            const pk::ErrorModel& error_model,
                                                            std::span<const double> theta_init, OmegaMatrix omega) {
  if (theta_init.size() != 3) return tl_core::validation_error("theta_init must have 3 elements");
  if (omega.n() != 3) return tl_core::validation_error("omega must be 3×3");
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(validate_doses(doses, data.n_subjects));
  TL_TRY_VOID(error_model.validate());
  if (cfg.lloq) TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "config.lloq", *cfg.lloq));
  // The fit holds the pool's threads as one team for its passes over the subjects.
  std::optional<tl_core::Result<FoceResult>> out;
  tl_support::pool::with_team([&](tl_support::pool::Team&) {
    out.emplace(fit_oral_reference(cfg, data, bioavailability, doses, error_model, theta_init, std::move(omega)));
  });
  return std::move(*out);
}

namespace {

tl_core::Result<FoceResult> fit_oral_reference(const FoceConfig& cfg, const PopulationData& data,
                                               double bioavailability, std::span<const double> doses,
                                               const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                               OmegaMatrix omega) {
  const auto subjects = group_by_subject(data.times, data.y, data.subject_idx, data.n_subjects);
  const Oral1 model{bioavailability};
  const Problem1 pr(model, subjects, doses, cfg.lloq);
  const Matrix m_init = omega.to_matrix();
  std::vector<double> v_init(3);
  for (std::size_t i = 0; i < 3; ++i) v_init[i] = m_init[i][i];
  Population pop{std::vector<double>(theta_init.begin(), theta_init.end()), std::move(omega), error_model};
  const auto omega_rules = [&](OmegaMatrix& om) {
    apply_omega_fixed_matrix(om, m_init, cfg.omega_fixed);
    if (cfg.diagonal_omega) enforce_diagonal_omega(om);
  };
  omega_rules(pop.omega);
  Etas eta(data.n_subjects, std::vector<double>(3, 0.0));
  double prev = kOfvUnavailable, ofv = kOfvUnavailable;
  bool converged = false, finished = cfg.max_outer_iter == 0;
  std::size_t n_iter = 0;
  detail::Visited best;

  const std::size_t em_iters = std::min<std::size_t>(cfg.max_outer_iter, 20);
  for (std::size_t k = 0; k < em_iters && !finished; ++k) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    // A fixed variance still has its effects: their modes are estimated and centred like any other.
    detail::update_modes(pr, pop, eta, cfg.max_inner_iter);
    detail::centre_theta(pr, pop.theta, eta, 3);
    if (cfg.estimate_sigma) {
      pop.error_model =
          blend_sigma(pop.error_model, detail::estimate_sigma_mle_1cpt(pr, pop.theta, eta, pop.error_model));
    }
    const OmegaMatrix candidate = detail::mode_omega_candidate(pr, pop, eta);
    const double w = cfg.omega_damping * std::fmin(static_cast<double>(k) / 10.0, 1.0);
    if (auto b = damped_omega_blend(pop.omega, candidate, w, cfg.omega_max_ratio, v_init)) pop.omega = std::move(*b);
    omega_rules(pop.omega);
    ofv = detail::compute_ofv(pr, pop, eta, cfg.interaction);
    n_iter = k + 1;
    if (ofv < best.ofv) best = detail::Visited{pop, eta, ofv};
    if (k > 0 && (std::fabs(prev - ofv) < cfg.tol ||
                  (prev != 0.0 && !std::isnan(prev) && std::fabs((prev - ofv) / prev) < cfg.rel_tol))) {
      converged = true;
      finished = true;
      break;
    }
    prev = ofv;
  }

  // The EM phase is not monotone (a change below the tolerance at a state worse than one it
  // visited is a stall): the Newton phase goes on from the best state visited.
  if (converged && best.ofv < ofv - cfg.tol) converged = finished = false;
  if (!finished && cfg.max_outer_iter > n_iter) {
    if (best.ofv < kOfvUnavailable) {
      pop = best.pop;
      eta = best.eta;
    }
    const detail::NestedOfv<Oral1> nested(pr, pop.error_model, cfg.estimate_sigma, cfg.max_inner_iter, 3, 3,
                                          cfg.omega_fixed, v_init, cfg.diagonal_omega);
    const detail::NewtonOutcome newton =
        TL_TRY(detail::newton_phase(nested, cfg, cfg.max_outer_iter - n_iter, pop, eta));
    converged = newton.converged;
    n_iter = newton.converged ? n_iter + newton.gradients_taken : cfg.max_outer_iter;
    omega_rules(pop.omega);
    detail::update_modes(pr, pop, eta, cfg.max_inner_iter);
    ofv = detail::compute_ofv(pr, pop, eta, cfg.interaction);
  }

  // The fit returns the best state it visited; an earlier one that is better by more than the
  // tolerance was not where a convergence test held.
  // (best holds no state while every objective was unavailable: an infinite ofv is not worse.)
  if (best.ofv < kOfvUnavailable && best.ofv < ofv - cfg.tol) {
    pop = std::move(best.pop);
    eta = std::move(best.eta);
    ofv = best.ofv;
    converged = false;
  }

  FoceResult r;
  r.covariance_step = detail::covariance_step(pr, pop, eta, cfg.interaction, cfg.max_inner_iter);
  r.omega = pop.omega.sds();
  r.correlation = pop.omega.correlation();
  r.sigma = first_parameter(pop.error_model);
  r.sigma_init = first_parameter(error_model);
  r.theta = std::move(pop.theta);
  r.omega_matrix = std::move(pop.omega);
  r.eta = std::move(eta);
  r.ofv = ofv;
  r.n_iter = n_iter;
  r.converged = converged;
  return r;
}

}  // namespace

}  // namespace tl_inference::foce
