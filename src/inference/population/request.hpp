// What a population fit is asked to do: the structural model (compartments and route), the
// observations, the doses or per-subject regimens, the residual error model, the starting
// values and the optional model extensions (shared by the FOCE family and SAEM), and the
// FOCE family's method and options. The estimators check a request before any work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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

// The structure of the single-dose forms: compartments and route.
enum class CompartmentModel { Iv1, Oral1, Iv2, Oral2, Iv3, Oral3 };

inline constexpr std::size_t n_theta_of(CompartmentModel m) {
  switch (m) {
    case CompartmentModel::Iv1:
      return 2;
    case CompartmentModel::Oral1:
      return 3;
    case CompartmentModel::Iv2:
      return 4;
    case CompartmentModel::Oral2:
      return 5;
    case CompartmentModel::Iv3:
      return 6;
    case CompartmentModel::Oral3:
      return 7;
  }
  return 0;
}

inline constexpr bool is_oral(CompartmentModel m) {
  return m == CompartmentModel::Oral1 || m == CompartmentModel::Oral2 || m == CompartmentModel::Oral3;
}

// "1cpt_iv", "1cpt_oral", … "3cpt_oral".
std::string_view model_name(CompartmentModel m);
// The model of a name as written above (case-sensitive).
tl_core::Result<CompartmentModel> parse_compartment_model(std::string_view name);

// FOCE and FOCEI both take their curvature from `FoceConfig::interaction`; FO switches it off.
enum class FoceMethod : std::uint8_t { Fo, Foce, Focei, Its, Imp };

// The method of a name ("fo", "foce", "focei", "its", "imp"; ASCII case is ignored).
tl_core::Result<FoceMethod> parse_foce_method(std::string_view name);

// The model, data and starting values a population fit is asked about; the FOCE family and
// SAEM take the same record.
struct PopulationRequest {
  CompartmentModel model = CompartmentModel::Oral1;
  // Borrowed for the length of the fit, as the doses are.
  PopulationData data;
  // One dose per subject.
  std::span<const double> doses;
  // F of the oral forms; the IV forms ignore it.
  double bioavailability = 1.0;
  pk::ErrorModel error_model;
  std::vector<double> theta_init;
  // Omega's start: a full covariance matrix when given, else the standard deviations of a
  // diagonal one.
  std::vector<double> omega_init;
  std::optional<Matrix> omega_matrix;
  // At most one of the extensions, each present when given. Static covariates are SAEM's.
  std::optional<std::vector<CovariateSpec>> covariates;
  std::optional<std::vector<TimeVaryingCovariateSpec>> time_varying_covariates;
  std::optional<IovSpec> iov;
  std::optional<std::vector<RandomEffectTransform>> transforms;
  std::optional<std::vector<dosing::DosingRegimen>> regimens;
  // Estimated static covariate effects of the FOCE/FOCEI one-compartment oral fit: theta_init
  // then holds the model's three values followed by one coefficient per effect.
  std::optional<std::vector<EstimatedCovariate>> covariate_effects;
};

// "model '…' requires n theta parameters, got m" unless theta_init fits the model (and one
// coefficient per estimated covariate effect).
tl_core::Status check_theta_count(const PopulationRequest& request);

// Omega's start: the given covariance (a square one), or the diagonal of the standard
// deviations with an entry that `fixed` holds raised to 1e-10 when at or below 0 (a variance
// that is held must be positive).
tl_core::Result<OmegaMatrix> start_omega(const PopulationRequest& request, const std::vector<bool>& fixed);

struct FoceRequest {
  PopulationRequest problem;
  FoceMethod method = FoceMethod::Focei;
  // A fixed omega_init entry at or below 0 starts at 1e-10.
  FoceConfig config;
  ItsConfig its;
  ImpConfig imp;
};

// The result of a FOCE-family fit; the importance-sampling method adds its traces.
struct FoceFit {
  FoceResult result;
  std::optional<ImpDiagnostics> imp;
};

}  // namespace tl_inference::foce
