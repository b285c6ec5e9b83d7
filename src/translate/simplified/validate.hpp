// Value rules of a read simplified-likelihood document, checked in one fixed order; the
// first broken rule is reported as a Validation error naming the JSON path of the value.
#pragma once

#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "support/linalg.hpp"

#include "core/error.hpp"
#include "translate/simplified/schema.hpp"

namespace tl_translate::simplified::validate {

using Rows = std::vector<std::vector<double>>;

// The symmetric eigendecomposition of a matrix's symmetric part (M + Mᵀ)/2, eigenvalues
// ascending. Validation can hand it on to the factorisation, which needs the same one.
using SymmetricEigen = tl_support::linalg::SymmetricEigen;

tl_core::Status validate_simplified_likelihood(const schema::SimplifiedLikelihoodWorkspace& doc);
// The same rules; for a valid covariance document `total` receives the decomposition of
// total_covariance (with eigenvectors) that the positive-semidefinite rule computed.
tl_core::Status validate_simplified_likelihood(const schema::SimplifiedLikelihoodWorkspace& doc, SymmetricEigen& total);

// The rule groups, exposed for the factorisation and the tests.
tl_core::Status validate_nonnegative_vector(std::string_view path, const std::vector<double>& v, std::size_t n);
tl_core::Status validate_covariance_matrix(std::string_view path, const Rows& m, std::size_t n);
tl_core::Status validate_positive_semidefinite(std::string_view path, const Rows& m);
// Entry by entry over the shorter rows and the shorter row count.
Rows subtract_matrices(const Rows& a, const Rows& b);

// Smallest eigenvalue of the symmetric part (M + Mᵀ)/2 of an n by n matrix (n > 0).
double min_symmetric_eigenvalue(const Rows& m);

// (M + Mᵀ)/2 of a square matrix.
Eigen::MatrixXd symmetric_part(const Rows& m);

}  // namespace tl_translate::simplified::validate
