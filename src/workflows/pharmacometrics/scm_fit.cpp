/*
 * Holds the covariate model's prediction for one subject and the step that hands a set of active
 * covariates to the FOCE estimator. Both rely on the same layout, three structural values followed
 * by one coefficient per effect in the order of the effects.
 */
#include "workflows/pharmacometrics/scm_fit.hpp"

#include <cmath>
#include <utility>

#include "inference/population/estimator.hpp"
#include "inference/population/models.hpp"
#include "inference/population/specs.hpp"

namespace tl_inference::scm {

double individual_conc_cov(std::span<const double> theta, std::span<const double> eta,
                           std::span<const CovariateEffect> effects, double dose, double bioavailability, double t) {
  double p[3] = {theta[0], theta[1], theta[2]};
  // Factors multiply, so several effects may act on the same parameter; the random effect then
  // scales the product by exp(eta), which is 1 at eta 0.
  for (std::size_t k = 0; k < effects.size(); ++k) {
    const CovariateEffect& e = effects[k];
    p[e.param_index] *= foce::effect_factor(e.relationship, e.value, e.reference, theta[3 + k]);
  }
  return foce::conc_1cpt_oral(dose, bioavailability, p[0] * std::exp(eta[0]), p[1] * std::exp(eta[1]),
                              p[2] * std::exp(eta[2]), t);
}

tl_core::Result<CovFitResult> fit_cov_foce(const ScmEstimator& settings, std::span<const double> theta_init,
                                           const foce::OmegaMatrix& omega_init, std::span<const CandidateRef> active) {
  // Works on a copy, because concurrent trial fits share the same settings.
  foce::FoceRequest rq = settings.request;
  rq.problem.theta_init.assign(theta_init.begin(), theta_init.end());
  rq.problem.omega_matrix = omega_init.to_matrix();
  // emplace discards any effects the request already carried, and the base fit passes an empty
  // list.
  std::vector<foce::EstimatedCovariate>& effects = rq.problem.covariate_effects.emplace();
  for (const CandidateRef& c : active) {
    effects.push_back({c.get().param_index, c.get().values, c.get().reference, c.get().relationship});
  }
  foce::FoceFit fit = TL_TRY(foce::FoceEstimator{}.fit(rq));
  return CovFitResult{std::move(fit.result.theta), std::move(fit.result.omega_matrix), fit.result.ofv,
                      fit.result.converged};
}

}  // namespace tl_inference::scm
