/*
 * Checks a parsed workspace against the rules on its values and reports the first broken one as an
 * error that names the place in the document. Both entry points run validate_all, which takes the
 * bin count n from the bins list and passes it down to the length and matrix checks. Matrix checks
 * go from shape and finiteness to symmetry and then to eigenvalues, and each stage relies on the
 * one before. No state is kept between calls; besides the returned Status, the one output is an
 * optional eigendecomposition of the total covariance.
 */
#include "translate/simplified/validate.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include <Eigen/Dense>

#include "support/numtext.hpp"

namespace tl_translate::simplified::validate {

namespace {

using schema::SimplifiedLikelihoodWorkspace;
using tl_core::Status;
using tl_core::validation_error;
using tl_support::fmt_float;

// An absolute bound, not scaled by the size of the entries: mirrored entries that differ by 5e-10
// pass, by 2e-9 fail.
constexpr double kSymmetryTolerance = 1e-9;
// Kept negative so that it compares directly with the smallest eigenvalue. A singular covariance
// has an exact eigenvalue of 0 that rounding can push slightly below; -5e-11 passes, -2e-10 does
// not.
constexpr double kPsdTolerance = -1e-10;
// Leaves room for rounding in a computed fraction: 1.0000000005 is accepted, 1.00000001 is not.
constexpr double kFractionCeiling = 1.000000001;

// An empty string counts as blank, because the loop then finds no other character. Only these six
// ASCII characters are blank; a UTF-8 non-breaking space counts as text.
bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

Status not_blank(std::string_view path, std::string_view value) {
  if (is_blank(value)) return validation_error(std::string(path) + " must not be empty");
  return {};
}

// Can be nested for matrix entries: indexed(indexed("m", 2), 0) gives "m[2][0]".
std::string indexed(std::string_view path, std::size_t i) { return std::string(path) + "[" + std::to_string(i) + "]"; }

// The isfinite test is needed for NaN, which would pass v < 0.0 unnoticed. Zero, including -0.0,
// is accepted.
Status validate_finite_nonnegative(std::string_view path, double v) {
  if (!std::isfinite(v) || v < 0.0) {
    return validation_error(std::string(path) + " must be finite and >= 0, got " + fmt_float(v));
  }
  return {};
}

// An empty optional passes. The dereferenced value is a plain double, so the call goes to the
// overload above and does not recurse.
Status validate_finite_nonnegative(std::string_view path, const std::optional<double>& v) {
  if (v) return validate_finite_nonnegative(path, *v);
  return {};
}

// Kept apart from the non-negative check because a ratio of 0 must be refused too.
Status validate_upper_limit_ratio(double v) {
  if (!std::isfinite(v) || !(v > 0.0)) {
    return validation_error("diagnostics.fidelity.upper_limit_ratio_smoke must be finite and > 0, got " + fmt_float(v));
  }
  return {};
}

// An empty list is reported under the path itself, a blank entry under its index, such as
// "derivation.selected_channels[1]".
Status validate_nonempty_vec(std::string_view path, const std::vector<std::string>& v) {
  if (v.empty()) return validation_error(std::string(path) + " must contain at least one entry");
  for (std::size_t i = 0; i < v.size(); ++i) TL_TRY_VOID(not_blank(indexed(path, i), v[i]));
  return {};
}

// Checks just the values that are present. The three counts are left to
// validate_required_derived_fidelity, as they are compared with each other and with the bin count.
Status validate_optional_fidelity(const schema::SimplifiedFidelityDiagnostics& f) {
  TL_TRY_VOID(validate_finite_nonnegative("diagnostics.fidelity.relative_background_cov_residual",
                                          f.relative_background_cov_residual));
  TL_TRY_VOID(validate_finite_nonnegative("diagnostics.fidelity.max_abs_expected_delta_at_nominal",
                                          f.max_abs_expected_delta_at_nominal));
  TL_TRY_VOID(validate_finite_nonnegative("diagnostics.fidelity.max_abs_expected_delta_random_draws",
                                          f.max_abs_expected_delta_random_draws));
  TL_TRY_VOID(validate_finite_nonnegative("diagnostics.fidelity.qmu_delta_smoke", f.qmu_delta_smoke));
  if (f.upper_limit_ratio_smoke) TL_TRY_VOID(validate_upper_limit_ratio(*f.upper_limit_ratio_smoke));
  TL_TRY_VOID(validate_finite_nonnegative("diagnostics.fidelity.max_abs_yield_delta", f.max_abs_yield_delta));
  TL_TRY_VOID(validate_finite_nonnegative("diagnostics.fidelity.max_rel_yield_delta", f.max_rel_yield_delta));
  return {};
}

// A missing value and a bad value give different messages; presence is tested first because the
// value is dereferenced afterwards.
Status require_fidelity_field(std::string_view path, const std::optional<double>& v) {
  if (!v) return validation_error("derived_from_workspace artifacts must include " + std::string(path));
  return validate_finite_nonnegative(path, *v);
}

Status validate_required_derived_fidelity(const schema::SimplifiedFidelityDiagnostics& f, std::size_t n) {
  TL_TRY_VOID(validate_optional_fidelity(f));
  // The table points at the optionals inside f rather than copying them, so it may be used only
  // while f is alive.
  const std::pair<const char*, const std::optional<std::uint64_t>*> counts[] = {
      {"diagnostics.fidelity.nuisance_count_full", &f.nuisance_count_full},
      {"diagnostics.fidelity.nuisance_count_reduced", &f.nuisance_count_reduced},
      {"diagnostics.fidelity.bins_count", &f.bins_count},
  };
  for (const auto& [path, value] : counts) {
    // Tests whether the optional is filled, not whether the count is nonzero: a stored count of 0
    // passes here.
    if (!*value) return validation_error(std::string("derived_from_workspace artifacts must include ") + path);
  }
  // The loop above has returned if a count was missing, which is what allows this and the next
  // comparison to dereference them.
  if (*f.bins_count != n) {
    return validation_error("diagnostics.fidelity.bins_count mismatch: got " + std::to_string(*f.bins_count) +
                            " expected " + std::to_string(n));
  }
  // Equal counts are fine: 10 of 10 passes, 11 of 10 fails.
  if (*f.nuisance_count_reduced > *f.nuisance_count_full) {
    return validation_error("diagnostics.fidelity.nuisance_count_reduced must be <= nuisance_count_full, got " +
                            std::to_string(*f.nuisance_count_reduced) + " > " + std::to_string(*f.nuisance_count_full));
  }
  TL_TRY_VOID(require_fidelity_field("diagnostics.fidelity.relative_background_cov_residual",
                                     f.relative_background_cov_residual));
  TL_TRY_VOID(require_fidelity_field("diagnostics.fidelity.max_abs_expected_delta_at_nominal",
                                     f.max_abs_expected_delta_at_nominal));
  TL_TRY_VOID(require_fidelity_field("diagnostics.fidelity.max_abs_expected_delta_random_draws",
                                     f.max_abs_expected_delta_random_draws));
  TL_TRY_VOID(require_fidelity_field("diagnostics.fidelity.qmu_delta_smoke", f.qmu_delta_smoke));
  // Written out instead of using require_fidelity_field, whose range check would let a ratio of 0
  // through.
  if (!f.upper_limit_ratio_smoke) {
    return validation_error(
        "derived_from_workspace artifacts must include diagnostics.fidelity.upper_limit_ratio_smoke");
  }
  return validate_upper_limit_ratio(*f.upper_limit_ratio_smoke);
}

// Runs for any source format as soon as diagnostics are present. It judges single values; whether
// a block had to be there at all is decided in validate_derived.
Status validate_diagnostics(const schema::SimplifiedDiagnostics& d) {
  if (d.factorization) {
    const auto& f = *d.factorization;
    TL_TRY_VOID(not_blank("diagnostics.factorization.method", f.method));
    const double evf = f.explained_variance_fraction;
    if (!std::isfinite(evf) || evf < 0.0 || evf > kFractionCeiling) {
      return validation_error(
          "diagnostics.factorization.explained_variance_fraction must be finite and within [0, 1], got " +
          fmt_float(evf));
    }
    TL_TRY_VOID(validate_finite_nonnegative("diagnostics.factorization.frobenius_residual", f.frobenius_residual));
    TL_TRY_VOID(validate_finite_nonnegative("diagnostics.factorization.max_clipped_negative_eigenvalue_magnitude",
                                            f.max_clipped_negative_eigenvalue_magnitude));
    // A plain double, so a key left out of the JSON arrives as 0 and passes.
    TL_TRY_VOID(validate_finite_nonnegative("diagnostics.factorization.input_trace", f.input_trace));
    TL_TRY_VOID(validate_finite_nonnegative("diagnostics.factorization.retained_trace", f.retained_trace));
    TL_TRY_VOID(
        validate_finite_nonnegative("diagnostics.factorization.stat_covariance_trace", f.stat_covariance_trace));
    TL_TRY_VOID(
        validate_finite_nonnegative("diagnostics.factorization.shared_systematic_trace", f.shared_systematic_trace));
  }
  if (d.fidelity) TL_TRY_VOID(validate_optional_fidelity(*d.fidelity));
  return {};
}

Status validate_derivation(const schema::SimplifiedLikelihoodDerivation& d) {
  // The match is exact and case-sensitive: "HS3" is refused.
  if (d.source_workspace_format != "pyhf" && d.source_workspace_format != "hs3") {
    return validation_error("derivation.source_workspace_format must be 'pyhf' or 'hs3', got '" +
                            d.source_workspace_format + "'");
  }
  if (d.source_workspace_schema_version) {
    TL_TRY_VOID(not_blank("derivation.source_workspace_schema_version", *d.source_workspace_schema_version));
  }
  if (d.fit_result_schema_version) {
    TL_TRY_VOID(not_blank("derivation.fit_result_schema_version", *d.fit_result_schema_version));
  }
  TL_TRY_VOID(validate_nonempty_vec("derivation.selected_channels", d.selected_channels));
  if (d.selected_bins) TL_TRY_VOID(validate_nonempty_vec("derivation.selected_bins", *d.selected_bins));
  if (d.basis_method != "eigen") {
    return validation_error("derivation.basis_method must be 'eigen', got '" + d.basis_method + "'");
  }
  const double t = d.explained_variance_target;
  // Unlike explained_variance_fraction, this has no rounding allowance: 1.0 passes, 1.0000000005
  // fails.
  if (!std::isfinite(t) || !(t > 0.0) || t > 1.0) {
    return validation_error("derivation.explained_variance_target must be in (0, 1], got " + fmt_float(t));
  }
  if (d.jacobian_method != "finite_difference") {
    return validation_error("derivation.jacobian_method must be 'finite_difference', got '" + d.jacobian_method + "'");
  }
  return {};
}

// Shared by the route that keeps the eigenvectors and the one that computes eigenvalues alone, so
// both apply the same limit and wording.
Status check_min_eigenvalue(std::string_view path, double min_eig) {
  if (min_eig < kPsdTolerance) {
    return validation_error(std::string(path) +
                            " must be positive semidefinite within tolerance, min eigenvalue=" + fmt_float(min_eig));
  }
  return {};
}

// Needs at least one row, since it reads m.front(); callers deal with an empty matrix first. Two
// rows of three entries pass the loop and fail the last test, which matters because symmetric_part
// reads both m[i][j] and m[j][i].
Status check_square(const Rows& m) {
  const std::size_t width = m.front().size();
  for (const auto& row : m) {
    if (row.size() != width) return validation_error("matrix rows must have equal length");
  }
  // The symmetric part needs a square matrix; the matrix rules, which run first, ensure it.
  if (width != m.size()) return validation_error("matrix rows must have equal length");
  return {};
}

// With a null keep, the cheaper eigenvalues-only route is taken. Otherwise the full decomposition
// is computed once and serves both the check and the caller.
Status validate_matrix_and_psd(std::string_view path, const Rows& m, std::size_t n, SymmetricEigen* keep = nullptr) {
  TL_TRY_VOID(validate_covariance_matrix(path, m, n));
  if (!keep || m.empty()) return validate_positive_semidefinite(path, m);
  // The eigenvalues of the decomposition with eigenvectors are bit for bit those of the
  // eigenvalues-only one: the vectors never feed back into the iteration.
  TL_TRY_VOID(check_square(m));
  *keep = tl_support::linalg::symmetric_eigen(symmetric_part(m));
  // By now *keep has been overwritten, even if this check fails, so its content is meaningful to a
  // caller only together with a successful Status.
  return check_min_eigenvalue(path, keep->values.minCoeff());
}

// Passes total on for the total covariance alone. The stat and shared matrices are checked without
// keeping a decomposition, and a Basis model leaves *total untouched.
Status validate_uncertainty_model(const SimplifiedLikelihoodWorkspace& doc, std::size_t n, SymmetricEigen* total) {
  if (const auto* cov = std::get_if<schema::Covariance>(&doc.uncertainty_model)) {
    TL_TRY_VOID(validate_matrix_and_psd("uncertainty_model.total_covariance", cov->total_covariance, n, total));
    if (cov->stat_covariance) {
      TL_TRY_VOID(validate_matrix_and_psd("uncertainty_model.stat_covariance", *cov->stat_covariance, n));
      // Both matrices have been proved n by n at this point, so the difference is n by n as well.
      // The path used for it in errors names this computed matrix, not a key of the document.
      const Rows shared = subtract_matrices(cov->total_covariance, *cov->stat_covariance);
      TL_TRY_VOID(validate_matrix_and_psd("uncertainty_model.shared_systematic_covariance", shared, n));
    }
    return {};
  }
  // The variant has two alternatives and Covariance has returned above, so the get finds a Basis.
  const auto& basis = std::get<schema::Basis>(doc.uncertainty_model);
  for (std::size_t k = 0; k < basis.components.size(); ++k) {
    const auto& c = basis.components[k];
    const std::string base = "uncertainty_model.components[" + std::to_string(k) + "]";
    if (is_blank(c.name)) return validation_error(base + ".name must not be empty");
    // Each vector is checked alone; hi is not compared with lo, so a component may lower a bin at
    // +1 and raise it at -1.
    TL_TRY_VOID(validate_nonnegative_vector(base + ".hi", c.hi, n));
    TL_TRY_VOID(validate_nonnegative_vector(base + ".lo", c.lo, n));
  }
  return {};
}

// Settles what a derived document must contain, each block being tested for presence before it is
// dereferenced. The values in diagnostics have already been through validate_diagnostics in
// validate_all.
Status validate_derived(const SimplifiedLikelihoodWorkspace& doc, std::size_t n) {
  if (!doc.derivation) return validation_error("derived_from_workspace artifacts must include derivation provenance");
  TL_TRY_VOID(validate_derivation(*doc.derivation));
  if (!doc.diagnostics) {
    return validation_error("derived_from_workspace artifacts must include diagnostics with fidelity metadata");
  }
  // A derived document with a Covariance model may leave the factorization block out.
  if (std::holds_alternative<schema::Basis>(doc.uncertainty_model) && !doc.diagnostics->factorization) {
    return validation_error("derived_from_workspace basis artifacts must include factorization diagnostics");
  }
  if (!doc.diagnostics->fidelity) {
    return validation_error("derived_from_workspace artifacts must include fidelity diagnostics");
  }
  return validate_required_derived_fidelity(*doc.diagnostics->fidelity, n);
}

}  // namespace

// The length is tested first, then entries in order, so the error names the lowest bad index.
// Finiteness comes before sign: negative infinity is reported as not finite.
Status validate_nonnegative_vector(std::string_view path, const std::vector<double>& v, std::size_t n) {
  if (v.size() != n) {
    return validation_error(std::string(path) + " length mismatch: got " + std::to_string(v.size()) + " expected " +
                            std::to_string(n));
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) return validation_error(indexed(path, i) + " must be finite");
    if (v[i] < 0.0) return validation_error(indexed(path, i) + " must be >= 0, got " + fmt_float(v[i]));
  }
  return {};
}

