#include "workflows/measurement_combine/prepared.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "support/numtext.hpp"
#include "workflows/measurement_combine/fan_out.hpp"
#include "workflows/measurement_combine/spectrum_counts.hpp"

namespace tl_inference::measurement_combine {

namespace {
constexpr double kEigenCut = 1e-10;
constexpr double kCholeskyRatio = 1e-4;
constexpr double kThetaBound = 50.0;
constexpr double kLogScaleBound = 13.815510557964274;  // ln 1e6
}  // namespace

tl_core::Result<double> corr_regularization_delta(const Eigen::MatrixXd& c) {
  if (c.rows() != c.cols()) return tl_core::validation_error("correlation matrix must be square for regularization");
  if (c.rows() == 0) return 0.0;
  // Usually no eigenvalue is anywhere near -1e-10, and a count settles it.
  if (const auto k = SymmetricSpectrumCounts(c).below(-kEigenCut); k && *k == 0) return 0.0;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(c, Eigen::EigenvaluesOnly);
  const double lmin = es.eigenvalues().minCoeff();
  return lmin < -kEigenCut ? -lmin : 0.0;
}

bool cholesky_well_conditioned(const Eigen::LLT<Eigen::MatrixXd>& llt) {
  if (llt.info() != Eigen::Success) return false;
  const Eigen::VectorXd diag = llt.matrixLLT().diagonal().cwiseAbs();
  const double hi = diag.maxCoeff();
  const double ratio = hi > 0.0 ? diag.minCoeff() / hi : 0.0;
  return std::isfinite(ratio) && ratio >= kCholeskyRatio;
}

tl_core::Result<Eigen::MatrixXd> symmetric_pseudoinverse(const Eigen::MatrixXd& a) {
  if (a.rows() != a.cols()) return tl_core::validation_error("matrix must be square");
  const Eigen::Index n = a.rows();
  if (n == 0) return Eigen::MatrixXd(0, 0);
  const Eigen::LLT<Eigen::MatrixXd> llt(a);
  if (cholesky_well_conditioned(llt)) return Eigen::MatrixXd(llt.solve(Eigen::MatrixXd::Identity(n, n)));
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a);
  if (es.info() != Eigen::Success) return tl_core::computation_error("eigendecomposition failed");
  const Eigen::VectorXd& lam = es.eigenvalues();
  Eigen::VectorXd inv = Eigen::VectorXd::Zero(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    if (lam[i] < -kEigenCut) return tl_core::validation_error("matrix must be positive semidefinite");
    if (lam[i] > kEigenCut) inv[i] = 1.0 / lam[i];
  }
  const Eigen::MatrixXd& q = es.eigenvectors();
  return Eigen::MatrixXd(q * inv.asDiagonal() * q.transpose());
}

namespace {
// Variance floor of a direction without fixed variance, relative to its total variance: the
// fits then lie within some 1e-4 sigma of the limit of a vanishing variance. A smaller floor
// stiffens the fits until their line searches stall short of the optimum (at 1e-6 the
// measurement-basis fit stops up to 1e-3 sigma away).
constexpr double kHeldVarianceFraction = 1e-5;
}  // namespace

tl_core::Result<HeldPrecision> fixed_precision_keeping_null_directions(const Eigen::MatrixXd& v,
                                                                       const Eigen::MatrixXd& v_total) {
  if (v.rows() != v.cols()) return tl_core::validation_error("matrix must be square");
  const Eigen::Index n = v.rows();
  HeldPrecision out;
  if (n == 0) {
    out.precision.resize(0, 0);
    return out;
  }
  const Eigen::LLT<Eigen::MatrixXd> llt(v);
  if (cholesky_well_conditioned(llt)) {
    out.precision = llt.solve(Eigen::MatrixXd::Identity(n, n));
    return out;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(v);
  if (es.info() != Eigen::Success) return tl_core::computation_error("eigendecomposition failed");
  const Eigen::VectorXd& lam = es.eigenvalues();
  const Eigen::MatrixXd& q = es.eigenvectors();
  out.precision = Eigen::MatrixXd::Zero(n, n);
  out.covariance = Eigen::MatrixXd::Zero(n, n);
  bool floored = false;
  const auto add = [&](const Eigen::VectorXd& dir, double var) {
    out.precision.noalias() += dir * dir.transpose() / var;
    out.covariance.noalias() += dir * dir.transpose() * var;
  };
  std::vector<Eigen::Index> null;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (lam[i] < -kEigenCut) return tl_core::validation_error("matrix must be positive semidefinite");
    if (!(lam[i] > kEigenCut)) {
      null.push_back(i);
      continue;
    }
    const double held = kHeldVarianceFraction * q.col(i).dot(v_total * q.col(i));
    floored = floored || held > lam[i];
    add(q.col(i), std::max(lam[i], held));
  }
  if (!null.empty()) {
    // The eigenvectors of v's null space are any basis of it; those of the total covariance
    // within it are not, and say which of its directions the systematics give a variance.
    Eigen::MatrixXd u(n, static_cast<Eigen::Index>(null.size()));
    for (std::size_t j = 0; j < null.size(); ++j) u.col(static_cast<Eigen::Index>(j)) = q.col(null[j]);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> within(u.transpose() * v_total * u);
    if (within.info() != Eigen::Success) return tl_core::computation_error("eigendecomposition failed");
    for (Eigen::Index j = 0; j < within.eigenvalues().size(); ++j) {
      const double total = within.eigenvalues()[j];
      if (!(total > kEigenCut)) continue;
      floored = true;
      add(u * within.eigenvectors().col(j), kHeldVarianceFraction * total);
    }
  }
  if (!floored) out.covariance.resize(0, 0);
  return out;
}

