// Stochastic-approximation EM for the population models: a Metropolis-Hastings E-step on
// every subject's random effects, then an M-step that moves theta and Omega toward running
// averages of them. The residual error model stays as given. One fit method per structural
// model and variant; every one checks its inputs before any work and ends in the one core
// (saem_core.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/dosing.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/estimator.hpp"
#include "inference/population/omega.hpp"
#include "inference/population/records.hpp"
#include "inference/population/request.hpp"
#include "inference/population/specs.hpp"

namespace tl_inference::saem {

struct SaemConfig {
  // Observations below it count as censored.
  std::optional<double> lloq;
  // Iterations with step size 1 (and proposal adaptation), then iterations with step 1/k.
  std::size_t n_burn = 200;
  std::size_t n_iter = 100;
  // Metropolis-Hastings steps per subject and iteration.
  std::size_t n_chains = 1;
  // Proposal SD as a multiple of the Omega SDs, and the acceptance band of the adaptation.
  double proposal_scale = 0.5;
  double target_accept_low = 0.2;
  double target_accept_high = 0.45;
  std::uint64_t seed = 12345;
  // Carried, not consulted: the loop always runs its full length.
  double tol = 1e-4;
  bool return_theta_trace = false;
  // The covariance step at the final estimates (the FOCE family's, with re-optimised modes).
  // Most of a small fit's cost; callers that drop it switch it off.
  bool covariance_step = true;
};

struct SaemDiagnostics {
  // Accepted / proposed since each subject's last adaptation (0 when nothing was proposed).
  std::vector<double> acceptance_rates;
  // The objective at iterations 0, 10, 20, ... and at the last.
  std::vector<double> ofv_trace;
  bool burn_in_only = false;
  // theta after every post-burn-in iteration, when asked for.
  std::vector<std::vector<double>> theta_trace;
  // Per component, between the last two trace entries (zeros with fewer than two).
  std::vector<double> relative_change;
  // One Geweke z-score per theta component once the trace has 20 entries.
  std::optional<std::vector<double>> geweke_scores;
};

using SaemFit = std::pair<foce::FoceResult, SaemDiagnostics>;
using foce::PopulationData;

// The rules of a SAEM request, in order: the number of theta values, at most one extension
// (empty covariate lists count as absent), occasion and time-varying inputs for the
// one-compartment oral model only. Their texts are the front end's refusals as they stand.
tl_core::Status check_saem_request(const foce::PopulationRequest& request);

class SaemEstimator {
 public:
  explicit SaemEstimator(SaemConfig config = {}) : config(std::move(config)) {}

  SaemConfig config;

  // The one entry: check_saem_request, Omega's start (the SDs go as given to the static
  // covariate form), then the fit of the one extension given (or none) on the request's model.
  tl_core::Result<SaemFit> fit(const foce::PopulationRequest& request) const;

