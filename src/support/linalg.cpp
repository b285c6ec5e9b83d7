#include "support/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Jacobi>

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

namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define TL_LINALG_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#define TL_LINALG_WIDE_CHECK 1
#else
#define TL_LINALG_CLONES
#define TL_LINALG_WIDE_CHECK 0
#endif

// Whether the vector forms of the inverse run with AVX-512: with narrower sets the scalar
// loops are as fast or faster. Both give the same bits.
bool wide_lanes() {
#if TL_LINALG_WIDE_CHECK
  static const bool wide = __builtin_cpu_supports("avx512f");
  return wide;
#else
  return false;
#endif
}

// Four doubles: one AVX2 register or two SSE2 ones. Built with -ffp-contract=off, so that
// every clone rounds each product and each sum on its own, as the scalar form does.
typedef double V4 __attribute__((vector_size(32)));
// Eight: one AVX-512 register, for the element-wise updates.
typedef double V8 __attribute__((vector_size(64)));

// Through a reference: a vector of this width in a return value would change the ABI of
// the baseline clone.
[[gnu::always_inline]] inline void load4(V4& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// Column j of L⁻¹ by forward substitution on e_j: x[i] -= v · l[i] below each pivot, element
// by element.
TL_LINALG_CLONES void inverse_column(const double* l, Eigen::Index n, Eigen::Index j, double* x) {
  x[j] = 1.0;
  for (Eigen::Index k = j; k < n; ++k) {
    const double v = x[k] / l[k * n + k];
    x[k] = v;
    const double* lk = l + k * n;
    Eigen::Index i = k + 1;
    V8 vv;
    for (int t = 0; t < 8; ++t) vv[t] = v;
    for (; i + 8 <= n; i += 8) {
      V8 a, b;
      std::memcpy(&a, x + i, sizeof a);
      std::memcpy(&b, lk + i, sizeof b);
      const V8 r = a - vv * b;
      std::memcpy(x + i, &r, sizeof r);
    }
    for (; i < n; ++i) x[i] -= v * lk[i];
  }
}

// The dot products of column j of X with columns i0, i0 + 1, ... (i0 + count - 1) of X over
// rows >= i, each in four interleaved partial sums (row i + m in sum m mod 4) over the whole
// blocks of four, the remaining rows added to the first sum, the sums then added in pairs.
// Up to four dots run side by side; each is summed exactly as alone.
TL_LINALG_CLONES void column_dots(const double* x, Eigen::Index n, Eigen::Index j, Eigen::Index i0, int count,
                                  double* out) {
  const double* xj = x + j * n;
  V4 acc[4] = {};
  // Whole blocks every dot of the group has: the last dot starts latest. With four dots the
  // sums stay in registers.
  const Eigen::Index common = (n - (i0 + count - 1)) / 4;
  if (count == 4) {
    V4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    const double* x0 = x + i0 * n + i0;
    const double* x1 = x + (i0 + 1) * n + i0 + 1;
    const double* x2 = x + (i0 + 2) * n + i0 + 2;
    const double* x3 = x + (i0 + 3) * n + i0 + 3;
    const double* y = xj + i0;
    for (Eigen::Index b = 0; b < common; ++b) {
      V4 p, q;
      load4(p, x0 + 4 * b);
      load4(q, y + 4 * b);
      a0 += p * q;
      load4(p, x1 + 4 * b);
      load4(q, y + 1 + 4 * b);
      a1 += p * q;
      load4(p, x2 + 4 * b);
      load4(q, y + 2 + 4 * b);
      a2 += p * q;
      load4(p, x3 + 4 * b);
      load4(q, y + 3 + 4 * b);
      a3 += p * q;
    }
    acc[0] = a0;
    acc[1] = a1;
    acc[2] = a2;
    acc[3] = a3;
  } else {
    for (Eigen::Index b = 0; b < common; ++b) {
      for (int d = 0; d < count; ++d) {
        const Eigen::Index k = i0 + d + 4 * b;
        V4 a, c;
        load4(a, x + (i0 + d) * n + k);
        load4(c, xj + k);
        acc[d] += a * c;
      }
    }
  }
  for (int d = 0; d < count; ++d) {
    const Eigen::Index i = i0 + d;
    const double* xi = x + i * n;
    Eigen::Index k = i + 4 * common;
    for (; k + 4 <= n; k += 4) {
      V4 a, c;
      load4(a, xi + k);
      load4(c, xj + k);
      acc[d] += a * c;
    }
    double s0 = acc[d][0];
    for (; k < n; ++k) s0 += xi[k] * xj[k];
    out[d] = (s0 + acc[d][1]) + (acc[d][2] + acc[d][3]);
  }
}

}  // namespace

