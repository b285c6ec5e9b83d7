// Checked dense linear algebra: factorisations that report failure instead of returning
// NaN or infinite results.
#pragma once

#include <optional>

#include <Eigen/Dense>

namespace tl_support::linalg {

// Lower Cholesky factor L (A = L·Lᵀ) of a symmetric matrix, read from its lower triangle.
// Fails unless A is square and every pivot is strictly positive and finite (a NaN pivot
// fails, unlike Eigen's LLT which lets it through).
std::optional<Eigen::MatrixXd> cholesky_lower(const Eigen::MatrixXd& a);

// Solves A·X = B in place given the lower factor L of A. B must have L.rows() rows.
void cholesky_solve_in_place(const Eigen::MatrixXd& l, Eigen::MatrixXd& b);
void cholesky_solve_in_place(const Eigen::MatrixXd& l, Eigen::VectorXd& b);

// Inverse A⁻¹ = L⁻ᵀ·L⁻¹ of A = L·Lᵀ from its lower Cholesky factor L (as returned by
// cholesky_lower); exactly symmetric. Large matrices are inverted on the pool, with the same
// result for every number of threads.
Eigen::MatrixXd cholesky_inverse(const Eigen::MatrixXd& l);

// Inverse of a symmetric positive-definite matrix through its Cholesky factor; absent when
// the factorisation fails.
std::optional<Eigen::MatrixXd> invert_spd(const Eigen::MatrixXd& a);

// Eigenvalues (ascending) and orthonormal eigenvectors of a symmetric matrix, read from its
// lower triangle.
struct SymmetricEigen {
  Eigen::VectorXd values;
  Eigen::MatrixXd vectors;  // column i belongs to values[i]
  bool converged = false;   // false: the iteration limit was reached (values unsorted)
};

// Bit for bit what Eigen's SelfAdjointEigenSolver with eigenvectors delivers (Householder
// tridiagonalisation, implicit symmetric QR steps, selection sort), but the QR steps'
// rotations are gathered and applied to the eigenvectors row block by row block, on the
// pool for large matrices: every row sees the same rotations in the same order, so the
// result does not depend on the number of threads.
SymmetricEigen symmetric_eigen(const Eigen::MatrixXd& a);

// Inverse by LU decomposition with partial pivoting. Absent when A is not square or a pivot
// is exactly zero or not finite.
std::optional<Eigen::MatrixXd> lu_inverse(const Eigen::MatrixXd& a);

}  // namespace tl_support::linalg
