/*
 * Validates linear Gaussian state-space models, filters observation rows forward and smooths the
 * result backward. Filtering starts from m0 and P0 as the prediction for the first row, then
 * alternates an update, which also adds to the log-likelihood, with a prediction for the next row.
 * A NaN component counts as missing and an infinite one is an error. Models with one state and one
 * observation take a scalar path with a cached covariance step; the rest use matrices and Cholesky
 * solves. The smoother needs both the predicted and the filtered moments, so kalman_filter stores
 * them, while the likelihood functions keep just the current state.
 */
#include "inference/timeseries/kalman.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "support/linalg.hpp"
#include "support/numeric.hpp"
#include "support/numtext.hpp"

namespace tl_inference::timeseries::kalman {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using tl_core::computation_error;
using tl_core::non_finite_error;
using tl_core::validation_error;

namespace {

using Index = Eigen::Index;

std::string named(std::string_view name, std::string_view rest) {
  std::string s(name);
  s += rest;
  return s;
}

// Steps shared by both covariance tests: shape, finiteness, diagonal sign, symmetry.
// Returns the scale max(max|a|, 1).
tl_core::Result<double> check_square_symmetric(std::string_view name, const MatrixXd& a, bool strict_diagonal) {
  if (a.rows() == 0 || a.rows() != a.cols()) return validation_error(named(name, " must be square with dim>0"));
  if (!a.allFinite()) return non_finite_error(named(name, " must contain only finite values"));
  // The scale is at least 1, so the symmetry tolerance is absolute for small matrices and relative
  // for large ones: a largest entry of 0.01 gives 1e-10, one of 1e4 gives 1e-6.
  const double scale = std::max(a.cwiseAbs().maxCoeff(), 1.0);
  const double tol = 1e-10 * scale;
  const Index n = a.rows();
  for (Index i = 0; i < n; ++i) {
    const double d = a(i, i);
    // The strict form is written as a negated comparison; the other one lets a zero variance
    // through, as a semidefinite matrix may have one.
    if (strict_diagonal ? !(d > 0.0) : d < 0.0) {
      return validation_error(
          named(name, strict_diagonal ? " must have strictly positive diagonal" : " must have non-negative diagonal"));
    }
    for (Index j = i + 1; j < n; ++j) {
      if (std::fabs(a(i, j) - a(j, i)) > tol) {
        return validation_error(named(name, " must be symmetric (|a_ij - a_ji| > " + tl_support::fmt_sci(tol) + ")"));
      }
    }
  }
  return scale;
}

// Shared by the scalar and the matrix update, so a failure reads the same whichever path a model
// takes.
const char* const kNotSpd = "Kalman update failed: innovation covariance not SPD";
const char* const kBadDiagonal = "Kalman update failed: invalid Cholesky diagonal";

tl_core::Status validate_rows(std::size_t m, std::span<const VectorXd> ys) {
  if (ys.empty()) return validation_error("ys must be non-empty");
  for (std::size_t t = 0; t < ys.size(); ++t) {
    const VectorXd& y = ys[t];
    if (static_cast<std::size_t>(y.size()) != m) {
      return validation_error("y[" + std::to_string(t) + "] has wrong length: expected " + std::to_string(m) +
                              ", got " + std::to_string(y.size()));
    }
    for (Index i = 0; i < y.size(); ++i) {
      // NaN passes on purpose, since the updates read it as a missing component; an infinity would
      // spoil the state and the log-likelihood.
      if (std::isinf(y[i])) {
        return validation_error("y[" + std::to_string(t) + "] must be finite or NaN (NaN means missing)");
      }
    }
  }
  return {};
}

// ---- n = m = 1 ---------------------------------------------------------------------------
// The general recursion specialised to scalars, operation for operation (the 1x1 products
// and the Cholesky factor of a 1x1 matrix reduce to these expressions).

ScalarStateSpace scalar_of(const KalmanModel& m) {
  // Reads entry (0, 0) of each matrix, which describes the whole model only if is_scalar() holds;
  // the callers test that first.
  return {m.f()(0, 0), m.q()(0, 0), m.h()(0, 0), m.r()(0, 0), m.m0()[0], m.p0()(0, 0)};
}

// The log-likelihood is a sum over up to millions of steps: it is accumulated with
// compensation, so that its rounding error stays at a few ulps instead of growing with the
// length of the series (finite differences of it are then usable).
using LoglikSum = tl_support::CompensatedSum;

// The covariance half of a scalar update depends on the predicted variance alone. A filter in
// steady state meets the same variance at every step, so the last one's results are kept
// (the same input gives bit for bit the same outputs).
struct StepCache {
  // NaN compares unequal to every value, so the first observed row is bound to call refresh before
  // the other fields are read.
  double p_in = std::numeric_limits<double>::quiet_NaN();
  double l = 0.0;       // sqrt(S)
  double logdet = 0.0;  // 2 ln l
  double gain = 0.0;
  double p_out = 0.0;  // filtered variance
};

// Recomputes the covariance half for predicted variance p.
[[gnu::noinline]] tl_core::Status refresh(const ScalarStateSpace& s, double p, StepCache& c) {
  const double sv = (s.h * p) * s.h + s.r;
  // Written as !(sv > 0.0) so that NaN is rejected along with zero and negative variances.
  if (!(sv > 0.0) || !std::isfinite(sv)) return computation_error(kNotSpd);
  const double l = std::sqrt(sv);
  if (!(l > 0.0) || !std::isfinite(l)) return computation_error(kBadDiagonal);
  // Two divisions by l mirror the forward and backward solves with a 1x1 Cholesky factor, where
  // dividing once by sv could round differently from the matrix path.
  const double k = ((p * s.h) / l) / l;
  const double a = 1.0 - k * s.h;
  // The fields are stored after both checks have passed, so the cache never pairs a new p_in with
  // old results.
  c.p_in = p;
  c.l = l;
  c.logdet = 2.0 * std::log(l);
  c.gain = k;
  // This form adds two non-negative terms, where (1 - k·h)·p could turn negative through rounding.
  // With p = h = r = 1, S is 2, k is 0.5 and the filtered variance is 0.25 + 0.25 = 0.5.
  c.p_out = (a * p) * a + (k * s.r) * k;
  return {};
}

// The mean half of the update, given the covariance half for the current p.
inline void apply(const ScalarStateSpace& s, const StepCache& c, double y, double& x, double& p, LoglikSum& ll) {
  // The innovation must be taken from the predicted x, before x is overwritten. Continuing p = h =
  // r = 1 with x = 1 and y = 3: v = 2, quad = 2, the new x is 2 and ll gains -0.5·(2 + ln 2 + ln
  // 2π) ≈ -2.27.
  const double v = y - s.h * x;
  const double alpha = (v / c.l) / c.l;
  const double quad = v * alpha;
  x = x + c.gain * v;
  p = c.p_out;
  ll.add(-0.5 * (quad + (c.logdet + kLn2Pi)));
}

// (x, p) predicted -> filtered; ll accumulates. A NaN y leaves everything unchanged.
inline tl_core::Status scalar_update(const ScalarStateSpace& s, double y, double& x, double& p, LoglikSum& ll,
                                     StepCache& c) {
  // With nothing observed, the prediction stands as the filtered state and the row adds no
  // likelihood term.
  if (std::isnan(y)) return {};
  // The comparison is exact: a variance that differs in its last bit is recomputed, so caching
  // cannot change a result.
  if (p != c.p_in) TL_TRY_VOID(refresh(s, p, c));
  apply(s, c, y, x, p, ll);
  return {};
}

inline void scalar_predict(const ScalarStateSpace& s, double& x, double& p) {
  x = s.f * x;
  p = (s.f * p) * s.f + s.q;
}

// One backward step: the gain P_f F / P_p through the factor sqrt(P_p).
inline tl_core::Status scalar_smooth_step(double f, double m_f, double p_f, double m_p, double p_p, double m_s_next,
                                          double p_s_next, double& m_s, double& p_s) {
  if (!(p_p > 0.0) || !std::isfinite(p_p))
    return computation_error("RTS smoother failed: predicted covariance not SPD");
  const double l = std::sqrt(p_p);
  // With p_f = 0.5, f = 1 and p_p = 1 the gain is 0.5. If m_f = m_p = 2, m_s_next = 4 and p_s_next
  // = 0.4, the smoothed mean is 3 and the variance 0.5 + 0.5·(-0.6)·0.5 = 0.35.
  const double c = ((p_f * f) / l) / l;
  // The filtered moments arrive by value, so m_s and p_s may refer to the same storage;
  // scalar_smoothed_means relies on this to smooth in place.
  m_s = m_f + c * (m_s_next - m_p);
  p_s = p_f + (c * (p_s_next - p_p)) * c;
  return {};
}

// ---- general dimensions ---------------------------------------------------------------------

// (x, P) predicted -> filtered for one observation row.
tl_core::Status general_update(const KalmanModel& model, const VectorXd& y, VectorXd& x, MatrixXd& p, LoglikSum& ll) {
  const Index m = y.size();
  Index k = 0;
  for (Index i = 0; i < m; ++i)
    if (!std::isnan(y[i])) ++k;
  // A fully missing row leaves x, p and ll as they are, as in scalar_update.
  if (k == 0) return {};
  VectorXd y_o;
  MatrixXd h_o, r_o;
  if (k == m) {
    y_o = y;
    h_o = model.h();
    r_o = model.r();
  } else {
    y_o.resize(k);
    h_o.resize(k, model.h().cols());
    r_o.resize(k, k);
    // a and b count observed components while i and j run over all of them. For y = (1, NaN, 3)
    // the reduced H has rows 0 and 2, and the reduced R the entries where those rows and columns
    // cross.
    Index a = 0;
    for (Index i = 0; i < m; ++i) {
      if (std::isnan(y[i])) continue;
      y_o[a] = y[i];
      h_o.row(a) = model.h().row(i);
      Index b = 0;
      for (Index j = 0; j < m; ++j) {
        if (std::isnan(y[j])) continue;
        r_o(a, b++) = model.r()(i, j);
      }
      ++a;
    }
  }
  const VectorXd v = y_o - h_o * x;
  const MatrixXd s = h_o * p * h_o.transpose() + r_o;
  const auto l = tl_support::linalg::cholesky_lower(s);
  if (!l) return computation_error(kNotSpd);
  // The solve overwrites its argument, so it works on a copy: v is needed again for quad and for
  // the mean.
  VectorXd alpha = v;
  tl_support::linalg::cholesky_solve_in_place(*l, alpha);
  const double quad = v.dot(alpha);
  double logdet = 0.0;
  for (Index i = 0; i < k; ++i) {
    const double d = (*l)(i, i);
    if (!(d > 0.0) || !std::isfinite(d)) return computation_error(kBadDiagonal);
    // The determinant of S is the squared product of the factor's diagonal, hence twice the sum of
    // logs, which avoids overflow in the product itself.
    logdet += 2.0 * std::log(d);
  }
  // The gain P Hᵀ S⁻¹ is found without an inverse: since S is symmetric, solving S X = H Pᵀ gives
  // its transpose. This must use the predicted p, so it comes before p is replaced.
  MatrixXd xk = (p * h_o.transpose()).transpose();
  tl_support::linalg::cholesky_solve_in_place(*l, xk);
  const MatrixXd gain = xk.transpose();
  x = x + gain * v;
  const MatrixXd a = MatrixXd::Identity(p.rows(), p.cols()) - gain * h_o;
  // The matrix version of the variance formula in refresh: a sum of two semidefinite terms, which
  // withstands rounding better than (I - K H) P.
  MatrixXd pf = a * p * a.transpose() + gain * r_o * gain.transpose();
  p = (pf + pf.transpose()) * 0.5;
  // The constant counts the k observed components, not m, so a partly missing row contributes the
  // density of what was seen.
  ll.add(-0.5 * (quad + (logdet + static_cast<double>(k) * kLn2Pi)));
  return {};
}

void general_predict(const KalmanModel& model, VectorXd& x, MatrixXd& p) {
  x = model.f() * x;
  // The product goes into a temporary because the symmetrising step reads it twice, once
  // transposed.
  const MatrixXd pp = model.f() * p * model.f().transpose() + model.q();
  p = (pp + pp.transpose()) * 0.5;
}

}  // namespace

// Accepts singular matrices, the zero matrix included. Eigenvalues down to -1e-12·scale pass,
// because rounding can push a true zero slightly below zero.
tl_core::Status validate_covariance_psd(std::string_view name, const MatrixXd& a) {
  const double scale = TL_TRY(check_square_symmetric(name, a, false));
  // The eigenvalue solver reads one triangle only, so the small asymmetry allowed by the tolerance
  // is averaged out first.
  const MatrixXd s = (a + a.transpose()) * 0.5;
  Eigen::SelfAdjointEigenSolver<MatrixXd> eig(s, Eigen::EigenvaluesOnly);
  const double lambda_min = eig.eigenvalues().minCoeff();
  const double bound = 1e-12 * scale;
  if (eig.info() != Eigen::Success || std::isnan(lambda_min) || lambda_min < -bound) {
    return validation_error(named(name, " must be symmetric positive semidefinite (min eigenvalue " +
                                            tl_support::fmt_sci(lambda_min) + " < -" + tl_support::fmt_sci(bound) +
                                            ")"));
  }
  return {};
}

tl_core::Status validate_covariance_spd(std::string_view name, const MatrixXd& a) {
  TL_TRY(check_square_symmetric(name, a, true));
  // Positive diagonal entries are not enough: the matrix with rows (1, 2) and (2, 1) passes the
  // earlier tests, but its second pivot is 1 - 4 = -3 and the factorisation fails.
  if (!tl_support::linalg::cholesky_lower(a)) {
    return validation_error(named(name, " must be symmetric positive definite (Cholesky failed)"));
  }
  return {};
}

tl_core::Result<KalmanModel> KalmanModel::create(MatrixXd f, MatrixXd q, MatrixXd h, MatrixXd r, VectorXd m0,
                                                 MatrixXd p0) {
  // F fixes the number of states and H the number of observation components; the other shapes are
  // compared with these two.
  const Index n = f.rows();
  if (n == 0 || f.cols() != n) return validation_error("F must be square with n_state>0");
  if (q.rows() != n || q.cols() != n) return validation_error("Q must be n_state x n_state");
  if (p0.rows() != n || p0.cols() != n) return validation_error("P0 must be n_state x n_state");
  if (m0.size() != n) return validation_error("m0 must have length n_state");
  const Index m = h.rows();
  if (m == 0 || h.cols() != n) return validation_error("H must be n_obs x n_state with n_obs>0");
  if (r.rows() != m || r.cols() != m) return validation_error("R must be n_obs x n_obs");
  if (!f.allFinite() || !q.allFinite() || !h.allFinite() || !r.allFinite() || !m0.allFinite() || !p0.allFinite()) {
    return validation_error("model matrices/vectors must be finite");
  }
  // Q may be singular, which allows states without noise of their own. R must be definite: it is
  // added to H P Hᵀ, so the innovation covariance is definite too, apart from rounding.
  TL_TRY_VOID(validate_covariance_psd("Q", q));
  TL_TRY_VOID(validate_covariance_spd("R", r));
  TL_TRY_VOID(validate_covariance_spd("P0", p0));
  KalmanModel model;
  model.f_ = std::move(f);
  model.q_ = std::move(q);
  model.h_ = std::move(h);
  model.r_ = std::move(r);
  model.m0_ = std::move(m0);
  model.p0_ = std::move(p0);
  return model;
}

tl_core::Result<KalmanModel> KalmanModel::ar1(double phi, double q, double r, double m0, double p0) {
  if (!std::isfinite(phi)) return validation_error("phi must be finite");
  // Stricter than create, which accepts a zero Q. The observation matrix is fixed at 1, so the
  // series is the AR(1) state plus noise.
  if (!std::isfinite(q) || !(q > 0.0)) return validation_error("q must be finite and > 0");
  if (!std::isfinite(r) || !(r > 0.0)) return validation_error("r must be finite and > 0");
  if (!std::isfinite(m0)) return validation_error("m0 must be finite");
  if (!std::isfinite(p0) || !(p0 > 0.0)) return validation_error("p0 must be finite and > 0");
  return create(MatrixXd::Constant(1, 1, phi), MatrixXd::Constant(1, 1, q), MatrixXd::Constant(1, 1, 1.0),
                MatrixXd::Constant(1, 1, r), VectorXd::Constant(1, m0), MatrixXd::Constant(1, 1, p0));
}

// Has three outcomes: an error for a wrong length or an infinity, an empty optional when all
// components are missing, and otherwise the reduced y, H and R with the original indices of the
// observed components.
tl_core::Result<std::optional<ReducedObservation>> reduce_observation(const KalmanModel& model, const VectorXd& y) {
  const Index m = static_cast<Index>(model.n_obs());
  if (y.size() != m) {
    return validation_error("y has wrong length: expected " + std::to_string(m) + ", got " + std::to_string(y.size()));
  }
  for (Index i = 0; i < m; ++i)
    if (std::isinf(y[i])) return validation_error("y must be finite or NaN (NaN means missing)");
  ReducedObservation out;
  // Infinities were rejected above, so isfinite here separates observed values from NaN.
  for (Index i = 0; i < m; ++i)
    if (std::isfinite(y[i])) out.observed_idx.push_back(static_cast<std::size_t>(i));
  if (out.observed_idx.empty()) return std::optional<ReducedObservation>{};
  const auto k = static_cast<Index>(out.observed_idx.size());
  out.y_obs.resize(k);
  out.h_obs.resize(k, model.h().cols());
  out.r_obs.resize(k, k);
  for (Index a = 0; a < k; ++a) {
    const auto i = static_cast<Index>(out.observed_idx[static_cast<std::size_t>(a)]);
    out.y_obs[a] = y[i];
    out.h_obs.row(a) = model.h().row(i);
    for (Index b = 0; b < k; ++b) out.r_obs(a, b) = model.r()(i, static_cast<Index>(out.observed_idx[b]));
  }
  return std::optional<ReducedObservation>(std::move(out));
}

tl_core::Result<KalmanFilterResult> kalman_filter(const KalmanModel& model, std::span<const VectorXd> ys) {
  TL_TRY_VOID(validate_rows(model.n_obs(), ys));
  const std::size_t t_len = ys.size();
  KalmanFilterResult out;
  out.predicted_means.reserve(t_len);
  out.predicted_covs.reserve(t_len);
  out.filtered_means.reserve(t_len);
  out.filtered_covs.reserve(t_len);
  LoglikSum ll;
  if (model.is_scalar()) {
    const ScalarStateSpace s = scalar_of(model);
    StepCache fc;
    double x = model.m0()[0];
    // The prior is itself the prediction for row 0, so no prediction step precedes the first
    // update; the loop stores predictions from t = 1 on.
    out.predicted_means.push_back(model.m0());
    out.predicted_covs.push_back(model.p0());
    double p = model.p0()(0, 0);
    for (std::size_t t = 0; t < t_len; ++t) {
      if (t > 0) {
        out.predicted_means.push_back(VectorXd::Constant(1, x));
        out.predicted_covs.push_back(MatrixXd::Constant(1, 1, p));
      }
      // The update overwrites x and p in place, so the predicted moments have to be stored before
      // it and the filtered ones after it.
      TL_TRY_VOID(scalar_update(s, ys[t][0], x, p, ll, fc));
      out.filtered_means.push_back(VectorXd::Constant(1, x));
      out.filtered_covs.push_back(MatrixXd::Constant(1, 1, p));
      scalar_predict(s, x, p);
    }
  } else {
    VectorXd x = model.m0();
    MatrixXd p = model.p0();
    for (std::size_t t = 0; t < t_len; ++t) {
      out.predicted_means.push_back(x);
      out.predicted_covs.push_back(p);
      TL_TRY_VOID(general_update(model, ys[t], x, p, ll));
      out.filtered_means.push_back(x);
      out.filtered_covs.push_back(p);
      // The prediction made after the last row is not stored, so all four lists have one entry per
      // row.
      general_predict(model, x, p);
    }
  }
  out.log_likelihood = ll.value();
  return out;
}

// Runs the same recursion as kalman_filter and returns the same log-likelihood, but stores no
// moments, which suits repeated evaluation.
tl_core::Result<double> KalmanLoglik::run(const KalmanModel& model, std::span<const VectorXd> ys) {
  TL_TRY_VOID(validate_rows(model.n_obs(), ys));
  LoglikSum ll;
  if (model.is_scalar()) {
    const ScalarStateSpace s = scalar_of(model);
    StepCache fc;
    double x = model.m0()[0];
    double p = model.p0()(0, 0);
    for (const VectorXd& y : ys) {
      TL_TRY_VOID(scalar_update(s, y[0], x, p, ll, fc));
      scalar_predict(s, x, p);
    }
    return ll.value();
  }
  VectorXd x = model.m0();
  MatrixXd p = model.p0();
  for (const VectorXd& y : ys) {
    TL_TRY_VOID(general_update(model, y, x, p, ll));
    general_predict(model, x, p);
  }
  return ll.value();
}

tl_core::Result<double> KalmanLoglik::scalar_series(const KalmanModel& model, std::span<const double> ys,
                                                    double shift) {
  // Just the observation must be one-dimensional; the state may have more components. The message
  // has the form validate_rows gives for rows of length 1.
  if (model.n_obs() != 1) {
    return validation_error("y[0] has wrong length: expected " + std::to_string(model.n_obs()) + ", got 1");
  }
  if (ys.empty()) return validation_error("ys must be non-empty");
  for (std::size_t t = 0; t < ys.size(); ++t) {
    // Tested after the subtraction, because two finite numbers can overflow: 1.7e308 minus
    // -1.7e308 is infinite.
    if (std::isinf(ys[t] - shift)) {
      return validation_error("y[" + std::to_string(t) + "] must be finite or NaN (NaN means missing)");
    }
  }
  // A model with one state needs no vectors and goes to the cached scalar loop.
  if (model.is_scalar()) return scalar_loglik(scalar_of(model), ys, shift);
  LoglikSum ll;
  // Several states, one observation component: the general step on a reused 1-vector.
  VectorXd y1(1);
  VectorXd x = model.m0();
  MatrixXd p = model.p0();
  for (double y : ys) {
    y1[0] = y - shift;
    TL_TRY_VOID(general_update(model, y1, x, p, ll));
    general_predict(model, x, p);
  }
  return ll.value();
}

// Takes the bare scalars without validating them as KalmanModel::create does; an innovation
// variance that is not positive and finite is reported by refresh at the first observed row where
// it occurs.
tl_core::Result<double> scalar_loglik(const ScalarStateSpace& s, std::span<const double> ys, double shift) {
  if (ys.empty()) return validation_error("ys must be non-empty");
  for (std::size_t t = 0; t < ys.size(); ++t) {
    if (std::isinf(ys[t] - shift)) {
      return validation_error("y[" + std::to_string(t) + "] must be finite or NaN (NaN means missing)");
    }
  }
  LoglikSum ll;
  double x = s.m0;
  double p = s.p0;
  StepCache c;
  // scalar_update and scalar_predict written out: the steady state runs without a call.
  for (const double yv : ys) {
    const double y = yv - shift;
    if (!std::isnan(y)) {
      if (p != c.p_in) TL_TRY_VOID(refresh(s, p, c));
      apply(s, c, y, x, p, ll);
    }
    // Runs for missing rows too: time passes whether or not something was observed, and the
    // variance changes accordingly.
    scalar_predict(s, x, p);
  }
  return ll.value();
}

tl_core::Result<ScalarFilterArrays> scalar_filter(const ScalarStateSpace& s, std::span<const double> ys) {
  if (ys.empty()) return validation_error("ys must be non-empty");
  for (std::size_t t = 0; t < ys.size(); ++t) {
    if (std::isinf(ys[t])) {
      return validation_error("y[" + std::to_string(t) + "] must be finite or NaN (NaN means missing)");
    }
  }
  const std::size_t n = ys.size();
  ScalarFilterArrays out;
  out.predicted_means.resize(n);
  out.predicted_covs.resize(n);
  out.filtered_means.resize(n);
  out.filtered_covs.resize(n);
  LoglikSum ll;
  StepCache c;
  double x = s.m0;
  double p = s.p0;
  for (std::size_t t = 0; t < n; ++t) {
    // Entry t holds the state before row t is used, and the filtered arrays the state after it; a
    // missing row makes the two equal.
    out.predicted_means[t] = x;
    out.predicted_covs[t] = p;
    TL_TRY_VOID(scalar_update(s, ys[t], x, p, ll, c));
    out.filtered_means[t] = x;
    out.filtered_covs[t] = p;
    scalar_predict(s, x, p);
  }
  out.log_likelihood = ll.value();
  return out;
}

tl_core::Result<std::vector<double>> scalar_smoothed_means(const ScalarStateSpace& s, std::span<const double> ys,
                                                           double shift) {
  if (ys.empty()) return validation_error("ys must be non-empty");
  for (std::size_t t = 0; t < ys.size(); ++t) {
    if (std::isinf(ys[t] - shift)) {
      return validation_error("y[" + std::to_string(t) + "] must be finite or NaN (NaN means missing)");
    }
  }
  const std::size_t n = ys.size();
  // Filter, keeping the four arrays flat; then the backward pass in place of the filtered ones.
  std::vector<double> mp(n), pp(n), mf(n), pf(n);
  // scalar_update requires an accumulator; its total is not used here.
  LoglikSum ll;
  StepCache c;
  double x = s.m0;
  double p = s.p0;
  for (std::size_t t = 0; t < n; ++t) {
    mp[t] = x;
    pp[t] = p;
    TL_TRY_VOID(scalar_update(s, ys[t] - shift, x, p, ll, c));
    mf[t] = x;
    pf[t] = p;
    scalar_predict(s, x, p);
  }
  // Runs from n - 2 down to 0, and not at all for n = 1. The last filtered mean is already the
  // smoothed one, and entry t + 1 has been smoothed by the time step t reads it.
  for (std::size_t t = n - 1; t-- > 0;) {
    TL_TRY_VOID(scalar_smooth_step(s.f, mf[t], pf[t], mp[t + 1], pp[t + 1], mf[t + 1], pf[t + 1], mf[t], pf[t]));
  }
  return mf;
}

// Returns P_f Fᵀ P_p⁻¹, with P_p the prediction made from P_f. An empty result means P_p has no
// Cholesky factor and leaves the error to the caller; rts_smoother and kalman_em both turn it into
// a computation error.
std::optional<MatrixXd> smoother_gain(const MatrixXd& f, const MatrixXd& p_filtered, const MatrixXd& p_predicted_next) {
  const auto l = tl_support::linalg::cholesky_lower(p_predicted_next);
  if (!l) return std::nullopt;
  // The transpose puts the unknown on the right of the symmetric P_p, so one solve replaces an
  // explicit inverse.
  MatrixXd x = (p_filtered * f.transpose()).transpose();
  tl_support::linalg::cholesky_solve_in_place(*l, x);
  return MatrixXd(x.transpose());
}

tl_core::Result<KalmanSmootherResult> rts_smoother(const KalmanModel& model, const KalmanFilterResult& fr) {
  const std::size_t t_len = fr.filtered_means.size();
  if (t_len == 0) return validation_error("filter result must be non-empty");
  if (fr.predicted_means.size() != t_len || fr.predicted_covs.size() != t_len || fr.filtered_covs.size() != t_len) {
    return validation_error("filter result has inconsistent lengths");
  }
  KalmanSmootherResult out;
  // Starting from the filtered moments makes the last entry correct at once, as no later rows
  // exist to refine it; the backward pass overwrites the others.
  out.smoothed_means = fr.filtered_means;
  out.smoothed_covs = fr.filtered_covs;
  if (model.is_scalar()) {
    // The same steps on scalars: the gain is P_f F / P_p through the factor sqrt(P_p).
    const double f = model.f()(0, 0);
    for (std::size_t t = t_len - 1; t-- > 0;) {
      TL_TRY_VOID(scalar_smooth_step(f, fr.filtered_means[t][0], fr.filtered_covs[t](0, 0),
                                     fr.predicted_means[t + 1][0], fr.predicted_covs[t + 1](0, 0),
                                     out.smoothed_means[t + 1][0], out.smoothed_covs[t + 1](0, 0),
                                     out.smoothed_means[t][0], out.smoothed_covs[t](0, 0)));
    }
    return out;
  }
  for (std::size_t t = t_len - 1; t-- > 0;) {
    const auto c = smoother_gain(model.f(), fr.filtered_covs[t], fr.predicted_covs[t + 1]);
    if (!c) return computation_error("RTS smoother failed: predicted covariance not SPD");
    // The correction is how far the smoothed next state lies from its prediction. It reads out at
    // t + 1, so the loop has to run backward, and fr must come from the same model, since F enters
    // the gain.
    out.smoothed_means[t] = fr.filtered_means[t] + *c * (out.smoothed_means[t + 1] - fr.predicted_means[t + 1]);
    const MatrixXd ps =
        fr.filtered_covs[t] + *c * (out.smoothed_covs[t + 1] - fr.predicted_covs[t + 1]) * c->transpose();
    // Symmetrised because the next, earlier step multiplies this covariance again and would pass
    // the rounding asymmetry on.
    out.smoothed_covs[t] = (ps + ps.transpose()) * 0.5;
  }
  return out;
}

}  // namespace tl_inference::timeseries::kalman
