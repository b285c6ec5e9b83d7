/*
 * Evaluates and fits four volatility models: GARCH, GJR-GARCH and EGARCH through explicit variance
 * recursions, and stochastic volatility through a scalar Kalman filter. A fit divides the series
 * by its scale, minimises a negative log-likelihood objective, maps the optimum back to the data's
 * units and evaluates the likelihood again there. The three recursion objectives compute the
 * gradient in the same pass as the value and leave it in a cache, so a gradient request at the
 * same point needs no second pass. Inadmissible parameters become kPenalty inside the objectives
 * but an error in the public likelihood functions.
 */
#include "inference/timeseries/volatility.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/checks.hpp"
#include "support/numeric.hpp"

namespace tl_inference::timeseries::volatility {

using tl_core::validation_error;
using Bound = optimizer::Bound;

namespace {

constexpr double kLn2Pi = kalman::kLn2Pi;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kAbsZMean = 0.7978845608028654;  // E|z| = sqrt(2/pi)

// The fits run this before they compute a scale or a mean, both of which divide by the series
// length.
tl_core::Status check_series(std::span<const double> ys) {
  if (ys.empty()) return validation_error("y must be non-empty");
  TL_TRY_VOID(tl_core::check_finite({}, "y", ys, tl_core::FiniteText::MustBe));
  return {};
}

// Sample mean and population variance.
std::pair<double, double> mean_var(std::span<const double> ys, double shift) {
  // The variance is taken about the mean of the shifted values, so rounding aside it does not
  // depend on shift: for 1 and 3 with shift 1 the mean is 1 and the variance 1, with shift 0 they
  // are 2 and 1.
  double sum = 0.0;
  for (double y : ys) sum += y - shift;
  const double mean = sum / static_cast<double>(ys.size());
  double ss = 0.0;
  for (double y : ys) {
    const double d = (y - shift) - mean;
    ss += d * d;
  }
  return {mean, ss / static_cast<double>(ys.size())};
}

// The variance guard: non-finite or non-positive candidates become the fallback, and every
// value is raised to the floor. A NaN min_var gives floor 0 and fallback 1e-12.
struct Guard {
  // The two differ when min_var is below 1e-12: with min_var = 0 a candidate of 1e-20 passes
  // unchanged, while 0, NaN or infinity becomes 1e-12. With min_var = 1e-8 both are 1e-8.
  double floor, fallback;
  explicit Guard(double min_var) : floor(min_var > 0.0 ? min_var : 0.0), fallback(min_var > 1e-12 ? min_var : 1e-12) {}
  double operator()(double v) const { return std::max(std::isfinite(v) && v > 0.0 ? v : fallback, floor); }
};

// Parameters of both variance recursions; GARCH has gamma = 0.
struct GarchPoint {
  // gamma is added to alpha for residuals strictly below zero. The field order is also the order
  // of the five gradient entries in the pass.
  double mu, omega, alpha, gamma, beta;
};

// Carries two variances: hv, cleaned by the guard, feeds the likelihood, and hg, with the floor
// rule alone, feeds the gradient. dh holds the derivatives of hg by the five parameters and g sums
// the gradient. Without Grad that work is compiled out.
template <bool Grad>
double garch_pass_impl(std::span<const double> ys, const GarchPoint& p, double d, const Guard& guard, double* h_out,
                       double* grad) {
  const std::size_t n = ys.size();
  double hv, hg;
  std::array<double, 5> dh{};
  // The recursion starts at its stationary variance omega / d, which depends on the parameters and
  // so has derivatives of its own. For omega = 0.1, alpha = 0.05, beta = 0.9, d is 0.05, the start
  // is 2, and dh is 20 for omega and 40 for alpha and beta. gamma enters d at half weight, hence
  // its factor 0.5.
  if (d > 1e-12) {
    hv = guard(p.omega / d);
    hg = std::max(p.omega / d, guard.fallback);
    dh[1] = 1.0 / d;
    dh[2] = p.omega / (d * d);
    dh[3] = 0.5 * p.omega / (d * d);
    dh[4] = dh[2];
  } else {
    // With persistence at or above about 1 there is no usable stationary variance, so the spread
    // of the data stands in. It does not vary with the parameters, and dh stays zero.
    const double var = mean_var(ys, p.mu).second;
    hv = guard(var);
    hg = std::max(var, guard.fallback);
  }
  std::array<double, 5> g{};
  double ll = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double e = ys[t] - p.mu;
    const double e2 = e * e;
    if (h_out != nullptr) h_out[t] = hv;
    ll += -0.5 * (e2 / hv + std::log(hv) + kLn2Pi);
    if constexpr (Grad) {
      const double inv = 1.0 / hg;
      // dl is the derivative of this term of the negative log-likelihood by the variance. mu also
      // acts directly through the residual, which adds -e / h to its entry.
      const double dl = 0.5 * (inv - e2 * inv * inv);
      g[0] += dl * dh[0] - e * inv;
      g[1] += dl * dh[1];
      g[2] += dl * dh[2];
      g[3] += dl * dh[3];
      g[4] += dl * dh[4];
    }
    // The variance computed below belongs to step t + 1, so the last observation has none to
    // produce.
    if (t + 1 == n) break;
    const double neg = e < 0.0 ? 1.0 : 0.0;
    const double shock = p.omega + p.alpha * e2 + p.gamma * e2 * neg;
    const double raw_v = shock + p.beta * hv;
    if constexpr (Grad) {
      // Away from the floor both paths are the raw value; they differ only where one of them
      // is floored (or the guard replaces a non-finite value).
      const double raw_g = hg == hv ? raw_v : shock + p.beta * hg;
      // Written as a negation so that a NaN also lands here. A floored variance is a constant, so
      // its derivatives are cleared and the history before it stops contributing.
      if (!(raw_g >= guard.floor)) {
        dh.fill(0.0);
        hg = guard.floor;
      } else {
        // These lines differentiate the recursion: the direct effect of the parameter plus beta
        // times the previous derivative. The beta entry needs the variance of step t, so hg is
        // replaced last.
        dh[0] = -2.0 * e * (p.alpha + p.gamma * neg) + p.beta * dh[0];
        dh[1] = 1.0 + p.beta * dh[1];
        dh[2] = e2 + p.beta * dh[2];
        dh[3] = e2 * neg + p.beta * dh[3];
        dh[4] = hg + p.beta * dh[4];
        hg = raw_g;
      }
    }
    // hv must change after the gradient block, which compares the step t values of hg and hv.
    hv = guard(raw_v);
  }
  // Five entries are written whatever the model, so grad needs room for five; GARCH callers pass a
  // local buffer and drop gamma afterwards.
  if constexpr (Grad) std::copy(g.begin(), g.end(), grad);
  return ll;
}

// One pass over the series at a valid point: returns the log-likelihood; fills h (when given)
// with the guarded variance path and grad (when given, order mu, omega, alpha, gamma, beta)
// with the derivative of the negative log-likelihood. The gradient follows the recursion
// with its own floor rule, so it keeps its own variance path where the guard and the floor
// differ (the two coincide away from the floor).
double garch_pass(std::span<const double> ys, const GarchPoint& p, double d, const Guard& guard, double* h_out,
                  double* grad) {
  return grad != nullptr ? garch_pass_impl<true>(ys, p, d, guard, h_out, grad)
                         : garch_pass_impl<false>(ys, p, d, guard, h_out, nullptr);
}

// Checks of garch11_loglik on the parameters and limits (the series is checked apart).
tl_core::Status check_garch(std::span<const double> params, double limit) {
  // The entries are read by fixed index, so callers check that there are four before calling.
  TL_TRY_VOID(tl_core::check_finite({}, "params", params, tl_core::FiniteText::MustBe));
  const double omega = params[1], alpha = params[2], beta = params[3];
  if (!(omega > 0.0) || alpha < 0.0 || beta < 0.0) {
    return validation_error("omega must be >0 and alpha/beta must be >=0");
  }
  // The negated form also rejects a NaN limit. The sum test below refuses equality: alpha = 0.05
  // and beta = 0.9 need a limit above 0.95.
  if (!(limit > 0.0 && limit < 1.0)) return validation_error("alpha_beta_max must be finite and in (0,1)");
  if (alpha + beta >= limit) return validation_error("alpha+beta violates alpha_beta_max");
  return {};
}

// Needs five entries, which callers check first. gamma counts at half weight, as in gjr_d: alpha =
// 0.05, gamma = 0.1 and beta = 0.85 give a persistence of 0.95.
tl_core::Status check_gjr(std::span<const double> params, double limit) {
  TL_TRY_VOID(tl_core::check_finite({}, "params", params, tl_core::FiniteText::MustBe));
  const double omega = params[1], alpha = params[2], gamma = params[3], beta = params[4];
  if (!(omega > 0.0) || alpha < 0.0 || gamma < 0.0 || beta < 0.0) {
    return validation_error("omega must be >0 and alpha/gamma/beta must be >=0");
  }
  if (gamma * 0.5 + (alpha + beta) >= limit) return validation_error("alpha + beta + gamma/2 violates persistence_max");
  return {};
}

// The fourth entry is beta in the GARCH order but gamma in the GJR order, so the two layouts must
// not be mixed.
GarchPoint garch_point(std::span<const double> x) { return {x[0], x[1], x[2], 0.0, x[3]}; }
GarchPoint gjr_point(std::span<const double> x) { return {x[0], x[1], x[2], x[3], x[4]}; }
// One minus the persistence, the divisor of the stationary variance. The sum is grouped as in the
// limit check, so both see the same rounding.
double garch_d(const GarchPoint& p) { return 1.0 - (p.alpha + p.beta); }
double gjr_d(const GarchPoint& p) { return 1.0 - (p.gamma * 0.5 + (p.alpha + p.beta)); }

// Gradient in the model's own order from the five-entry pass gradient.
void pack_garch(const std::array<double, 5>& g5, std::span<double> grad) {
  // Entry 3 of the pass gradient belongs to gamma, which GARCH lacks; beta moves from 4 to 3.
  grad[0] = g5[0];
  grad[1] = g5[1];
  grad[2] = g5[2];
  grad[3] = g5[4];
}

// ---- EGARCH ----

double egarch_pass(std::span<const double> ys, std::span<const double> x, double* h_out, double* grad) {
  // The recursion runs on the log-variance g, so the variance is positive without sign constraints
  // on the parameters. dg carries the derivatives of g from step to step, and acc sums the
  // gradient of the negative log-likelihood.
  const double mu = x[0], omega = x[1], alpha = x[2], gamma = x[3], beta = x[4];
  const std::size_t n = ys.size();
  // The start is the stationary log-variance omega / (1 - beta): omega = -0.1 and beta = 0.95 give
  // -2, with derivatives 20 by omega and -40 by beta. When beta is within 1e-12 of 1 that quotient
  // is unusable and g starts at omega.
  const bool regular = std::fabs(1.0 - beta) > 1e-12;
  const double r0 = regular ? omega / (1.0 - beta) : omega;
  double g = std::clamp(r0, -50.0, 50.0);
  // Derivatives of g_t in the order mu, omega, alpha, gamma, beta.
  std::array<double, 5> dg{};
  // A start cut off by the clamp is constant, so its derivatives stay zero.
  if (!(std::fabs(r0) > 50.0)) {
    dg[1] = regular ? 1.0 / (1.0 - beta) : 1.0;
    dg[4] = regular ? omega / ((1.0 - beta) * (1.0 - beta)) : 0.0;
  }
  std::array<double, 5> acc{};
  double ll = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double e = ys[t] - mu;
    // exp(-50) is about 1.9e-22, above this floor, so a g inside the clamp passes unchanged and g
    // can serve as ln h in the likelihood term.
    const double h = std::max(std::exp(g), 1e-30);
    if (h_out != nullptr) h_out[t] = h;
    ll += -0.5 * (g + kLn2Pi + e * e / h);
    if (grad != nullptr) {
      // Here dl is the derivative by the log-variance, not by the variance as in the GARCH pass.
      // The line after the loop adds the direct effect of mu on the residual.
      const double dl = 0.5 * (1.0 - e * e / h);
      for (int k = 0; k < 5; ++k) acc[k] += dl * dg[k];
      acc[0] += -e / h;
    }
    if (t + 1 == n) break;
    const double s = std::sqrt(h);
    const double z = e / s;
    const double az = std::fabs(z);
    const double r = beta * g + omega + gamma * z + alpha * (az - kAbsZMean);
    if (grad != nullptr) {
      // Beyond the clamp the next g is a constant, so the derivative chain restarts from zero.
      if (std::fabs(r) > 50.0) {
        dg.fill(0.0);
      } else {
        // The slope of |z| is taken as 0 at z = 0, where it has none.
        const double sign = z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : 0.0);
        const double big_g = gamma + alpha * sign;
        // k is the derivative of the next g by the current one. Besides beta it counts that z
        // shrinks as g grows, at rate -z / 2: beta = 0.95, z = 2, gamma = -0.05 and alpha = 0.1
        // give 0.95 - 0.05 = 0.9.
        const double k = beta - 0.5 * z * big_g;
        dg[0] = -big_g / s + k * dg[0];
        dg[1] = 1.0 + k * dg[1];
        dg[2] = (az - kAbsZMean) + k * dg[2];
        dg[3] = z + k * dg[3];
        dg[4] = g + k * dg[4];
      }
    }
    // Comes after the derivatives because the beta entry uses g of step t.
    g = std::clamp(r, -50.0, 50.0);
  }
  if (grad != nullptr) std::copy(acc.begin(), acc.end(), grad);
  return ll;
}

