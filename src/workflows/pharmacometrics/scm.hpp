// Stepwise covariate modelling for the one-compartment oral population model: forward
// selection while the best drop of the objective passes the chi-square (1 df) test at
// forward_alpha, then backward elimination while the smallest rise stays below the critical
// value at backward_alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/omega.hpp"
#include "workflows/pharmacometrics/scm_fit.hpp"
#include "workflows/pharmacometrics/scm_records.hpp"

namespace tl_inference::scm {

// The candidates at `indices`, in that order (every index must lie inside `candidates`).
std::vector<CandidateRef> active_covariates(std::span<const CovariateCandidate> candidates,
                                            std::span<const std::size_t> indices);

// The trial fits of one pass run on the worker pool and are compared in candidate order, so
// the result does not depend on the number of threads.
tl_core::Result<ScmResult> run_1cpt_oral(const ScmEstimator& settings, std::span<const double> times,
                                         std::span<const double> y, std::span<const std::uint64_t> subject_idx,
                                         std::size_t n_subjects, double dose, double bioavailability,
                                         const pk::ErrorModel& em, std::span<const double> theta_init,
                                         const foce::OmegaMatrix& omega_init,
                                         std::span<const CovariateCandidate> candidates);

}  // namespace tl_inference::scm