// Works in two passes. The first proves the shape and finiteness of all rows; the second may then
// read m[j][i] from a row below i without running past its end.
Status validate_covariance_matrix(std::string_view path, const Rows& m, std::size_t n) {
  if (m.size() != n) {
    return validation_error(std::string(path) + " dimension mismatch: got " + std::to_string(m.size()) + " expected " +
                            std::to_string(n));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = m[i];
    if (row.size() != n) {
      return validation_error(indexed(path, i) + " length mismatch: got " + std::to_string(row.size()) + " expected " +
                              std::to_string(n));
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (!std::isfinite(row[j])) return validation_error(indexed(indexed(path, i), j) + " must be finite");
      // Only variances must be non-negative; an off-diagonal covariance may be negative. This test
      // has no tolerance, so even -1e-12 on the diagonal is refused, although an eigenvalue of
      // that size would pass.
      if (j == i && row[j] < 0.0) {
        return validation_error(indexed(indexed(path, i), j) + " must have non-negative diagonal, got " +
                                fmt_float(row[j]));
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Relies on the finiteness pass: with NaN the comparison would be false and the pair would
      // pass. Rows are scanned in order, so a mismatch is reported from the upper triangle, as (0,
      // 1) rather than (1, 0).
      if (std::fabs(m[i][j] - m[j][i]) > kSymmetryTolerance) {
        return validation_error(std::string(path) + " must be symmetric within tolerance at (" + std::to_string(i) +
                                ", " + std::to_string(j) + ")");
      }
    }
  }
  return {};
}

// Averages each entry with its mirror: 0.5 and 0.5000000004 both become 0.5000000002. Eigen's
// self-adjoint solver reads just one triangle, so without this the other triangle's small
// differences would be ignored. The input must be square.
Eigen::MatrixXd symmetric_part(const Rows& m) {
  const Eigen::Index n = static_cast<Eigen::Index>(m.size());
  Eigen::MatrixXd s(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) s(i, j) = 0.5 * (m[i][j] + m[j][i]);
  }
  return s;
}