// The series' scale s: its population standard deviation, |y| for a series without spread,
// 1 for a series of zeros. Taken on y / max|y| so that no square overflows or underflows.
double series_scale(std::span<const double> ys) {
  // For a finite series the result is above zero, so the fits can divide by it and take its
  // logarithm.
  double m = 0.0;
  for (double y : ys) m = std::max(m, std::fabs(y));
  if (!(m > 0.0)) return 1.0;
  const double n = static_cast<double>(ys.size());
  double sum = 0.0;
  for (double y : ys) sum += y / m;
  const double mean = sum / n;
  double ss = 0.0;
  for (double y : ys) {
    const double d = y / m - mean;
    ss += d * d;
  }
  const double sd = m * std::sqrt(ss / n);
  // For 3, 3, 3 the spread is 0 and the scale is 3, which turns the series into ones.
  return sd > 0.0 ? sd : m;
}

// The fits run on y / s, so that the optimizer's tolerances and steps, the start and the
// bounds mean the same in any units; the result is mapped back exactly.
std::vector<double> standardised(std::span<const double> ys, double s) {
  std::vector<double> z(ys.size());
  for (std::size_t t = 0; t < ys.size(); ++t) z[t] = ys[t] / s;
  return z;
}

// The optimizer's outcome on the standardised series in the data's units: x the mapped point,
// nll the objective there, nll_shift what the change of units adds to the negative
// log-likelihood, grad_factor the derivative of each standardised parameter by its own.
void to_data_units(OptimizationResult& opt, std::vector<double> x, double nll, double nll_shift,
                   std::span<const double> grad_factor) {
  opt.x = std::move(x);
  opt.fval = nll;
  // A cost of kPenalty marks a rejected start and is not a likelihood, so the change of units does
  // not apply to it.
  if (opt.initial_cost < kPenalty) opt.initial_cost += nll_shift;
  if (opt.final_gradient && opt.final_gradient->size() == grad_factor.size()) {
    // Chain rule: with s = 2 and mu_z = mu / s the factor is 0.5, so a standardised slope of 3
    // becomes 1.5 per data unit.
    for (std::size_t i = 0; i < grad_factor.size(); ++i) (*opt.final_gradient)[i] *= grad_factor[i];
  }
}

}  // namespace

