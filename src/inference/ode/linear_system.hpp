// The constant-coefficient system dy/dt = A y. Its Jacobian is the central-difference
// default (not A), which keeps the stiffness decisions those of any other system.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "compute/pair_lanes.hpp"
#include "inference/ode/ode_system.hpp"
#include "inference/ode/solve_common.hpp"
#include "support/numeric.hpp"

namespace tl_inference::ode_adaptive {

class LinearOdeSystem {
 public:
  // a: n x n.
  explicit LinearOdeSystem(const Eigen::MatrixXd& a) : n_(static_cast<std::size_t>(a.rows())) {
    // Rows in groups of up to kGroupRows, each group stored column by column (the group's
    // entries of column j side by side), an odd last group padded with a zero row, so that
    // rhs reads one contiguous run per column for all rows of a group.
    const std::size_t padded = n_ + (n_ % 2);
    a_.assign(padded * n_, 0.0);
    for (std::size_t r0 = 0; r0 < n_; r0 += kGroupRows) {
      const std::size_t rows = std::min(kGroupRows, padded - r0);
      double* blk = a_.data() + r0 * n_;
      for (std::size_t j = 0; j < n_; ++j) {
        for (std::size_t r = 0; r < rows && r0 + r < n_; ++r) blk[j * rows + r] = at(a, r0 + r, j);
      }
    }
    keep_band(a);
  }

  std::size_t ndim() const { return n_; }

  // Each row's sum runs from 0 over increasing j, one product added at a time; the rows of a
  // group advance together two to a vector, so their independent sums overlap. The order of
  // every row's additions is that of the plain loop, whatever the grouping.
  //
  // A banded A adds only the entries of its diagonals, each row over increasing columns, and
  // that is the plain loop's result bit for bit while y is finite: a product left out is then
  // +0 or -0, and adding either leaves a sum unchanged, because a sum that starts at +0 is
  // never -0 (rounding to nearest makes an exact cancellation +0). When every column of A
  // holds a nonzero entry, an infinite or NaN y_j makes some row infinite or NaN, so a finite
  // result shows that y was finite; otherwise y is checked first. Any other case takes the
  // dense loop.
  void rhs(double /*t*/, std::span<const double> y, std::span<double> dydt) const {
    if (pass_ && (covers_columns_ || all_finite(y.data())) && (this->*pass_)(y.data(), dydt.data())) return;
    dense_rhs(y.data(), dydt.data());
  }

  // The values of default_jacobian, bit for bit. A banded A, with y and every y_j +- h_j
  // finite, needs no rhs: entry (i, j) off the band is (f_i - f_i) / (h_j + h_j), f_i row i
  // of A y (a step in y_j leaves that row as it is), and an entry in the band comes from
  // row i's two sums with y_j moved by +-h_j. Otherwise default_jacobian runs.
  void central_difference_jacobian(double t, std::span<const double> y, JacobianRows& jac, JacobianWork& work) const {
    if (offsets_.empty() || !banded_jacobian(y.data(), jac)) default_jacobian(*this, t, y, jac, work);
  }

  // jacobian_infinity_norm's value, bit for bit, for a banded A with steps_finite(y): a row's
  // sum of magnitudes runs over its band entries only, the +0 entries off the band leaving
  // it as it is; a row whose f_i is infinite or NaN has NaN entries off the band (every row
  // has some, the band being narrower than A), so its sum is NaN and never the largest.
  // Otherwise nullopt.
  std::optional<double> central_difference_norm(double /*t*/, std::span<const double> y) const {
    if (offsets_.empty() || !steps_finite(y.data())) return std::nullopt;
    double best = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double f = row_sum(i, y.data());
      if (f - f != 0.0) continue;
      double sum = 0.0;
      for (std::size_t d = row_first_[i]; d < row_last_[i]; ++d) {
        if (band_[d * n_ + i] != 0.0) sum += std::fabs(band_entry(i, col(i, offsets_[d]), y.data()));
      }
      best = detail::fmax_inline(best, sum);
    }
    return best;
  }

 private:
  static constexpr std::size_t kGroupRows = 16;
  // The diagonals are kept when there are at most n / kBandShare of them: then the banded
  // sums cost less than the dense loop.
  static constexpr std::size_t kBandShare = 3;
  using V2 = tl_compute::simd::lanes::V2;

