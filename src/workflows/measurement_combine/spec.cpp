#include "workflows/measurement_combine/spec.hpp"

#include <cmath>
#include <string>

#include "support/json_write.hpp"
#include "support/text.hpp"

namespace tl_inference::measurement_combine {

namespace {

using tl_core::validation_error;

std::string indexed(std::string_view prefix, std::size_t i, std::string_view rest) {
  std::string s(prefix);
  s += '[';
  s += std::to_string(i);
  s += "]";
  s += rest;
  return s;
}

bool all_finite(const std::vector<double>& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

tl_support::json_read::Result<MeasurementCombinationSpec> read_spec_json(std::string_view text) {
  return tl_support::json_read::from_str<MeasurementCombinationSpec>(text);
}

std::string MeasurementCombinationSpec::to_json_pretty() const {
  return tl_support::json_write::to_string(*this, tl_support::json_write::JsonStyle::pretty);
}

tl_core::Result<Eigen::MatrixXd> matrix_from_rows(const Rows& rows, std::size_t nrows, std::size_t ncols) {
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(nrows), static_cast<Eigen::Index>(ncols));
  const std::size_t take = rows.size() < nrows ? rows.size() : nrows;
  for (std::size_t i = 0; i < take; ++i) {
    const auto& row = rows[i];
    if (row.size() != ncols) {
      return validation_error("matrix column mismatch: got=" + std::to_string(row.size()) +
                              " expected=" + std::to_string(ncols));
    }
    for (std::size_t j = 0; j < ncols; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
  }
  return m;
}

tl_core::Status validate_square_symmetric(std::string_view name, const Rows& rows, std::size_t n,
                                          bool require_unit_diagonal, bool require_positive_semidefinite) {
  if (rows.size() != n) {
    return validation_error(std::string(name) + " row count mismatch: got=" + std::to_string(rows.size()) +
                            " expected=" + std::to_string(n));
  }
  const Eigen::MatrixXd a = TL_TRY(matrix_from_rows(rows, n, n));
  const auto N = static_cast<Eigen::Index>(n);
  for (Eigen::Index i = 0; i < N; ++i) {
    for (Eigen::Index j = 0; j < N; ++j) {
      const double aij = a(i, j);
      const double aji = a(j, i);
      if (!std::isfinite(aij) || !std::isfinite(aji)) {
        return validation_error(std::string(name) + " contains non-finite values");
      }
      if (std::abs(aij - aji) > 1e-9) return validation_error(std::string(name) + " must be symmetric");
    }
    if (require_unit_diagonal && std::abs(a(i, i) - 1.0) > 1e-9) {
      return validation_error(std::string(name) + " diagonal must equal 1 within tolerance");
    }
  }
  if (require_positive_semidefinite && n > 0) {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a, Eigen::EigenvaluesOnly);
    if (eig.info() != Eigen::Success || eig.eigenvalues().minCoeff() < -1e-10) {
      return validation_error(std::string(name) + " must be positive semidefinite");
    }
  }
  return {};
}

tl_core::Status MeasurementCombinationSpec::validate() const {
  if (schema_version != kSpecSchemaVersion) {
    return validation_error("unsupported schema_version for measurement combination: got=" + schema_version +
                            " expected=" + std::string(kSpecSchemaVersion));
  }
  if (tl_support::text::trim_unicode_space(poi).empty()) return validation_error("poi must be non-empty");
  const std::size_t n = measurements.size();
  if (n == 0) return validation_error("measurement combination requires at least one measurement");
  // A non-finite value would be written as null, which no reader of the spec accepts.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(measurements[i].value))
      return validation_error(indexed("measurements", i, ".value must be finite"));
  }
  TL_TRY_VOID(validate_square_symmetric("stat_covariance", stat_covariance, n, false, true));
  for (std::size_t i = 0; i < systematics.size(); ++i) {
    const SystematicSource& s = systematics[i];
    if (tl_support::text::trim_unicode_space(s.name).empty()) {
      return validation_error(indexed("systematics", i, ".name must be non-empty"));
    }
    if (s.magnitudes.size() != n) {
      return validation_error(indexed("systematics", i, ".magnitudes length mismatch: got=") +
                              std::to_string(s.magnitudes.size()) + " expected=" + std::to_string(n));
    }
    if (!all_finite(s.magnitudes)) return validation_error(indexed("systematics", i, ".magnitudes must be finite"));
    // A NaN error_on_error would otherwise pass the sign test and silently fix the size.
    if (!std::isfinite(s.error_on_error)) {
      return validation_error(indexed("systematics", i, ".error_on_error must be finite"));
    }
    if (s.error_on_error < 0.0) return validation_error(indexed("systematics", i, ".error_on_error must be >= 0"));
    if (!std::isfinite(s.aux_mean)) return validation_error(indexed("systematics", i, ".aux_mean must be finite"));
    TL_TRY_VOID(validate_square_symmetric(indexed("systematics", i, ".corr"), s.corr, n, true, false));
  }
  return {};
}

}  // namespace tl_inference::measurement_combine