// ---- gradient cache ---------------------------------------------------------------------------

namespace detail {

// Hits need exact equality in each coordinate, since a gradient from a nearby point would be
// wrong. The lock covers comparison and copy, so a concurrent put cannot mix two points.
bool GradCache::get(std::span<const double> x, std::span<double> grad) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (n_ != x.size() || n_ != grad.size()) return false;
  for (std::size_t i = 0; i < n_; ++i)
    if (x_[i] != x[i]) return false;
  std::copy_n(g_.begin(), n_, grad.begin());
  return true;
}

// Holds a single point, and a new one overwrites the last. Points longer than the storage are
// truncated, and get then misses on the length. grad must have at least as many entries as are
// kept.
void GradCache::put(std::span<const double> x, std::span<const double> grad) const {
  std::lock_guard<std::mutex> lock(mu_);
  n_ = std::min(x.size(), x_.size());
  std::copy_n(x.begin(), n_, x_.begin());
  std::copy_n(grad.begin(), n_, g_.begin());
}

}  // namespace detail

// ---- GARCH(1,1) ---------------------------------------------------------------------------------

tl_core::Result<std::pair<double, std::vector<double>>> garch11_loglik(std::span<const double> ys,
                                                                       std::span<const double> params,
                                                                       double alpha_beta_max, double min_var) {
  // The length is checked before check_garch, which indexes the parameters directly. The returned
  // path is the guarded variance, one entry per observation.
  TL_TRY_VOID(check_series(ys));
  if (params.size() != 4) return validation_error("expected 4 params (mu, omega, alpha, beta)");
  TL_TRY_VOID(check_garch(params, alpha_beta_max));
  const GarchPoint p = garch_point(params);
  std::vector<double> h(ys.size());
  const double ll = garch_pass(ys, p, garch_d(p), Guard(min_var), h.data(), nullptr);
  return std::pair{ll, std::move(h)};
}

