// Value rules of a read simplified-likelihood document, checked in one fixed order; the
// first broken rule is reported as a Validation error naming the JSON path of the value.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "translate/simplified/schema.hpp"

namespace tl_translate::simplified::validate {

using Rows = std::vector<std::vector<double>>;

tl_core::Status validate_simplified_likelihood(const schema::SimplifiedLikelihoodWorkspace& doc);

// The rule groups, exposed for the factorisation and the tests.
tl_core::Status validate_nonnegative_vector(std::string_view path, const std::vector<double>& v, std::size_t n);
tl_core::Status validate_covariance_matrix(std::string_view path, const Rows& m, std::size_t n);
tl_core::Status validate_positive_semidefinite(std::string_view path, const Rows& m);
// Entry by entry over the shorter rows and the shorter row count.
Rows subtract_matrices(const Rows& a, const Rows& b);

// Smallest eigenvalue of the symmetric part (M + Mᵀ)/2 of an n by n matrix (n > 0).
double min_symmetric_eigenvalue(const Rows& m);

}  // namespace tl_translate::simplified::validate
