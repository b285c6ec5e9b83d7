/*
 * Factors a dense matrix in place and solves linear systems with the result. One lu_factor call
 * can serve many lu_solve calls, which only read the factors and must get the same piv and n. A
 * solve permutes b into scratch, runs forward then back substitution there, and copies the result
 * over b.
 */
#include "inference/ode/lu.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace tl_inference::ode_adaptive {

tl_core::Status lu_factor(std::span<double> a, std::span<std::size_t> piv, std::size_t n) {
  if (n == 0) return {};
  for (std::size_t i = 0; i < n; ++i) piv[i] = i;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    double m = std::fabs(a[k * n + k]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double v = std::fabs(a[i * n + k]);
      if (v > m) {
        p = i;
        m = v;
      }
    }
    // Absolute test, on every pivot: the matrix is I - gamma h J, of order one when usable.
    if (m < 1e-30) return tl_core::validation_error("esdirk4: singular iteration matrix (Jacobian may be degenerate)");
    if (p != k) {
      std::swap(piv[k], piv[p]);
      // Whole rows move, so the multipliers already stored left of column k stay with their row,
      // in step with piv.
      for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
    }
    const double* rk = a.data() + k * n;
    for (std::size_t i = k + 1; i < n; ++i) {
      double* ri = a.data() + i * n;
      // The pivot is the column's largest magnitude, so |l| is at most 1: a column (2, 4) swaps to
      // (4, 2), giving l = 0.5.
      const double l = ri[k] / rk[k];
      ri[k] = l;
      for (std::size_t j = k + 1; j < n; ++j) ri[j] -= l * rk[j];
    }
  }
  return {};
}

void lu_solve(std::span<const double> lu, std::span<const std::size_t> piv, std::span<double> b, std::size_t n) {
  std::vector<double> x(n);
  lu_solve(lu, piv, b, n, std::span<double>(x));
}

void lu_solve(std::span<const double> lu, std::span<const std::size_t> piv, std::span<double> b, std::size_t n,
              std::span<double> x) {
  if (n == 0) return;
  // x must not overlap b, or later reads would see overwritten entries.
  for (std::size_t i = 0; i < n; ++i) x[i] = b[piv[i]];
  for (std::size_t j = 0; j < n; ++j) {
    const double* row = lu.data() + j * n;
    double s = x[j];
    for (std::size_t k = 0; k < j; ++k) s -= row[k] * x[k];
    x[j] = s;
  }
  // Testing before the decrement visits n-1 down to 0 without unsigned wraparound.
  for (std::size_t jj = n; jj-- > 0;) {
    const double* row = lu.data() + jj * n;
    double s = x[jj];
    for (std::size_t k = jj + 1; k < n; ++k) s -= row[k] * x[k];
    x[jj] = s / row[jj];
  }
  for (std::size_t i = 0; i < n; ++i) b[i] = x[i];
}

}  // namespace tl_inference::ode_adaptive