// series_valid_ reads the member ys_, not the moved-from argument, which requires ys_ to be
// declared before it in the class. An unusable series raises no error here; eval answers it with
// kPenalty.
Garch11Objective::Garch11Objective(std::vector<double> ys, double alpha_beta_max, double min_var)
    : ys_(std::move(ys)),
      series_valid_(!ys_.empty() && tl_support::all_finite(ys_)),
      limit_(alpha_beta_max),
      min_var_(min_var) {}

// A wrong parameter count is a caller's mistake and returns an error, while an inadmissible point
// returns the penalty so that a search can carry on from it.
tl_core::Result<double> Garch11Objective::eval(std::span<const double> x) const {
  if (x.size() != 4) return validation_error("expected 4 params (mu, omega, alpha, beta)");
  if (!series_valid_ || !check_garch(x, limit_)) return kPenalty;
  const GarchPoint p = garch_point(x);
  std::array<double, 5> g5{};
  const double ll = garch_pass(ys_, p, garch_d(p), Guard(min_var_), nullptr, g5.data());
  std::array<double, 4> g{};
  pack_garch(g5, g);
  cache_.put(x, g);
  return -ll;
}

tl_core::Status Garch11Objective::gradient(std::span<const double> x, std::span<double> grad) const {
  if (x.size() != 4) return validation_error("expected 4 params (mu, omega, alpha, beta)");
  const bool valid = tl_support::all_finite(x) && x[1] > 0.0 && x[2] >= 0.0 && x[3] >= 0.0 && !(limit_ <= x[2] + x[3]);
  // Outside the admissible region the recursion's derivative has no meaning, so the slope is taken
  // numerically from eval. This test repeats the parameter conditions of check_garch and must
  // change with them.
  if (!valid || ys_.empty()) return optimizer::central_difference_gradient(*this, x, grad);
  // Usually eval has just run at this x. On a miss the pass is repeated for its gradient alone,
  // and the result is not stored.
  if (cache_.get(x, grad)) return {};
  const GarchPoint p = garch_point(x);
  std::array<double, 5> g5{};
  garch_pass(ys_, p, garch_d(p), Guard(min_var_), nullptr, g5.data());
  pack_garch(g5, grad);
  return {};
}

