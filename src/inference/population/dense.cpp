#include "inference/population/dense.hpp"

#include <cmath>
#include <utility>

namespace tl_inference::foce {

std::vector<double> solve_linear(const Matrix& a, std::span<const double> b) {
  const std::size_t n = b.size();
  if (n == 0) return {};
  Matrix m(n, std::vector<double>(n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) m[i][j] = a[i][j];
    m[i][n] = b[i];
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    double best = std::fabs(m[c][c]);
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(m[r][c]) > best) {
        best = std::fabs(m[r][c]);
        piv = r;
      }
    }
    if (best < 1e-20) {
      std::vector<double> x(n, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(a[i][i]) > 1e-20) x[i] = b[i] / a[i][i];
      }
      return x;
    }
    if (piv != c) std::swap(m[piv], m[c]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double factor = m[r][c] / m[c][c];
      for (std::size_t k = c; k <= n; ++k) m[r][k] -= factor * m[c][k];
    }
  }
  std::vector<double> x(n, 0.0);
  for (std::size_t ii = n; ii-- > 0;) {
    double s = m[ii][n];
    for (std::size_t j = ii + 1; j < n; ++j) s -= m[ii][j] * x[j];
    x[ii] = s / m[ii][ii];
  }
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
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(inv[i][i]) || inv[i][i] < 0.0) return std::nullopt;
  }
  return inv;
}

double log_det(const Matrix& h) {
  const std::size_t n = h.size();
  if (n == 0) return 0.0;
  if (n == 1) return std::log(std::fmax(h[0][0], 1e-20));
  Matrix a = h;
  for (std::size_t i = 0; i < n; ++i) a[i][i] += 1e-8;
  Matrix l(n, std::vector<double>(n, 0.0));
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += l[i][k] * l[j][k];
      if (j < i) {
        l[i][j] = (a[i][j] - s) / l[j][j];
      } else {
        const double d = a[i][i] - s;
        if (d <= 0.0) {
          double fallback = 0.0;
          for (std::size_t k = 0; k < n; ++k) fallback += std::log(std::fmax(a[k][k], 1e-20));
          return fallback;
        }
        l[i][i] = std::sqrt(d);
        sum += std::log(l[i][i]);
      }
    }
  }
  return 2.0 * sum;
}

bool is_positive_definite(const Matrix& h) {
  const std::size_t n = h.size();
  Matrix l(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += l[i][k] * l[j][k];
      if (j < i) {
        l[i][j] = (h[i][j] - s) / l[j][j];
      } else {
        const double d = h[i][i] - s;
        if (!(d > 0.0)) return false;
        l[i][i] = std::sqrt(d);
      }
    }
  }
  return true;
}

Matrix mat_mul(const Matrix& a, const Matrix& b) {
  const std::size_t c = b.empty() ? 0 : b[0].size();
  Matrix out(a.size(), std::vector<double>(c, 0.0));
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) {
      for (std::size_t m = 0; m < c; ++m) out[i][m] += a[i][j] * b[j][m];
    }
  }
  return out;
}

}  // namespace tl_inference::foce