// Needs a non-empty square matrix, because minCoeff has no result for an empty one. Eigenvectors
// are not computed, as just the smallest eigenvalue is used.
double min_symmetric_eigenvalue(const Rows& m) {
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(symmetric_part(m), Eigen::EigenvaluesOnly);
  return solver.eigenvalues().minCoeff();
}

Status validate_positive_semidefinite(std::string_view path, const Rows& m) {
  // Must come before check_square, which reads the first row. An empty matrix counts as positive
  // semidefinite.
  if (m.empty()) return {};
  TL_TRY_VOID(check_square(m));
  return check_min_eigenvalue(path, min_symmetric_eigenvalue(m));
}

// Covers the overlap of the two shapes instead of failing on a mismatch: a 3 by 3 minus a 2 by 2
// gives a 2 by 2. Callers that need equal sizes check them beforehand.
Rows subtract_matrices(const Rows& a, const Rows& b) {
  const std::size_t rows = std::min(a.size(), b.size());
  Rows out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t cols = std::min(a[i].size(), b[i].size());
    out[i].resize(cols);
    for (std::size_t j = 0; j < cols; ++j) out[i][j] = a[i][j] - b[i][j];
  }
  return out;
}

namespace {

// The order decides which error a document with several faults gets. The schema version comes
// first, so a document of another version is refused for that and not for some later rule.
Status validate_all(const SimplifiedLikelihoodWorkspace& doc, SymmetricEigen* total) {
  if (doc.schema_version != schema::kSchemaVersion) {
    return validation_error("expected schema_version '" + std::string(schema::kSchemaVersion) + "' but got '" +
                            doc.schema_version + "'");
  }
  TL_TRY_VOID(not_blank("metadata.experiment", doc.metadata.experiment));
  TL_TRY_VOID(not_blank("metadata.analysis_id", doc.metadata.analysis_id));
  TL_TRY_VOID(not_blank("metadata.reference", doc.metadata.reference));
  const std::string& sf = doc.metadata.source_format;
  if (sf != "basis" && sf != "covariance" && sf != "derived_from_workspace") {
    return validation_error(
        "metadata.source_format must be one of 'basis', 'covariance', 'derived_from_workspace'; got '" + sf + "'");
  }
  TL_TRY_VOID(not_blank("poi.name", doc.poi.name));
  if (!std::isfinite(doc.poi.init)) return validation_error("poi.init must be finite");
  const auto [lo, hi] = doc.poi.bounds;
  // The ends may coincide. Finiteness is tested explicitly because lo > hi is false when either
  // end is NaN.
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
    return validation_error("poi.bounds must be finite and ordered, got [" + fmt_float(lo) + ", " + fmt_float(hi) +
                            "]");
  }
  const std::size_t n = doc.bins.size();
  // Refusing zero bins here also means that a covariance matching n has at least one row by the
  // time its eigenvalues are taken.
  if (n == 0) return validation_error("bins must contain at least one entry");
  for (std::size_t i = 0; i < n; ++i) {
    TL_TRY_VOID(not_blank(indexed("bins", i) + ".channel", doc.bins[i].channel));
    TL_TRY_VOID(not_blank(indexed("bins", i) + ".name", doc.bins[i].name));
  }
  TL_TRY_VOID(validate_nonnegative_vector("observed", doc.observed, n));
  TL_TRY_VOID(validate_nonnegative_vector("background_nominal", doc.background_nominal, n));
  if (doc.signal_nominal) TL_TRY_VOID(validate_nonnegative_vector("signal_nominal", *doc.signal_nominal, n));
  // Fills *total for a covariance model before the diagnostics and derivation rules run, so a
  // later failure can leave it written.
  TL_TRY_VOID(validate_uncertainty_model(doc, n, total));
  if (doc.diagnostics) TL_TRY_VOID(validate_diagnostics(*doc.diagnostics));
  // Comes after validate_diagnostics, so a bad value that is present is reported ahead of a
  // missing block.
  if (sf == "derived_from_workspace") TL_TRY_VOID(validate_derived(doc, n));
  return {};
}

}  // namespace

Status validate_simplified_likelihood(const SimplifiedLikelihoodWorkspace& doc) { return validate_all(doc, nullptr); }

// On success with a Covariance model, total holds the decomposition of the symmetrised total
// covariance, so the caller need not repeat it. With a Basis model it keeps what the caller put
// in.
Status validate_simplified_likelihood(const SimplifiedLikelihoodWorkspace& doc, SymmetricEigen& total) {
  return validate_all(doc, &total);
}

}  // namespace tl_translate::simplified::validate
