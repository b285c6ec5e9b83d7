// The covariance step (covariance = 2 R^-1, the scale of -2 log L): the fitted (theta, Omega
// standard deviations, residual error) packed on the log scale, R the Hessian of the total
// objective (-2 log L) and S the sum of the outer products of the per-subject gradients; the
// result carries 2 R^-1, the sandwich R^-1 S R^-1, standard errors by the delta method, the
// eigenvalues of R and its condition number.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/omega.hpp"
#include "inference/population/records.hpp"

namespace tl_inference::foce {

struct PackedCovParams {
  std::vector<double> values;
  std::vector<bool> is_log;
  std::vector<std::string> names;
  unsigned error_tag = 0;
};

struct UnpackedCovParams {
  std::vector<double> theta;
  OmegaMatrix omega;  // diagonal
  pk::ErrorModel error_model;
  std::vector<double> natural;
};

// theta_{j} = ln max(theta_j, 1e-30), omega_sd_{k} = ln max(SD_k, 1e-30), then the residual
// magnitudes (the power exponent unlogged).
PackedCovParams pack_log_params_for_cov(std::span<const double> theta, const OmegaMatrix& omega,
                                        const pk::ErrorModel& error_model);
tl_core::Result<UnpackedCovParams> unpack_log_params_for_cov(std::span<const double> x, std::size_t n_theta,
                                                             std::size_t n_eta, unsigned error_tag);

// From R and S (p x p, p the packed length): nothing when R does not invert.
std::optional<CovarianceStepResult> covariance_step_from_matrices(const PackedCovParams& packed, Matrix r, Matrix s);

}  // namespace tl_inference::foce
