// The population fit of the covariate search: FOCE for the one-compartment oral model with
// log-normal random effects on CL, V and Ka and one coefficient per active covariate. Each
// subject's conditional mode comes from a diagonal Newton method, the objective is the
// Laplace form with a finite-difference Hessian, theta moves by a normalised gradient step at
// fixed random effects and Omega is re-estimated from the modes.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/omega.hpp"
#include "inference/population/population_data.hpp"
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
  // Whether the objective's change met the tolerance within max_outer_iter.
  bool converged = false;
};

// The prediction at t after an oral dose at time 0: theta holds 3 + effects.size() entries,
// eta at least 3, every param_index is at most 2.
double individual_conc_cov(std::span<const double> theta, std::span<const double> eta,
                           std::span<const CovariateEffect> effects, double dose, double bioavailability, double t);

// Random effects start at zero; theta and Omega are warm starts. The only error is the one of
// the empirical Omega.
tl_core::Result<CovFitResult> fit_cov_foce(std::span<const foce::SubjectObservations> subjects, std::size_t n_subjects,
                                           double dose, double bioavailability, const pk::ErrorModel& em,
                                           std::span<const double> theta_init, const foce::OmegaMatrix& omega_init,
                                           std::span<const CandidateRef> active, const ScmEstimator& settings);

}  // namespace tl_inference::scm
