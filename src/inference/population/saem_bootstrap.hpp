// The nonparametric bootstrap over subjects around a SAEM fit: whole subjects drawn with
// replacement, every replicate refitted by SAEM from the point estimates, and intervals and
// standard errors of theta and of the random-effect SDs from the replicates that converged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/models.hpp"
#include "inference/population/saem.hpp"
#include "inference/population/specs.hpp"

namespace tl_inference::saem {

struct SaemBootstrapResult {
  std::vector<std::pair<double, double>> theta_ci;
  std::vector<std::pair<double, double>> omega_ci;
  std::vector<double> theta_se;
  std::vector<double> omega_se;
  std::size_t n_successful = 0;
  std::vector<std::string> warnings;
};

// The interval of one parameter from its replicate values: the percentile interval, or (bca)
// the bias-corrected percentile interval (no acceleration; the percentile interval where
// |z0| < 1e-6, and where theta_hat lies outside the replicates, which `percentile_fallback`
// then reports).
tl_core::Result<std::pair<double, double>> compute_ci(std::span<const double> values, double theta_hat,
                                                      double conf_level, bool bca, bool* percentile_fallback = nullptr);

// The replicates of the single-dose model `model` (bioavailability F for the oral forms), one
// random effect per theta. Replicate b is fitted with seed + 1 + b from theta and the diagonal
// Omega of the SDs `omega`, without theta trace and covariance step; the subjects of every
// replicate are drawn first, from one generator seeded with `seed`, and the fits run on the
// pool, kept in replicate order.
tl_core::Result<SaemBootstrapResult> bootstrap_saem(const SaemEstimator& estimator, const PopulationData& data,
                                                    double conf_level, std::span<const double> theta,
                                                    std::span<const double> omega, std::size_t n_bootstrap, bool bca,
                                                    std::uint64_t seed, foce::CompartmentModel model,
                                                    double bioavailability, const pk::ErrorModel& error_model,
                                                    std::span<const double> doses,
                                                    std::span<const foce::CovariateSpec> covariates);

}  // namespace tl_inference::saem
