/*
 * Builds a covariance matrix Omega of random effects as its lower Cholesky factor L, with Omega =
 * L L^T, and answers questions about it from that factor. The factories check their input and hand
 * back either a matrix or an error. Covariance input goes through one shared factorization, and
 * the empirical estimate ends there too. The readers rebuild variances, solve or take logarithms
 * from L directly, so they rely on its positive diagonal and never form an inverse.
 */
#include "inference/population/omega.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "support/numtext.hpp"

namespace tl_inference::foce {

using tl_support::fmt_float;

// For a diagonal Omega the factor is the diagonal of SDs itself, so no factorization is needed: an
// SD of 0.3 gives the variance 0.09.
tl_core::Result<OmegaMatrix> OmegaMatrix::from_diagonal(std::span<const double> sds) {
  const std::size_t n = sds.size();
  // The matrix is dense: a long list of SDs must not become its square before a model's own
  // count of random effects (a handful) refuses it.
  constexpr std::size_t kMaxRandomEffects = 1024;
  if (n > kMaxRandomEffects) {
    return tl_core::validation_error("omega must have at most " + std::to_string(kMaxRandomEffects) +
                                     " random effects, got " + std::to_string(n));
  }
  Matrix l(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double s = sds[i];
    if (!tl_support::positive_finite(s)) {
      return tl_core::refusal(!std::isfinite(s),
                              "omega SD[" + std::to_string(i) + "] must be > 0, got " + fmt_float(s));
    }
    l[i][i] = s;
  }
  return OmegaMatrix(std::move(l));
}

namespace {

// Cholesky-Banachiewicz of cov into l (n rows of n, their storage reused); false at the first
// pivot <= 0, whose index is left in `failed`.
bool factor_into(const Matrix& cov, Matrix& l, std::size_t& failed) {
  const std::size_t n = cov.size();
  l.resize(n);
  // Zeroing matters when the storage is reused: the loops below write only the lower triangle, so
  // old values would otherwise stay above it.
  for (auto& row : l) row.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      // Columns before j are already final in both rows. For cov = [[4, 2], [2, 5]] this gives
      // l[0][0] = 2, l[1][0] = 1 and l[1][1] = sqrt(5 - 1) = 2. Only the lower triangle of cov is
      // read.
      for (std::size_t k = 0; k < j; ++k) s += l[i][k] * l[j][k];
      if (j == i) {
        const double d = cov[i][i] - s;
        if (d <= 0.0) {
          failed = i;
          return false;
        }
        l[i][i] = std::sqrt(d);
      } else {
        l[i][j] = (cov[i][j] - s) / l[j][j];
      }
    }
  }
  return true;
}

}  // namespace

tl_core::Result<OmegaMatrix> OmegaMatrix::from_covariance(const Matrix& cov) {
  Matrix l;
  std::size_t failed = 0;
  if (!factor_into(cov, l, failed)) {
    const std::string k = std::to_string(failed);
    return tl_core::validation_error("covariance not positive-definite at [" + k + "][" + k + "]");
  }
  return OmegaMatrix(std::move(l));
}

// Factors into `spare` first, so a failure leaves this matrix as it was, though `spare` is
// overwritten. On success the swap leaves the old factor's storage in `spare` for the next call.
bool OmegaMatrix::assign_covariance(const Matrix& cov, Matrix& spare) {
  std::size_t failed = 0;
  if (!factor_into(cov, spare, failed)) return false;
  chol_.swap(spare);
  n_ = chol_.size();
  return true;
}

tl_core::Result<OmegaMatrix> OmegaMatrix::from_cholesky(Matrix rows) {
  if (rows.empty()) return tl_core::validation_error("empty Cholesky factor");
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].size() != n) {
      return tl_core::validation_error("row " + std::to_string(i) + " length " + std::to_string(rows[i].size()) +
                                       " != " + std::to_string(n));
    }
    // The negated test also rejects NaN. The solve divides by this diagonal and log_det takes its
    // logarithm.
    if (!(rows[i][i] > 0.0)) {
      const std::string k = std::to_string(i);
      return tl_core::validation_error("L[" + k + "][" + k + "] must be > 0");
    }
    for (std::size_t k = i + 1; k < n; ++k) {
      if (std::fabs(rows[i][k]) > 1e-15) {
        return tl_core::validation_error("L must be lower-triangular, L[" + std::to_string(i) + "][" +
                                         std::to_string(k) + "] = " + fmt_float(rows[i][k]));
      }
    }
  }
  return OmegaMatrix(std::move(rows));
}

