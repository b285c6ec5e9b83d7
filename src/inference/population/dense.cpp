/*
 * Nested-vector front ends for the flat-buffer kernels in the header. The solver, log determinant
 * and definiteness test copy their matrix into a row-major array, allocate scratch of
 * kDenseWork(n) doubles and call the pointer overload of the same name. The inverse is built on
 * that solver, one unit vector per column, while the product works on the nested rows directly. No
 * state is kept between calls.
 */
#include "inference/population/dense.hpp"

#include <cmath>
#include <utility>

namespace tl_inference::foce {

namespace {

// Reads the leading n x n block, so the matrix needs at least n rows of at least n entries;
// nothing checks this.
std::vector<double> flatten(const Matrix& a, std::size_t n) {
  std::vector<double> out(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) out[i * n + j] = a[i][j];
  }
  return out;
}

}  // namespace

std::vector<double> solve_linear(const Matrix& a, std::span<const double> b) {
  const std::size_t n = b.size();
  if (n == 0) return {};
  const std::vector<double> flat = flatten(a, n);
  std::vector<double> work(kDenseWork(n)), x(n, 0.0);
  solve_linear(flat.data(), b.data(), n, x.data(), work.data());
  return x;
}

std::optional<Matrix> invert_matrix(const Matrix& a) {
  const std::size_t n = a.size();
  Matrix inv(n, std::vector<double>(n, 0.0));
  std::vector<double> e(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    e.assign(n, 0.0);
    e[k] = 1.0;
    const std::vector<double> x = solve_linear(a, e);
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(x[i])) return std::nullopt;
      inv[i][k] = x[i];
    }
  }
  // The inverse of a positive definite matrix has a positive diagonal, so a negative entry rules
  // that out: [[1, 2], [2, 1]] inverts to a diagonal of -1/3 and gives nothing.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(inv[i][i]) || inv[i][i] < 0.0) return std::nullopt;
  }
  return inv;
}

double log_det(const Matrix& h) {
  const std::size_t n = h.size();
  const std::vector<double> flat = flatten(h, n);
  std::vector<double> work(kDenseWork(n));
  return log_det(flat.data(), n, work.data());
}

bool is_positive_definite(const Matrix& h) {
  const std::size_t n = h.size();
  const std::vector<double> flat = flatten(h, n);
  std::vector<double> work(kDenseWork(n));
  return is_positive_definite(flat.data(), n, work.data());
}

Matrix mat_mul(const Matrix& a, const Matrix& b) {
  const std::size_t c = b.empty() ? 0 : b[0].size();
  Matrix out(a.size(), std::vector<double>(c, 0.0));
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The inner dimension comes from b, so each row of a needs at least b.size() entries.
    for (std::size_t j = 0; j < b.size(); ++j) {
      for (std::size_t m = 0; m < c; ++m) out[i][m] += a[i][j] * b[j][m];
    }
  }
  return out;
}

}  // namespace tl_inference::foce
