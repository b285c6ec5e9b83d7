// The configuration and result records of a simulated clinical trial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "inference/pk/dosing.hpp"

namespace tl_inference::trial_simulation {

// Parameters: CL, V, Ka | CL, V1, V2, Q | CL, V1, V2, Q, Ka (count = code + 3).
enum class PkModelType : std::uint8_t { OneCompartmentOral, TwoCompartmentIv, TwoCompartmentOral };

inline std::size_t parameter_count(PkModelType m) { return static_cast<std::size_t>(m) + 3; }
std::string_view model_type_name(PkModelType m);

enum class TrialErrorKind : std::uint8_t { Additive, Proportional, Combined };

// Combined: C + z sqrt((sigma (1 - w))^2 + (sigma w C)^2).
struct TrialErrorModel {
  TrialErrorKind kind = TrialErrorKind::Proportional;
  double weight = 0.0;
};

struct TrialConfig {
  std::uint64_t n_subjects = 0;
  std::vector<dosing::DoseEvent> dosing;
  std::vector<double> obs_times;  // used in the given order
  PkModelType pk_model = PkModelType::OneCompartmentOral;
  std::vector<double> theta;
  std::vector<double> omega;  // SDs of the log-scale random effects
  // Correlation matrix packed as its lower triangle by rows with the diagonal.
  std::optional<std::vector<double>> omega_correlation;
  double sigma = 0.0;
  TrialErrorModel error_model;
  std::uint64_t seed = 42;
};

// Equal-length rows stored one after another.
struct RowMajor {
  std::size_t rows = 0, cols = 0;
  std::vector<double> values;  // rows x cols

  std::span<const double> operator[](std::size_t i) const { return {values.data() + i * cols, cols}; }
  std::span<double> row(std::size_t i) { return {values.data() + i * cols, cols}; }
  bool operator==(const RowMajor&) const = default;
};

// Subjects in generation order; one value per observation time, one parameter vector each.
struct TrialResult {
  RowMajor concentrations;
  RowMajor individual_params;
  std::vector<double> auc;
  std::vector<double> cmax;
  std::vector<double> tmax;
  std::vector<double> ctrough;
};

// Largest n_subjects x (observation times + parameters) a simulation accepts.
inline constexpr std::uint64_t kMaxTrialValues = std::uint64_t{1} << 28;

}  // namespace tl_inference::trial_simulation