namespace {

// The same products and sums one at a time.
Eigen::MatrixXd cholesky_inverse_scalar(const Eigen::MatrixXd& l) {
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

}  // namespace

Eigen::MatrixXd cholesky_inverse(const Eigen::MatrixXd& l) {
  const Eigen::Index n = l.rows();
  if (!wide_lanes()) return cholesky_inverse_scalar(l);
  // X = L⁻¹ (lower triangular), column j by forward substitution on e_j.
  Eigen::MatrixXd x = Eigen::MatrixXd::Zero(n, n);
  for_columns(n, [&](Eigen::Index j) { inverse_column(l.data(), n, j, x.data() + j * n); });
  // A⁻¹ = Xᵀ·X: entry (i, j), i ≥ j, is the dot product of columns i and j of X over rows ≥ i,
  // summed in four interleaved partial sums (a fixed order).
  Eigen::MatrixXd c(n, n);
  for_columns(n, [&](Eigen::Index j) {
    for (Eigen::Index i = j; i < n; i += 4) {
      const int count = static_cast<int>(std::min<Eigen::Index>(4, n - i));
      double dots[4];
      column_dots(x.data(), n, j, i, count, dots);
      for (int d = 0; d < count; ++d) c(i + d, j) = dots[d];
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

namespace {

// One plane rotation of eigenvector columns (k, k + 1), in the form Eigen applies it:
// x' = c x + s y, y' = c y - s x.
struct ColumnRotation {
  Eigen::Index k;
  double c, s;
};

// Rows per unit of the rotations on the pool: eight vectors of eight rows.
constexpr Eigen::Index kRotationRows = 64;

// The rotations, in order, on B blocks of eight rows from row r of the column-major n x n
// matrix q. The blocks are independent chains of multiplications and additions, so that the
// dependency of one rotation on the last (they share a column) is hidden behind the others.
template <int B>
[[gnu::always_inline]] inline void rotate_blocks(double* q, Eigen::Index n, Eigen::Index r,
                                                 const std::vector<ColumnRotation>& rots) {
  for (const ColumnRotation& g : rots) {
    double* x = q + g.k * n + r;
    double* y = x + n;
    V8 c, s;
    for (int l = 0; l < 8; ++l) {
      c[l] = g.c;
      s[l] = g.s;
    }
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) {
      V8 xi, yi;
      std::memcpy(&xi, x + 8 * b, sizeof xi);
      std::memcpy(&yi, y + 8 * b, sizeof yi);
      const V8 nx = c * xi + s * yi;
      const V8 ny = c * yi - s * xi;
      std::memcpy(x + 8 * b, &nx, sizeof nx);
      std::memcpy(y + 8 * b, &ny, sizeof ny);
    }
  }
}

// The rotations, in order, on rows [r0, r1) of the column-major n x n matrix q, in blocks of
// eight rows (single rows at the end). Built with -ffp-contract=off and cloned for the wider
// instruction sets: every element gets the arithmetic of the scalar form (no product fused
// with a sum) in every clone.
TL_LINALG_CLONES void rotate_rows(double* q, Eigen::Index n, Eigen::Index r0, Eigen::Index r1,
                                  const std::vector<ColumnRotation>& rots) {
  Eigen::Index r = r0;
  for (; r + 64 <= r1; r += 64) rotate_blocks<8>(q, n, r, rots);
  for (; r + 16 <= r1; r += 16) rotate_blocks<2>(q, n, r, rots);
  for (; r + 8 <= r1; r += 8) rotate_blocks<1>(q, n, r, rots);
  for (; r < r1; ++r) {
    for (const ColumnRotation& g : rots) {
      double* x = q + g.k * n + r;
      double* y = x + n;
      const double xi = *x;
      const double yi = *y;
      *x = g.c * xi + g.s * yi;
      *y = g.c * yi - g.s * xi;
    }
  }
}

void apply_rotations(Eigen::MatrixXd& q, std::vector<ColumnRotation>& rots) {
  const Eigen::Index n = q.rows();
  const Eigen::Index blocks = (n + kRotationRows - 1) / kRotationRows;
  // Below this the hand-off to the pool costs more than the rotations. Waking the pool's
  // sleeping workers takes up to a millisecond on a virtual machine, so a batch goes to the
  // pool only when its rotations take about that long on one thread (some 6.4 million row
  // updates: a full batch from n = 320 on).
  if (blocks < 4 || rots.size() * static_cast<std::size_t>(n) < 6'400'000) {
    rotate_rows(q.data(), n, 0, n, rots);
  } else {
    pool::parallel_for_index(static_cast<std::size_t>(blocks), [&](std::size_t b) {
      const Eigen::Index r0 = static_cast<Eigen::Index>(b) * kRotationRows;
      rotate_rows(q.data(), n, r0, std::min(n, r0 + kRotationRows), rots);
    });
  }
  rots.clear();
}

// One implicit symmetric QR step with Wilkinson shift on the unreduced block [start, end]
// of the tridiagonal matrix, as Eigen's tridiagonal_qr_step; the rotations are appended.
void tridiagonal_qr_step(double* diag, double* subdiag, Eigen::Index start, Eigen::Index end,
                         std::vector<ColumnRotation>& rots) {
  const double td = (diag[end - 1] - diag[end]) * 0.5;
  const double e = subdiag[end - 1];
  double mu = diag[end];
  if (td == 0.0) {
    mu -= std::abs(e);
  } else if (e != 0.0) {
    const double e2 = Eigen::numext::abs2(e);
    const double h = Eigen::numext::hypot(td, e);
    if (e2 == 0.0) {
      mu -= e / ((td + (td > 0.0 ? h : -h)) / e);
    } else {
      mu -= e2 / (td + (td > 0.0 ? h : -h));
    }
  }
  double x = diag[start] - mu;
  double z = subdiag[start];
  for (Eigen::Index k = start; k < end && z != 0.0; ++k) {
    Eigen::JacobiRotation<double> rot;
    rot.makeGivens(x, z);
    const double c = rot.c();
    const double s = rot.s();
    const double sdk = s * diag[k] + c * subdiag[k];
    const double dkp1 = s * subdiag[k] + c * diag[k + 1];
    diag[k] = c * (c * diag[k] - s * subdiag[k]) - s * (c * subdiag[k] - s * diag[k + 1]);
    diag[k + 1] = s * sdk + c * dkp1;
    subdiag[k] = c * sdk - s * dkp1;
    if (k > start) subdiag[k - 1] = c * subdiag[k - 1] - s * z;
    x = subdiag[k];
    if (k < end - 1) {
      z = -s * subdiag[k + 1];
      subdiag[k + 1] = c * subdiag[k + 1];
    }
    // Q = Q G, with G's transpose in the plane form; Eigen skips the identity.
    const Eigen::JacobiRotation<double> g = rot.transpose();
    if (!(g.c() == 1.0 && g.s() == 0.0)) rots.push_back({k, g.c(), g.s()});
  }
}

}  // namespace

SymmetricEigen symmetric_eigen(const Eigen::MatrixXd& a) {
  SymmetricEigen out;
  const Eigen::Index n = a.cols();
  out.values.resize(n);
  if (n == 0) {
    out.converged = true;
    return out;
  }
  if (n == 1) {
    out.vectors = a;
    out.values(0) = out.vectors(0, 0);
    out.vectors.setOnes(1, 1);
    out.converged = true;
    return out;
  }
  Eigen::VectorXd& diag = out.values;
  Eigen::MatrixXd& q = out.vectors;
  // Scaled into [-1, 1] against over- and underflow, as Eigen does.
  q = a.triangularView<Eigen::Lower>();
  double scale = q.cwiseAbs().maxCoeff();
  if (scale == 0.0) scale = 1.0;
  q.triangularView<Eigen::Lower>() /= scale;
  Eigen::VectorXd subdiag(n - 1);
  Eigen::VectorXd hcoeffs(n - 1);
  Eigen::internal::tridiagonalization_inplace(q, diag, subdiag, hcoeffs, true);

  constexpr Eigen::Index kMaxIterations = 30;  // per eigenvalue, Eigen's limit
  const double tiny = std::numeric_limits<double>::min();
  const double precision_inv = 1.0 / std::numeric_limits<double>::epsilon();
  // A bounded batch of rotations: O(n) memory per sweep, whatever the iteration count.
  const std::size_t batch = 64 * static_cast<std::size_t>(n);
  std::vector<ColumnRotation> rots;
  rots.reserve(batch + static_cast<std::size_t>(n));
  Eigen::Index end = n - 1;
  Eigen::Index start = 0;
  Eigen::Index iter = 0;
  while (end > 0) {
    for (Eigen::Index i = start; i < end; ++i) {
      if (std::abs(subdiag[i]) < tiny) {
        subdiag[i] = 0.0;
      } else {
        const double scaled = precision_inv * subdiag[i];
        if (scaled * scaled <= (std::abs(diag[i]) + std::abs(diag[i + 1]))) subdiag[i] = 0.0;
      }
    }
    while (end > 0 && subdiag[end - 1] == 0.0) end--;
    if (end <= 0) break;
    iter++;
    if (iter > kMaxIterations * n) break;
    start = end - 1;
    while (start > 0 && subdiag[start - 1] != 0.0) start--;
    tridiagonal_qr_step(diag.data(), subdiag.data(), start, end, rots);
    if (rots.size() >= batch) apply_rotations(q, rots);
  }
  apply_rotations(q, rots);
  out.converged = iter <= kMaxIterations * n;
  if (out.converged) {
    for (Eigen::Index i = 0; i < n - 1; ++i) {
      Eigen::Index k;
      diag.segment(i, n - i).minCoeff(&k);
      if (k > 0) {
        std::swap(diag[i], diag[k + i]);
        q.col(i).swap(q.col(k + i));
      }
    }
  }
  diag *= scale;
  return out;
}

}  // namespace tl_support::linalg