tl_core::Result<std::pair<double, std::vector<double>>> gjr_garch11_loglik(std::span<const double> ys,
                                                                           std::span<const double> params,
                                                                           double persistence_max, double min_var) {
  if (ys.empty()) return validation_error("y must be non-empty");
  if (params.size() != 5) return validation_error("expected 5 params (mu, omega, alpha, gamma, beta)");
  // Comes after the length check because it reads five entries by index.
  TL_TRY_VOID(check_gjr(params, persistence_max));
  const GarchPoint p = gjr_point(params);
  std::vector<double> h(ys.size());
  const double ll = garch_pass(ys, p, gjr_d(p), Guard(min_var), h.data(), nullptr);
  return std::pair{ll, std::move(h)};
}

tl_core::Result<double> GjrGarch11Objective::eval(std::span<const double> x) const {
  if (x.size() != 5) return validation_error("expected 5 params (mu, omega, alpha, gamma, beta)");
  if (ys_.empty() || !check_gjr(x, limit_)) return kPenalty;
  const GarchPoint p = gjr_point(x);
  // The pass already uses this model's parameter order, so its gradient is cached without
  // repacking.
  std::array<double, 5> g{};
  const double ll = garch_pass(ys_, p, gjr_d(p), Guard(min_var_), nullptr, g.data());
  cache_.put(x, g);
  return -ll;
}

tl_core::Status GjrGarch11Objective::gradient(std::span<const double> x, std::span<double> grad) const {
  if (x.size() != 5) return validation_error("expected 5 params (mu, omega, alpha, gamma, beta)");
  const bool valid = tl_support::all_finite(x) && x[1] > 0.0 && x[2] >= 0.0 && x[3] >= 0.0 && x[4] >= 0.0 &&
                     !(limit_ <= x[3] * 0.5 + (x[2] + x[4]));
  // The conditions above mirror check_gjr, including the half weight of gamma, and must stay in
  // step with it.
  if (!valid || ys_.empty()) return optimizer::central_difference_gradient(*this, x, grad);
  if (cache_.get(x, grad)) return {};
  const GarchPoint p = gjr_point(x);
  // The pass writes five values straight into grad, so the caller's span must hold five.
  garch_pass(ys_, p, gjr_d(p), Guard(min_var_), nullptr, grad.data());
  return {};
}

tl_core::Result<Garch11Fit> garch11_fit(std::span<const double> ys, const Garch11Config& config) {
  TL_TRY_VOID(check_series(ys));
  // On z = y / s: mu / s, omega / s², alpha and beta unchanged; the floor follows the data.
  const double s = series_scale(ys);
  const double s2 = s * s;
  std::vector<double> z = standardised(ys, s);
  const auto [mean, var] = mean_var(z, 0.0);
  // A configured start is in the data's units and is scaled like the series. The default has
  // persistence 0.95, so for var = 1 its omega of 0.1 gives a stationary variance of 2.
  const std::array<double, 4> x0 = config.init ? std::array<double, 4>{(*config.init)[0] / s, (*config.init)[1] / s2,
                                                                       (*config.init)[2], (*config.init)[3]}
                                               : std::array<double, 4>{mean, 0.1 * std::max(var, 1e-12), 0.05, 0.9};
  // A box cannot express the limit on alpha + beta: 0.6 and 0.6 both lie inside, yet their sum of
  // 1.2 makes eval return the penalty.
  const std::array<Bound, 4> bounds{Bound{-kInf, kInf}, Bound{1e-12, kInf}, Bound{0.0, 0.999999}, Bound{0.0, 0.999999}};
  // Variances shrink by s², so the floor does too: min_var = 1e-8 with s = 0.01 becomes 1e-4. z is
  // moved away here, after its mean and variance were taken.
  const Garch11Objective objective(std::move(z), config.alpha_beta_max, config.min_var / s2);
  OptimizationResult opt = TL_TRY(config.optimizer.minimize(objective, x0, bounds));
  std::vector<double> x{opt.x[0] * s, opt.x[1] * s2, opt.x[2], opt.x[3]};
  // Evaluating on the original series yields the variance path and likelihood in data units. It
  // also applies the parameter checks again, so an inadmissible optimum ends the fit with an
  // error.
  auto [ll, h] = TL_TRY(garch11_loglik(ys, x, config.alpha_beta_max, config.min_var));
  // Scaling by s divides each observation's density by s, which adds ln s per observation to the
  // negative log-likelihood: 1000 observations with s = 0.01 add about -4605.
  const double n_log_s = static_cast<double>(ys.size()) * std::log(s);
  const std::array<double, 4> grad_factor{1.0 / s, 1.0 / s2, 1.0, 1.0};
  to_data_units(opt, std::move(x), -ll, n_log_s, grad_factor);
  Garch11Fit fit;
  fit.mu = opt.x[0];
  fit.omega = opt.x[1];
  fit.alpha = opt.x[2];
  fit.beta = opt.x[3];
  fit.conditional_variance = std::move(h);
  fit.log_likelihood = ll;
  // Moved last, because the parameters above are read from opt.x.
  fit.optimization = std::move(opt);
  return fit;
}

