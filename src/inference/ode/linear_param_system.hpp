// The linear parametric system dy/dt = (sum_k p_k A_k) y with exact Jacobians.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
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

  // Row i sums (p_k A_k[i][j]) y[j] over k, then j; rows go four at a time so that their
  // independent sums overlap.
  void rhs_param(double /*t*/, std::span<const double> y, std::span<const double> p, std::span<double> dydt) const {
    const std::size_t n = n_;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (std::size_t k = 0; k < np_; ++k) {
        const double pk = p[k];
        const double *r0 = entry(k, i), *r1 = r0 + n, *r2 = r1 + n, *r3 = r2 + n;
        for (std::size_t j = 0; j < n; ++j) {
          const double yj = y[j];
          s0 += (pk * r0[j]) * yj;
          s1 += (pk * r1[j]) * yj;
          s2 += (pk * r2[j]) * yj;
          s3 += (pk * r3[j]) * yj;
        }
      }
      dydt[i] = s0;
      dydt[i + 1] = s1;
      dydt[i + 2] = s2;
      dydt[i + 3] = s3;
    }
    for (; i < n; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < np_; ++k) {
        const double* row = entry(k, i);
        for (std::size_t j = 0; j < n; ++j) s += (p[k] * row[j]) * y[j];
      }
      dydt[i] = s;
    }
  }

  // jac (n x n, zero on entry) += sum_k p_k A_k, matrix by matrix. It depends on p alone, so
  // the sum for the latest p is kept and reused while p stays the same.
  void jac_y(double /*t*/, std::span<const double> /*y*/, std::span<const double> p, std::span<double> jac) const {
    const bool same_p = cached_p_.size() == p.size() && std::equal(p.begin(), p.end(), cached_p_.begin());
    if (!same_p || cached_jac_.size() != n_ * n_) {
      cached_jac_.assign(n_ * n_, 0.0);
      for (std::size_t k = 0; k < np_; ++k) {
        for (std::size_t i = 0; i < n_; ++i) {
          const double* row = entry(k, i);
          for (std::size_t j = 0; j < n_; ++j) cached_jac_[i * n_ + j] += p[k] * row[j];
        }
      }
      cached_p_.assign(p.begin(), p.end());
    }
    for (std::size_t e = 0; e < n_ * n_; ++e) jac[e] += cached_jac_[e];
  }

  // Column k of jac (n x np) is A_k y.
  void jac_params(double /*t*/, std::span<const double> y, std::span<const double> /*p*/, std::span<double> jac) const {
    const std::size_t n = n_;
    for (std::size_t k = 0; k < np_; ++k) {
      std::size_t i = 0;
      for (; i + 4 <= n; i += 4) {
        const double *r0 = entry(k, i), *r1 = r0 + n, *r2 = r1 + n, *r3 = r2 + n;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          const double yj = y[j];
          s0 += r0[j] * yj;
          s1 += r1[j] * yj;
          s2 += r2[j] * yj;
          s3 += r3[j] * yj;
        }
        jac[i * np_ + k] = s0;
        jac[(i + 1) * np_ + k] = s1;
        jac[(i + 2) * np_ + k] = s2;
        jac[(i + 3) * np_ + k] = s3;
      }
      for (; i < n; ++i) {
        const double* row = entry(k, i);
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s += row[j] * y[j];
        jac[i * np_ + k] = s;
      }
    }
  }

 private:
  const double* entry(std::size_t k, std::size_t i) const { return a_.data() + (k * n_ + i) * n_; }

  std::size_t n_;
  std::size_t np_;
  std::vector<double> a_;  // matrix-major, each row-major
  // Shared by the evaluations of one solve, so an instance serves one solve at a time.
  mutable std::vector<double> cached_p_, cached_jac_;
};

}  // namespace tl_inference::ode_adaptive
