// How many eigenvalues of a symmetric matrix lie below a threshold, from Sturm sequences of its
// tridiagonal form: a fraction of the cost of the eigenvalues themselves. A count is given only
// when it is the same throughout a margin around the threshold that covers the rounding of the
// reduction and of an eigenvalue solver, so that it agrees with a count taken from the computed
// eigenvalues; near a threshold the caller takes the eigenvalues instead.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <Eigen/Dense>

namespace tl_inference::measurement_combine {

class SymmetricSpectrumCounts {
 public:
  // Reads the lower triangle of a, scaled by its largest entry as the eigenvalue solver does.
  explicit SymmetricSpectrumCounts(const Eigen::MatrixXd& a) {
    const Eigen::Index n = a.rows();
    if (n == 0) return;
    Eigen::MatrixXd m = a.triangularView<Eigen::Lower>();
    scale_ = m.cwiseAbs().maxCoeff();
    if (!(scale_ > 0.0)) scale_ = 1.0;
    m.triangularView<Eigen::Lower>() /= scale_;
    diag_.resize(n);
    sub_.resize(n > 1 ? n - 1 : 0);
    Eigen::VectorXd hcoeffs(n > 1 ? n - 1 : 0);
    Eigen::internal::tridiagonalization_inplace(m, diag_, sub_, hcoeffs, false);
    double norm = 0.0, sub_max = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double lo = i > 0 ? std::abs(sub_[i - 1]) : 0.0;
      const double hi = i + 1 < n ? std::abs(sub_[i]) : 0.0;
      norm = std::max(norm, std::abs(diag_[i]) + lo + hi);
      sub_max = std::max(sub_max, hi);
    }
    constexpr double u = std::numeric_limits<double>::epsilon();
    margin_ = 8.0 * static_cast<double>(n) * u * norm + std::numeric_limits<double>::min();
    pivot_min_ = std::numeric_limits<double>::min() * std::max(1.0, sub_max * sub_max);
    finite_ = std::isfinite(norm);
  }

  // The number of eigenvalues below x, when it is the same for every point within the margin.
  std::optional<Eigen::Index> below(double x) const {
    if (!finite_) return std::nullopt;
    const double t = x / scale_;
    const Eigen::Index lo = count(t - margin_);
    if (lo != count(t + margin_)) return std::nullopt;
    return lo;
  }

 private:
  Eigen::Index count(double t) const {
    Eigen::Index k = 0;
    double d = 1.0;
    for (Eigen::Index i = 0; i < diag_.size(); ++i) {
      d = (diag_[i] - t) - (i > 0 ? sub_[i - 1] * sub_[i - 1] / d : 0.0);
      if (std::abs(d) < pivot_min_) d = -pivot_min_;
      if (d < 0.0) ++k;
    }
    return k;
  }

  Eigen::VectorXd diag_, sub_;
  double scale_ = 1.0;
  double margin_ = 0.0;
  double pivot_min_ = 0.0;
  bool finite_ = true;
};

}  // namespace tl_inference::measurement_combine
