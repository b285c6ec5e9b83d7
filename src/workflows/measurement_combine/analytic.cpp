/*
 * Profiles a combined mean mu over systematic shifts whose own uncertainties are uncertain, using
 * linear solves in place of a general optimiser. The solver prepares what does not depend on mu
 * once; each profile evaluation then starts from that stored first solution, applies a fixed
 * number of correction passes and returns a value with its state. The minimum is found by a grid
 * and a golden-section search, and the interval ends by bracketing where the profile reaches a
 * target. The top-level attempt joins these and returns a result, a fallback or an error.
 */
#include "workflows/measurement_combine/analytic.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "support/special.hpp"
#include "workflows/measurement_combine/closed_form.hpp"
#include "workflows/measurement_combine/fan_out.hpp"
#include "workflows/measurement_combine/gvm_result.hpp"
#include "workflows/measurement_combine/validity.hpp"

namespace tl_inference::measurement_combine {

namespace {

// Lower limit of the variance scales, which solve divides by in its dense form; a scale of zero
// would make that division infinite.
constexpr double kScaleFloor = 1e-12;

// A symmetric system solved through Cholesky when well conditioned, else through the
// pseudo-inverse (the two agree wherever the first applies).
struct SymmetricSolve {
  Eigen::LLT<Eigen::MatrixXd> llt;
  Eigen::MatrixXd pinv;
  bool cholesky = false;

  // Must run before solve_in_place. The pseudo-inverse is computed only when the Cholesky factor
  // is judged badly conditioned, and the flag records which of the two is current, so a reused
  // object never mixes them.
  tl_core::Status factor(const Eigen::MatrixXd& a) {
    llt.compute(a);
    cholesky = cholesky_well_conditioned(llt);
    if (cholesky) return {};
    pinv = TL_TRY(symmetric_pseudoinverse(a));
    return {};
  }

