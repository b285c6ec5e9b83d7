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
  explicit LinearOdeSystem(const Eigen::MatrixXd& a)
      : n_(static_cast<std::size_t>(a.rows())), a_(n_ * static_cast<std::size_t>(a.cols())) {
    const auto cols = static_cast<std::size_t>(a.cols());
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::size_t j = 0; j < cols; ++j) {
        a_[i * cols + j] = a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      }
    }
  }

  std::size_t ndim() const { return n_; }

  void rhs(double /*t*/, std::span<const double> y, std::span<double> dydt) const {
    const double* row = a_.data();
    for (std::size_t i = 0; i < n_; ++i, row += n_) {
      double s = 0.0;
      for (std::size_t j = 0; j < n_; ++j) s += row[j] * y[j];
      dydt[i] = s;
    }
  }

 private:
  std::size_t n_;
  std::vector<double> a_;  // row-major
};

}  // namespace tl_inference::ode_adaptive