  // The grouped dense loop (out of line: rhs stays small enough to inline).
  [[gnu::noinline]] void dense_rhs(const double* y, double* dydt) const {
    const std::size_t n = n_;
    const std::size_t padded = n + (n % 2);
    for (std::size_t r0 = 0; r0 < n; r0 += kGroupRows) {
      const std::size_t rows = std::min(kGroupRows, padded - r0);
      const double* blk = a_.data() + r0 * n;
      double* out = dydt + r0;
      const std::size_t keep = std::min(rows, n - r0);
      switch (rows / 2) {
        case 1:
          group<1>(blk, y, n, out, keep);
          break;
        case 2:
          group<2>(blk, y, n, out, keep);
          break;
        case 3:
          group<3>(blk, y, n, out, keep);
          break;
        case 4:
          group<4>(blk, y, n, out, keep);
          break;
        case 5:
          group<5>(blk, y, n, out, keep);
          break;
        case 6:
          group<6>(blk, y, n, out, keep);
          break;
        case 7:
          group<7>(blk, y, n, out, keep);
          break;
        default:
          group<8>(blk, y, n, out, keep);
          break;
      }
    }
  }
  static V2 load(const double* p) {
    V2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  static void store(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }

  // Keeps the diagonals that hold a nonzero entry (offset o: row i in column i + o), when
  // there are few enough, their values in band_[d * n + i] (zero in rows they do not reach).
  void keep_band(const Eigen::MatrixXd& a) {
    const auto n = static_cast<std::ptrdiff_t>(n_);
    std::vector<std::ptrdiff_t> offsets;
    for (std::ptrdiff_t o = 1 - n; o < n && kBandShare * offsets.size() <= n_; ++o) {
      bool nonzero = false;
      for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, -o); i < std::min(n, n - o) && !nonzero; ++i) {
        nonzero = a(i, i + o) != 0.0;
      }
      if (nonzero) offsets.push_back(o);
    }
    if (offsets.empty() || kBandShare * offsets.size() > n_) return;
    offsets_ = std::move(offsets);
    band_.assign(offsets_.size() * n_, 0.0);
    full_lo_ = 0;
    full_hi_ = n_;
    for (std::size_t d = 0; d < offsets_.size(); ++d) {
      const std::ptrdiff_t o = offsets_[d];
      const auto lo = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, -o));
      const auto hi = static_cast<std::size_t>(std::min(n, n - o));
      for (std::size_t i = lo; i < hi; ++i) band_[d * n_ + i] = at(a, i, col(i, o));
      full_lo_ = std::max(full_lo_, lo);
      full_hi_ = std::min(full_hi_, hi);
    }
    full_hi_ = std::max(full_hi_, full_lo_);
    // Row i is reached by the diagonals with offsets in [-i, n - i), a run of the sorted list.
    row_first_.reserve(n_);
    row_last_.reserve(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      const auto r = static_cast<std::ptrdiff_t>(i);
      row_first_.push_back(
          static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), -r) - offsets_.begin()));
      row_last_.push_back(
          static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), n - r) - offsets_.begin()));
    }
    pairs_end_ = full_lo_ + (full_hi_ - full_lo_) / 2 * 2;
    for (std::size_t r = 0; r < n_; ++r) {
      if (r >= full_lo_ && r < pairs_end_) continue;
      edge_rows_.push_back(r);
      for (const std::ptrdiff_t o : offsets_) {
        edge_cols_.push_back(
            static_cast<std::size_t>(std::clamp(static_cast<std::ptrdiff_t>(r) + o, std::ptrdiff_t{0}, n - 1)));
      }
    }
    pass_ = band_pass_for(offsets_.size());
    covers_columns_ = true;
    for (std::size_t j = 0; j < n_ && covers_columns_; ++j) {
      bool nonzero = false;
      for (std::size_t i = 0; i < n_ && !nonzero; ++i) nonzero = at(a, i, j) != 0.0;
      covers_columns_ = nonzero;
    }
  }

  static std::size_t col(std::size_t i, std::ptrdiff_t offset) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + offset);
  }

  [[gnu::noinline]] bool all_finite(const double* y) const { return tl_support::all_finite({y, n_}); }

  // The banded sums for a number of diagonals; they return true when every result is finite.
  using Pass = bool (LinearOdeSystem::*)(const double*, double*) const;
  static Pass band_pass_for(std::size_t diagonals) {
    switch (diagonals) {
      case 1:
        return &LinearOdeSystem::band_pass<1>;
      case 2:
        return &LinearOdeSystem::band_pass<2>;
      case 3:
        return &LinearOdeSystem::band_pass<3>;
      case 4:
        return &LinearOdeSystem::band_pass<4>;
      case 5:
        return &LinearOdeSystem::band_pass<5>;
      default:
        return &LinearOdeSystem::band_pass<0>;
    }
  }

  // Rows where every diagonal has an entry go two at a time; the others (at most the band's
  // width and one) go one at a time over all diagonals, reading y where a diagonal has no
  // entry at a column within range: its value there is zero, so the product is +0 or -0.
  // D > 0 is the number of diagonals, 0 any number. x - x is +0 for a finite x and NaN
  // otherwise, so the spreads add up to +0 unless a result is infinite or NaN.
  template <std::size_t D>
  bool band_pass(const double* y, double* dydt) const {
    const std::size_t n = n_, pairs_end = pairs_end_;
    const std::size_t count = D > 0 ? D : offsets_.size();
    // Diagonal d's values and offset (kept in registers for a fixed D).
    const double* values[D > 0 ? D : 1];
    std::ptrdiff_t offsets[D > 0 ? D : 1];
    if constexpr (D > 0) {
      for (std::size_t d = 0; d < D; ++d) {
        values[d] = band_.data() + d * n;
        offsets[d] = offsets_[d];
      }
    }
    const auto value = [&](std::size_t d) { return D > 0 ? values[d] : band_.data() + d * n; };
    const auto offset = [&](std::size_t d) { return D > 0 ? offsets[d] : offsets_[d]; };
    V2 spread = {0.0, 0.0};
    for (std::size_t i = full_lo_; i < pairs_end; i += 2) {
      V2 acc = {0.0, 0.0};
#pragma GCC unroll 8
      for (std::size_t d = 0; d < count; ++d) acc += load(value(d) + i) * load(y + col(i, offset(d)));
      store(dydt + i, acc);
      spread += acc - acc;
    }
    double edge_spread = 0.0;
    const std::size_t* edge_col = edge_cols_.data();
    for (const std::size_t r : edge_rows_) {
      double acc = 0.0;
#pragma GCC unroll 8
      for (std::size_t d = 0; d < count; ++d) acc += value(d)[r] * y[edge_col[d]];
      edge_col += count;
      dydt[r] = acc;
      edge_spread += acc - acc;
    }
    return spread[0] + spread[1] + edge_spread == 0.0;
  }

  // The central-difference step of default_jacobian.
  static double step(double s) { return (std::fabs(s) + 1.0) * 1e-8; }

  // True when y and every y_j +- h_j are finite.
  bool steps_finite(const double* y) const {
    bool finite = true;
    for (std::size_t j = 0; j < n_; ++j) {
      const double h = step(y[j]);
      finite &= std::isfinite(y[j] + h) && std::isfinite(y[j] - h);
    }
    return finite;
  }

  // Row i of A y: the diagonals that reach it, in their order.
  double row_sum(std::size_t i, const double* y) const {
    double acc = 0.0;
    for (std::size_t d = row_first_[i]; d < row_last_[i]; ++d) acc += band_[d * n_ + i] * y[col(i, offsets_[d])];
    return acc;
  }

  // Jacobian entry (i, j) for an entry of the band: row i's sums with y_j moved by +-h_j.
  double band_entry(std::size_t i, std::size_t j, const double* y) const {
    const double s = y[j], h = step(s);
    double plus = 0.0, minus = 0.0;
    for (std::size_t d = row_first_[i]; d < row_last_[i]; ++d) {
      const double v = band_[d * n_ + i];
      const std::size_t c = col(i, offsets_[d]);
      if (c == j) {
        plus += v * (s + h);
        minus += v * (s - h);
      } else {
        const double p = v * y[c];
        plus += p;
        minus += p;
      }
    }
    return (plus - minus) / (h + h);
  }

  // False (jac untouched) unless steps_finite(y).
  bool banded_jacobian(const double* y, JacobianRows& jac) const {
    const std::size_t n = n_;
    if (!steps_finite(y)) return false;
    resize_jacobian(jac, n);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double>& row = jac[i];
      const double f = row_sum(i, y);
      const double same = f - f;  // +0, or NaN for an infinite f
      if (same == 0.0) {
        std::fill(row.begin(), row.end(), 0.0);  // +0 / (h + h)
      } else {
        for (std::size_t j = 0; j < n; ++j) row[j] = same / (step(y[j]) + step(y[j]));
      }
      for (std::size_t d = row_first_[i]; d < row_last_[i]; ++d) {
        if (band_[d * n + i] != 0.0) row[col(i, offsets_[d])] = band_entry(i, col(i, offsets_[d]), y);
      }
    }
    return true;
  }

  // K vectors of two rows: acc[k] += column j's pair k times y[j], for j = 0 .. n-1.
  template <std::size_t K>
  static void group(const double* blk, const double* y, std::size_t n, double* out, std::size_t keep) {
    V2 acc[K];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) acc[k] = V2{0.0, 0.0};
    for (std::size_t j = 0; j < n; ++j, blk += 2 * K) {
      const V2 yj = {y[j], y[j]};
#pragma GCC unroll 8
      for (std::size_t k = 0; k < K; ++k) {
        V2 col;
        std::memcpy(&col, blk + 2 * k, sizeof col);
        acc[k] += col * yj;
      }
    }
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      if (2 * k < keep) out[2 * k] = acc[k][0];
      if (2 * k + 1 < keep) out[2 * k + 1] = acc[k][1];
    }
  }

  static double at(const Eigen::MatrixXd& a, std::size_t i, std::size_t j) {
    return a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  }

  std::size_t n_;
  std::vector<double> a_;
  // The band (offsets_ empty: A is dense), its diagonals from the lowest to the highest.
  std::vector<std::ptrdiff_t> offsets_;
  std::vector<std::size_t> row_first_, row_last_;  // the diagonals that reach each row
  std::vector<double> band_;
  std::size_t full_lo_ = 0, full_hi_ = 0;  // the rows where every diagonal has an entry
  std::size_t pairs_end_ = 0;              // the rows from full_lo_ on that go in pairs
  // The other rows and, for each, the column read on every diagonal.
  std::vector<std::size_t> edge_rows_, edge_cols_;
  bool covers_columns_ = false;  // every column holds a nonzero entry
  Pass pass_ = nullptr;          // the banded sums; nullptr: A is dense
};

}  // namespace tl_inference::ode_adaptive
