// What the regression models share: the validated dense design matrix, the dimension check
// of a design matrix against its response, and the coefficient-vector convention (intercept
// first when present, then one coefficient per column, named "beta1", "beta2", ...).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "support/pool.hpp"

namespace tl_inference::regression {

using tl_core::Result;
using tl_core::Status;

// Row-major n×p matrix: entry (i, j) at values()[i*p + j]. After from_rows: n >= 1, p >= 1,
// every value finite.
//
// The values never change after from_rows, so the copies of a model share them: such a copy
// is as independent of its original as a deep one, and copying a model for a fit or a batch
// of fits costs no pass over its n·p values.
struct DenseX {
  std::shared_ptr<const std::vector<double>> data = std::make_shared<const std::vector<double>>();
  std::size_t n = 0;
  std::size_t p = 0;

  // Each row is checked in full (length, then values) before the next one.
  static Result<DenseX> from_rows(std::vector<std::vector<double>> rows);
  // The same checks after the caller's own emptiness checks: rows non-empty, row 0 non-empty.
  static Result<DenseX> from_nonempty_rows(std::vector<std::vector<double>> rows);

  std::span<const double> values() const noexcept { return *data; }
  const double* row(std::size_t i) const noexcept { return data->data() + i * p; }
};

// Checks, in order: n > 0, p > 0, values_len == n*p, y_len == n.
Status validate_xy_dims(std::size_t n, std::size_t p, std::size_t values_len, std::size_t y_len);

// "intercept" (when included) then "beta1" ... "beta{p}".
std::vector<std::string> coefficient_names(std::size_t p, bool include_intercept);

// "expected {dim} parameters, got {len}" unless len == dim.
Status check_param_len(std::span<const double> params, std::size_t dim);

// Refuses a caller's gradient buffer of the wrong length instead of writing past it.
Status check_grad_len(std::span<const double> grad, std::size_t dim);

bool all_finite(std::span<const double> v) noexcept;

// η_i = d·c₀ + Σ_j x_ij·c_{d+j} for the coefficient block c.
inline double linear_predictor(const DenseX& x, std::size_t i, std::span<const double> c, bool intercept) noexcept {
  const double* r = x.row(i);
  const std::size_t d = intercept ? 1 : 0;
  double eta = intercept ? c[0] : 0.0;
  for (std::size_t j = 0; j < x.p; ++j) eta += r[j] * c[d + j];
  return eta;
}

// Large designs are summed in fixed blocks of rows on the pool. The partition depends only on
// the design's shape, never on the number of threads, so a result is the same on every pool.
inline constexpr std::size_t kRowBlock = 4096;
inline constexpr std::size_t kParallelMinEntries = std::size_t{1} << 17;

// 1 (one serial pass) below kParallelMinEntries entries, else one block per kRowBlock rows.
inline std::size_t row_blocks(std::size_t n, std::size_t p) noexcept {
  std::size_t entries = 0;
  if (!__builtin_mul_overflow(n, p, &entries) && entries < kParallelMinEntries) return 1;
  return (n + kRowBlock - 1) / kRowBlock;
}

// Σ over rows of a value and a gradient: kernel(lo, hi, g) sets g to the gradient of rows
// [lo, hi) and returns their value. Blocks are added in block order. Per-thread scratch keeps
// repeated evaluations free of allocation.
template <class Kernel>
double sum_row_blocks(std::size_t n, std::size_t blocks, std::span<double> grad, Kernel&& kernel) {
  if (blocks <= 1) return kernel(std::size_t{0}, n, grad);
  const std::size_t w = grad.size() + 1;
  thread_local std::vector<double> partial;
  partial.resize(blocks * w);
  double* base = partial.data();
  tl_support::pool::parallel_for_index(blocks, [&](std::size_t b) {
    const std::size_t lo = b * kRowBlock;
    const std::size_t hi = std::min(n, lo + kRowBlock);
    base[b * w] = kernel(lo, hi, std::span<double>(base + b * w + 1, w - 1));
  });
  double value = 0.0;
  std::fill(grad.begin(), grad.end(), 0.0);
  for (std::size_t b = 0; b < blocks; ++b) {
    const double* part = base + b * w;
    value += part[0];
    for (std::size_t j = 0; j + 1 < w; ++j) grad[j] += part[j + 1];
  }
  return value;
}

}  // namespace tl_inference::regression
