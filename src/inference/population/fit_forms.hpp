// The fits behind FoceEstimator::fit, one per method or extension, each with its own checks
// in their order. The compartment form is a runtime value here; each fit turns it into the
// template argument of its model (visit_model).
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/dosing.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/omega.hpp"
#include "inference/population/records.hpp"
#include "inference/population/request.hpp"
#include "inference/population/specs.hpp"

namespace tl_inference::foce::detail {

using ImpFit = std::pair<FoceResult, ImpDiagnostics>;

// The reference FOCE/FOCEI fit of the one-compartment oral model (full Omega).
tl_core::Result<FoceResult> fit_1cpt_oral_reference(const FoceConfig& cfg, const PopulationData& data, double f,
                                                    std::span<const double> doses, const pk::ErrorModel& em,
                                                    std::span<const double> theta, OmegaMatrix omega);
// FOCE/FOCEI with one dose per subject: the reference fit for the one-compartment oral model,
// the generic driver for the others.
tl_core::Result<FoceResult> fit_single_dose(const FoceConfig& cfg, CompartmentModel m, const PopulationData& data,
                                            double f, std::span<const double> doses, const pk::ErrorModel& em,
                                            std::span<const double> theta, OmegaMatrix omega);
// The three-compartment FO forms start from a diagonal Omega of these standard deviations.
tl_core::Result<FoceResult> fit_fo(const FoceConfig& cfg, CompartmentModel m, const PopulationData& data, double f,
                                   std::span<const double> doses, const pk::ErrorModel& em,
                                   std::span<const double> theta, OmegaMatrix omega, std::span<const double> sds);
tl_core::Result<FoceResult> fit_its(const FoceConfig& cfg, CompartmentModel m, const PopulationData& data, double f,
                                    std::span<const double> doses, const pk::ErrorModel& em,
                                    std::span<const double> theta, std::span<const double> sds, const ItsConfig& its);
tl_core::Result<ImpFit> fit_imp(const FoceConfig& cfg, CompartmentModel m, const PopulationData& data, double f,
                                std::span<const double> doses, const pk::ErrorModel& em, std::span<const double> theta,
                                std::span<const double> sds, const ImpConfig& imp);
tl_core::Result<FoceResult> fit_regimens(const FoceConfig& cfg, CompartmentModel m, const PopulationData& data,
                                         const std::vector<dosing::DosingRegimen>& regimens, const pk::ErrorModel& em,
                                         std::span<const double> theta, OmegaMatrix omega);
tl_core::Result<FoceResult> fit_transforms(const FoceConfig& cfg, CompartmentModel m, const PopulationData& data,
                                           double f, std::span<const double> doses, const pk::ErrorModel& em,
                                           std::span<const double> theta, OmegaMatrix omega,
                                           std::span<const RandomEffectTransform> transforms);
// One-compartment oral only.
tl_core::Result<FoceResult> fit_iov(const FoceConfig& cfg, const PopulationData& data, double f,
                                    std::span<const double> doses, const pk::ErrorModel& em,
                                    std::span<const double> theta, std::span<const double> sds, const IovSpec& iov);
tl_core::Result<FoceResult> fit_time_varying(const FoceConfig& cfg, const PopulationData& data, double f,
                                             std::span<const double> doses, const pk::ErrorModel& em,
                                             std::span<const double> theta, std::span<const double> sds,
                                             std::span<const TimeVaryingCovariateSpec> covariates);
// One-compartment oral with estimated static covariate effects: theta holds CL, V, Ka and then
// one coefficient per effect.
tl_core::Result<FoceResult> fit_covariate_effects(const FoceConfig& cfg, const PopulationData& data, double f,
                                                  std::span<const double> doses, const pk::ErrorModel& em,
                                                  std::span<const double> theta, OmegaMatrix omega,
                                                  std::span<const EstimatedCovariate> effects);

}  // namespace tl_inference::foce::detail
