/*
 * Splits a covariance matrix into independent up and down templates. The factorize functions all
 * lead to factorize_impl, which checks the shapes, takes or computes the eigenpairs, keeps the
 * largest ones until the target share of the trace is reached, and shifts the nominal yields by
 * plus and minus each scaled eigenvector. The outer products of those shifts add up to the
 * retained part of the covariance, which covariance_from_components recomputes to measure the
 * residual. A decomposition passed in must belong to the same matrix, since only its dimensions
 * are compared.
 */
#include "translate/simplified/factorize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

#include <Eigen/Dense>

#include "support/numtext.hpp"
#include "translate/simplified/validate.hpp"

namespace tl_translate::simplified::factorize {

namespace {

using tl_core::validation_error;
using tl_support::fmt_float;

// Absolute limit: eigenvalues from here up to zero are clipped to zero, lower ones make the
// factorisation fail.
constexpr double kNegativeTolerance = -1e-10;
constexpr double kRankThreshold = 1e-10;
// Relative to the largest eigenvalue. With a largest of 1e4 the cut lies at 1e-8, so 1e-9 still
// counts towards original_rank but yields no component.
constexpr double kRelativeThreshold = 1e-12;

std::string component_name(std::string_view prefix, std::size_t k) {
  char digits[24];
  // Three digits are a minimum, not a limit: 7 becomes "007" and 1000 stays "1000". The buffer
  // holds the 20 digits of the largest 64-bit value and the terminator.
  std::snprintf(digits, sizeof digits, "%03zu", k);
  return std::string(prefix) + digits;
}

}  // namespace

tl_core::Result<std::vector<double>> apply_shift(std::string_view name, const std::vector<double>& nominal,
                                                 const std::vector<double>& direction, double factor) {
  const std::size_t n = std::min(nominal.size(), direction.size());
  std::vector<double> out(n);
  for (std::size_t b = 0; b < n; ++b) {
    out[b] = nominal[b] + factor * direction[b];
    // Fails at the first negative bin instead of raising it to zero, which would change the shift
    // and with it the covariance the templates stand for. Nominal 1 with direction 2 gives 3 for
    // factor 1 but fails with -1 for factor -1; exactly zero is allowed.
    if (out[b] < 0.0) {
      return validation_error("factorized covariance produced negative " + std::string(name) + " template at bin " +
                              std::to_string(b) + ": " + fmt_float(out[b]));
    }
  }
  return out;
}

Rows covariance_from_components(const std::vector<double>& nominal,
                                const std::vector<schema::SimplifiedBasisComponent>& components) {
  const auto n = static_cast<Eigen::Index>(nominal.size());
  const auto k = static_cast<Eigen::Index>(components.size());
  Eigen::MatrixXd d(n, k);
  for (Eigen::Index c = 0; c < k; ++c) {
    const auto& hi = components[static_cast<std::size_t>(c)].hi;
    for (Eigen::Index i = 0; i < n; ++i) {
      const auto u = static_cast<std::size_t>(i);
      // Only hi is read, so lo is taken to be its mirror image. Bins missing from a short hi count
      // as not shifted.
      d(i, c) = (u < hi.size() ? hi[u] : nominal[u]) - nominal[u];
    }
  }
  Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(n, n);
  // Adds d times its transpose to the lower triangle only, hence the zero start above and the copy
  // to the upper triangle below. Nominal {10, 10} with hi {12, 11} gives shifts (2, 1) and the
  // rows {4, 2} and {2, 1}.
  cov.selfadjointView<Eigen::Lower>().rankUpdate(d);
  cov.triangularView<Eigen::StrictlyUpper>() = cov.transpose();
  Rows out(nominal.size(), std::vector<double>(nominal.size()));
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) out[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = cov(i, j);
  }
  return out;
}

double matrix_trace(const Rows& rows, std::size_t m) {
  double t = 0.0;
  // Stops at the shorter of m and the number of rows, and passes over rows too short to have a
  // diagonal element.
  for (std::size_t i = 0; i < m && i < rows.size(); ++i) {
    if (i < rows[i].size()) t += rows[i][i];
  }
  return t;
}

