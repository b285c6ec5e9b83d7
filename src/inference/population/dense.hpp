// Small dense routines of the FOCE family, written out by hand
// (pivot rules, fallbacks and NaN behaviour matter, so no library factorisation is used).
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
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

namespace detail {

// One body for a run-time n and for the compile-time 3 of the one-compartment fits (the loops
// then unroll); both do the same operations in the same order.
using Three = std::integral_constant<std::size_t, 3>;

template <class N>
void solve_linear_flat(const double* a, const double* b, N n, double* x, double* work) {
  if (n == 0) return;
  // [A | b] by rows of n + 1.
  const std::size_t w = n + 1;
  double* m = work;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) m[i * w + j] = a[i * n + j];
    m[i * w + n] = b[i];
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    double best = std::fabs(m[c * w + c]);
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(m[r * w + c]) > best) {
        best = std::fabs(m[r * w + c]);
        piv = r;
      }
    }
    if (best < 1e-20) {
      for (std::size_t i = 0; i < n; ++i) {
        const double aii = a[i * n + i];
        x[i] = std::fabs(aii) > 1e-20 ? b[i] / aii : 0.0;
      }
      return;
    }
    if (piv != c) {
      for (std::size_t k = 0; k < w; ++k) std::swap(m[piv * w + k], m[c * w + k]);
    }
    for (std::size_t r = c + 1; r < n; ++r) {
      const double factor = m[r * w + c] / m[c * w + c];
      for (std::size_t k = c; k <= n; ++k) m[r * w + k] -= factor * m[c * w + k];
    }
  }
  for (std::size_t ii = n; ii-- > 0;) {
    double s = m[ii * w + n];
    for (std::size_t j = ii + 1; j < n; ++j) s -= m[ii * w + j] * x[j];
    x[ii] = s / m[ii * w + ii];
  }
}

template <class N>
double log_det_flat(const double* h, N n, double* work) {
  if (n == 0) return 0.0;
  if (n == 1) return std::log(std::fmax(h[0], 1e-20));
  double* a = work;
  double* l = work + n * n;
  for (std::size_t i = 0; i < n * n; ++i) {
    a[i] = h[i];
    l[i] = 0.0;
  }
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] += 1e-8;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += l[i * n + k] * l[j * n + k];
      if (j < i) {
        l[i * n + j] = (a[i * n + j] - s) / l[j * n + j];
      } else {
        const double d = a[i * n + i] - s;
        if (d <= 0.0) {
          double fallback = 0.0;
          for (std::size_t k = 0; k < n; ++k) fallback += std::log(std::fmax(a[k * n + k], 1e-20));
          return fallback;
        }
        l[i * n + i] = std::sqrt(d);
        sum += std::log(l[i * n + i]);
      }
    }
  }
  return 2.0 * sum;
}

template <class N>
bool is_positive_definite_flat(const double* h, N n, double* work) {
  double* l = work;
  for (std::size_t i = 0; i < n * n; ++i) l[i] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += l[i * n + k] * l[j * n + k];
      if (j < i) {
        l[i * n + j] = (h[i * n + j] - s) / l[j * n + j];
      } else {
        const double d = h[i * n + i] - s;
        if (!(d > 0.0)) return false;
        l[i * n + i] = std::sqrt(d);
      }
    }
  }
  return true;
}

}  // namespace detail

inline void solve_linear(const double* a, const double* b, std::size_t n, double* x, double* work) {
  if (n == 3) return detail::solve_linear_flat(a, b, detail::Three{}, x, work);
  detail::solve_linear_flat(a, b, n, x, work);
}

inline bool is_positive_definite(const double* h, std::size_t n, double* work) {
  if (n == 3) return detail::is_positive_definite_flat(h, detail::Three{}, work);
  return detail::is_positive_definite_flat(h, n, work);
}

inline double log_det(const double* h, std::size_t n, double* work) {
  if (n == 3) return detail::log_det_flat(h, detail::Three{}, work);
  return detail::log_det_flat(h, n, work);
}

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
