#include "support/linalg.hpp"

#include <cmath>
#include <utility>

namespace tl_support::linalg {

std::optional<Eigen::MatrixXd> cholesky_lower(const Eigen::MatrixXd& a) {
  if (a.rows() != a.cols()) return std::nullopt;
  Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(a);
  if (llt.info() != Eigen::Success) return std::nullopt;
  Eigen::MatrixXd l = llt.matrixL();
  // L_kk = sqrt(pivot_k): a NaN or infinite pivot shows up on the diagonal.
  for (Eigen::Index k = 0; k < l.rows(); ++k) {
    const double d = l(k, k);
    if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
  }
  return l;
}

void cholesky_solve_in_place(const Eigen::MatrixXd& l, Eigen::MatrixXd& b) {
  const auto tri = l.triangularView<Eigen::Lower>();
  tri.solveInPlace(b);
  tri.transpose().solveInPlace(b);
}

void cholesky_solve_in_place(const Eigen::MatrixXd& l, Eigen::VectorXd& b) {
  const auto tri = l.triangularView<Eigen::Lower>();
  tri.solveInPlace(b);
  tri.transpose().solveInPlace(b);
}

std::optional<Eigen::MatrixXd> invert_spd(const Eigen::MatrixXd& a) {
  auto l = cholesky_lower(a);
  if (!l) return std::nullopt;
  Eigen::MatrixXd inv = Eigen::MatrixXd::Identity(a.rows(), a.cols());
  cholesky_solve_in_place(*l, inv);
  return inv;
}

std::optional<Eigen::MatrixXd> lu_inverse(const Eigen::MatrixXd& a) {
  if (a.rows() != a.cols()) return std::nullopt;
  const Eigen::Index n = a.rows();
  Eigen::MatrixXd lu = a;
  Eigen::VectorXi perm(n);
  for (Eigen::Index i = 0; i < n; ++i) perm(i) = static_cast<int>(i);

  for (Eigen::Index k = 0; k < n; ++k) {
    // Partial pivoting: largest magnitude in column k at or below the diagonal. A NaN entry
    // is never chosen over a number; a column of NaN leaves the diagonal entry as pivot.
    Eigen::Index p = k;
    double best = std::abs(lu(k, k));
    for (Eigen::Index i = k + 1; i < n; ++i) {
      const double v = std::abs(lu(i, k));
      if (v > best || (std::isnan(best) && !std::isnan(v))) {
        best = v;
        p = i;
      }
    }
    const double pivot = lu(p, k);
    if (pivot == 0.0 || !std::isfinite(pivot)) return std::nullopt;
    if (p != k) {
      lu.row(p).swap(lu.row(k));
      std::swap(perm(p), perm(k));
    }
    const Eigen::Index rest = n - k - 1;
    if (rest > 0) {
      lu.col(k).tail(rest) /= pivot;
      lu.bottomRightCorner(rest, rest).noalias() -= lu.col(k).tail(rest) * lu.row(k).tail(rest);
    }
  }

  // Solve L·U·X = P·I column by column.
  Eigen::MatrixXd inv = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) inv(i, perm(i)) = 1.0;
  lu.triangularView<Eigen::UnitLower>().solveInPlace(inv);
  lu.triangularView<Eigen::Upper>().solveInPlace(inv);
  return inv;
}

}  // namespace tl_support::linalg