namespace {

// The factorisation, from a decomposition of the symmetric part made by the caller when
// `known` is given. Without `reconstruct` the components come alone: the diagnostics that
// need the rebuilt covariance are left at zero.
tl_core::Result<CovarianceFactorizationResult> factorize_impl(const std::vector<double>& nominal, const Rows& a,
                                                              const Rows* stat,
                                                              std::optional<std::size_t> max_components, double target,
                                                              std::string_view prefix,
                                                              const validate::SymmetricEigen* known, bool reconstruct) {
  // The range is open at 0 and closed at 1.
  if (!std::isfinite(target) || !(target > 0.0) || target > 1.0) {
    return validation_error("explained_variance_target must be in (0, 1], got " + fmt_float(target));
  }
  if (max_components && *max_components < 1) return validation_error("max_components must be >= 1 when provided");
  const std::size_t n = nominal.size();
  if (a.size() != n) {
    return validation_error("nominal length mismatch: nominal=" + std::to_string(n) +
                            " covariance_dim=" + std::to_string(a.size()));
  }
  for (const auto& row : a) {
    if (row.size() != a.front().size()) return validation_error("matrix rows must have equal length");
  }
  // Callers validate first; a matrix that is still not square is refused rather than read
  // out of bounds.
  if (n > 0 && a.front().size() != n) return validation_error("matrix rows must have equal length");

  const Eigen::Index en = static_cast<Eigen::Index>(n);
  // The symmetric part is formed only where it is used: a decomposition made here, or the
  // residual of the rebuilt covariance. Its diagonal, for the trace, is read off the rows.
  const bool have_known =
      n > 0 && known && known->values.size() == en && known->vectors.rows() == en && known->vectors.cols() == en;
  // Stays empty when a matching decomposition was given and no rebuild is wanted; nothing reads it
  // in that case.
  Eigen::MatrixXd s;
  if (reconstruct || (n > 0 && !have_known)) s = validate::symmetric_part(a);
  double trace = 0.0;
  for (std::size_t i = 0; i < n; ++i) trace += 0.5 * (a[i][i] + a[i][i]);

  CovarianceFactorizationResult out;
  auto& diag = out.diagnostics;
  diag.method = "symmetric_eigendecomposition";

  validate::SymmetricEigen computed;
  const validate::SymmetricEigen* eig = &computed;
  if (n > 0) {
    // A given decomposition whose dimensions do not fit is not an error; the matrix is simply
    // decomposed here.
    if (have_known) {
      eig = known;
    } else {
      computed = tl_support::linalg::symmetric_eigen(s);
    }
  }
  // Bound only after the choice above is final. For n = 0 they refer to the untouched computed,
  // whose empty values make the loops below do nothing.
  const Eigen::VectorXd& lambda = eig->values;
  const Eigen::MatrixXd& vectors = eig->vectors;
  if (n > 0) {
    if (!eig->converged) {
      return validation_error("uncertainty_model.total_covariance eigendecomposition did not converge");
    }
    // minCoeff needs at least one value, hence the guard on n, and the values mean something only
    // after convergence.
    const double min_eig = lambda.minCoeff();
    if (min_eig < kNegativeTolerance) {
      return validation_error(
          "uncertainty_model.total_covariance must be positive semidefinite within tolerance, min eigenvalue=" +
          fmt_float(min_eig));
    }
  }
  // Starting at zero means a matrix without positive eigenvalues yields no candidates, and the
  // ratio below is never divided by zero.
  double lambda_max = 0.0;
  for (Eigen::Index i = 0; i < lambda.size(); ++i) lambda_max = std::max(lambda_max, lambda[i]);

  std::vector<std::pair<Eigen::Index, double>> candidates;
  for (Eigen::Index i = 0; i < lambda.size(); ++i) {
    const double l = lambda[i];
    // Values from zero up to the threshold fall in neither group: they add nothing to the rank and
    // are not counted as clipped.
    if (l > kRankThreshold) {
      ++diag.original_rank;
    } else if (l < 0.0) {
      ++diag.clipped_negative_eigenvalues;
      diag.max_clipped_negative_eigenvalue_magnitude = std::max(diag.max_clipped_negative_eigenvalue_magnitude, -l);
    }
    const double lp = std::max(l, 0.0);
    if (lambda_max > 0.0 && lp > kRankThreshold && lp / lambda_max > kRelativeThreshold) candidates.emplace_back(i, lp);
  }
  // Largest first, so the target is reached with few components. Equal eigenvalues keep the order
  // of the decomposition, which keeps the component numbering stable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });

  const std::size_t limit = max_components ? *max_components : candidates.size();
  double retained = 0.0;
  std::vector<std::vector<double>> directions;
  for (const auto& [i, l] : candidates) {
    if (directions.size() >= limit) break;
    // The first candidate is kept whatever the target. Eigenvalues 6, 3, 1 with target 0.8 aim at
    // 8 of the trace 10: 6 is too little, 3 brings the sum to 9, and 1 is skipped. Once the target
    // is met, retained no longer changes, so all later candidates are skipped too.
    if (!(retained < target * trace) && !directions.empty()) continue;
    std::vector<double> d(n);
    const double scale = std::sqrt(l);
    // Scaling by the square root makes the outer product of d carry the whole eigenvalue: 4 with
    // vector (0.6, 0.8) gives (1.2, 1.6), whose squares add up to 4.
    for (std::size_t b = 0; b < n; ++b) d[b] = scale * vectors(static_cast<Eigen::Index>(b), i);
    directions.push_back(std::move(d));
    retained += l;
  }

  out.components.reserve(directions.size());
  // Numbers follow the retained order, so component 000 has the largest eigenvalue. One template
  // that goes negative fails the whole factorisation.
  for (std::size_t k = 0; k < directions.size(); ++k) {
    schema::SimplifiedBasisComponent c;
    c.name = component_name(prefix, k);
    c.hi = TL_TRY(apply_shift("hi", nominal, directions[k], 1.0));
    c.lo = TL_TRY(apply_shift("lo", nominal, directions[k], -1.0));
    out.components.push_back(std::move(c));
  }

  double residual = 0.0;
  if (reconstruct) {
    // Rebuilt from the finished templates, not from directions, so rounding from adding the
    // nominal yields is part of the residual.
    const Rows rebuilt = covariance_from_components(nominal, out.components);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        const double d = s(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) - rebuilt[i][j];
        residual += d * d;
      }
    }
  }
  diag.retained_rank = directions.size();
  // A zero trace counts as fully explained, which avoids dividing by zero. The trace includes
  // negative eigenvalues that were clipped, so the fraction can come out slightly above 1.
  diag.explained_variance_fraction = trace > 0.0 ? retained / trace : 1.0;
  diag.frobenius_residual = std::sqrt(residual);
  diag.input_trace = trace;
  diag.retained_trace = retained;
  if (stat) {
    diag.stat_covariance_trace = matrix_trace(*stat, stat->size());
    // What the total trace holds beyond the statistical part. It reads the field set just above,
    // so the order matters.
    diag.shared_systematic_trace = matrix_trace(a, n) - *diag.stat_covariance_trace;
  }
  return out;
}

}  // namespace

