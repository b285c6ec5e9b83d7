// The linear parametric system dy/dt = (sum_k p_k A_k) y with exact Jacobians.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <span>
#include <vector>

namespace tl_inference::ode_adaptive {

class LinearParamOdeSystem {
 public:
  // matrices: np matrices, each n x n.
  explicit LinearParamOdeSystem(const std::vector<Eigen::MatrixXd>& matrices)
      : n_(matrices.empty() ? 0 : static_cast<std::size_t>(matrices[0].rows())), np_(matrices.size()) {
    a_.resize(np_ * n_ * n_);
    for (std::size_t k = 0; k < np_; ++k) {
      for (std::size_t i = 0; i < n_; ++i) {
        for (std::size_t j = 0; j < n_; ++j) {
          a_[(k * n_ + i) * n_ + j] = matrices[k](static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        }
      }
    }
  }

  std::size_t ndim() const { return n_; }
  std::size_t nparams() const { return np_; }

  void rhs_param(double /*t*/, std::span<const double> y, std::span<const double> p, std::span<double> dydt) const {
    for (std::size_t i = 0; i < n_; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < np_; ++k) {
        const double* row = entry(k, i);
        for (std::size_t j = 0; j < n_; ++j) s += (p[k] * row[j]) * y[j];
      }
      dydt[i] = s;
    }
  }

  // jac (n x n, zero on entry) += sum_k p_k A_k, matrix by matrix.
  void jac_y(double /*t*/, std::span<const double> /*y*/, std::span<const double> p, std::span<double> jac) const {
    for (std::size_t k = 0; k < np_; ++k) {
      for (std::size_t i = 0; i < n_; ++i) {
        const double* row = entry(k, i);
        for (std::size_t j = 0; j < n_; ++j) jac[i * n_ + j] += p[k] * row[j];
      }
    }
  }

  // Column k of jac (n x np) is A_k y.
  void jac_params(double /*t*/, std::span<const double> y, std::span<const double> /*p*/, std::span<double> jac) const {
    for (std::size_t k = 0; k < np_; ++k) {
      for (std::size_t i = 0; i < n_; ++i) {
        const double* row = entry(k, i);
        double s = 0.0;
        for (std::size_t j = 0; j < n_; ++j) s += row[j] * y[j];
        jac[i * np_ + k] = s;
      }
    }
  }

 private:
  const double* entry(std::size_t k, std::size_t i) const { return a_.data() + (k * n_ + i) * n_; }

  std::size_t n_;
  std::size_t np_;
  std::vector<double> a_;  // matrix-major, each row-major
};

}  // namespace tl_inference::ode_adaptive
