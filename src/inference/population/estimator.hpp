// The FOCE-family population estimator: FOCE/FOCEI
// with its Newton phase and covariance step for the one-compartment oral model, the generic
// driver for every compartment model, FO, iterative two-stage, importance-sampling EM, and the
// regimen, transform, occasion and time-varying-covariate variants. Every fit checks its
// inputs before any work and returns a FoceResult or a validation error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/dosing.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/omega.hpp"
#include "inference/population/records.hpp"
#include "inference/population/specs.hpp"

namespace tl_inference::foce {

// The pooled observations every fit takes: times, values and the subject of each.
struct PopulationData {
  std::span<const double> times;
  std::span<const double> y;
  std::span<const std::uint64_t> subject_idx;
  std::size_t n_subjects = 0;
};

using ImpFit = std::pair<FoceResult, ImpDiagnostics>;

class FoceEstimator {
 public:
  explicit FoceEstimator(FoceConfig config = {}) : config(std::move(config)) {}

  FoceConfig config;

  // ---- FOCE / FOCEI (interaction from the configuration) --------------------------------
  tl_core::Result<FoceResult> fit_1cpt_oral_correlated(const PopulationData& data, double bioavailability,
                                                       std::span<const double> doses, const pk::ErrorModel& error_model,
                                                       std::span<const double> theta_init, OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_1cpt_iv_correlated(const PopulationData& data, std::span<const double> doses,
                                                     const pk::ErrorModel& error_model,
                                                     std::span<const double> theta_init, OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_2cpt_iv_correlated(const PopulationData& data, std::span<const double> doses,
                                                     const pk::ErrorModel& error_model,
                                                     std::span<const double> theta_init, OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_3cpt_iv_correlated(const PopulationData& data, std::span<const double> doses,
                                                     const pk::ErrorModel& error_model,
                                                     std::span<const double> theta_init, OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_2cpt_oral_correlated(const PopulationData& data, double bioavailability,
                                                       std::span<const double> doses, const pk::ErrorModel& error_model,
                                                       std::span<const double> theta_init, OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_3cpt_oral_correlated(const PopulationData& data, double bioavailability,
                                                       std::span<const double> doses, const pk::ErrorModel& error_model,
                                                       std::span<const double> theta_init, OmegaMatrix omega) const;

  // ---- FO: the same fits with the interaction off ---------------------------------------
  tl_core::Result<FoceResult> fit_1cpt_iv_fo_correlated(const PopulationData& data, std::span<const double> doses,
                                                        const pk::ErrorModel& error_model,
                                                        std::span<const double> theta_init, OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_2cpt_iv_fo_correlated(const PopulationData& data, std::span<const double> doses,
                                                        const pk::ErrorModel& error_model,
                                                        std::span<const double> theta_init, OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_1cpt_oral_fo_correlated(const PopulationData& data, double bioavailability,
                                                          std::span<const double> doses,
                                                          const pk::ErrorModel& error_model,
                                                          std::span<const double> theta_init, OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_2cpt_oral_fo_correlated(const PopulationData& data, double bioavailability,
                                                          std::span<const double> doses,
                                                          const pk::ErrorModel& error_model,
                                                          std::span<const double> theta_init, OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_3cpt_iv_fo(const PopulationData& data, std::span<const double> doses,
                                             const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                             std::span<const double> omega_init) const;
  tl_core::Result<FoceResult> fit_3cpt_oral_fo(const PopulationData& data, double bioavailability,
                                               std::span<const double> doses, const pk::ErrorModel& error_model,
                                               std::span<const double> theta_init,
                                               std::span<const double> omega_init) const;

  // ---- iterative two-stage (omega_init: standard deviations) ------------------------------
  tl_core::Result<FoceResult> fit_1cpt_iv_its(const PopulationData& data, std::span<const double> doses,
                                              const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                              std::span<const double> omega_init, const ItsConfig& its) const;
  tl_core::Result<FoceResult> fit_2cpt_iv_its(const PopulationData& data, std::span<const double> doses,
                                              const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                              std::span<const double> omega_init, const ItsConfig& its) const;
  tl_core::Result<FoceResult> fit_3cpt_iv_its(const PopulationData& data, std::span<const double> doses,
                                              const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                              std::span<const double> omega_init, const ItsConfig& its) const;
  tl_core::Result<FoceResult> fit_1cpt_oral_its(const PopulationData& data, double bioavailability,
                                                std::span<const double> doses, const pk::ErrorModel& error_model,
                                                std::span<const double> theta_init, std::span<const double> omega_init,
                                                const ItsConfig& its) const;
  tl_core::Result<FoceResult> fit_2cpt_oral_its(const PopulationData& data, double bioavailability,
                                                std::span<const double> doses, const pk::ErrorModel& error_model,
                                                std::span<const double> theta_init, std::span<const double> omega_init,
                                                const ItsConfig& its) const;
  tl_core::Result<FoceResult> fit_3cpt_oral_its(const PopulationData& data, double bioavailability,
                                                std::span<const double> doses, const pk::ErrorModel& error_model,
                                                std::span<const double> theta_init, std::span<const double> omega_init,
                                                const ItsConfig& its) const;

  // ---- importance-sampling EM (omega_init: standard deviations) ---------------------------
  tl_core::Result<ImpFit> fit_1cpt_iv_imp(const PopulationData& data, std::span<const double> doses,
                                          const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                          std::span<const double> omega_init, const ImpConfig& imp) const;
  tl_core::Result<ImpFit> fit_2cpt_iv_imp(const PopulationData& data, std::span<const double> doses,
                                          const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                          std::span<const double> omega_init, const ImpConfig& imp) const;
  tl_core::Result<ImpFit> fit_3cpt_iv_imp(const PopulationData& data, std::span<const double> doses,
                                          const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                          std::span<const double> omega_init, const ImpConfig& imp) const;
  tl_core::Result<ImpFit> fit_1cpt_oral_imp(const PopulationData& data, double bioavailability,
                                            std::span<const double> doses, const pk::ErrorModel& error_model,
                                            std::span<const double> theta_init, std::span<const double> omega_init,
                                            const ImpConfig& imp) const;
  tl_core::Result<ImpFit> fit_2cpt_oral_imp(const PopulationData& data, double bioavailability,
                                            std::span<const double> doses, const pk::ErrorModel& error_model,
                                            std::span<const double> theta_init, std::span<const double> omega_init,
                                            const ImpConfig& imp) const;
  tl_core::Result<ImpFit> fit_3cpt_oral_imp(const PopulationData& data, double bioavailability,
                                            std::span<const double> doses, const pk::ErrorModel& error_model,
                                            std::span<const double> theta_init, std::span<const double> omega_init,
                                            const ImpConfig& imp) const;

  // ---- per-subject regimens (one DosingRegimen per subject) -------------------------------
  tl_core::Result<FoceResult> fit_1cpt_iv_with_regimens_correlated(const PopulationData& data,
                                                                   const std::vector<dosing::DosingRegimen>& regimens,
                                                                   const pk::ErrorModel& error_model,
                                                                   std::span<const double> theta_init,
                                                                   OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_2cpt_iv_with_regimens_correlated(const PopulationData& data,
                                                                   const std::vector<dosing::DosingRegimen>& regimens,
                                                                   const pk::ErrorModel& error_model,
                                                                   std::span<const double> theta_init,
                                                                   OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_3cpt_iv_with_regimens_correlated(const PopulationData& data,
                                                                   const std::vector<dosing::DosingRegimen>& regimens,
                                                                   const pk::ErrorModel& error_model,
                                                                   std::span<const double> theta_init,
                                                                   OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_1cpt_oral_with_regimens_correlated(const PopulationData& data,
                                                                     const std::vector<dosing::DosingRegimen>& regimens,
                                                                     const pk::ErrorModel& error_model,
                                                                     std::span<const double> theta_init,
                                                                     OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_2cpt_oral_with_regimens_correlated(const PopulationData& data,
                                                                     const std::vector<dosing::DosingRegimen>& regimens,
                                                                     const pk::ErrorModel& error_model,
                                                                     std::span<const double> theta_init,
                                                                     OmegaMatrix omega) const;
  tl_core::Result<FoceResult> fit_3cpt_oral_with_regimens_correlated(const PopulationData& data,
                                                                     const std::vector<dosing::DosingRegimen>& regimens,
                                                                     const pk::ErrorModel& error_model,
                                                                     std::span<const double> theta_init,
                                                                     OmegaMatrix omega) const;

  // ---- random-effect transforms (one per theta) -------------------------------------------
  tl_core::Result<FoceResult> fit_1cpt_iv_with_transforms_correlated(
      const PopulationData& data, std::span<const double> doses, const pk::ErrorModel& error_model,
      std::span<const double> theta_init, OmegaMatrix omega, std::span<const RandomEffectTransform> transforms) const;
  tl_core::Result<FoceResult> fit_2cpt_iv_with_transforms_correlated(
      const PopulationData& data, std::span<const double> doses, const pk::ErrorModel& error_model,
      std::span<const double> theta_init, OmegaMatrix omega, std::span<const RandomEffectTransform> transforms) const;
  tl_core::Result<FoceResult> fit_3cpt_iv_with_transforms_correlated(
      const PopulationData& data, std::span<const double> doses, const pk::ErrorModel& error_model,
      std::span<const double> theta_init, OmegaMatrix omega, std::span<const RandomEffectTransform> transforms) const;
  tl_core::Result<FoceResult> fit_1cpt_oral_with_transforms_correlated(
      const PopulationData& data, double bioavailability, std::span<const double> doses,
      const pk::ErrorModel& error_model, std::span<const double> theta_init, OmegaMatrix omega,
      std::span<const RandomEffectTransform> transforms) const;
  tl_core::Result<FoceResult> fit_2cpt_oral_with_transforms_correlated(
      const PopulationData& data, double bioavailability, std::span<const double> doses,
      const pk::ErrorModel& error_model, std::span<const double> theta_init, OmegaMatrix omega,
      std::span<const RandomEffectTransform> transforms) const;
  tl_core::Result<FoceResult> fit_3cpt_oral_with_transforms_correlated(
      const PopulationData& data, double bioavailability, std::span<const double> doses,
      const pk::ErrorModel& error_model, std::span<const double> theta_init, OmegaMatrix omega,
      std::span<const RandomEffectTransform> transforms) const;

  // ---- one-compartment oral with occasion effects or time-varying covariates ---------------
  tl_core::Result<FoceResult> fit_1cpt_oral_with_iov(const PopulationData& data, double bioavailability,
                                                     std::span<const double> doses, const pk::ErrorModel& error_model,
                                                     std::span<const double> theta_init,
                                                     std::span<const double> omega_init, const IovSpec& iov) const;
  tl_core::Result<FoceResult> fit_1cpt_oral_with_time_varying_covariates(
      const PopulationData& data, double bioavailability, std::span<const double> doses,
      const pk::ErrorModel& error_model, std::span<const double> theta_init, std::span<const double> omega_init,
      std::span<const TimeVaryingCovariateSpec> covariates) const;
};

}  // namespace tl_inference::foce