tl_core::Result<CovarianceFactorizationResult> factorize_covariance_matrix(const std::vector<double>& nominal,
                                                                           const Rows& a, const Rows* stat,
                                                                           std::optional<std::size_t> max_components,
                                                                           double target, std::string_view prefix) {
  // Without a decomposition to reuse the matrix is decomposed inside, and the residual is always
  // computed.
  return factorize_impl(nominal, a, stat, max_components, target, prefix, nullptr, true);
}

tl_core::Result<CovarianceFactorizationResult> factorize_covariance_workspace(
    const schema::SimplifiedLikelihoodWorkspace& doc) {
  TL_TRY_VOID(validate::validate_simplified_likelihood(doc));
  return factorize_validated_covariance(doc);
}

tl_core::Result<CovarianceFactorizationResult> factorize_validated_covariance(
    const schema::SimplifiedLikelihoodWorkspace& doc, const validate::SymmetricEigen* total, bool reconstruct) {
  // A document of kind "basis" is turned away here, also when it arrives through
  // factorize_covariance_workspace.
  const auto* cov = std::get_if<schema::Covariance>(&doc.uncertainty_model);
  if (!cov) return validation_error("covariance factorization requires uncertainty_model.kind = covariance");
  // Points into doc, without a copy, and is used for the diagnostics alone; the components do not
  // depend on it.
  const Rows* stat = cov->stat_covariance ? &*cov->stat_covariance : nullptr;
  return factorize_impl(doc.background_nominal, cov->total_covariance, stat, std::nullopt, 1.0, "sl_cov_", total,
                        reconstruct);
}

}  // namespace tl_translate::simplified::factorize
