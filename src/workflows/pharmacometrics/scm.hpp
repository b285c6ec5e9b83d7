// Stepwise covariate modelling for the one-compartment oral population model: forward
// selection while the best drop of the objective passes the chi-square (1 df) test at
// forward_alpha, then backward elimination while the smallest rise stays below the critical
// value at backward_alpha.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "workflows/pharmacometrics/scm_fit.hpp"
#include "workflows/pharmacometrics/scm_records.hpp"

namespace tl_inference::scm {

// The candidates at `indices`, in that order (every index must lie inside `candidates`).
std::vector<CandidateRef> active_covariates(std::span<const CovariateCandidate> candidates,
                                            std::span<const std::size_t> indices);

// The search over the candidates with every fit the estimator's fit of settings.request (the
// one-compartment oral model with its data, doses, error model, theta_init and Omega's start).
// The trial fits of one pass run on the worker pool and are compared in candidate order, so
// the result does not depend on the number of threads.
tl_core::Result<ScmResult> run_1cpt_oral(const ScmEstimator& settings, std::span<const CovariateCandidate> candidates);

}  // namespace tl_inference::scm
