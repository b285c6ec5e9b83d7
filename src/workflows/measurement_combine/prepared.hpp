// The numeric form of a validated combination input, built once and shared by every
// solver, plus the small dense-matrix routines the solvers have in common.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

// One systematic whose size is itself uncertain (error_on_error > 0).
struct SystematicPrepared {
  std::string name;
  Eigen::VectorXd magnitudes;
  Eigen::MatrixXd corr;              // as given
  Eigen::MatrixXd corr_regularized;  // corr + delta I
  // n x r with factor * factor' = corr_regularized over its eigenvalues above 1e-10: the Cholesky
  // factor of a clearly positive definite correlation, else sqrt(lambda) v over the kept
  // eigenpairs. Only the numerical solver works in this basis; a form prepared without factors
  // leaves it and `loading` empty.
  Eigen::MatrixXd factor;
  Eigen::MatrixXd corr_pinv;
  Eigen::MatrixXd loading;  // diag(magnitudes) * factor
  std::size_t rank = 0;     // r: the eigenvalues of corr_regularized above 1e-10
  double regularization_delta = 0.0;
  double error_on_error = 0.0;
  double aux_mean = 0.0;
};

struct PreparedSpecShared {
  std::string poi;
  Eigen::VectorXd design_vector;
  Eigen::MatrixXd fixed_covariance;
  Eigen::MatrixXd fixed_precision;
  // The inverse of fixed_precision where it differs from fixed_covariance (directions without
  // fixed variance held at their floor), else empty: the covariance the fits see.
  Eigen::MatrixXd held_fixed_covariance;
  const Eigen::MatrixXd& fitted_fixed_covariance() const {
    return held_fixed_covariance.size() != 0 ? held_fixed_covariance : fixed_covariance;
  }
  std::vector<SystematicPrepared> systematics;
  std::vector<double> corr_regularization_deltas;
  std::vector<std::pair<std::size_t, std::size_t>> theta_ranges;
  std::vector<std::optional<std::size_t>> log_scale_indices;
  std::size_t n_params = 1;
  std::size_t n_systematics = 0;
  double mu_lower_bound = 0.0;
  double mu_upper_bound = 0.0;
  double sigma_total = 0.0;
  // The measurements' unit: the square root of the largest variance of the total covariance.
  // Observations, magnitudes, loadings, covariances, the mu box and sigma_total are stored
  // divided by it (the fits run in these standardised units, whatever units the input has);
  // results are reported multiplied back. Correlations, components and scales carry no unit.
  double unit = 1.0;
};

// Cheap to copy: only the observations are per instance, the rest is shared and immutable.
struct PreparedSpec {
  Eigen::VectorXd observations;
  std::shared_ptr<const PreparedSpecShared> shared;

  // Expects a combination input that passed validate(). Without `with_factors` the factors and
  // loadings are left empty (the eigenvectors are not computed): for solvers that work in the
  // measurement basis.
  static tl_core::Result<PreparedSpec> from_spec(const MeasurementCombinationSpec& spec, bool with_factors = true);
  std::vector<std::pair<double, double>> bounds() const;
};

// The largest error_on_error of the systematics (0 without any).
double max_error_on_error(const PreparedSpecShared& shared);

tl_core::Result<double> corr_regularization_delta(const Eigen::MatrixXd& c);
// Whether a Cholesky factorisation succeeded and is well conditioned enough to solve with: its
// smallest pivot at least 1e-4 of its largest.
bool cholesky_well_conditioned(const Eigen::LLT<Eigen::MatrixXd>& llt);
// Exact inverse through Cholesky when well conditioned, else the eigen pseudo-inverse.
tl_core::Result<Eigen::MatrixXd> symmetric_pseudoinverse(const Eigen::MatrixXd& a);
// The precision of a fixed covariance v that may be singular (a measurement without statistical
// variance): the exact inverse when well conditioned; otherwise the inverse along each
// eigenvector u of v, its variance floored at 1e-5 u' v_total u, and in the null space of v the
// inverse of 1e-5 times the total covariance along its eigenvectors there. A direction without
// fixed variance is so held (almost) exactly, as the limit of a vanishing variance demands,
// rather than dropped; only directions the total covariance lacks too are dropped.
// `covariance` is the inverse of `precision` when that differs from v (some variance was
// floored), else empty.
struct HeldPrecision {
  Eigen::MatrixXd precision;
  Eigen::MatrixXd covariance;
};
tl_core::Result<HeldPrecision> fixed_precision_keeping_null_directions(const Eigen::MatrixXd& v,
                                                                       const Eigen::MatrixXd& v_total);
Eigen::MatrixXd symmetrize_matrix(const Eigen::MatrixXd& a);
double quad_form(const Eigen::MatrixXd& m, const Eigen::VectorXd& v);

}  // namespace tl_inference::measurement_combine
