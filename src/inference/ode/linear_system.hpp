// The constant-coefficient system dy/dt = A y. Its Jacobian is the central-difference
// default (not A), which keeps the stiffness decisions those of any other system.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <span>
#include <vector>

namespace tl_inference::ode_adaptive {

class LinearOdeSystem {
 public:
  // a: n x n.
  explicit LinearOdeSystem(const Eigen::MatrixXd& a) : n_(static_cast<std::size_t>(a.rows())) {
    const std::size_t panels = n_ / 4;
    a_.resize(n_ * n_);
    // Rows in panels of four, interleaved by column (a_[(p n + j) 4 + r] = A[4p + r][j]), so that
    // the four sums of a panel read one contiguous block per column; then the remaining rows.
    for (std::size_t p = 0; p < panels; ++p) {
      for (std::size_t j = 0; j < n_; ++j) {
        for (std::size_t r = 0; r < 4; ++r) a_[(p * n_ + j) * 4 + r] = at(a, 4 * p + r, j);
      }
    }
    for (std::size_t i = 4 * panels; i < n_; ++i) {
      for (std::size_t j = 0; j < n_; ++j) a_[i * n_ + j] = at(a, i, j);
    }
  }

  std::size_t ndim() const { return n_; }

  // Each row's sum runs from 0 over increasing j; the four rows of a panel advance together
  // so that their independent sums overlap.
  void rhs(double /*t*/, std::span<const double> y, std::span<double> dydt) const {
    const std::size_t n = n_;
    const std::size_t panels = n / 4;
    for (std::size_t p = 0; p < panels; ++p) {
      const double* blk = a_.data() + p * n * 4;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (std::size_t j = 0; j < n; ++j, blk += 4) {
        const double yj = y[j];
        s0 += blk[0] * yj;
        s1 += blk[1] * yj;
        s2 += blk[2] * yj;
        s3 += blk[3] * yj;
      }
      dydt[4 * p] = s0;
      dydt[4 * p + 1] = s1;
      dydt[4 * p + 2] = s2;
      dydt[4 * p + 3] = s3;
    }
    for (std::size_t i = 4 * panels; i < n; ++i) {
      const double* row = a_.data() + i * n;
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += row[j] * y[j];
      dydt[i] = s;
    }
  }

 private:
  static double at(const Eigen::MatrixXd& a, std::size_t i, std::size_t j) {
    return a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  }

  std::size_t n_;
  std::vector<double> a_;
};

}  // namespace tl_inference::ode_adaptive