  // b is replaced by the solution. tmp is scratch and must be a different vector: the second
  // branch writes the product there and swaps, leaving the old b in tmp.
  void solve_in_place(Eigen::VectorXd& b, Eigen::VectorXd& tmp) const {
    if (cholesky) {
      llt.solveInPlace(b);
    } else {
      tmp.noalias() = pinv * b;
      b.swap(tmp);
    }
  }
};

// Sort key of the IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::uint64_t total_order_key(double x) {
  // Negative values have all bits flipped, so a larger magnitude gives a smaller key; the others
  // get the top bit set and land above them. 1.0 becomes 0xBFF0000000000000 and -1.0 becomes
  // 0x400FFFFFFFFFFFFF, which is smaller.
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Unlike std::clamp this is defined when lo exceeds hi, where it returns hi. A NaN x stays NaN,
// which the caller's finiteness check catches.
double clamp_to(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

}  // namespace

// What an evaluation needs that does not depend on mu, filled in by the constructor.
struct AnalyticPerturbativeSolver::Precomputed {
  std::size_t n = 0;
  bool measurement_space = false;
  // Projector onto the span of a rank-deficient correlation (absent at full rank): the
  // directions outside it do not move the measurements.
  std::vector<std::optional<Eigen::MatrixXd>> projectors;
  std::vector<Eigen::VectorXd> starts;  // aux_mean held in the directions outside the span
  std::vector<Eigen::MatrixXd> dcd;     // D_s C_s D_s (measurement space)
  Eigen::MatrixXd unit_shift;           // the sum of dcd: the systematics' covariance at unit scales
  Eigen::MatrixXd a0;                   // dense: blocks (D_s Pi_s)' W (D_t Pi_t)
  SymmetricSolve unit;                  // the system at unit scales, the same at every mu
  // The first solve starts from the same thetas at unit scales at every mu, so its outcome is
  // affine in mu: first_at + (mu - mu_ref) first_slope per systematic, with the centred
  // quadratic forms q(mu) = q_aa + 2 t q_ab + t^2 q_bb, t = mu - mu_ref.
  double mu_ref = 0.0;
  std::vector<Eigen::VectorXd> first_at, first_slope;
  std::vector<double> q_aa, q_ab, q_bb;
  // A constructor cannot return a status, so a failed factorisation or first solve is kept here
  // and returned by the later calls that need the solver.
  std::optional<tl_core::Error> error;
};

// Scratch storage reused between evaluations to avoid allocating. The solver's methods are const
// and write here, so concurrent searches each need a workspace of their own.
struct AnalyticPerturbativeSolver::Workspace {
  Eigen::MatrixXd a, shift;
  SymmetricSolve sym;
  Eigen::VectorXd wr, rhs, tmp, tmp2, r0, r;
  std::vector<Eigen::VectorXd> thetas, delta;
  std::vector<double> q;    // (theta_s - u_s)' C_s^+ (theta_s - u_s) of the current thetas
  std::vector<double> tau;  // the variance scales of the current thetas
  // Per systematic, when the last measurement-space solve gave it: the centred quadratic form
  // of theta + delta. There theta + delta - u_s = sigma_s^2 C_s v_s, and at full rank
  // C_s C_s^+ C_s = C_s, so q = sigma_s^4 v_s' C_s v_s from the product the step needs anyway.
  std::vector<double> q_next;
  std::vector<char> q_next_ok;
};

namespace {

// The squared distance of theta from aux_mean, measured with the pseudo-inverse of the
// correlation. tmp is overwritten.
double centred_quad(const SystematicPrepared& sp, const Eigen::VectorXd& theta, Eigen::VectorXd& tmp) {
  tmp = theta.array() - sp.aux_mean;
  return tmp.dot(sp.corr_pinv * tmp);
}

// The variance scale that goes with a quadratic form q: exactly 1 when q equals the rank, above 1
// when the shifts are larger. With error_on_error 0.5, rank 2 and q 6 it is (1 + 3) / (1 + 1) = 2.
// NaN fails the floor comparison and is passed on.
double scale_from(const SystematicPrepared& sp, double q) {
  const double e2 = sp.error_on_error * sp.error_on_error;
  const double tau = (1.0 + 2.0 * e2 * q) / (1.0 + 2.0 * static_cast<double>(sp.rank) * e2);
  return tau <= kScaleFloor ? kScaleFloor : tau;
}

}  // namespace

// The solver keeps a pointer to prepared, so that object must outlive it. Depending on dense_max
// it works either on one system of size n * k or on one of size n.
AnalyticPerturbativeSolver::AnalyticPerturbativeSolver(const PreparedSpec& prepared, unsigned correction_passes,
                                                       std::size_t dense_max)
    : prepared_(&prepared), correction_passes_(correction_passes) {
  const PreparedSpecShared& sh = *prepared.shared;
  auto pre = std::make_shared<Precomputed>();
  const auto n = static_cast<std::size_t>(prepared.observations.size());
  const std::size_t k = sh.systematics.size();
  const auto ni = static_cast<Eigen::Index>(n);
  pre->n = n;
  // Without this test a product n * k that wraps around could look small and select the dense
  // system.
  const bool overflow = k != 0 && n > SIZE_MAX / k;
  pre->measurement_space = overflow || n * k > dense_max;
  for (const SystematicPrepared& s : sh.systematics) {
    Eigen::VectorXd start = Eigen::VectorXd::Zero(ni);
    if (static_cast<Eigen::Index>(s.rank) < ni) {
      // The product of a matrix and its pseudo-inverse projects onto its span. The part of the
      // constant aux_mean vector that this projection removes becomes the start, since the solve
      // cannot move theta in those directions.
      Eigen::MatrixXd pi = s.corr_regularized * s.corr_pinv;
      if (s.aux_mean != 0.0) start = s.aux_mean * (Eigen::VectorXd::Ones(ni) - pi.rowwise().sum());
      pre->projectors.emplace_back(std::move(pi));
    } else {
      // An empty entry keeps the indices aligned with the systematics and marks full rank, which
      // later code tests for.
      pre->projectors.emplace_back();
    }
    pre->starts.push_back(std::move(start));
  }
  if (k != 0 && n != 0) {
    tl_core::Status st;
    if (pre->measurement_space) {
      pre->unit_shift = Eigen::MatrixXd::Zero(ni, ni);
      for (const SystematicPrepared& s : sh.systematics) {
        pre->dcd.push_back(s.magnitudes.asDiagonal() * s.corr_regularized * s.magnitudes.asDiagonal());
        pre->unit_shift += pre->dcd.back();
      }
      // The covariance of the measurements with the systematics folded in at unit scales; it is
      // only n by n however many systematics there are.
      st = pre->unit.factor(symmetrize_matrix(sh.fitted_fixed_covariance() + pre->unit_shift));
    } else {
      const auto nk = static_cast<Eigen::Index>(n * k);
      std::vector<Eigen::MatrixXd> g(k);
      for (std::size_t s = 0; s < k; ++s) {
        const SystematicPrepared& sp = sh.systematics[s];
        g[s] = pre->projectors[s] ? Eigen::MatrixXd(sp.magnitudes.asDiagonal() * *pre->projectors[s])
                                  : Eigen::MatrixXd(sp.magnitudes.asDiagonal());
      }
      pre->a0.resize(nk, nk);
      for (std::size_t s = 0; s < k; ++s) {
        // Depends on s alone, so it is formed once and reused for the whole row of blocks.
        const Eigen::MatrixXd gw = g[s].transpose() * sh.fixed_precision;
        for (std::size_t t = 0; t < k; ++t) {
          pre->a0.block(static_cast<Eigen::Index>(s) * ni, static_cast<Eigen::Index>(t) * ni, ni, ni).noalias() =
              gw * g[t];
        }
      }
      // The prior's blocks are added to a copy. a0 stays without them because a solve at other
      // scales adds corr_pinv divided by its own scale.
      Eigen::MatrixXd a1 = pre->a0;
      for (std::size_t s = 0; s < k; ++s) {
        a1.block(static_cast<Eigen::Index>(s) * ni, static_cast<Eigen::Index>(s) * ni, ni, ni) +=
            sh.systematics[s].corr_pinv;
      }
      st = pre->unit.factor(a1);
    }
    if (!st) pre->error = st.error();
  }
  // solve reads pre_, so it has to be set before the first solves below. The remaining fields are
  // still filled through pre, which refers to the same object.
  pre_ = pre;
  if (k != 0 && n != 0 && !pre->error) {
    // Taking the mean of the observations as reference keeps t = mu - mu_ref small for values of
    // mu near the data.
    pre->mu_ref = prepared.observations.mean();
    Workspace ws;
    std::vector<Eigen::VectorXd> slope_from(k);
    for (std::size_t s = 0; s < k; ++s) slope_from[s] = Eigen::VectorXd::Constant(ni, sh.systematics[s].aux_mean);
    ws.r0 = prepared.observations.array() - pre->mu_ref;
    ws.r = ws.r0;
    // solve expects a residual from which the current shifts have already been subtracted.
    for (std::size_t s = 0; s < k; ++s) ws.r -= sh.systematics[s].magnitudes.cwiseProduct(pre->starts[s]);
    tl_core::Status st = solve(ws.r, pre->starts, nullptr, ws, pre->first_at);
    // The slope: the response to r = -1 with no pull towards aux_mean (p_s = 0).
    const Eigen::VectorXd minus_one = Eigen::VectorXd::Constant(ni, -1.0);
    if (st) st = solve(minus_one, slope_from, nullptr, ws, pre->first_slope);
    if (!st) {
      pre->error = st.error();
    } else {
      for (std::size_t s = 0; s < k; ++s) {
        const SystematicPrepared& sp = sh.systematics[s];
        Eigen::VectorXd& a = pre->first_at[s];
        Eigen::VectorXd& b = pre->first_slope[s];
        // solve returns a step, so the start is added to get the thetas themselves. The slope is a
        // rate of change in mu and gets no such offset.
        a += pre->starts[s];
        // The point is projected relative to aux_mean, which is then put back; the slope is
        // projected directly because aux_mean does not vary with mu.
        if (pre->projectors[s]) {
          ws.tmp = a.array() - sp.aux_mean;
          a.noalias() = *pre->projectors[s] * ws.tmp;
          a.array() += sp.aux_mean;
          ws.tmp = b;
          b.noalias() = *pre->projectors[s] * ws.tmp;
        }
        ws.tmp = a.array() - sp.aux_mean;
        ws.tmp2.noalias() = sp.corr_pinv * b;
        // ws.r serves as scratch in this call because ws.tmp and ws.tmp2 are still needed for the
        // two products that follow.
        pre->q_aa.push_back(centred_quad(sp, a, ws.r));
        pre->q_ab.push_back(ws.tmp.dot(ws.tmp2));
        pre->q_bb.push_back(b.dot(ws.tmp2));
      }
    }
  }
}

bool AnalyticPerturbativeSolver::measurement_space() const { return pre_->measurement_space; }

std::vector<double> AnalyticPerturbativeSolver::compute_sigma2(const PreparedSpecShared& shared,
                                                               const std::vector<Eigen::VectorXd>& thetas) {
  // The shorter of the two lists sets the length, so thetas beyond the known systematics are
  // ignored.
  const std::size_t k = std::min(shared.systematics.size(), thetas.size());
  std::vector<double> out(k);
  Eigen::VectorXd tmp;
  for (std::size_t s = 0; s < k; ++s) {
    out[s] = scale_from(shared.systematics[s], centred_quad(shared.systematics[s], thetas[s], tmp));
  }
  return out;
}

// Finds the joint step of all thetas that minimises the quadratic at fixed scales, where r is the
// residual at the current thetas and null scales mean 1 throughout. Callers pass ws.r as r, so
// nothing in here may write to ws.r. The step goes to delta; adding it to thetas is left to the
// caller.
tl_core::Status AnalyticPerturbativeSolver::solve(const Eigen::VectorXd& r, const std::vector<Eigen::VectorXd>& thetas,
                                                  const std::vector<double>* scales, Workspace& ws,
                                                  std::vector<Eigen::VectorXd>& delta) const {
  const PreparedSpecShared& sh = *prepared_->shared;
  const Precomputed& pre = *pre_;
  const std::size_t k = sh.systematics.size();
  const auto ni = static_cast<Eigen::Index>(pre.n);
  auto sigma2 = [&](std::size_t s) { return scales ? std::max((*scales)[s], kScaleFloor) : 1.0; };
  delta.resize(k);
  ws.wr.noalias() = sh.fixed_precision * r;
  // At unit scales the factor from the constructor is reused; only given scales cost a new
  // factorisation.
  const SymmetricSolve* sym = &pre.unit;
  if (!pre.measurement_space) {
    if (scales) {
      ws.a = pre.a0;
      for (std::size_t s = 0; s < k; ++s) {
        // A larger scale weakens the pull towards aux_mean: at scale 2 the prior block counts
        // half.
        ws.a.block(static_cast<Eigen::Index>(s) * ni, static_cast<Eigen::Index>(s) * ni, ni, ni) +=
            sh.systematics[s].corr_pinv / sigma2(s);
      }
      TL_TRY_VOID(ws.sym.factor(ws.a));
      sym = &ws.sym;
    }
    ws.rhs.resize(static_cast<Eigen::Index>(pre.n * k));
    for (std::size_t s = 0; s < k; ++s) {
      const SystematicPrepared& sp = sh.systematics[s];
      auto seg = ws.rhs.segment(static_cast<Eigen::Index>(s) * ni, ni);
      ws.tmp = sp.magnitudes.cwiseProduct(ws.wr);
      if (pre.projectors[s]) {
        seg.noalias() = *pre.projectors[s] * ws.tmp;
      } else {
        seg = ws.tmp;
      }
      ws.tmp = Eigen::VectorXd::Constant(ni, sp.aux_mean) - thetas[s];  // p_s
      // The second part of the right-hand side is the prior's pull, proportional to the distance
      // still left to aux_mean and weakened by the same scale as the matrix block.
      seg.noalias() += sp.corr_pinv * ws.tmp / sigma2(s);
    }
    sym->solve_in_place(ws.rhs, ws.tmp);
    for (std::size_t s = 0; s < k; ++s) delta[s] = ws.rhs.segment(static_cast<Eigen::Index>(s) * ni, ni);
    // This form yields no quadratic forms. Clearing the flags makes the caller compute them from
    // the thetas and not pick up values of an earlier solve.
    ws.q_next_ok.assign(k, 0);
    return {};
  }
  // Measurement space: the same minimiser by the matrix-inversion lemma, n x n only.
  // shift = sum_s sigma_s^2 D_s C_s D_s, the systematics' covariance at these scales.
  const Eigen::MatrixXd* shift = &pre.unit_shift;
  if (scales) {
    // The sum taken a block of entries at a time over every systematic: one pass over the
    // result instead of one per systematic, the same operations per entry.
    ws.shift.resize(ni, ni);
    double* out = ws.shift.data();
    const Eigen::Index nn = ni * ni;
    constexpr Eigen::Index kBlock = 64;
    for (Eigen::Index e0 = 0; e0 < nn; e0 += kBlock) {
      // The last block is shorter when the number of entries is not a multiple of 64.
      const Eigen::Index len = std::min(kBlock, nn - e0);
      Eigen::Map<Eigen::VectorXd> o(out + e0, len);
      // The first systematic assigns and the others add, so the resized storage needs no zeroing.
      // dcd[0] exists because this form is chosen only when n * k exceeds dense_max, which cannot
      // happen with k of 0.
      o = sigma2(0) * Eigen::Map<const Eigen::VectorXd>(pre.dcd[0].data() + e0, len);
      for (std::size_t s = 1; s < k; ++s)
        o += sigma2(s) * Eigen::Map<const Eigen::VectorXd>(pre.dcd[s].data() + e0, len);
    }
    // The lower triangle of symmetrize_matrix(fixed_covariance + shift), all the factorisation
    // reads (the covariance the fits see: the inverse of the precision used with it).
    ws.a.resize(ni, ni);
    const Eigen::MatrixXd& v = sh.fitted_fixed_covariance();
    for (Eigen::Index j = 0; j < ni; ++j) {
      for (Eigen::Index i = j; i < ni; ++i) {
        ws.a(i, j) = 0.5 * ((v(i, j) + ws.shift(i, j)) + (v(j, i) + ws.shift(j, i)));
      }
    }
    TL_TRY_VOID(ws.sym.factor(ws.a));
    sym = &ws.sym;
    shift = &ws.shift;
  }
  ws.rhs.noalias() = *shift * ws.wr;
  for (std::size_t s = 0; s < k; ++s) {
    const SystematicPrepared& sp = sh.systematics[s];
    delta[s] = Eigen::VectorXd::Constant(ni, sp.aux_mean) - thetas[s];  // p_s
    ws.rhs += sp.magnitudes.cwiseProduct(delta[s]);
  }
  if (ws.rhs.size() != static_cast<Eigen::Index>(pre.n)) {
    return tl_core::validation_error("symmetric linear solve rhs length mismatch: got=" +
                                     std::to_string(ws.rhs.size()) + " expected=" + std::to_string(pre.n));
  }
  sym->solve_in_place(ws.rhs, ws.tmp);  // z
  // With M = V + shift and V the inverse of the precision W, W r - z equals M^-1 (r - sum of D_s
  // p_s). This is the weighted residual left after the step, found without forming that difference
  // first.
  ws.rhs = ws.wr - ws.rhs;
  ws.q_next.resize(k);
  ws.q_next_ok.assign(k, 0);
  for (std::size_t s = 0; s < k; ++s) {
    const SystematicPrepared& sp = sh.systematics[s];
    ws.tmp = sp.magnitudes.cwiseProduct(ws.rhs);
    ws.tmp2.noalias() = sp.corr_regularized * ws.tmp;
    const double s2 = sigma2(s);
    // delta already holds p_s, so this makes the step p_s + sigma_s^2 C_s v_s, with v_s the
    // residual scaled by the systematic's magnitudes. Each systematic needs just one product with
    // its correlation.
    delta[s].noalias() += s2 * ws.tmp2;
    // At reduced rank the caller projects the thetas after the step, and their quadratic form is
    // taken from the projected values.
    if (!pre.projectors[s]) {
      ws.q_next[s] = s2 * s2 * ws.tmp.dot(ws.tmp2);
      ws.q_next_ok[s] = 1;
    }
  }
  return {};
}

// Public access to one solve. Null thetas mean the prepared starts and null scales mean 1; longer
// lists than needed are accepted, shorter ones refused. The result holds steps, not new thetas.
tl_core::Result<std::vector<Eigen::VectorXd>> AnalyticPerturbativeSolver::solve_linear_system_with_threshold(
    const Eigen::VectorXd& r, const std::vector<Eigen::VectorXd>* thetas, const std::vector<double>* scales) const {
  if (pre_->error) return tl_core::fail(*pre_->error);
  const PreparedSpecShared& sh = *prepared_->shared;
  const std::size_t k = sh.systematics.size();
  if ((thetas && thetas->size() < k) || (scales && scales->size() < k)) {
    return tl_core::validation_error("analytic perturbative state does not match the prepared systematics layout");
  }
  Workspace ws;
  std::vector<Eigen::VectorXd> delta;
  if (thetas) {
    TL_TRY_VOID(solve(r, *thetas, scales, ws, delta));
  } else {
    TL_TRY_VOID(solve(r, pre_->starts, scales, ws, delta));
  }
  return delta;
}

tl_core::Result<AnalyticProfilePoint> AnalyticPerturbativeSolver::profile(double mu, Workspace& ws) const {
  AnalyticProfilePoint out;
  TL_TRY_VOID(profile_into(mu, ws, out));
  return out;
}

// Evaluates the profile at one mu: thetas and scales come from the stored first solution, each
// correction pass solves once at the current scales and refreshes them, and the value is formed at
// the end. On an error out may be partly written.
tl_core::Status AnalyticPerturbativeSolver::profile_into(double mu, Workspace& ws, AnalyticProfilePoint& out) const {
  const PreparedSpecShared& sh = *prepared_->shared;
  const Precomputed& pre = *pre_;
  const std::size_t k = sh.systematics.size();
  if (k == 0 || pre.n == 0) {
    return tl_core::validation_error("analytic perturbative solver requires at least one uncertain systematic");
  }
  if (pre.error) return tl_core::fail(*pre.error);
  const Eigen::VectorXd& y = prepared_->observations;
  ws.r0 = y.array() - mu;
  auto residual = [&] {
    ws.r = ws.r0;
    for (std::size_t s = 0; s < k; ++s) ws.r -= sh.systematics[s].magnitudes.cwiseProduct(ws.thetas[s]);
  };
  auto step = [&](const std::vector<double>* scales) -> tl_core::Status {
    // The thetas moved in the previous pass, so the residual is rebuilt from r0 before each solve.
    residual();
    TL_TRY_VOID(solve(ws.r, ws.thetas, scales, ws, ws.delta));
    for (std::size_t s = 0; s < k; ++s) {
      ws.thetas[s] += ws.delta[s];
      if (pre.projectors[s]) {
        // Stay on aux_mean + span(C_s): rounding must not leak into the free directions.
        const double u = sh.systematics[s].aux_mean;
        ws.tmp = ws.thetas[s].array() - u;
        ws.thetas[s].noalias() = *pre.projectors[s] * ws.tmp;
        ws.thetas[s].array() += u;
      }
    }
    return {};
  };
  std::vector<double>& tau = ws.tau;
  tau.resize(k);
  ws.q.resize(k);
  auto scales = [&] {
    for (std::size_t s = 0; s < k; ++s) {
      // Valid only after step, whose solve sets the flags. The available product is used where
      // there is one, saving a multiplication by the pseudo-inverse.
      ws.q[s] = ws.q_next_ok[s] ? ws.q_next[s] : centred_quad(sh.systematics[s], ws.thetas[s], ws.tmp);
      tau[s] = scale_from(sh.systematics[s], ws.q[s]);
    }
  };
  const double t = mu - pre.mu_ref;
  ws.thetas.resize(k);
  for (std::size_t s = 0; s < k; ++s) {
    ws.thetas[s] = pre.first_at[s] + t * pre.first_slope[s];
    // With q_aa 4, q_ab 1, q_bb 0.5 and t 2 this is 4 + 2 * (2 + 1) = 10, without any linear solve
    // at this mu.
    ws.q[s] = pre.q_aa[s] + t * (2.0 * pre.q_ab[s] + t * pre.q_bb[s]);
    tau[s] = scale_from(sh.systematics[s], ws.q[s]);
  }
  for (unsigned pass = 0; pass < correction_passes_; ++pass) {
    TL_TRY_VOID(step(&tau));
    // Refreshing after the step keeps q and the scales consistent with the thetas that are
    // returned.
    scales();
  }
  residual();
  double value = quad_form(sh.fixed_precision, ws.r) * 0.5;
  out.mu = mu;
  out.state.theta_l2_norms.clear();
  for (std::size_t s = 0; s < k; ++s) {
    const SystematicPrepared& sp = sh.systematics[s];
    const double q = ws.q[s];
    const double e2 = sp.error_on_error * sp.error_on_error;
    const double g = 1.0 + 2.0 * e2 * q;
    // NaN also fails the second test. Checking before the logarithm turns a broken quadratic form
    // into an error instead of a bad value that a search would compare.
    if (tau[s] == std::numeric_limits<double>::infinity() || !(std::isfinite(g) && g > 0.0)) {
      return tl_core::computation_error("analytic perturbative profile produced a non-finite variance term");
    }
    // For a small error_on_error this approaches q / 2, the ordinary Gaussian penalty: with 0.1,
    // rank 1 and q 1 it is 25.5 * log(1.02), about 0.505. log1p keeps precision there.
    // error_on_error must not be 0, since the term divides by its square.
    value += 0.5 * (0.5 / e2 + static_cast<double>(sp.rank)) * std::log1p(2.0 * e2 * q);
    out.state.theta_l2_norms.push_back(ws.thetas[s].norm());
  }
  out.value = value;
  // Copied, not moved, so the workspace keeps its buffers for the next evaluation.
  out.state.thetas = ws.thetas;
  out.state.variance_scales = tau;
  return {};
}

tl_core::Result<AnalyticProfilePoint> AnalyticPerturbativeSolver::profile_at_mu_raw(double mu) const {
  Workspace ws;
  return profile(mu, ws);
}

// The same evaluation followed by the validity check; the raw form and the searches leave that
// check to their callers.
tl_core::Result<AnalyticProfilePoint> AnalyticPerturbativeSolver::profile_at_mu(double mu) const {
  AnalyticProfilePoint p = TL_TRY(profile_at_mu_raw(mu));
  TL_TRY_VOID(ensure_perturbative_validity(*prepared_->shared, p.state.thetas));
  return p;
}

tl_core::Result<AnalyticProfilePoint> minimize_analytic_profile(const AnalyticPerturbativeSolver& solver, double lo,
                                                                double hi) {
  const PreparedSpec& prepared = solver.prepared();
  const PreparedSpecShared& sh = *prepared.shared;
  const FixedVarianceSolution fv = TL_TRY(fixed_variance_solution(prepared));
  // The window reaches six of the larger sigma to each side, and at least 0.01. Sigmas of 0.5 and
  // 0.4 give a half-width of 3.
  const double w = std::max(6.0 * std::max({fv.sigma, sh.sigma_total, 0.001}), 0.01);
  const double a = clamp_to(fv.mu_hat - w, lo, hi);
  const double b = clamp_to(fv.mu_hat + w, lo, hi);
  // A window lying wholly outside the bounds is clamped to a single point and refused here.
  if (!(std::isfinite(a) && std::isfinite(b) && a < b)) {
    return tl_core::validation_error("invalid mu bounds for analytic perturbative solve");
  }
  AnalyticPerturbativeSolver::Workspace ws;
  constexpr int kGrid = 24;
  double grid_mu[kGrid + 1];
  std::size_t best = 0;
  std::uint64_t best_key = 0;
  // Points are evaluated into storage that is kept from one evaluation to the next.
  AnalyticProfilePoint p;
  for (int i = 0; i <= kGrid; ++i) {
    grid_mu[i] = a + (b - a) * (static_cast<double>(i) / kGrid);
    TL_TRY_VOID(solver.profile_into(grid_mu[i], ws, p));
    const std::uint64_t key = total_order_key(p.value);
    // The strict comparison keeps the lowest mu among equal values. Through the key a positive NaN
    // sorts above infinity, so it cannot displace a finite value.
    if (i == 0 || key < best_key) {
      best = static_cast<std::size_t>(i);
      best_key = key;
    }
  }
  // The neighbours of the best grid point bracket the minimum; at an edge of the grid the window's
  // own end takes the missing neighbour's place.
  double f = best == 0 ? a : grid_mu[best - 1];
  double g = best == kGrid ? b : grid_mu[best + 1];
  constexpr double phi = 0.6180339887498948;
  // Golden-section points: after the bracket shrinks, one of them falls on the place the other
  // needs, so a round costs one evaluation. pg belongs to gm and pm to mm throughout.
  double gm = g - phi * (g - f), mm = f + phi * (g - f);
  AnalyticProfilePoint pg = std::move(p), pm;
  TL_TRY_VOID(solver.profile_into(gm, ws, pg));
  TL_TRY_VOID(solver.profile_into(mm, ws, pm));
  // Each round keeps about 0.618 of the width, so a bracket of width 1 passes below 1e-6 after 29
  // rounds.
  for (int it = 0; it < 96 && std::abs(g - f) >= 1e-6; ++it) {
    if (pg.value <= pm.value) {
      g = mm;
      mm = gm;
      std::swap(pm, pg);  // pm takes the point at the old gm; pg's storage is rewritten
      gm = g - phi * (g - f);
      TL_TRY_VOID(solver.profile_into(gm, ws, pg));
    } else {
      f = gm;
      gm = mm;
      std::swap(pg, pm);
      mm = f + phi * (g - f);
      TL_TRY_VOID(solver.profile_into(mm, ws, pm));
    }
  }
  // Returns an evaluated point, so mu, value and state belong together.
  return pg.value <= pm.value ? std::move(pg) : std::move(pm);
}

tl_core::Result<AnalyticProfilePoint> minimize_analytic_profile(const PreparedSpec& prepared, double lo, double hi) {
  return minimize_analytic_profile(AnalyticPerturbativeSolver(prepared, 1), lo, hi);
}

// Searches from mu_hat in one direction (-1 or 1) for the mu where the profile reaches target. It
// doubles its distance until the target is passed, then narrows the bracket. If a bound of mu
// comes first, that bound is returned.
tl_core::Result<double> find_analytic_profile_bound(const AnalyticPerturbativeSolver& solver, double mu_hat,
                                                    double direction, double step, double target,
                                                    std::optional<double> known_f_hat, AnalyticProfilePoint* last) {
  const PreparedSpecShared& sh = *solver.prepared().shared;
  const double lo = sh.mu_lower_bound, hi = sh.mu_upper_bound;
  AnalyticPerturbativeSolver::Workspace ws;
  AnalyticProfilePoint point;
  auto value_at = [&](double mu) -> tl_core::Result<double> {
    point = TL_TRY(solver.profile(mu, ws));
    return point.value;
  };
  const double f_hat = known_f_hat ? *known_f_hat : TL_TRY(value_at(mu_hat));
  // Every return below hands the last point over (the end itself, except after 80 rounds).
  struct HandOver {
    AnalyticProfilePoint* out;
    AnalyticProfilePoint& point;
    // Runs on each return, the error returns of the macros included. It is declared after point
    // and so destroyed before it, which keeps the move valid.
    ~HandOver() {
      if (out) *out = std::move(point);
    }
  } hand_over{last, point};
  const double gap = std::max(target - f_hat, 0.0);
  const double s0 = std::max(step, 0.001);
  // For a parabola the crossing lies sqrt(2 * gap) sigmas away. With a gap of 1.92 that is 1.96,
  // and the first probe goes to 2.94 steps, so it usually passes the target at once.
  double p = std::max(1.5 * s0 * std::sqrt(2.0 * gap), s0);
  double t = mu_hat, h = f_hat, v = mu_hat, u = f_hat;
  bool bracketed = false;
  for (int k = 0; k < 40; ++k) {
    v = clamp_to(mu_hat + direction * p, lo, hi);
    u = TL_TRY(value_at(v));
    if (u >= target || std::abs(v - t) < 1e-12) {
      // The probe was clamped to the same place as before: a bound stops the search short of the
      // target. With a bound at 5 and probes at 4, 5 and 5, the third returns 5.
      if (v == t) return v;
      bracketed = true;
      break;
    }
    p *= 2.0;
    t = v;
    h = u;
  }
  if (!bracketed) return v;
  const double z_star = std::sqrt(gap);
  for (int k = 0; k < 80; ++k) {
    const double width = std::abs(v - t);
    double c;
    if (!std::isfinite(width) || width < 1e-12) {
      c = t;
    } else {
      // The root of the rise is linear in mu for a parabola, so interpolating on it lands close at
      // once. For a profile of mu^2 / 2, target 1.92 and bracket 0 to 2.94, the fraction is 1.386
      // / 2.079 and the probe is 1.96.
      const double alpha = std::sqrt(std::max(h - f_hat, 0.0));
      const double beta = std::sqrt(std::max(u - f_hat, 0.0));
      const double mid = 0.5 * (t + v);
      if (!std::isfinite(beta - alpha) || std::abs(beta - alpha) < 1e-12) {
        c = mid;
      } else {
        // Holding the fraction in [0.05, 0.95] makes each such round cut at least 5% off the
        // bracket, even when one end is almost on the target.
        c = t + (v - t) * std::clamp((z_star - alpha) / (beta - alpha), 0.05, 0.95);
        if (!std::isfinite(c)) c = mid;
      }
    }
    const double fc = TL_TRY(value_at(c));
    // Returns the mu just evaluated, so the handed-over state belongs to it; the caller compares
    // the two before reusing the state.
    if (width < 1e-6 || std::abs(fc - target) < 1e-7) return c;
    if (fc < target) {
      t = c;
      h = fc;
    } else {
      v = c;
      u = fc;
    }
  }
  return 0.5 * (t + v);
}

tl_core::Result<double> find_analytic_profile_bound(const PreparedSpec& prepared, unsigned correction_passes,
                                                    double mu_hat, double direction, double step, double target) {
  return find_analytic_profile_bound(AnalyticPerturbativeSolver(prepared, correction_passes), mu_hat, direction, step,
                                     target);
}

bool is_outside_validity_radius(const tl_core::Error& e) {
  // The message is part of the test, so rewording the error where it is raised would turn a
  // fallback into a failure.
  return e.kind() == tl_core::ErrorKind::Computation && e.message() == kOutsideValidityRadius;
}

namespace {

// Every step of the attempt: the validity-radius error becomes the fallback, others end it.
struct Classified {
  // Either the error is set or fallback is true, never both.
  std::optional<tl_core::Error> error;
  bool fallback = false;
};

Classified classify(const tl_core::Error& e) {
  if (is_outside_validity_radius(e)) return {std::nullopt, true};
  return {e, false};
}

}  // namespace

// prepared is taken by value because the solver points into it for the whole call. Errors are
// examined after the jobs are done, in a fixed order: minimum, its validity, lower end, upper end.
// The outcome therefore does not depend on which job finished first.
tl_core::Result<AnalyticPerturbativeAttempt> analytic_perturbative_attempt(PreparedSpec prepared, double ci_level) {
  const PreparedSpecShared& sh = *prepared.shared;
  const AnalyticPerturbativeSolver solver(prepared, 1);
  const double z = tl_support::special::normal_quantile(0.5 * (1.0 + ci_level));
  const double step = std::max(sh.sigma_total, 0.001);
  // The minimum and its validity, then the two ends (the lower one first in order) and, when
  // forked, the validity and Bartlett records in one or two jobs, which need only the minimum
  // (in order they are left to the result, so a fallback does not pay for them).
  std::optional<tl_core::Result<AnalyticProfilePoint>> minimum;
  std::optional<tl_core::Status> valid;
  std::optional<tl_core::Result<double>> ends[2];
  AnalyticProfilePoint last[2];
  GvmFitRecordsJobs record_jobs(prepared);
  std::optional<GvmFitRecords> records;
  // Twice the profile value, with negative values and NaN turned into 0.
  const auto chi2_of = [](double value) { return std::isnan(value) ? 0.0 : 2.0 * std::max(value, 0.0); };
  // Each end takes a few dozen evaluations of some n^2 K products: worth a fork only when large.
  const std::size_t n_obs = static_cast<std::size_t>(prepared.observations.size());
  // The limit is 32768: 100 observations with 4 systematics give 40000 and fork, 50 with 4 give
  // 10000 and run in order.
  const bool fork = n_obs * n_obs * sh.systematics.size() >= (std::size_t{1} << 15);
  const bool forked = fork && !fan_out_sequential(3);
  minimum.emplace(minimize_analytic_profile(solver, sh.mu_lower_bound, sh.mu_upper_bound));
  if (*minimum) valid.emplace(ensure_perturbative_validity(sh, (*minimum)->state.thetas));
  if (valid && *valid) {
    fork_join(
        forked ? 2 + record_jobs.count() : 2,
        [&](std::size_t i) {
          const AnalyticProfilePoint& point = **minimum;
          if (i >= 2) {
            record_jobs.run(i - 2, point.state, chi2_of(point.value));
            return;
          }
          // For a 0.95 interval z is about 1.96, so each end lies where the profile is 1.92 above
          // its minimum. Each job writes to its own slots of ends and last, so the jobs share no
          // output.
          const double target = point.value + 0.5 * z * z;
          ends[i].emplace(
              find_analytic_profile_bound(solver, point.mu, i == 0 ? -1.0 : 1.0, step, target, point.value, &last[i]));
        },
        fork);
  }
  // The record jobs ran when the minimum was found and valid.
  if (forked && *minimum && *valid) records.emplace(record_jobs.finish((*minimum)->state, chi2_of((*minimum)->value)));
  if (!*minimum) {
    const Classified c = classify(minimum->error());
    // No minimum means no state to start from, so this fallback is empty, while the later ones
    // carry a warm start built from the minimum.
    if (c.fallback) return AnalyticPerturbativeAttempt(AnalyticFallback{});
    return tl_core::fail(*c.error);
  }
  const AnalyticProfilePoint* point = &**minimum;
  AnalyticFallback fallback{paper_warm_start_from_profiled_state(prepared, point->state, point->mu)};
  auto fall = [&](const tl_core::Error& e) -> tl_core::Result<AnalyticPerturbativeAttempt> {
    const Classified c = classify(e);
    if (c.fallback) return AnalyticPerturbativeAttempt(std::move(fallback));
    return tl_core::fail(*c.error);
  };
  if (!*valid) return fall(valid->error());
  for (const auto& e : ends) {
    if (!*e) return fall(e->error());
  }
  const double lower = **ends[0], upper = **ends[1];
  for (int i = 0; i < 2; ++i) {
    const double end = i == 0 ? lower : upper;
    // The search usually ends on a point it evaluated; its state is that of profile_at_mu(end).
    if (last[i].mu == end && !last[i].state.thetas.empty()) {
      if (auto ok = ensure_perturbative_validity(sh, last[i].state.thetas); !ok) return fall(ok.error());
    } else if (auto p = solver.profile_at_mu(end); !p) {
      return fall(p.error());
    }
  }

  GvmResultInput in;
  in.mu_hat = point->mu;
  in.lower = lower;
  in.upper = upper;
  in.chi2 = chi2_of(point->value);
  in.gof_method = "analytic_perturbative_profile";
  in.converged = true;
  in.optimizer = {"analytic_perturbative_order_eps2", 1, 0, 0, "perturbative profile in original theta basis"};
  // Records computed by the jobs are handed over; otherwise gvm_result is called without them.
  return AnalyticPerturbativeAttempt(std::make_unique<MeasurementCombinationResult>(
      records ? gvm_result(prepared, ci_level, std::move(in), point->state, std::move(*records))
              : gvm_result(prepared, ci_level, std::move(in), point->state)));
}

// For callers without a fallback route: a fallback becomes an error with the message
// is_outside_validity_radius looks for, and the warm start is dropped.
tl_core::Result<MeasurementCombinationResult> analytic_perturbative_gvm_result(PreparedSpec prepared, double ci_level) {
  AnalyticPerturbativeAttempt a = TL_TRY(analytic_perturbative_attempt(std::move(prepared), ci_level));
  if (auto* r = std::get_if<std::unique_ptr<MeasurementCombinationResult>>(&a)) return std::move(**r);
  return tl_core::computation_error(std::string(kOutsideValidityRadius));
}

}  // namespace tl_inference::measurement_combine
