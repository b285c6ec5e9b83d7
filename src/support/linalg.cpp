#include "support/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/pool.hpp"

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

namespace {

// Runs body(j) for every column j in [0, n): in order on the calling thread for small n,
// else on the pool in interleaved units (column j costs about (n - j)^2, so interleaving
// balances the units). Each column is computed the same way either way.
template <class F>
void for_columns(Eigen::Index n, F&& body) {
  constexpr Eigen::Index kParallelFrom = 128;
  const std::size_t threads = n < kParallelFrom ? 1 : pool::num_threads();
  if (threads < 2) {
    for (Eigen::Index j = 0; j < n; ++j) body(j);
    return;
  }
  const auto units = static_cast<Eigen::Index>(std::min<std::size_t>(threads, static_cast<std::size_t>(n) / 8));
  pool::parallel_map(static_cast<std::size_t>(units), [&](std::size_t u) {
    for (Eigen::Index j = static_cast<Eigen::Index>(u); j < n; j += units) body(j);
    return 0;
  });
}

}  // namespace

Eigen::MatrixXd cholesky_inverse(const Eigen::MatrixXd& l) {
  const Eigen::Index n = l.rows();
  // X = L⁻¹ (lower triangular), column j by forward substitution on e_j.
  Eigen::MatrixXd x = Eigen::MatrixXd::Zero(n, n);
  for_columns(n, [&](Eigen::Index j) {
    auto xj = x.col(j);
    xj(j) = 1.0;
    for (Eigen::Index k = j; k < n; ++k) {
      const double v = xj(k) / l(k, k);
      xj(k) = v;
      const Eigen::Index rest = n - k - 1;
      xj.tail(rest) -= v * l.col(k).tail(rest);  // elementwise: the same values at any alignment
    }
  });
  // A⁻¹ = Xᵀ·X: entry (i, j), i ≥ j, is the dot product of columns i and j of X over rows ≥ i,
  // summed in four interleaved partial sums (a fixed order).
  Eigen::MatrixXd c(n, n);
  for_columns(n, [&](Eigen::Index j) {
    const double* xj = x.col(j).data();
    for (Eigen::Index i = j; i < n; ++i) {
      const double* xi = x.col(i).data();
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      Eigen::Index k = i;
      for (; k + 4 <= n; k += 4) {
        s0 += xi[k] * xj[k];
        s1 += xi[k + 1] * xj[k + 1];
        s2 += xi[k + 2] * xj[k + 2];
        s3 += xi[k + 3] * xj[k + 3];
      }
      for (; k < n; ++k) s0 += xi[k] * xj[k];
      c(i, j) = (s0 + s1) + (s2 + s3);
    }
  });
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = j + 1; i < n; ++i) c(j, i) = c(i, j);
  }
  return c;
}

std::optional<Eigen::MatrixXd> invert_spd(const Eigen::MatrixXd& a) {
  auto l = cholesky_lower(a);
  if (!l) return std::nullopt;
  return cholesky_inverse(*l);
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
