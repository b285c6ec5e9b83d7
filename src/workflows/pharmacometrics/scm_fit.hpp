// The population fit of the covariate search: the FOCE estimator's fit of the one-compartment
// oral model with log-normal random effects on CL, V and Ka and one estimated coefficient per
// active covariate, started from the search's current theta and Omega.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/population/omega.hpp"
#include "workflows/pharmacometrics/scm_records.hpp"

namespace tl_inference::scm {

using CandidateRef = std::reference_wrapper<const CovariateCandidate>;

// One active covariate as one subject sees it.
struct CovariateEffect {
  std::size_t param_index = 0;
  double value = 0.0;
  ScmRelationship relationship = ScmRelationship::Power;
  double reference = 0.0;
};

struct CovFitResult {
  std::vector<double> theta;
  foce::OmegaMatrix omega;
  double ofv = 0.0;  // the largest finite double when max_outer_iter is 0
  // Whether the fit met its convergence test (the estimator's flag).
  bool converged = false;
};

// The prediction at t after an oral dose at time 0: theta holds 3 + effects.size() entries,
// eta at least 3, every param_index is at most 2.
double individual_conc_cov(std::span<const double> theta, std::span<const double> eta,
                           std::span<const CovariateEffect> effects, double dose, double bioavailability, double t);

// The estimator's fit of settings.request with the active covariates, from theta_init (3 + one
// coefficient per active covariate) and omega_init.
tl_core::Result<CovFitResult> fit_cov_foce(const ScmEstimator& settings, std::span<const double> theta_init,
                                           const foce::OmegaMatrix& omega_init, std::span<const CandidateRef> active);

}  // namespace tl_inference::scm
