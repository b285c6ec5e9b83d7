// The combination input: measurements of one parameter of interest, their statistical
// covariance and the systematic sources, with its JSON form in both directions and the ordered
// validation every combination runs first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_inference::measurement_combine {

inline constexpr std::string_view kSpecSchemaVersion = "talvoris_measurement_combination_v0";

// A matrix as its rows; rows of the wrong length are caught by validation.
using Rows = std::vector<std::vector<double>>;

struct MeasurementInput {
  std::string name;
  double value = 0.0;
  bool operator==(const MeasurementInput&) const = default;
};

struct SystematicSource {
  std::string name;
  std::vector<double> magnitudes;  // one per measurement
  Rows corr;                       // n x n
  double error_on_error = 0.0;     // > 0: the size itself is uncertain
  double aux_mean = 0.0;
  bool operator==(const SystematicSource&) const = default;
};

struct MeasurementCombinationSpec {
  std::string schema_version;
  std::string poi;
  std::vector<MeasurementInput> measurements;
  Rows stat_covariance;
  std::vector<SystematicSource> systematics;

  bool operator==(const MeasurementCombinationSpec&) const = default;

  // Checks in a fixed order; the first failure is the Validation error returned.
  tl_core::Status validate() const;
  // validate() in two steps: everything before the systematics, and systematic i (against the
  // number of measurements). validate() is the first, then every systematic in order.
  tl_core::Status validate_head() const;
  tl_core::Status validate_systematic(std::size_t i) const;
  // Two-space pretty JSON, keys in declaration order, no final newline.
  std::string to_json_pretty() const;
  MeasurementCombinationSpec clone() const { return *this; }
};

// Reads one combination input from the whole text (object or array form); nothing is validated.
tl_core::Result<MeasurementCombinationSpec> read_spec_json(std::string_view text);

// Square, finite and symmetric within 1e-9 (in row-major order, the first offending pair
// decides the message); with `require_unit_diagonal` every diagonal entry within 1e-9 of 1,
// checked after its row; with `require_positive_semidefinite` no eigenvalue below -1e-10.
// `name` prefixes every message.
tl_core::Status validate_square_symmetric(std::string_view name, const Rows& rows, std::size_t n,
                                          bool require_unit_diagonal, bool require_positive_semidefinite);

// The rows as an nrows x ncols matrix; the first row of another length fails with
// "matrix column mismatch: got={} expected={}". Rows beyond nrows are not read; fewer rows
// than nrows leave the missing rows zero (callers check the row count first).
tl_core::Result<Eigen::MatrixXd> matrix_from_rows(const Rows& rows, std::size_t nrows, std::size_t ncols);

constexpr auto json_record(tl_support::json_read::tag<MeasurementInput>) {
  using namespace tl_support::json_read;
  return record("MeasurementInput", field("name", &MeasurementInput::name), field("value", &MeasurementInput::value));
}

constexpr auto json_record(tl_support::json_read::tag<SystematicSource>) {
  using namespace tl_support::json_read;
  return record("SystematicSource", field("name", &SystematicSource::name),
                field("magnitudes", &SystematicSource::magnitudes), field("corr", &SystematicSource::corr),
                field("error_on_error", &SystematicSource::error_on_error, defaulted),
                field("aux_mean", &SystematicSource::aux_mean, defaulted));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationSpec>) {
  using namespace tl_support::json_read;
  using S = MeasurementCombinationSpec;
  return record("MeasurementCombinationSpec", field("schema_version", &S::schema_version), field("poi", &S::poi),
                field("measurements", &S::measurements), field("stat_covariance", &S::stat_covariance),
                field("systematics", &S::systematics, defaulted));
}

}  // namespace tl_inference::measurement_combine
