#include "inference/timeseries/em.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "support/cancel.hpp"
#include "support/linalg.hpp"
#include "support/log.hpp"
#include "support/numtext.hpp"

namespace tl_inference::timeseries::em {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using kalman::KalmanModel;
using tl_core::computation_error;
using tl_core::validation_error;

namespace {

constexpr const char* kLogTarget = "tl_inference::timeseries::em";

tl_core::Status validate(const KalmanModel& model, std::size_t t_len, const KalmanEmConfig& c) {
  if (c.max_iter == 0) return validation_error("max_iter must be > 0");
  if (!std::isfinite(c.tol) || !(c.tol > 0.0)) return validation_error("tol must be finite and > 0");
  if (!std::isfinite(c.min_diag) || !(c.min_diag > 0.0)) return validation_error("min_diag must be finite and > 0");
  if (t_len < 2) return validation_error("need at least 2 observations");
  if (c.estimate_f || c.estimate_h) {
    if (model.n_state() != 1 || model.n_obs() != 1) {
      return validation_error("estimate_f/estimate_h currently require n_state=1 and n_obs=1");
    }
    if (c.estimate_h && c.estimate_q) {
      return validation_error("estimate_h requires estimate_q=false (fix Q to break scale degeneracy)");
    }
  }
  return {};
}

// The largest change of an estimated matrix relative to its size (max-norms); 0 for no change.
double relative_change(const MatrixXd& now, const MatrixXd& before) {
  const double change = (now - before).cwiseAbs().maxCoeff();
  if (!(change > 0.0)) return std::isnan(change) ? change : 0.0;
  return change / std::max(now.cwiseAbs().maxCoeff(), before.cwiseAbs().maxCoeff());
}

// EM converges linearly, and near the maximum its steps shrink by a nearly constant rate rho:
// the distance still to go after a step of size d is about d · rho / (1 − rho), far more than
// d when rho is close to 1 (and the log-likelihood change per step is tinier still). So an
// update counts when its projected distance d / (1 − rho) is below tol.
bool projected_within(double d, double d_before, double tol) {
  if (!(d_before > 0.0) || std::isnan(d)) return false;
  const double rho = d / d_before;
  return rho < 1.0 && d <= tol * (1.0 - rho);
}

// A fast mode of the iteration can hide a slow one for a few steps (the rate estimate is then
// the fast one), so the projection must hold for this many updates in a row.
constexpr int kConvergedRun = 3;

// A step that no longer changes anything representable ends the run at once.
bool no_change(double d) { return d <= 4.0 * std::numeric_limits<double>::epsilon(); }

}  // namespace

MatrixXd e_xx(const VectorXd& m, const MatrixXd& p) { return p + m * m.transpose(); }

MatrixXd e_xnext_x(const VectorXd& m_next, const VectorXd& m, const MatrixXd& p_next, const MatrixXd& j) {
  return p_next * j.transpose() + m_next * m.transpose();
}

tl_core::Result<MatrixXd> ensure_spd(std::string_view name, const MatrixXd& a, double min_diag) {
  MatrixXd s = (a + a.transpose()) * 0.5;
  for (Eigen::Index i = 0; i < s.rows(); ++i) {
    if (!std::isfinite(s(i, i))) return validation_error("covariance has non-finite diagonal");
    if (s(i, i) < min_diag) s(i, i) = min_diag;
  }
  if (tl_support::linalg::cholesky_lower(s)) return s;
  const double base = std::max(min_diag, 1e-12);
  double jitter = base;
  for (int attempt = 0; attempt < 20; ++attempt) {
    MatrixXd c = s + jitter * MatrixXd::Identity(s.rows(), s.cols());
    c = (c + c.transpose()) * 0.5;
    if (tl_support::linalg::cholesky_lower(c)) {
      if (jitter >= base * 1e6) {
        tl_support::log::warn(kLogTarget, "kalman_em: ensure_spd(" + std::string(name) + ") required large jitter=" +
                                              tl_support::fmt_float(jitter) + " (base=" + tl_support::fmt_float(base) +
                                              "); EM updates may be unstable");
      }
      return c;
    }
    jitter *= 10.0;
  }
  return computation_error("failed to make covariance SPD (Cholesky never succeeded)");
}

tl_core::Result<KalmanEmResult> kalman_em(const KalmanModel& model, std::span<const VectorXd> ys,
                                          const KalmanEmConfig& config) {
  const std::size_t t_len = ys.size();
  TL_TRY_VOID(validate(model, t_len, config));
  const auto n = static_cast<Eigen::Index>(model.n_state());
  const auto m = static_cast<Eigen::Index>(model.n_obs());
  MatrixXd f = model.f(), q = model.q(), h = model.h(), r = model.r();
  KalmanModel working = model;
  std::vector<double> trace;
  // Relative parameter changes of the last two updates (NaN before there is one).
  double step = std::numeric_limits<double>::quiet_NaN();
  double step_before = step;
  int run = 0;  // consecutive updates whose projected distance is below tol
  for (std::uint64_t k = 0;; ++k) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    const kalman::KalmanFilterResult fr = TL_TRY(kalman::kalman_filter(working, ys));
    trace.push_back(fr.log_likelihood);
    if (k > 0) {
      run = projected_within(step, step_before, config.tol) ? run + 1 : 0;
      if (no_change(step) || run >= kConvergedRun) return KalmanEmResult{std::move(working), std::move(trace), k, true};
    }
    if (k == config.max_iter) return KalmanEmResult{std::move(working), std::move(trace), k, false};
    const MatrixXd f_before = f, h_before = h, q_before = q, r_before = r;

    // E-step.
    const kalman::KalmanSmootherResult sm = TL_TRY(kalman::rts_smoother(working, fr));
    std::vector<MatrixXd> s_tt(t_len), s_next(t_len - 1);
    for (std::size_t t = 0; t < t_len; ++t) s_tt[t] = e_xx(sm.smoothed_means[t], sm.smoothed_covs[t]);
    for (std::size_t t = 0; t + 1 < t_len; ++t) {
      const auto j = kalman::smoother_gain(f, fr.filtered_covs[t], fr.predicted_covs[t + 1]);
      if (!j) return computation_error("RTS smoother failed: predicted covariance not SPD");
      s_next[t] = e_xnext_x(sm.smoothed_means[t + 1], sm.smoothed_means[t], sm.smoothed_covs[t + 1], *j);
    }

    // M-step: F, H, Q, R in this order, each using the ones already updated.
    if (config.estimate_f) {
      double den = 0.0, num = 0.0;
      for (std::size_t t = 0; t + 1 < t_len; ++t) {
        den += s_tt[t](0, 0);
        num += s_next[t](0, 0);
      }
      if (!std::isfinite(den) || !(den > 0.0)) return computation_error("EM estimate_f failed: invalid denominator");
      const double a = num / den;
      if (!std::isfinite(a)) return computation_error("EM estimate_f failed: non-finite a");
      f(0, 0) = a;
    }
    if (config.estimate_h) {
      double den = 0.0, num = 0.0;
      for (std::size_t t = 0; t < t_len; ++t) {
        if (std::isnan(ys[t][0])) continue;
        den += s_tt[t](0, 0);
        num += ys[t][0] * sm.smoothed_means[t][0];
      }
      if (!std::isfinite(den) || !(den > 0.0)) return computation_error("EM estimate_h failed: invalid denominator");
      const double hv = num / den;
      if (!std::isfinite(hv)) return computation_error("EM estimate_h failed: non-finite h");
      h(0, 0) = hv;
    }
    if (config.estimate_q) {
      MatrixXd acc = MatrixXd::Zero(n, n);
      for (std::size_t t = 1; t < t_len; ++t) {
        acc +=
            s_tt[t] - f * s_next[t - 1].transpose() - s_next[t - 1] * f.transpose() + f * s_tt[t - 1] * f.transpose();
      }
      q = TL_TRY(ensure_spd("Q", acc * (1.0 / static_cast<double>(t_len - 1)), config.min_diag));
    }
    if (config.estimate_r) {
      // H may just have changed: reduce each row against a model carrying it.
      MatrixXd sum = MatrixXd::Zero(m, m), count = MatrixXd::Zero(m, m);
      bool any = false;
      for (std::size_t t = 0; t < t_len; ++t) {
        std::vector<Eigen::Index> o;
        for (Eigen::Index i = 0; i < m; ++i)
          if (!std::isnan(ys[t][i])) o.push_back(i);
        if (o.empty()) continue;
        any = true;
        const auto kk = static_cast<Eigen::Index>(o.size());
        VectorXd resid(kk);
        MatrixXd h_o(kk, n);
        for (Eigen::Index a = 0; a < kk; ++a) {
          h_o.row(a) = h.row(o[a]);
          resid[a] = ys[t][o[a]];
        }
        resid -= h_o * sm.smoothed_means[t];
        const MatrixXd contrib = resid * resid.transpose() + h_o * sm.smoothed_covs[t] * h_o.transpose();
        for (Eigen::Index a = 0; a < kk; ++a) {
          for (Eigen::Index b = 0; b < kk; ++b) {
            sum(o[a], o[b]) += contrib(a, b);
            count(o[a], o[b]) += 1.0;
          }
        }
      }
      if (!any) return validation_error("cannot estimate R: all observations are missing");
      MatrixXd rn = r;
      for (Eigen::Index i = 0; i < m; ++i)
        for (Eigen::Index j = 0; j < m; ++j)
          if (count(i, j) > 0.0) rn(i, j) = sum(i, j) / count(i, j);
      r = TL_TRY(ensure_spd("R", rn, config.min_diag));
    }
    working = TL_TRY(KalmanModel::create(f, q, h, r, model.m0(), model.p0()));
    // The step: the largest relative change of an estimated matrix (NaN stays NaN).
    step_before = step;
    step = 0.0;
    const auto account = [&step](bool estimated, const MatrixXd& now, const MatrixXd& before) {
      if (!estimated) return;
      const double d = relative_change(now, before);
      step = std::isnan(d) || std::isnan(step) ? std::numeric_limits<double>::quiet_NaN() : std::max(step, d);
    };
    account(config.estimate_f, f, f_before);
    account(config.estimate_h, h, h_before);
    account(config.estimate_q, q, q_before);
    account(config.estimate_r, r, r_before);
  }
}

}  // namespace tl_inference::timeseries::em
