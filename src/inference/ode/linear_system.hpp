// The constant-coefficient system dy/dt = A y. Its Jacobian is the central-difference
// default (not A), which keeps the stiffness decisions those of any other system.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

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
  }

  std::size_t ndim() const { return n_; }

  // Each row's sum runs from 0 over increasing j, one product added at a time; the rows of a
  // group advance together two to a vector, so their independent sums overlap. The order of
  // every row's additions is that of the plain loop, whatever the grouping.
  void rhs(double /*t*/, std::span<const double> y, std::span<double> dydt) const {
    const std::size_t n = n_;
    const std::size_t padded = n + (n % 2);
    for (std::size_t r0 = 0; r0 < n; r0 += kGroupRows) {
      const std::size_t rows = std::min(kGroupRows, padded - r0);
      const double* blk = a_.data() + r0 * n;
      double* out = dydt.data() + r0;
      const std::size_t keep = std::min(rows, n - r0);
      switch (rows / 2) {
        case 1:
          group<1>(blk, y.data(), n, out, keep);
          break;
        case 2:
          group<2>(blk, y.data(), n, out, keep);
          break;
        case 3:
          group<3>(blk, y.data(), n, out, keep);
          break;
        case 4:
          group<4>(blk, y.data(), n, out, keep);
          break;
        case 5:
          group<5>(blk, y.data(), n, out, keep);
          break;
        case 6:
          group<6>(blk, y.data(), n, out, keep);
          break;
        case 7:
          group<7>(blk, y.data(), n, out, keep);
          break;
        default:
          group<8>(blk, y.data(), n, out, keep);
          break;
      }
    }
  }

 private:
  static constexpr std::size_t kGroupRows = 16;
  typedef double V2 __attribute__((vector_size(16)));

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
};

}  // namespace tl_inference::ode_adaptive
