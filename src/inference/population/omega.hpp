// The random-effect covariance of the population estimators, held as its lower Cholesky
// factor L (Omega = L L^T), so that Omega stays positive definite by construction and the
// penalty eta^T Omega^-1 eta needs one forward substitution.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::foce {

// A dense matrix as rows; every matrix of the FOCE family uses this form.
using Matrix = std::vector<std::vector<double>>;

class OmegaMatrix {
 public:
  // The empty (n = 0) matrix.
  OmegaMatrix() = default;

  // Omega = diag(sd^2); "omega SD[{}] must be > 0, got {}" for an sd not finite or <= 0.
  static tl_core::Result<OmegaMatrix> from_diagonal(std::span<const double> sds);
  // Cholesky-Banachiewicz over the lower triangle (row i needs i + 1 entries);
  // "covariance not positive-definite at [{}][{}]" at the first pivot <= 0.
  static tl_core::Result<OmegaMatrix> from_covariance(const Matrix& cov);
  // from_covariance in place, for a loop that refactors every step: on success the factor of
  // cov replaces this one and spare holds the old rows (storage for the next call); on
  // failure (a pivot <= 0) this is unchanged, spare is unspecified and the result is false.
  bool assign_covariance(const Matrix& cov, Matrix& spare);
  // Takes the factor over: square, positive diagonal, |upper entries| <= 1e-15.
  static tl_core::Result<OmegaMatrix> from_cholesky(Matrix rows);
  // Second moments about zero of the samples (rows of at least n entries), 1e-4 added to the
  // diagonal, correlations capped at 0.999, then from_covariance; "no eta samples".
  static tl_core::Result<OmegaMatrix> empirical(std::span<const std::vector<double>> samples, std::size_t n);

  std::size_t n() const { return n_; }
  // L, row-major: chol()[i][j] for j <= i.
  const Matrix& chol() const { return chol_; }

  Matrix to_matrix() const;
  std::vector<double> sds() const;
  // sds() into out (n entries).
  void sds(std::span<double> out) const;
  Matrix correlation() const;
  // eta^T Omega^-1 eta over the first n entries of eta (0 for n = 0).
  double inv_quadratic(std::span<const double> eta) const;
  // ln |Omega| = 2 sum ln L_kk (no floor; 0 for n = 0).
  double log_det() const;

 private:
  explicit OmegaMatrix(Matrix chol) : chol_(std::move(chol)), n_(chol_.size()) {}

  Matrix chol_;
  std::size_t n_ = 0;
};

}  // namespace tl_inference::foce
