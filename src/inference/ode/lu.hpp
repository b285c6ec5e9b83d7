// Dense LU factorisation with partial pivoting, for the implicit solver's iteration matrix.
#pragma once

#include <cstddef>
#include <span>

#include "core/error.hpp"

namespace tl_inference::ode_adaptive {

// Overwrites the row-major n x n block a with the LU factors of a row permutation of itself
// (unit lower factor below the diagonal) and piv with that permutation: row i of L U is row
// piv[i] of the input. The pivot is the first largest |a[i][k]|; a pivot below 1e-30 in
// absolute value fails with the singular-matrix error, leaving a and piv partly transformed.
tl_core::Status lu_factor(std::span<double> a, std::span<std::size_t> piv, std::size_t n);

// Overwrites b (n values) with the solution x of A x = b for the matrix A factored by lu_factor.
void lu_solve(std::span<const double> lu, std::span<const std::size_t> piv, std::span<double> b, std::size_t n);
// The same with caller-owned scratch of n values, for solvers that allocate once per solve.
void lu_solve(std::span<const double> lu, std::span<const std::size_t> piv, std::span<double> b, std::size_t n,
              std::span<double> scratch);

}  // namespace tl_inference::ode_adaptive