Eigen::MatrixXd symmetrize_matrix(const Eigen::MatrixXd& a) { return 0.5 * (a + a.transpose()); }

double quad_form(const Eigen::MatrixXd& m, const Eigen::VectorXd& v) {
  if (v.size() == 0) return 0.0;
  return v.dot(m * v);
}

namespace detail {
// One systematic of the input: its regularisation shift, its covariance at nominal size, and
// for an uncertain one its prepared record (without the parameter layout).
struct PreparedSource {
  double delta = 0.0;
  Eigen::MatrixXd dcd;
  bool uncertain = false;
  SystematicPrepared prepared;
};
}  // namespace detail

namespace {

using detail::PreparedSource;

// The number of eigenvalues of c above 1e-10; `counts`, when given, are those of c.
std::size_t kept_rank(const Eigen::MatrixXd& c, const SymmetricSpectrumCounts* counts) {
  const Eigen::Index n = c.rows();
  if (n == 0) return 0;
  const auto k = counts ? counts->below(kEigenCut) : SymmetricSpectrumCounts(c).below(kEigenCut);
  if (k) return static_cast<std::size_t>(n - *k);
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(c, Eigen::EigenvaluesOnly);
  std::size_t r = 0;
  for (Eigen::Index j = 0; j < n; ++j) r += es.eigenvalues()[j] > kEigenCut ? 1 : 0;
  return r;
}

// Below this many measurements the eigenvectors of all correlations together cost less than
// handing them out to the pool.
constexpr std::size_t kSpreadMinDimension = 24;

// A correlation that is clearly positive definite: its Cholesky factor serves as the square-root
// factor and its exact inverse as the pseudo-inverse, with no eigendecomposition. The smallest
// eigenvalue is at least 1 / ||C^-1||_F; when that bound lies well above the 1e-10 cut, every
// eigenvalue is kept and no regularisation shift is needed, as the eigenvalues would say.
// Any square-root factor gives the same fit, so this one stands in for the eigen factor.
struct DefiniteCorrelation {
  Eigen::MatrixXd factor;  // lower triangular, factor * factor' = C
  Eigen::MatrixXd inverse;
};

constexpr double kClearlyDefinite = 1e-8;  // lower bound on the smallest eigenvalue, 100 x the cut

std::optional<DefiniteCorrelation> clearly_definite(const Eigen::MatrixXd& c, bool with_factor) {
  const Eigen::Index n = c.rows();
  const Eigen::LLT<Eigen::MatrixXd> llt(c);
  // The same test and inverse as symmetric_pseudoinverse's exact path.
  if (!cholesky_well_conditioned(llt)) return std::nullopt;
  DefiniteCorrelation out;
  out.inverse = llt.solve(Eigen::MatrixXd::Identity(n, n));
  const double norm = out.inverse.norm();
  if (!(std::isfinite(norm) && norm > 0.0 && 1.0 / norm > kClearlyDefinite)) return std::nullopt;
  if (with_factor) out.factor = llt.matrixL();
  return out;
}

// An uncertain systematic with a clearly definite correlation, prepared without any
// eigendecomposition; nothing for every other systematic.
std::optional<tl_core::Result<PreparedSource>> prepare_definite(const SystematicSource& s, std::size_t n,
                                                                bool with_factors) {
  if (!(s.error_on_error > 0.0) || n == 0) return std::nullopt;
  const auto ni = static_cast<Eigen::Index>(n);
  auto c = matrix_from_rows(s.corr, n, n);
  if (!c) return tl_core::Result<PreparedSource>(std::unexpected(std::move(c).error()));
  std::optional<DefiniteCorrelation> definite = clearly_definite(*c, with_factors);
  if (!definite) return std::nullopt;
  PreparedSource out;
  const Eigen::VectorXd m = Eigen::Map<const Eigen::VectorXd>(s.magnitudes.data(), ni);
  out.dcd = m.asDiagonal() * *c * m.asDiagonal();
  out.uncertain = true;
  SystematicPrepared& p = out.prepared;
  p.name = s.name;
  p.magnitudes = m;
  p.corr_regularized = *c;
  if (with_factors) {
    p.factor = std::move(definite->factor);
    p.loading = m.asDiagonal() * p.factor;
  }
  p.rank = n;
  p.corr_pinv = std::move(definite->inverse);
  p.corr = std::move(*c);
  p.error_on_error = s.error_on_error;
  p.aux_mean = s.aux_mean;
  return out;
}

tl_core::Result<PreparedSource> prepare_systematic(const SystematicSource& s, std::size_t n, bool with_factors) {
  const auto ni = static_cast<Eigen::Index>(n);
  PreparedSource out;
  Eigen::MatrixXd c = TL_TRY(matrix_from_rows(s.corr, n, n));
  const bool uncertain = s.error_on_error > 0.0;
  const Eigen::VectorXd m = Eigen::Map<const Eigen::VectorXd>(s.magnitudes.data(), ni);
  out.dcd = m.asDiagonal() * c * m.asDiagonal();
  // An uncertain systematic whose factor is wanted needs the eigenvectors anyway: one
  // decomposition gives the regularisation shift and, when no shift is needed, the factor.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
  double delta = 0.0;
  std::optional<SymmetricSpectrumCounts> counts;
  if (uncertain && with_factors && ni > 0) {
    es.compute(c);
    if (es.info() != Eigen::Success) return tl_core::computation_error("eigendecomposition failed");
    const double lmin = es.eigenvalues().minCoeff();
    delta = lmin < -kEigenCut ? -lmin : 0.0;
  } else if (uncertain) {
    // The counts that settle the shift usually settle the rank as well.
    counts.emplace(c);
    if (const auto k = counts->below(-kEigenCut); !(k && *k == 0)) delta = TL_TRY(corr_regularization_delta(c));
  } else {
    delta = TL_TRY(corr_regularization_delta(c));
  }
  out.delta = delta;
  if (!uncertain) return out;
  out.uncertain = true;
  SystematicPrepared& p = out.prepared;
  p.name = s.name;
  p.magnitudes = m;
  p.corr_regularized = c;
  if (delta != 0.0) p.corr_regularized.diagonal().array() += delta;
  if (with_factors) {
    if (delta != 0.0) {
      es.compute(p.corr_regularized);
      if (es.info() != Eigen::Success) return tl_core::computation_error("eigendecomposition failed");
    }
    std::vector<Eigen::Index> kept;
    for (Eigen::Index j = 0; j < ni; ++j) {
      if (es.eigenvalues()[j] > kEigenCut) kept.push_back(j);
    }
    p.factor.resize(ni, static_cast<Eigen::Index>(kept.size()));
    for (std::size_t j = 0; j < kept.size(); ++j) {
      p.factor.col(static_cast<Eigen::Index>(j)) =
          std::sqrt(es.eigenvalues()[kept[j]]) * es.eigenvectors().col(kept[j]);
    }
    p.loading = m.asDiagonal() * p.factor;
    p.rank = kept.size();
  } else {
    p.rank = kept_rank(p.corr_regularized, delta == 0.0 && counts ? &*counts : nullptr);
  }
  p.corr_pinv = TL_TRY(symmetric_pseudoinverse(p.corr_regularized));
  p.corr = std::move(c);
  p.regularization_delta = delta;
  p.error_on_error = s.error_on_error;
  p.aux_mean = s.aux_mean;
  return out;
}

tl_core::Result<PreparedSource> prepare_source(const SystematicSource& s, std::size_t n, bool with_factors) {
  if (auto definite = prepare_definite(s, n, with_factors)) return std::move(*definite);
  return prepare_systematic(s, n, with_factors);
}

}  // namespace