// Takes the same route as garch11_fit with gamma as a fourth coefficient; gamma, like alpha and
// beta, is free of units and is not scaled.
tl_core::Result<GjrGarch11Fit> gjr_garch11_fit(std::span<const double> ys, const GjrGarch11Config& config) {
  TL_TRY_VOID(check_series(ys));
  const double s = series_scale(ys);
  const double s2 = s * s;
  std::vector<double> z = standardised(ys, s);
  const auto [mean, var] = mean_var(z, 0.0);
  // The default persistence is 0.03 + 0.05 / 2 + 0.9 = 0.955, so for var = 1 the recursion starts
  // near 0.1 / 0.045 = 2.22.
  const std::array<double, 5> x0 = config.init
                                       ? std::array<double, 5>{(*config.init)[0] / s, (*config.init)[1] / s2,
                                                               (*config.init)[2], (*config.init)[3], (*config.init)[4]}
                                       : std::array<double, 5>{mean, 0.1 * std::max(var, 1e-12), 0.03, 0.05, 0.9};
  const std::array<Bound, 5> bounds{Bound{-kInf, kInf}, Bound{1e-12, kInf}, Bound{0.0, 0.999999}, Bound{0.0, 0.999999},
                                    Bound{0.0, 0.999999}};
  const GjrGarch11Objective objective(std::move(z), config.persistence_max, config.min_var / s2);
  OptimizationResult opt = TL_TRY(config.optimizer.minimize(objective, x0, bounds));
  std::vector<double> x{opt.x[0] * s, opt.x[1] * s2, opt.x[2], opt.x[3], opt.x[4]};
  auto [ll, h] = TL_TRY(gjr_garch11_loglik(ys, x, config.persistence_max, config.min_var));
  const double n_log_s = static_cast<double>(ys.size()) * std::log(s);
  const std::array<double, 5> grad_factor{1.0 / s, 1.0 / s2, 1.0, 1.0, 1.0};
  to_data_units(opt, std::move(x), -ll, n_log_s, grad_factor);
  GjrGarch11Fit fit;
  fit.mu = opt.x[0];
  fit.omega = opt.x[1];
  fit.alpha = opt.x[2];
  fit.gamma = opt.x[3];
  fit.beta = opt.x[4];
  fit.conditional_variance = std::move(h);
  fit.log_likelihood = ll;
  fit.optimization = std::move(opt);
  return fit;
}

// ---- EGARCH(1,1) ---------------------------------------------------------------------------------

tl_core::Result<std::pair<double, std::vector<double>>> egarch11_loglik(std::span<const double> ys,
                                                                        std::span<const double> params) {
  if (ys.empty()) return validation_error("y must be non-empty");
  if (params.size() != 5) return validation_error("expected 5 params (mu, omega, alpha, gamma, beta)");
  // Finite values are the sole condition on the parameters: the exponential keeps the variance
  // positive, and the clamp bounds the log-variance even for |beta| >= 1.
  TL_TRY_VOID(tl_core::check_finite({}, "params", params, tl_core::FiniteText::MustBe));
  std::vector<double> h(ys.size());
  const double ll = egarch_pass(ys, params, h.data(), nullptr);
  return std::pair{ll, std::move(h)};
}

tl_core::Result<double> Egarch11Objective::eval(std::span<const double> x) const {
  if (x.size() != 5) return validation_error("expected 5 params (mu, omega, alpha, gamma, beta)");
  // No region besides non-finite points is penalised, since the recursion accepts any finite
  // parameters.
  if (ys_.empty() || !tl_support::all_finite(x)) return kPenalty;
  std::array<double, 5> g{};
  const double ll = egarch_pass(ys_, x, nullptr, g.data());
  cache_.put(x, g);
  return -ll;
}

tl_core::Status Egarch11Objective::gradient(std::span<const double> x, std::span<double> grad) const {
  if (x.size() != 5) return validation_error("expected 5 params (mu, omega, alpha, gamma, beta)");
  // The analytic path covers every finite point, so numerical differences remain for non-finite
  // points and an empty series.
  if (!tl_support::all_finite(x) || ys_.empty()) return optimizer::central_difference_gradient(*this, x, grad);
  if (cache_.get(x, grad)) return {};
  egarch_pass(ys_, x, nullptr, grad.data());
  return {};
}