  // ---- full Omega (n_eta = number of theta) ------------------------------------------------
  tl_core::Result<SaemFit> fit_1cpt_iv_correlated(const PopulationData& data, std::span<const double> doses,
                                                  const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                                  foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_1cpt_oral_correlated(const PopulationData& data, std::span<const double> doses,
                                                    double bioavailability, const pk::ErrorModel& error_model,
                                                    std::span<const double> theta_init, foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_2cpt_iv_correlated(const PopulationData& data, std::span<const double> doses,
                                                  const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                                  foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_2cpt_oral_correlated(const PopulationData& data, std::span<const double> doses,
                                                    double bioavailability, const pk::ErrorModel& error_model,
                                                    std::span<const double> theta_init, foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_3cpt_iv_correlated(const PopulationData& data, std::span<const double> doses,
                                                  const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                                  foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_3cpt_oral_correlated(const PopulationData& data, std::span<const double> doses,
                                                    double bioavailability, const pk::ErrorModel& error_model,
                                                    std::span<const double> theta_init, foce::OmegaMatrix omega) const;

  // ---- static covariates, diagonal Omega from standard deviations --------------------------
  tl_core::Result<SaemFit> fit_1cpt_oral_with_covariates(const PopulationData& data, std::span<const double> doses,
                                                         double bioavailability, const pk::ErrorModel& error_model,
                                                         std::span<const double> theta_init,
                                                         std::span<const double> omega_init,
                                                         std::span<const foce::CovariateSpec> covariates) const;
  tl_core::Result<SaemFit> fit_2cpt_iv_with_covariates(const PopulationData& data, std::span<const double> doses,
                                                       const pk::ErrorModel& error_model,
                                                       std::span<const double> theta_init,
                                                       std::span<const double> omega_init,
                                                       std::span<const foce::CovariateSpec> covariates) const;
  tl_core::Result<SaemFit> fit_2cpt_oral_with_covariates(const PopulationData& data, std::span<const double> doses,
                                                         double bioavailability, const pk::ErrorModel& error_model,
                                                         std::span<const double> theta_init,
                                                         std::span<const double> omega_init,
                                                         std::span<const foce::CovariateSpec> covariates) const;
  tl_core::Result<SaemFit> fit_3cpt_iv_with_covariates(const PopulationData& data, std::span<const double> doses,
                                                       const pk::ErrorModel& error_model,
                                                       std::span<const double> theta_init,
                                                       std::span<const double> omega_init,
                                                       std::span<const foce::CovariateSpec> covariates) const;
  tl_core::Result<SaemFit> fit_3cpt_oral_with_covariates(const PopulationData& data, std::span<const double> doses,
                                                         double bioavailability, const pk::ErrorModel& error_model,
                                                         std::span<const double> theta_init,
                                                         std::span<const double> omega_init,
                                                         std::span<const foce::CovariateSpec> covariates) const;

  // ---- per-subject regimens (one per subject; bioavailability from each oral event) --------
  tl_core::Result<SaemFit> fit_1cpt_iv_with_regimens_correlated(const PopulationData& data,
                                                                const std::vector<dosing::DosingRegimen>& regimens,
                                                                const pk::ErrorModel& error_model,
                                                                std::span<const double> theta_init,
                                                                foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_1cpt_oral_with_regimens_correlated(const PopulationData& data,
                                                                  const std::vector<dosing::DosingRegimen>& regimens,
                                                                  const pk::ErrorModel& error_model,
                                                                  std::span<const double> theta_init,
                                                                  foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_2cpt_iv_with_regimens_correlated(const PopulationData& data,
                                                                const std::vector<dosing::DosingRegimen>& regimens,
                                                                const pk::ErrorModel& error_model,
                                                                std::span<const double> theta_init,
                                                                foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_2cpt_oral_with_regimens_correlated(const PopulationData& data,
                                                                  const std::vector<dosing::DosingRegimen>& regimens,
                                                                  const pk::ErrorModel& error_model,
                                                                  std::span<const double> theta_init,
                                                                  foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_3cpt_iv_with_regimens_correlated(const PopulationData& data,
                                                                const std::vector<dosing::DosingRegimen>& regimens,
                                                                const pk::ErrorModel& error_model,
                                                                std::span<const double> theta_init,
                                                                foce::OmegaMatrix omega) const;
  tl_core::Result<SaemFit> fit_3cpt_oral_with_regimens_correlated(const PopulationData& data,
                                                                  const std::vector<dosing::DosingRegimen>& regimens,
                                                                  const pk::ErrorModel& error_model,
                                                                  std::span<const double> theta_init,
                                                                  foce::OmegaMatrix omega) const;

  // ---- random-effect transforms (one per theta) --------------------------------------------
  tl_core::Result<SaemFit> fit_1cpt_iv_with_transforms_correlated(
      const PopulationData& data, std::span<const double> doses, const pk::ErrorModel& error_model,
      std::span<const double> theta_init, foce::OmegaMatrix omega,
      std::span<const foce::RandomEffectTransform> transforms) const;
  tl_core::Result<SaemFit> fit_1cpt_oral_with_transforms_correlated(
      const PopulationData& data, std::span<const double> doses, double bioavailability,
      const pk::ErrorModel& error_model, std::span<const double> theta_init, foce::OmegaMatrix omega,
      std::span<const foce::RandomEffectTransform> transforms) const;
  tl_core::Result<SaemFit> fit_2cpt_iv_with_transforms_correlated(
      const PopulationData& data, std::span<const double> doses, const pk::ErrorModel& error_model,
      std::span<const double> theta_init, foce::OmegaMatrix omega,
      std::span<const foce::RandomEffectTransform> transforms) const;
  tl_core::Result<SaemFit> fit_2cpt_oral_with_transforms_correlated(
      const PopulationData& data, std::span<const double> doses, double bioavailability,
      const pk::ErrorModel& error_model, std::span<const double> theta_init, foce::OmegaMatrix omega,
      std::span<const foce::RandomEffectTransform> transforms) const;
  tl_core::Result<SaemFit> fit_3cpt_iv_with_transforms_correlated(
      const PopulationData& data, std::span<const double> doses, const pk::ErrorModel& error_model,
      std::span<const double> theta_init, foce::OmegaMatrix omega,
      std::span<const foce::RandomEffectTransform> transforms) const;
  tl_core::Result<SaemFit> fit_3cpt_oral_with_transforms_correlated(
      const PopulationData& data, std::span<const double> doses, double bioavailability,
      const pk::ErrorModel& error_model, std::span<const double> theta_init, foce::OmegaMatrix omega,
      std::span<const foce::RandomEffectTransform> transforms) const;

  // ---- one-compartment oral with occasion effects or time-varying covariates ----------------
  tl_core::Result<SaemFit> fit_1cpt_oral_with_iov(const PopulationData& data, std::span<const double> doses,
                                                  double bioavailability, const pk::ErrorModel& error_model,
                                                  std::span<const double> theta_init,
                                                  std::span<const double> omega_init, const foce::IovSpec& iov) const;
  tl_core::Result<SaemFit> fit_1cpt_oral_with_time_varying_covariates(
      const PopulationData& data, std::span<const double> doses, double bioavailability,
      const pk::ErrorModel& error_model, std::span<const double> theta_init, std::span<const double> omega_init,
      std::span<const foce::TimeVaryingCovariateSpec> covariates) const;

  // The model-independent core (saem_core.hpp): `model.predict(theta_i, eta_i, dose_entry,
  // times, out)` as the population models define it.
  template <class Model>
  tl_core::Result<SaemFit> fit_generic_cov(const PopulationData& data, std::span<const double> doses,
                                           const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                           foce::OmegaMatrix omega, std::size_t n_eta, const Model& model,
                                           std::span<const foce::CovariateSpec> covariates) const;
};

}  // namespace tl_inference::saem