tl_core::Result<PreparedSpec> PreparedSpec::from_spec(const MeasurementCombinationSpec& spec, bool with_factors) {
  const std::size_t n = spec.measurements.size();
  if (n == 0) return tl_core::validation_error("measurements must be non-empty");
  const auto ni = static_cast<Eigen::Index>(n);
  auto sh = std::make_shared<PreparedSpecShared>();
  PreparedSpec out;
  out.observations.resize(ni);
  for (std::size_t i = 0; i < n; ++i) out.observations[static_cast<Eigen::Index>(i)] = spec.measurements[i].value;
  sh->design_vector = Eigen::VectorXd::Ones(ni);
  sh->fixed_covariance = TL_TRY(matrix_from_rows(spec.stat_covariance, n, n));
  // The unit from the diagonal of the total covariance, which needs no factorisation.
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double var = sh->fixed_covariance(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
    for (const SystematicSource& s : spec.systematics) {
      // Shapes are checked again when the systematic is prepared.
      if (s.magnitudes.size() == n && s.corr.size() == n && s.corr[i].size() == n)
        var += s.magnitudes[i] * s.magnitudes[i] * s.corr[i][i];
    }
    if (std::isfinite(var)) largest = std::max(largest, var);
  }
  const double unit = largest > 0.0 && std::isfinite(std::sqrt(largest)) ? std::sqrt(largest) : 1.0;
  sh->unit = unit;
  const double unit2 = unit * unit;
  out.observations /= unit;
  sh->fixed_covariance /= unit2;
  Eigen::MatrixXd v_total = sh->fixed_covariance;

  // Each systematic is prepared on its own: a clearly definite uncertain one without an
  // eigendecomposition, any other one through its eigenvalues. With the factors of several
  // large correlations to compute (a Cholesky factor and inverse or the eigenvectors, each),
  // the systematics are spread over the pool. The outcomes are walked in order below, so the
  // first failure in input order wins.
  const std::size_t n_sys = spec.systematics.size();
  const auto prepare = [&](std::size_t i) { return prepare_source(spec.systematics[i], n, with_factors); };
  std::size_t uncertain = 0;
  for (const SystematicSource& s : spec.systematics) uncertain += s.error_on_error > 0.0 ? 1 : 0;
  std::vector<tl_core::Result<PreparedSource>> parts;
  if (with_factors && n >= kSpreadMinDimension && uncertain >= 2) {
    parts = fan_out_map(n_sys, prepare);
  } else {
    parts.reserve(n_sys);
    for (std::size_t i = 0; i < n_sys; ++i) parts.push_back(prepare(i));
  }
  std::size_t k = 1;
  for (auto& part : parts) {
    PreparedSource src = TL_TRY(std::move(part));
    src.dcd /= unit2;
    if (src.uncertain) {
      src.prepared.magnitudes /= unit;
      src.prepared.loading /= unit;
    }
    sh->corr_regularization_deltas.push_back(src.delta);
    v_total += src.dcd;
    if (src.uncertain) {
      const std::size_t r = src.prepared.rank;
      sh->theta_ranges.emplace_back(k, k + r);
      sh->log_scale_indices.emplace_back(k + r);
      k += r + 1;
      sh->systematics.push_back(std::move(src.prepared));
    } else {
      sh->fixed_covariance += src.dcd;
    }
  }
  HeldPrecision held = TL_TRY(fixed_precision_keeping_null_directions(sh->fixed_covariance, v_total));
  sh->fixed_precision = std::move(held.precision);
  sh->held_fixed_covariance = std::move(held.covariance);

  const Eigen::MatrixXd w_total = TL_TRY(symmetric_pseudoinverse(v_total));
  const double d = w_total.sum();
  if (!(std::isfinite(d) && d > 0.0)) {
    return tl_core::computation_error("invalid combination denominator from total covariance: " +
                                      tl_support::fmt_float(d));
  }
  sh->sigma_total = std::sqrt(1.0 / d);
  const double y_min = out.observations.minCoeff();
  const double y_max = out.observations.maxCoeff();
  const double w = std::max({std::abs(y_max - y_min), sh->sigma_total, 1.0});
  sh->mu_lower_bound = y_min - 50.0 * w;
  sh->mu_upper_bound = y_max + 50.0 * w;
  sh->n_params = k;
  sh->n_systematics = spec.systematics.size();
  sh->poi = spec.poi;
  out.shared = std::move(sh);
  return out;
}

std::vector<std::pair<double, double>> PreparedSpec::bounds() const {
  std::vector<std::pair<double, double>> b(shared->n_params, {shared->mu_lower_bound, shared->mu_upper_bound});
  for (const auto& [lo, hi] : shared->theta_ranges) {
    for (std::size_t i = lo; i < hi; ++i) b[i] = {-kThetaBound, kThetaBound};
  }
  for (const auto& idx : shared->log_scale_indices) {
    if (idx) b[*idx] = {-kLogScaleBound, kLogScaleBound};
  }
  return b;
}

double max_error_on_error(const PreparedSpecShared& shared) {
  double e = 0.0;
  for (const SystematicPrepared& s : shared.systematics) e = std::max(e, s.error_on_error);
  return e;
}

}  // namespace tl_inference::measurement_combine