tl_core::Result<Egarch11Fit> egarch11_fit(std::span<const double> ys, const Egarch11Config& config) {
  TL_TRY_VOID(check_series(ys));
  // On z = y / s the log-variance is g − 2 ln s: mu / s, omega − 2 ln s · (1 − beta), the
  // other coefficients unchanged.
  const double s = series_scale(ys);
  const double two_log_s = 2.0 * std::log(s);
  std::vector<double> z = standardised(ys, s);
  const auto [mean, var] = mean_var(z, 0.0);
  constexpr double kOneMinusBeta = 1.0 - 0.95;  // 0.050000000000000044
  // omega is chosen so that omega / (1 - beta) equals the log of the sample variance, which makes
  // the recursion start at the spread of the data.
  std::array<double, 5> x0{mean, kOneMinusBeta * std::log(std::max(var, 1e-12)), 0.1, -0.05, 0.95};
  if (config.init) {
    const auto& v = *config.init;
    // omega moves with beta: for s = 0.01, 2 ln s is about -9.21, so omega = -0.5 with beta = 0.95
    // becomes about -0.04. Its stationary log-variance goes from -10 to -0.79, a shift of 9.21 as
    // required.
    x0 = {v[0] / s, v[1] - two_log_s * (1.0 - v[4]), v[2], v[3], v[4]};
  }
  // Only beta is bounded; staying off ±1 keeps 1 - beta at 1e-6 or more, so the start is the
  // stationary one.
  const std::array<Bound, 5> bounds{Bound{-kInf, kInf}, Bound{-kInf, kInf}, Bound{-kInf, kInf}, Bound{-kInf, kInf},
                                    Bound{-0.999999, 0.999999}};
  const Egarch11Objective objective(std::move(z));
  OptimizationResult opt = TL_TRY(config.optimizer.minimize(objective, x0, bounds));
  const double beta = opt.x[4];
  // Inverts the mapping of the start, using the fitted beta because the omega shift depends on it.
  std::vector<double> x{opt.x[0] * s, opt.x[1] + two_log_s * (1.0 - beta), opt.x[2], opt.x[3], beta};
  auto [ll, h] = TL_TRY(egarch11_loglik(ys, x));
  // omega_z depends on beta: its share of the beta derivative is added before the scaling.
  if (opt.final_gradient && opt.final_gradient->size() == 5)
    (*opt.final_gradient)[4] += two_log_s * (*opt.final_gradient)[1];
  const double n_log_s = static_cast<double>(ys.size()) * std::log(s);
  const std::array<double, 5> grad_factor{1.0 / s, 1.0, 1.0, 1.0, 1.0};
  to_data_units(opt, std::move(x), -ll, n_log_s, grad_factor);
  Egarch11Fit fit;
  fit.mu = opt.x[0];
  fit.omega = opt.x[1];
  fit.alpha = opt.x[2];
  fit.gamma = opt.x[3];
  fit.beta = opt.x[4];
  fit.conditional_variance = std::move(h);
  fit.log_likelihood = ll;
  fit.optimization = std::move(opt);
  return fit;
}

// ---- stochastic volatility ---------------------------------------------------------------------

namespace {

bool valid_log_eps(double log_eps) { return std::isfinite(log_eps) && log_eps >= 0.0; }

// Parameters of an AR(1) log-variance: mu its level, phi its persistence, q the variance of its
// innovations and p0 the variance of the first state about mu.
struct SvModel {
  double mu, phi, q, p0;
};

// The checks of the objective's likelihood and of KalmanModel::ar1 on its arguments.
tl_core::Result<SvModel> sv_model(std::span<const double> params, double log_eps) {
  const double mu = params[0], phi = params[1], sigma = params[2];
  if (!std::isfinite(mu) || !std::isfinite(phi) || !std::isfinite(sigma)) {
    return validation_error("params must be finite");
  }
  if (!(sigma > 0.0)) return validation_error("sigma must be > 0");
  if (!(std::fabs(phi) < 1.0)) return validation_error("|phi| must be < 1");
  if (!valid_log_eps(log_eps)) return validation_error("log_eps must be finite and >=0");
  const double q = sigma * sigma;
  // Stationary variance of the state: phi = 0.9 and sigma = 0.2 give q = 0.04 and p0 = 0.04 /
  // 0.19, about 0.21.
  double p0 = q / std::max(1.0 - phi * phi, 1e-12);
  // If q is finite but the quotient overflows, the model goes on with a start variance of 1. If
  // sigma² itself underflows to 0 or overflows, the q test below reports it.
  if (std::isnan(p0) || p0 == kInf || p0 == 0.0) p0 = 1.0;
  if (!std::isfinite(q) || !(q > 0.0)) return validation_error("q must be finite and > 0");
  if (!std::isfinite(p0) || !(p0 > 0.0)) return validation_error("p0 must be finite and > 0");
  return SvModel{mu, phi, q, p0};
}

}  // namespace

tl_core::Result<SvLogChi2Objective::Loglik> SvLogChi2Objective::loglik(std::span<const double> params) const {
  if (params.size() != 3) return validation_error("expected 3 params (mu, phi, sigma)");
  const SvModel sv = TL_TRY(sv_model(params, log_eps_));
  // The state is the deviation of the log-variance from mu, hence the prior mean 0 and the
  // observations x - mu. The model and observations are returned with the likelihood so that a
  // caller can run the smoother on them.
  kalman::KalmanModel model = TL_TRY(kalman::KalmanModel::ar1(sv.phi, sv.q, kLogChi2Var, 0.0, sv.p0));
  std::vector<Eigen::VectorXd> obs;
  obs.reserve(x_.size());
  for (double x : x_) obs.push_back(Eigen::VectorXd::Constant(1, x - sv.mu));
  const kalman::KalmanFilterResult fr = TL_TRY(kalman::kalman_filter(model, obs));
  return Loglik{std::move(model), std::move(obs), fr.log_likelihood};
}

