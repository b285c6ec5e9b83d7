// Small dense routines of the FOCE family, written out by hand
// (pivot rules, fallbacks and NaN behaviour matter, so no library factorisation is used).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/population/omega.hpp"

namespace tl_inference::foce {

// A x = b by Gaussian elimination with partial pivoting on a copy of [A | b]; when a pivot
// magnitude falls below 1e-20, the diagonal solution b_i / A_ii of the unreduced system
// (0 where |A_ii| <= 1e-20). Never fails.
std::vector<double> solve_linear(const Matrix& a, std::span<const double> b);

// Column-by-column inverse through solve_linear; absent when a solved entry is not finite or a
// diagonal entry of the inverse is not finite or negative.
std::optional<Matrix> invert_matrix(const Matrix& a);

// ln det H: ln max(H00, 1e-20) for n = 1; otherwise 2 sum ln L_jj of the Cholesky factor of
// H + 1e-8 I, or sum ln max(H_jj + 1e-8, 1e-20) when a pivot is <= 0.
double log_det(const Matrix& h);

// True when every Cholesky pivot of the lower triangle is > 0.
bool is_positive_definite(const Matrix& h);

Matrix mat_mul(const Matrix& a, const Matrix& b);

// The same three routines on a row-major n x n buffer, with the same arithmetic (the Matrix forms
// copy into one): for the per-subject loops, which allocate nothing. `work` holds at least
// kDenseWork(n) doubles.
constexpr std::size_t kDenseWork(std::size_t n) { return 2 * n * (n + 1); }
void solve_linear(const double* a, const double* b, std::size_t n, double* x, double* work);
bool is_positive_definite(const double* h, std::size_t n, double* work);
double log_det(const double* h, std::size_t n, double* work);

// Central differences with step 1e-4 of a fallible scalar function; the first failure wins.
template <class F>
tl_core::Result<std::vector<double>> numeric_grad_fn(F&& f, std::span<const double> x) {
  std::vector<double> g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::vector<double> xp(x.begin(), x.end());
    xp[i] += 1e-4;
    const double fp = TL_TRY(f(std::span<const double>(xp)));
    std::vector<double> xm(x.begin(), x.end());
    xm[i] += -1e-4;
    const double fm = TL_TRY(f(std::span<const double>(xm)));
    g[i] = (fp - fm) / 2e-4;
  }
  return g;
}

}  // namespace tl_inference::foce
