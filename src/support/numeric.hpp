// Small numerics every family needs: the finiteness test of a vector and the compensated
// running sum of a likelihood.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace tl_support {

// True when every value is finite. x - x is 0 for a finite x and NaN otherwise; four running
// sums of those differences keep the loop free of branches, so long data vectors are checked at
// the speed of a load.
inline bool all_finite(std::span<const double> v) noexcept {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t n = v.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t k = 0; k < 4; ++k) acc[k] += v[i + k] - v[i + k];
  for (; i < n; ++i) acc[0] += v[i] - v[i];
  return (acc[0] + acc[1]) + (acc[2] + acc[3]) == 0.0;
}

// True for a finite value above zero (NaN fails): for a computed quantity such as a determinant,
// where the caller words its own error, and for scales whose message carries the value.
inline bool positive_finite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

// The width of each column of the row-major n×p block `values` (n > 0): one over its root mean
// square, the change of a coefficient that moves its term of a linear predictor by about one
// whatever the units of the column. `squares` holds the sums of the squares of the columns,
// added by the caller in its own pass over the values; a sum that overflowed or underflowed
// (values beyond about 1e154, or below about 1e-135) is summed again relative to the column's
// largest magnitude. A column of zeros, or one whose inverse overflows, has width 1.
inline std::vector<double> column_widths(std::span<const double> values, std::size_t n, std::size_t p,
                                         std::vector<double> squares) {
  constexpr double kTinySquares = 0x1p-900;  // below it the squares lost digits to underflow
  squares.resize(p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    double rms = std::sqrt(squares[j] / static_cast<double>(n));
    if (!std::isfinite(rms) || squares[j] < kTinySquares) {
      double top = 0.0;
      for (std::size_t i = 0; i < n; ++i) top = std::max(top, std::abs(values[i * p + j]));
      double s = 0.0;
      for (std::size_t i = 0; top > 0.0 && i < n; ++i) {
        const double v = values[i * p + j] / top;
        s += v * v;
      }
      rms = top * std::sqrt(s / static_cast<double>(n));
    }
    const double w = 1.0 / rms;
    squares[j] = std::isfinite(w) && w > 0.0 ? w : 1.0;
  }
  return squares;
}

// Centres each column of the row-major n×p block `values` in place (its mean summed over the
// rows in order) and returns the widths of the centred columns.
inline std::vector<double> centre_columns(std::span<double> values, std::size_t n, std::size_t p) {
  std::vector<double> squares(p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += values[i * p + j];
    const double mean = sum / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      values[i * p + j] -= mean;
      squares[j] += values[i * p + j] * values[i * p + j];
    }
  }
  return column_widths(values, n, p, std::move(squares));
}

// A fixed bound ±bound on a coefficient, set for a column of unit size, in the units of a column
// of the given width: widened to bound·width for a column in smaller units (width > 1), so that
// its term can reach ±bound too, and kept for a column of unit size or more.
inline double widened_bound(double bound, double width) noexcept {
  const double wide = bound * width;
  return width > 1.0 && std::isfinite(wide) ? wide : bound;
}

// A running sum with Neumaier's compensation: a likelihood adds up to millions of terms of
// similar size, and the plain sum's rounding noise (about n * eps * |sum|) would swamp the last
// decreases a minimiser looks for near a sharp minimum, or the finite differences taken of it.
// Terms are added in the caller's order. Non-finite rule: once the running sum is infinite or
// NaN the compensation is dropped, so the result is what the plain sum gives (an infinite term
// yields that infinity, opposite infinities or a NaN yield NaN). The rule is applied when the
// value is read, which keeps the loop that adds free of a branch.
struct CompensatedSum {
  double sum = 0.0;
  double comp = 0.0;

  void add(double v) noexcept {
    const double t = sum + v;
    comp += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  // Adds another partial sum (a piece summed elsewhere) into this one.
  void merge(const CompensatedSum& o) noexcept {
    add(o.sum);
    comp += o.comp;
  }
  // A sum that left the finite numbers never comes back to them, so the test of the final sum
  // alone decides.
  double value() const noexcept { return std::isfinite(sum) ? sum + comp : sum; }
};

}  // namespace tl_support