tl_core::Result<double> SvLogChi2Objective::quasi_loglik(std::span<const double> params) const {
  const SvModel sv = TL_TRY(sv_model(params, log_eps_));
  // Same model as in loglik, but on flat scalars without building matrices, which matters because
  // the optimizer calls it repeatedly. mu goes in as the shift. The caller must pass three
  // parameters, as the length is not checked here.
  return kalman::scalar_loglik({sv.phi, sv.q, 1.0, kLogChi2Var, 0.0, sv.p0}, x_, sv.mu);
}

tl_core::Result<double> SvLogChi2Objective::eval(std::span<const double> x) const {
  if (x.size() != 3) return validation_error("expected 3 params (mu, phi, sigma)");
  const auto ll = quasi_loglik(x);
  // Any failure, whether of the parameter checks or of the filter, becomes the penalty.
  return ll ? -*ll : kPenalty;
}

tl_core::Result<SvLogChi2Fit> sv_logchi2_fit(std::span<const double> ys, const SvLogChi2Config& config) {
  TL_TRY_VOID(check_series(ys));
  if (!valid_log_eps(config.log_eps)) return validation_error("log_eps must be finite and >=0");
  // On z = y / s the transformed series is x − 2 ln s: only mu moves, and log_eps is relative
  // to the series' variance, ln(y² + log_eps · s²) = ln(z² + log_eps) + 2 ln s.
  const double s = series_scale(ys);
  const double two_log_s = 2.0 * std::log(s);
  std::vector<double> x(ys.size());
  double sum = 0.0;
  for (std::size_t t = 0; t < ys.size(); ++t) {
    const double z = ys[t] / s;
    // A positive log_eps keeps the logarithm finite for a zero observation: with 1e-6 the log term
    // is about -13.8.
    x[t] = std::log(z * z + config.log_eps) + kLogChi2Shift;
    sum += x[t];
  }
  const double x_mean = sum / static_cast<double>(ys.size());
  // Without a configured start, mu begins at the mean of the transformed series. A configured
  // sigma is raised to the lower bound used below.
  const std::array<double, 3> x0 = config.init ? std::array<double, 3>{(*config.init)[0] - two_log_s, (*config.init)[1],
                                                                       std::max((*config.init)[2], 1e-6)}
                                               : std::array<double, 3>{x_mean, 0.9, 0.2};
  const std::array<Bound, 3> bounds{Bound{-kInf, kInf}, Bound{-0.999999, 0.999999}, Bound{1e-6, kInf}};
  const SvLogChi2Objective objective(std::move(x), config.log_eps);
  OptimizationResult opt = TL_TRY(config.optimizer.minimize(objective, x0, bounds));
  // The likelihood at the optimum and the smoothed states in the data's units, on flat
  // arrays: the same values as loglik followed by kalman_filter and rts_smoother on its model
  // and observations.
  std::vector<double> x_data(objective.series());
  for (double& v : x_data) v += two_log_s;
  std::vector<double> params{opt.x[0] + two_log_s, opt.x[1], opt.x[2]};
  const SvModel sv = TL_TRY(sv_model(params, config.log_eps));
  const kalman::ScalarStateSpace model{sv.phi, sv.q, 1.0, kLogChi2Var, 0.0, sv.p0};
  const double ll = TL_TRY(kalman::scalar_loglik(model, x_data, sv.mu));
  const std::vector<double> smoothed = TL_TRY(kalman::scalar_smoothed_means(model, x_data, sv.mu));
  const std::array<double, 3> grad_factor{1.0, 1.0, 1.0};
  // The likelihood is that of the transformed series and depends on x - mu, where the shift of 2
  // ln s cancels. Hence no cost shift and unit gradient factors, unlike the other fits.
  to_data_units(opt, std::move(params), -ll, 0.0, grad_factor);
  SvLogChi2Fit fit;
  fit.mu = opt.x[0];
  fit.phi = opt.x[1];
  fit.sigma = opt.x[2];
  fit.log_likelihood = ll;
  fit.smoothed_h.resize(ys.size());
  fit.smoothed_sigma.resize(ys.size());
  for (std::size_t t = 0; t < ys.size(); ++t) {
    // The smoother returns deviations from mu, so the level is added back. Half the log-variance
    // in the exponent gives a standard deviation: h = -8 gives about 0.018.
    fit.smoothed_h[t] = fit.mu + smoothed[t];
    fit.smoothed_sigma[t] = std::exp(0.5 * fit.smoothed_h[t]);
  }
  fit.optimization = std::move(opt);
  return fit;
}

}  // namespace tl_inference::timeseries::volatility
