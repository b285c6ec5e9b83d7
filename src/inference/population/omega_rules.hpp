// The rules that keep Omega and the residual error well behaved between outer
// iterations: the damped blend, the fixed and diagonal options, the candidate from the empirical-Bayes modes and their
// posterior covariances, and the damped residual-error update.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/omega.hpp"

namespace tl_inference::foce {

// B = w M_prev + (1 - w) M_prop; variances clamped to [1e-4, max(r v_ref, 1e-4)], covariances
// to +-0.999 sqrt(B_jj B_ll), then from_covariance.
tl_core::Result<OmegaMatrix> damped_omega_blend(const OmegaMatrix& prev, const OmegaMatrix& proposal, double weight,
                                                double ratio, std::span<const double> reference_variances);

// Flagged effects keep their reference variance and lose every covariance; Omega stays when
// nothing is flagged or the result does not factorise.
void apply_omega_fixed_matrix(OmegaMatrix& omega, const Matrix& reference, const std::vector<bool>& fixed);
// Omega becomes the diagonal of its covariance (unchanged when that does not factorise).
void enforce_diagonal_omega(OmegaMatrix& omega);

// The candidate from the modes (one per subject with observations) and the inverted subject
// Hessians (absent where the inversion failed): the mean of eta eta^T + H^-1, 1e-4 ridge,
// correlations clamped to 0.999; a copy of `current` when there is no subject, a variance is
// not finite or negative, or the matrix does not factorise.
OmegaMatrix omega_candidate(std::span<const std::vector<double>> etas, std::span<const std::optional<Matrix>> h_inv,
                            const OmegaMatrix& current);
// The rest of omega_candidate from the lower triangle of the sum of eta eta^T + H^-1 over
// n_subjects (> 0) subjects, accumulated subject by subject in that order.
OmegaMatrix omega_candidate_from_sum(Matrix sum, std::size_t n_subjects, const OmegaMatrix& current);

// Each magnitude max(0.7 current + 0.3 estimate, 1e-6) for the same Additive, Proportional,
// Exponential or Combined kind; otherwise the estimate.
pk::ErrorModel blend_sigma(const pk::ErrorModel& current, const pk::ErrorModel& estimate);

// The residual RMS at the modes from the accumulated sums: A = sum (y - p)^2, P = sum ((y - p)/p)^2
// over n observations; Exponential, Power and n = 0 keep the current model.
pk::ErrorModel sigma_from_residuals(const pk::ErrorModel& current, double sum_add, double sum_prop, std::size_t n);

// The first parameter of an error model (sigma, sigma_prop, sigma_add, sigma_exp, sigma_power).
double first_parameter(const pk::ErrorModel& em);

}  // namespace tl_inference::foce
