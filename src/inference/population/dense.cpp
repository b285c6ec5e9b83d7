#include "inference/population/dense.hpp"

#include <cmath>
#include <utility>

namespace tl_inference::foce {

namespace {

std::vector<double> flatten(const Matrix& a, std::size_t n) {
  std::vector<double> out(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) out[i * n + j] = a[i][j];
  }
  return out;
}

}  // namespace

void solve_linear(const double* a, const double* b, std::size_t n, double* x, double* work) {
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
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(inv[i][i]) || inv[i][i] < 0.0) return std::nullopt;
  }
  return inv;
}

double log_det(const double* h, std::size_t n, double* work) {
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

double log_det(const Matrix& h) {
  const std::size_t n = h.size();
  const std::vector<double> flat = flatten(h, n);
  std::vector<double> work(kDenseWork(n));
  return log_det(flat.data(), n, work.data());
}

bool is_positive_definite(const double* h, std::size_t n, double* work) {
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
    for (std::size_t j = 0; j < b.size(); ++j) {
      for (std::size_t m = 0; m < c; ++m) out[i][m] += a[i][j] * b[j][m];
    }
  }
  return out;
}

}  // namespace tl_inference::foce
