/*
 * Computes small-sample corrections to the interval width and the goodness-of-fit statistic from
 * how much nuisance covariance survives at the profiled variance scales. Control runs in three
 * stages: a workspace of covariance blocks per systematic, once with mu free and once with mu
 * fixed; terms per systematic built from traces of those blocks; and sums of the terms that become
 * scale factors. The blocks come from inverting one joint precision matrix or, for larger
 * problems, from n x n factorisations, with the joint route as fallback when those do not succeed.
 * In the diagnostics functions a numerical failure ends as an unsupported result carrying the
 * reason, not as an error.
 */
#include "workflows/measurement_combine/bartlett.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "compute/wide.hpp"
#include "support/numtext.hpp"
#include "workflows/measurement_combine/closed_form.hpp"

namespace tl_inference::measurement_combine {

namespace {

// Both routes need this first, since the scales are later divided by; zero, negative, infinite and
// NaN scales all become an error naming the systematic.
tl_core::Status check_tau(const SystematicPrepared& s, double tau) {
  if (std::isfinite(tau) && tau > 0.0) return {};
  return tl_core::computation_error("invalid profiled variance scale for Bartlett diagnostics: systematic=" + s.name +
                                    " tau=" + tl_support::fmt_float(tau));
}

// Projection onto the span of the systematic's correlation: the directions its nuisance
// vector can actually move (the identity for a full-rank correlation).
Eigen::MatrixXd projector(const SystematicPrepared& s) { return s.corr_regularized * s.corr_pinv; }

// C C^+ C drops the directions that the pseudo-inverse leaves out; at full rank nothing is
// dropped, so both products are skipped.
Eigen::MatrixXd kept_correlation(const SystematicPrepared& s) {
  if (static_cast<Eigen::Index>(s.rank) == s.corr_regularized.rows()) return s.corr_regularized;
  return s.corr_regularized * s.corr_pinv * s.corr_regularized;
}

// The `count` diagonal blocks of size n, after the first `offset` rows, of a's pseudo-inverse
// as symmetric_pseudoinverse gives it. When the Cholesky factor passes its test they come from
// M = L^-1 alone: (a^-1)_pq = sum over i >= max(p, q) of M_ip M_iq, with no full inverse.
tl_core::Result<std::vector<Eigen::MatrixXd>> inverse_diagonal_blocks(const Eigen::MatrixXd& a, Eigen::Index offset,
                                                                      Eigen::Index n, std::size_t count) {
  std::vector<Eigen::MatrixXd> out;
  out.reserve(count);
  const Eigen::LLT<Eigen::MatrixXd> llt(a);
  // A singular or badly conditioned matrix, as a reduced-rank correlation produces, has no usable
  // triangular inverse, so the whole pseudo-inverse is formed and its blocks are cut out.
  if (!cholesky_well_conditioned(llt)) {
    const Eigen::MatrixXd full = TL_TRY(symmetric_pseudoinverse(a));
    for (std::size_t k = 0; k < count; ++k) {
      const Eigen::Index r = offset + static_cast<Eigen::Index>(k) * n;
      out.push_back(full.block(r, r, n, n));
    }
    return out;
  }
  // The packed factor holds meaningful values of L only on and below the diagonal, which is all
  // the loop reads.
  const Eigen::MatrixXd& l = llt.matrixLLT();  // L in the lower triangle
  const Eigen::Index d = a.rows();
  // Column j of M solves L x = e_j; its rows above j are zero.
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(d, d);
  // Forward substitution by columns: once x[k] is final, its multiple of column k is taken off the
  // rows below. For a = [[4,2],[2,2]], L = [[2,0],[1,1]] and M = [[0.5,0],[-0.5,1]], and M'M gives
  // [[0.5,-0.5],[-0.5,1]], the inverse of a.
  for (Eigen::Index j = 0; j < d; ++j) {
    double* x = m.col(j).data();
    x[j] = 1.0;
    for (Eigen::Index k = j; k < d; ++k) {
      x[k] /= l(k, k);
      if (k + 1 < d)
        tl_compute::wide::axpy(x + k + 1, -x[k], l.col(k).data() + k + 1, static_cast<std::size_t>(d - k - 1));
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    const Eigen::Index r = offset + static_cast<Eigen::Index>(k) * n;
    // In these columns the rows of M above r are zero, so the product can start at r. With offset
    // 1, n = 2 and d = 5, block 0 uses rows 1 to 4 and block 1 only rows 3 and 4.
    const auto below = m.block(r, r, d - r, n);
    out.push_back(below.transpose().lazyProduct(below));
  }
  return out;
}

// The unknowns are ordered mu first, then each nuisance vector, so block a starts at row 1 + a n:
// for n = 3 and two systematics the matrix is 7 x 7 with blocks at rows 1 and 4.
tl_core::Result<BartlettWorkspace> joint_path(std::size_t n, const PreparedSpecShared& sh, const ProfiledGvmState& st) {
  const auto ni = static_cast<Eigen::Index>(n);
  const std::size_t kk = sh.systematics.size();
  const auto d = static_cast<Eigen::Index>(n * kk);
  // D_j P_j, with the projector P_j the identity at full rank.
  std::vector<Eigen::MatrixXd> dp(kk);
  std::vector<bool> full_rank(kk);
  for (std::size_t j = 0; j < kk; ++j) {
    const SystematicPrepared& s = sh.systematics[j];
    TL_TRY_VOID(check_tau(s, st.variance_scales[j]));
    full_rank[j] = s.rank == n;
    // At full rank dp[j] stays empty, so each later use has to test full_rank first; the diagonal
    // scaling used there also saves dense products.
    if (!full_rank[j]) dp[j] = s.magnitudes.asDiagonal() * projector(s);
  }
  const Eigen::MatrixXd& w_mat = sh.fixed_precision;
  const Eigen::VectorXd w = w_mat * sh.design_vector;
  Eigen::MatrixXd j_mat = Eigen::MatrixXd::Zero(d + 1, d + 1);
  j_mat(0, 0) = sh.design_vector.dot(w);
  Eigen::MatrixXd da_w;
  for (std::size_t a = 0; a < kk; ++a) {
    const Eigen::Index ra = 1 + static_cast<Eigen::Index>(a) * ni;
    const Eigen::VectorXd& ma = sh.systematics[a].magnitudes;
    if (full_rank[a]) {
      da_w = ma.asDiagonal() * w_mat;
    } else {
      da_w = dp[a].transpose() * w_mat;
    }
    for (std::size_t b = 0; b < kk; ++b) {
      auto blk = j_mat.block(ra, 1 + static_cast<Eigen::Index>(b) * ni, ni, ni);
      if (full_rank[b]) {
        blk = da_w * sh.systematics[b].magnitudes.asDiagonal();
      } else {
        blk = da_w * dp[b];
      }
    }
    // The prior precision must follow the inner loop, which assigns the blocks and would overwrite
    // it. Along directions dropped from the correlation both this term and the data term vanish,
    // leaving the matrix singular; that is why a pseudo-inverse is taken.
    j_mat.block(ra, ra, ni, ni) += sh.systematics[a].corr_pinv / st.variance_scales[a];
    // The two branches are different Eigen expression types, so both are turned into vectors to
    // give the conditional one type.
    const Eigen::VectorXd g =
        full_rank[a] ? Eigen::VectorXd(ma.cwiseProduct(w)) : Eigen::VectorXd(dp[a].transpose() * w);
    j_mat.block(ra, 0, ni, 1) = g;
    j_mat.block(0, ra, 1, ni) = g.transpose();
  }
  BartlettWorkspace ws;
  ws.measurement_count = n;
  ws.thetas = st.thetas;
  // Inverting with the mu row included yields the nuisance covariance with mu free; removing that
  // row before inverting, as the next statement does, yields it with mu held fixed.
  ws.profiled_blocks = TL_TRY(inverse_diagonal_blocks(j_mat, 1, ni, kk));
  ws.fixed_blocks = TL_TRY(inverse_diagonal_blocks(Eigen::MatrixXd(j_mat.bottomRightCorner(d, d)), 0, ni, kk));
  return ws;
}

}  // namespace

// The same blocks through the matrix-inversion lemma, with only n x n factorisations: those of
// the systematics [first, last), each computed from the whole covariance on its own.
tl_core::Result<std::optional<BartlettWorkspace>> bartlett_block_share(std::size_t n, const PreparedSpecShared& sh,
                                                                       const ProfiledGvmState& st, std::size_t first,
                                                                       std::size_t last) {
  // Blocks and traces are stored from position 0 for systematic `first`, while thetas keeps an
  // entry for every systematic. An empty range gives a workspace without blocks.
  const std::size_t kk = sh.systematics.size();
  last = std::min(last, kk);
  std::vector<Eigen::MatrixXd> qs(kk);
  Eigen::MatrixXd v = sh.fitted_fixed_covariance();  // the inverse of the precision the other blocks use
  for (std::size_t j = 0; j < kk; ++j) {
    const SystematicPrepared& s = sh.systematics[j];
    TL_TRY_VOID(check_tau(s, st.variance_scales[j]));
    // factor * factor' = the correlation with its components at or below 1e-10 removed: all of
    // it at full rank.
    qs[j] = st.variance_scales[j] * kept_correlation(s);
    v += s.magnitudes.asDiagonal() * qs[j] * s.magnitudes.asDiagonal();
  }
  v = symmetrize_matrix(v);
  Eigen::LLT<Eigen::MatrixXd> llt(v);
  // An empty optional means this route is unavailable and the joint one may be tried, unlike a bad
  // scale, which is an error on both routes.
  if (llt.info() != Eigen::Success) return std::optional<BartlettWorkspace>{};
  const Eigen::VectorXd x = llt.solve(sh.design_vector);
  // This is the information on mu, the inverse of its variance once all nuisances are folded into
  // V. The blocks below are divided by it, and the negated test also turns away NaN.
  const double info = sh.design_vector.dot(x);
  if (!(std::isfinite(info) && info > 0.0)) return std::optional<BartlettWorkspace>{};
  BartlettWorkspace ws;
  ws.measurement_count = n;
  ws.thetas = st.thetas;
  Eigen::MatrixXd z;
  for (std::size_t j = first; j < last; ++j) {
    const auto& m = sh.systematics[j].magnitudes;
    // X_j = D_j Q_j and Y_j = Q_j D_j = X_j'; with V = L L' and Z = L^-1 X_j,
    // Y_j V^-1 X_j = Z' Z.
    z = m.asDiagonal() * qs[j];
    // u needs X_j itself, so it has to be taken before the triangular solve overwrites z.
    const Eigen::VectorXd u = z.transpose() * x;
    llt.matrixL().solveInPlace(z);
    // Q_j - Z'Z: the lower triangle by a rank update, mirrored, then symmetrised as written.
    Eigen::MatrixXd r = qs[j];
    r.selfadjointView<Eigen::Lower>().rankUpdate(z.transpose(), -1.0);
    for (Eigen::Index c = 1; c < r.cols(); ++c) {
      for (Eigen::Index i = 0; i < c; ++i) r(i, c) = r(c, i);
    }
    r = symmetrize_matrix(r);
    // With P = R_j M_j and v = M_j' u: A_j M_j = P + u v' / I, so that
    // tr(A_j M_j) = tr P + v'u / I and tr((A_j M_j)^2) = tr P^2 + 2 v'P u / I + (v'u)^2 / I^2.
    const Eigen::MatrixXd& m_pinv = sh.systematics[j].corr_pinv;
    const Eigen::MatrixXd p = r * m_pinv;
    const Eigen::VectorXd v = m_pinv.transpose() * u;
    const double tr_p = p.trace();
    // The trace of P^2 is the sum of P_ip P_pi, so no second matrix product is needed; the
    // transpose matters because P need not be symmetric.
    const double tr_p2 = p.cwiseProduct(p.transpose()).sum();
    const double vu = v.dot(u) / info;
    const double vpu = v.dot(p * u) / info;
    // Profiled traces go first, fixed-mu traces second. With one measurement and unit fixed
    // variance, magnitude, correlation, scale and design, V = 2, I = 0.5, u = 0.5 and R = 0.5, so
    // the pairs are (1, 1) and (0.5, 0.25).
    ws.traces.emplace_back(BartlettBlockTraces{tr_p + vu, tr_p2 + 2.0 * vpu + vu * vu},
                           BartlettBlockTraces{tr_p, tr_p2});
    ws.profiled_blocks.push_back(symmetrize_matrix(r + u * u.transpose() / info));
    ws.fixed_blocks.push_back(std::move(r));
  }
  return std::optional<BartlettWorkspace>(std::move(ws));
}

bool bartlett_uses_block_path(std::size_t n, std::size_t n_systematics, std::size_t joint_max) {
  // The division detects a product that would wrap round to a small number and wrongly choose the
  // joint route. A size equal to joint_max stays joint, and so does the case of no systematics.
  const bool overflow = n_systematics != 0 && n > SIZE_MAX / n_systematics;
  return overflow || n * n_systematics > joint_max;
}

namespace {

BartlettDiagnostics failed(const tl_core::Error& e) {
  return BartlettDiagnostics::unsupported("Bartlett diagnostics failed for an otherwise supported case: " +
                                          e.display());
}

}  // namespace

double trace_square_of_product(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  const Eigen::MatrixXd p = a * b;
  return p.cwiseProduct(p.transpose()).sum();
}

tl_core::Result<BartlettWorkspace> build_bartlett_workspace_with_threshold(std::size_t n,
                                                                           const PreparedSpecShared& shared,
                                                                           const ProfiledGvmState& state,
                                                                           std::size_t joint_max) {
  const std::size_t kk = shared.systematics.size();
  if (!bartlett_uses_block_path(n, kk, joint_max)) return joint_path(n, shared, state);
  // A scale error is passed straight on here; only an empty optional falls through to the joint
  // route, whatever the size.
  auto block = TL_TRY(bartlett_block_share(n, shared, state, 0, kk));
  if (block) return std::move(*block);
  return joint_path(n, shared, state);
}

namespace {

double unbiased_sigma2_estimate(const SystematicPrepared& s, double tau_in, const Eigen::VectorXd& theta,
                                const Eigen::MatrixXd& profiled_block) {
  // The trace of block times C^+, taken as an elementwise sum, adds the remaining spread of theta
  // to its squared length. With theta = 0, rank 1 and p = 1 the estimate is 1, whereas leaving p
  // out would pull it below 1.
  const double p = profiled_block.cwiseProduct(s.corr_pinv.transpose()).sum();
  const double sq = theta.dot(s.corr_pinv * theta);
  const double e2 = s.error_on_error * s.error_on_error;
  // Only the kept components of the correlation carry information about the scale.
  const auto r = static_cast<double>(s.rank);
  const double e = (1.0 + 2.0 * e2 * (sq + p)) / (1.0 + 2.0 * r * e2);
  // NaN is tested separately because std::max with NaN as its first argument returns NaN.
  const double lo = std::isnan(e) ? 1e-12 : std::max(e, 1e-12);
  const double tau = std::isnan(tau_in) ? 1e-12 : std::max(tau_in, 1e-12);
  // The cap limits the estimate to a million times the profiled scale. As tau is at least 1e-12
  // the cap is at least 1e-6, so it cannot undercut the floor.
  return std::min(lo, 1e6 * tau);
}

}  // namespace

std::vector<double> compute_unbiased_sigma2_estimates(const std::vector<SystematicPrepared>& systematics,
                                                      const std::vector<double>& taus, const BartlettWorkspace& ws) {
  // One index serves both thetas and blocks, so the workspace must cover all systematics from the
  // first, not a partial range.
  std::vector<double> out;
  for (std::size_t j = 0; j < systematics.size(); ++j)
    out.push_back(unbiased_sigma2_estimate(systematics[j], taus[j], ws.thetas[j], ws.profiled_blocks[j]));
  return out;
}

// j selects the systematic, its scale and its theta, while block is the position in the workspace;
// they differ when the workspace holds a range that does not start at zero.
BartlettSystematicTerms bartlett_systematic_terms(const PreparedSpecShared& shared, const ProfiledGvmState& state,
                                                  const BartlettWorkspace& ws, std::size_t j, std::size_t block) {
  const SystematicPrepared& s = shared.systematics[j];
  const double tau = state.variance_scales[j];
  const double e2 = s.error_on_error * s.error_on_error;
  // A block still equal to its prior tau C has x = r tau and y = r tau^2, which gives r^2 + 2r
  // whatever tau is: 3 for r = 1, 8 for r = 2. A block narrowed to half of that at r = 1 and tau =
  // 1 gives 2 + 0.25 - 0.5 = 1.75.
  auto t = [&](const BartlettBlockTraces& tr) {
    const double x = tr.trace, y = tr.trace_square;
    return 4.0 * x / tau + (x * x - 2.0 * y) / (tau * tau);
  };
  auto traces_of = [&](const Eigen::MatrixXd& blk) {
    return BartlettBlockTraces{blk.cwiseProduct(s.corr_pinv.transpose()).sum(),
                               trace_square_of_product(blk, s.corr_pinv)};
  };
  BartlettSystematicTerms out;
  out.sigma2_unbiased = unbiased_sigma2_estimate(s, tau, ws.thetas[j], ws.profiled_blocks[block]);
  // Only the n x n route stores traces; after the joint route the list is empty and they are
  // formed from the blocks.
  if (block < ws.traces.size()) {
    out.b_mu_theta = e2 * t(ws.traces[block].first);
    out.b_tilde = e2 * t(ws.traces[block].second);
  } else {
    out.b_mu_theta = e2 * t(traces_of(ws.profiled_blocks[block]));
    out.b_tilde = e2 * t(traces_of(ws.fixed_blocks[block]));
  }
  return out;
}

BartlettDiagnostics compute_bartlett_diagnostics(std::size_t n, const PreparedSpecShared& shared,
                                                 const ProfiledGvmState& state, std::size_t dof, double sigma,
                                                 double q) {
  // Returning here keeps the workspace from being built for a case that the closed form covers.
  if (shared.systematics.empty()) return BartlettDiagnostics::unsupported(std::string(kBartlettClosedFormReason));
  return compute_bartlett_diagnostics(n, shared, state, build_bartlett_workspace_with_threshold(n, shared, state), dof,
                                      sigma, q);
}

BartlettDiagnostics compute_bartlett_diagnostics(std::size_t n, const PreparedSpecShared& shared,
                                                 const ProfiledGvmState& state,
                                                 const tl_core::Result<BartlettWorkspace>& ws, std::size_t dof,
                                                 double sigma, double q) {
  if (shared.systematics.empty()) return BartlettDiagnostics::unsupported(std::string(kBartlettClosedFormReason));
  // The error has to be handled before the loop dereferences the workspace.
  if (!ws) return failed(ws.error());
  std::vector<BartlettSystematicTerms> terms;
  terms.reserve(shared.systematics.size());
  for (std::size_t j = 0; j < shared.systematics.size(); ++j)
    terms.push_back(bartlett_systematic_terms(shared, state, *ws, j, j));
  return bartlett_diagnostics_from_terms(n, shared, terms, dof, sigma, q);
}

// The terms must hold one entry per systematic in the order of shared.systematics, since they are
// read by the same index; they may have been computed in separate ranges.
BartlettDiagnostics bartlett_diagnostics_from_terms(std::size_t n, const PreparedSpecShared& shared,
                                                    const tl_core::Result<std::vector<BartlettSystematicTerms>>& terms,
                                                    std::size_t dof, double sigma, double q) {
  if (shared.systematics.empty()) return BartlettDiagnostics::unsupported(std::string(kBartlettClosedFormReason));
  if (!terms) return failed(terms.error());
  BartlettDiagnostics out;
  double b_mu_theta = 0.0, b_tilde = 0.0, eps2_sum = 0.0;
  for (std::size_t j = 0; j < shared.systematics.size(); ++j) {
    const SystematicPrepared& s = shared.systematics[j];
    eps2_sum += s.error_on_error * s.error_on_error;
    out.sigma2_unbiased_estimates.push_back((*terms)[j].sigma2_unbiased);
    b_mu_theta += (*terms)[j].b_mu_theta;
    b_tilde += (*terms)[j].b_tilde;
  }
  // Only the difference between mu free and mu fixed affects the width of mu. For the
  // one-measurement case with an error-on-error of 0.1, 0.01 * (3 - 1.75) = 0.0125 and the scale
  // is 1.0125.
  const double b_mu = b_mu_theta - b_tilde;
  const double w_scale = b_mu + 1.0;
  if (!(std::isfinite(w_scale) && w_scale > 0.0)) {
    // This returns a new object, so the estimates already gathered in out are discarded.
    return failed(
        tl_core::Error::computation("non-positive Bartlett profile scale: " + tl_support::fmt_float(w_scale)));
  }
  const auto nn = static_cast<double>(n * n);
  // n^2 + 2n is what a full-rank block contributes when the data leave it at its prior, so such a
  // systematic cancels out of b_q: with n = 1, 3 * 0.01 - 0.03 = 0.
  const double b_q = (2.0 * static_cast<double>(n) + nn) * eps2_sum - b_mu_theta;
  // With no degrees of freedom the division is undefined, so the goodness-of-fit fields stay unset
  // while the mu correction is still reported.
  if (dof > 0) {
    const double q_scale = b_q / static_cast<double>(dof) + 1.0;
    if (!(std::isfinite(q_scale) && q_scale > 0.0)) {
      return failed(tl_core::Error::computation("non-positive Bartlett GOF scale: " + tl_support::fmt_float(q_scale)));
    }
    out.q_scale = q_scale;
    out.q_star = q / q_scale;
    out.p_value_star = chi2_survival(*out.q_star, static_cast<double>(dof));
  }
  out.supported = true;
  out.method = std::string(kBartlettMethodGeneral);
  for (const SystematicPrepared& s : shared.systematics) out.supported_systematics.push_back(s.name);
  out.b_mu_theta = b_mu_theta;
  out.b_tilde_theta = b_tilde;
  out.b_mu = b_mu;
  out.b_q = b_q;
  out.w_mu_scale = w_scale;
  // The factor applies to a squared quantity, so the width takes its root: a scale of 1.21 widens
  // sigma by 1.1.
  out.sigma_scale = std::sqrt(w_scale);
  out.sigma_star = sigma * *out.sigma_scale;
  return out;
}

}  // namespace tl_inference::measurement_combine
