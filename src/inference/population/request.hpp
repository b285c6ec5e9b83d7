// What a population fit is asked to do: the structural model (compartments and route), the
// observations, the doses or per-subject regimens, the residual error model, the starting
// values, the optional model extensions and the options of the FOCE family. One record for
// every FOCE-family method; the estimator checks it before any work.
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

struct FoceRequest {
  CompartmentModel model = CompartmentModel::Oral1;
  FoceMethod method = FoceMethod::Focei;
  // Borrowed for the length of the fit, as the doses are.
  PopulationData data;
  // One dose per subject.
  std::span<const double> doses;
  // F of the oral forms; the IV forms ignore it.
  double bioavailability = 1.0;
  pk::ErrorModel error_model;
  std::vector<double> theta_init;
  // Omega's start: a full covariance matrix when given, else the standard deviations of a
  // diagonal one (a fixed entry at or below 0 starts at 1e-10).
  std::vector<double> omega_init;
  std::optional<Matrix> omega_matrix;
  // At most one of the extensions, each present when given (an empty list included).
  std::optional<std::vector<TimeVaryingCovariateSpec>> time_varying_covariates;
  std::optional<IovSpec> iov;
  std::optional<std::vector<RandomEffectTransform>> transforms;
  std::optional<std::vector<dosing::DosingRegimen>> regimens;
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