tl_core::Result<OmegaMatrix> OmegaMatrix::empirical(std::span<const std::vector<double>> samples, std::size_t n) {
  if (samples.empty()) return tl_core::validation_error("no eta samples");
  Matrix s(n, std::vector<double>(n, 0.0));
  for (const auto& e : samples) {
    for (std::size_t m = 0; m < n; ++m) {
      for (std::size_t p = 0; p <= m; ++p) s[m][p] += e[m] * e[p];
    }
  }
  const double count = static_cast<double>(samples.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      s[i][j] = s[i][j] / count;
      s[j][i] = s[i][j];
    }
  }
  // Keeps a variance above zero when an effect is zero in all samples. It comes before the clamp,
  // whose bounds use these diagonals.
  for (std::size_t i = 0; i < n; ++i) s[i][i] += 1e-4;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Limits each pair's correlation to 0.999 in size: variances 0.04 and 0.09 bound the
      // covariance at 0.05994. This is a pairwise limit, so the factorization still decides
      // whether the whole matrix is accepted.
      const double h = std::sqrt(s[i][i] * s[j][j]) * 0.999;
      s[i][j] = std::min(std::max(s[i][j], -h), h);
      s[j][i] = s[i][j];
    }
  }
  return from_covariance(s);
}

Matrix OmegaMatrix::to_matrix() const {
  Matrix m(n_, std::vector<double>(n_, 0.0));
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      // The sum stops at j because row j of L is zero beyond its diagonal.
      for (std::size_t k = 0; k <= j; ++k) s += chol_[i][k] * chol_[j][k];
      m[i][j] = s;
      m[j][i] = s;
    }
  }
  return m;
}

std::vector<double> OmegaMatrix::sds() const {
  std::vector<double> out(n_);
  sds(out);
  return out;
}

void OmegaMatrix::sds(std::span<double> out) const {
  // The diagonal of to_matrix(), summed in the same order.
  for (std::size_t i = 0; i < n_; ++i) {
    // Variance i is the squared length of row i of L: a row (0.3, 0.4) gives the SD 0.5.
    double s = 0.0;
    for (std::size_t k = 0; k <= i; ++k) s += chol_[i][k] * chol_[i][k];
    out[i] = std::sqrt(s);
  }
}

Matrix OmegaMatrix::correlation() const {
  const Matrix m = to_matrix();
  std::vector<double> sd(n_);
  for (std::size_t i = 0; i < n_; ++i) sd[i] = std::sqrt(m[i][i]);
  Matrix r(n_, std::vector<double>(n_, 0.0));
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < n_; ++j) r[i][j] = m[i][j] / (sd[i] * sd[j]);
  }
  return r;
}

// With L z = eta, eta^T Omega^-1 eta equals the sum of z squared. For L = [[2, 0], [1, 2]] and eta
// = (2, 3), z = (1, 1) and the result is 2.
double OmegaMatrix::inv_quadratic(std::span<const double> eta) const {
  // Forward substitution L z = eta; z lives on the stack for the usual small n.
  constexpr std::size_t kStack = 16;
  double stack[kStack];
  std::vector<double> heap;
  double* z = stack;
  if (n_ > kStack) {
    heap.resize(n_);
    z = heap.data();
  }
  double total = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    double s = eta[i];
    const auto& row = chol_[i];
    for (std::size_t k = 0; k < i; ++k) s -= row[k] * z[k];
    z[i] = s / row[i];
  }
  for (std::size_t i = 0; i < n_; ++i) total += z[i] * z[i];
  return total;
}

// |Omega| is the squared product of L's diagonal. Summing logarithms keeps that product from
// overflowing or underflowing; a diagonal of (2, 2) gives ln 16.
double OmegaMatrix::log_det() const {
  double s = 0.0;
  for (std::size_t k = 0; k < n_; ++k) s += std::log(chol_[k][k]);
  return 2.0 * s;
}

}  // namespace tl_inference::foce
