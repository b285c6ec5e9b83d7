/*
 * Fits mu, the systematics' components and their log scales together, then finds the interval of
 * mu by refitting the rest at trial values of mu until the objective has risen by t/2. An end is
 * searched in two stages, steps outward from the minimum until the target is crossed and then a
 * narrowing of that bracket, both through refits with mu pinned. profile_ci_mu does this for a
 * given objective, NumericalGvmRun for a complete result. A run must be fitted before its jobs
 * start, since they read the stored fit, and finish moves the results out, so it is called once.
 */
#include "workflows/measurement_combine/numerical.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "support/special.hpp"
#include "workflows/measurement_combine/closed_form.hpp"
#include "workflows/measurement_combine/fan_out.hpp"

namespace tl_inference::measurement_combine {

// The tolerance is kept well under the 1e-7 at which refine_profile_bound accepts a value; a
// looser one would let optimizer error decide on which side of the target a point falls.
LbfgsbOptimizer gvm_optimizer() {
  LbfgsbOptimizer o;
  o.max_iter = 5000;
  o.tol = 1e-9;
  o.m = 30;
  o.smooth_bounds = false;
  o.line_search_preset = 0;
  return o;
}

// Starts at the fixed-variance mu with the other parameters at 0, which means variance scales of
// exp(0) = 1. A failure of that solution or of the optimizer is returned.
tl_core::Result<NumericalGvmFit> numerical_gvm_fit(const PreparedSpec& prepared,
                                                   const MeasurementCombineObjective& objective,
                                                   std::span<const Bound> bounds) {
  const FixedVarianceSolution start = TL_TRY(fixed_variance_solution(prepared));
  const PreparedSpecShared& sh = *prepared.shared;
  std::vector<double> x0(sh.n_params, 0.0);
  x0[0] = start.mu_hat;
  NumericalGvmFit fit;
  // Searching the log scales in units of 2 eps keeps small error-on-error fits as well
  // conditioned as large ones.
  fit.optimization = TL_TRY(gvm_optimizer().minimize(objective, x0, bounds, objective.search_scales()));
  const std::vector<double>& x = fit.optimization.x;
  // Turns the optimizer's components back into thetas and its log scales into variance scales; a
  // log scale of 0.1 gives about 1.105. A systematic without a log-scale index keeps its variance,
  // hence the scale 1. Entry s of the three vectors belongs to systematic s.
  for (std::size_t s = 0; s < sh.systematics.size(); ++s) {
    const auto [lo, hi] = sh.theta_ranges[s];
    const Eigen::Map<const Eigen::VectorXd> comps(x.data() + lo, static_cast<Eigen::Index>(hi - lo));
    Eigen::VectorXd theta = sh.systematics[s].factor * comps + objective.fixed_offset(s);
    fit.state.variance_scales.push_back(sh.log_scale_indices[s] ? std::exp(x[*sh.log_scale_indices[s]]) : 1.0);
    fit.state.theta_l2_norms.push_back(theta.norm());
    fit.state.thetas.push_back(std::move(theta));
  }
  return fit;
}

double gvm_fit_chi2(const PreparedSpecShared& shared, double f_min) {
  double floor = 0.0;
  for (std::size_t s = 0; s < shared.systematics.size(); ++s) {
    const auto [lo, hi] = shared.theta_ranges[s];
    floor += gvm_penalty_floor(hi - lo, shared.systematics[s].error_on_error);
  }
  const double d = f_min - floor;
  // NaN needs its own test because std::max(NaN, 0.0) returns NaN. With f_min = 7.5 and a floor of
  // 2 the result is 2 * 5.5 = 11; a minimum that rounding puts just below the floor gives 0.
  return std::isnan(d) ? 0.0 : 2.0 * std::max(d, 0.0);
}

// Minimizes over the other parameters with mu held: equal lower and upper bounds at index 0 pin
// it, and the seed's first entry is moved there so that the start is feasible. Bounds and seed are
// copied, so searches running at once can share them.
tl_core::Result<OptimizationResult> profile_at_mu_with_optimizer(const ObjectiveFunction& f,
                                                                 std::span<const Bound> bounds,
                                                                 std::span<const double> seed,
                                                                 const LbfgsbOptimizer& opt, double mu) {
  std::vector<Bound> b(bounds.begin(), bounds.end());
  std::vector<double> x(seed.begin(), seed.end());
  if (!b.empty()) b[0] = {mu, mu};
  if (!x.empty()) x[0] = mu;
  // An objective that offers search scales is minimized in them, as in the joint fit. If their
  // count differs from the seed or the bounds, the plain search is used instead.
  if (const auto* g = dynamic_cast<const GvmSearchScales*>(&f)) {
    const std::vector<double> scales = g->search_scales();
    if (scales.size() == x.size() && scales.size() == b.size()) return opt.minimize(f, x, b, scales);
  }
  return opt.minimize(f, x, b);
}

// Chooses the start of the refit at c from the solutions at the bracket's two ends. Close to an
// end (u up to 0.1 or from 0.9) that end's solution is taken whole, in a narrow bracket the two
// are blended linearly, and in a wide one the nearer is used, as a straight line between distant
// solutions may stray from the profile. A degenerate bracket, solutions of unequal length or a c
// outside the bracket give seed_in.
std::vector<double> interpolate_profile_seed(const std::vector<double>& seed_in, const std::vector<double>& seed_out,
                                             double c, double mu_in, double mu_out, double step, double eps_max) {
  const double width = std::abs(mu_out - mu_in);
  if (width < 1e-12 || seed_in.size() != seed_out.size()) return seed_in;
  const double u = (c - mu_in) / (mu_out - mu_in);
  if (!std::isfinite(u)) return seed_in;
  if (std::abs(mu_out - c) > width || std::abs(c - mu_in) > width || !(u > 0.1)) return seed_in;
  if (u >= 0.9) return seed_out;
  const double e = std::clamp(eps_max, 0.0, 1.0);
  // The largest width still blended, smaller for a larger error-on-error: with step 0.2 it is 0.2
  // * 2.5 = 0.5 at e = 0.5 and 0.4 at e = 1.
  const double limit = std::max(step, 0.001) * std::max(3.0 - e, 1.5);
  if (width <= limit) {
    std::vector<double> out(seed_in.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = seed_in[i] + u * (seed_out[i] - seed_in[i]);
    return out;
  }
  return std::abs(c - mu_in) <= std::abs(mu_out - c) ? seed_in : seed_out;
}

// Steps outward from x_hat until the profiled objective reaches target, then hands the bracket to
// refine_profile_bound. f_min must be the objective's value at x_hat, direction is -1 or 1, and
// neither bounds nor x_hat may be empty. If the target is not reached, the result is the last mu
// tried, which is mu's own bound when the search ran into it.
tl_core::Result<double> find_profile_bound(const ObjectiveFunction& f, std::span<const Bound> bounds,
                                           const LbfgsbOptimizer& opt, std::vector<double> x_hat, double f_min,
                                           int direction, double step, double target, double eps_max) {
  const double lo = bounds[0].first, hi = bounds[0].second;
  const double mu_hat = x_hat[0];
  const double delta = std::max(target - f_min, 0.0);
  const double s = std::max(step, 0.001);
  // For a parabola of width s the end lies s * sqrt(2 * delta) away, so the first trial overshoots
  // it by half and crosses at once. With s = 0.1 and delta = 1.92 the end is 0.196 away and k is
  // 0.294.
  double k = std::max(1.5 * s * std::sqrt(2.0 * delta), s);
  double mu_in = mu_hat, f_in = f_min;
  std::vector<double> seed_in = x_hat;
  std::vector<double> trial_seed = std::move(x_hat);
  double mu_try = mu_in, f_try = f_min;
  std::vector<double> sol_try;
  bool crossed = false;
  for (int i = 0; i < 40; ++i) {
    // k is measured from mu_hat, so the trials lie k, 2k, 4k and so on away from it, cut off at
    // the bounds of mu.
    mu_try = std::clamp(mu_hat + direction * k, lo, hi);
    OptimizationResult r = TL_TRY(profile_at_mu_with_optimizer(f, bounds, trial_seed, opt, mu_try));
    f_try = r.fval;
    sol_try = std::move(r.x);
    if (f_try >= target) {
      crossed = true;
      break;
    }
    // The clamp gave the same point again: mu sits on its bound with the target unreached, and
    // more trials would repeat this fit.
    if (std::abs(mu_try - mu_in) < 1e-12) break;
    mu_in = mu_try;
    f_in = f_try;
    seed_in = sol_try;
    trial_seed = sol_try;
    k *= 2.0;
  }
  // A crossing at mu_in itself leaves a bracket of no width, as when f_min already reaches the
  // target.
  if (!crossed || mu_try == mu_in) return mu_try;
  return refine_profile_bound(f, bounds, opt, f_min, target, step, eps_max, mu_in, f_in, std::move(seed_in), mu_try,
                              f_try, std::move(sol_try));
}

tl_core::Result<double> refine_profile_bound(const ObjectiveFunction& f, std::span<const Bound> bounds,
                                             const LbfgsbOptimizer& opt, double f_min, double target, double step,
                                             double eps_max, double mu_in, double f_in, std::vector<double> seed_in,
                                             double mu_out, double f_out, std::vector<double> seed_out) {
  const double z_star = std::sqrt(std::max(target - f_min, 0.0));
  for (int it = 0; it < 80; ++it) {
    const double width = std::abs(mu_out - mu_in);
    double c;
    if (!std::isfinite(width) || width < 1e-12) {
      c = mu_in;
    } else {
      const double z_in = std::sqrt(std::max(f_in - f_min, 0.0));
      const double z_out = std::sqrt(std::max(f_out - f_min, 0.0));
      const double mid = 0.5 * (mu_in + mu_out);
      const double dz = z_out - z_in;
      if (!std::isfinite(dz) || std::abs(dz) < 1e-12) {
        c = mid;
      } else {
        // In z a parabolic profile is a straight line, so one interpolation lands on the end: z_in
        // = 0 at mu_in = 0, z_out = 2.079 at mu_out = 0.294 and z_star = 1.386 give u = 0.667 and
        // c = 0.196. The clamp keeps c off both ends, so a pass takes at least 5% off the bracket
        // even when the same end stays put.
        const double u = std::clamp((z_star - z_in) / dz, 0.05, 0.95);
        c = mu_in + (mu_out - mu_in) * u;
        if (!std::isfinite(c)) c = mid;
      }
    }
    const std::vector<double> seed = interpolate_profile_seed(seed_in, seed_out, c, mu_in, mu_out, step, eps_max);
    OptimizationResult r = TL_TRY(profile_at_mu_with_optimizer(f, bounds, seed, opt, c));
    const double f_c = r.fval;
    // Tested after the refit, so the point returned has been evaluated and a failed refit is
    // reported. width is that of the bracket before c replaces one of its ends.
    if (width < 1e-6 || std::abs(f_c - target) < 1e-7) return c;
    if (f_c < target) {
      mu_in = c;
      f_in = f_c;
      seed_in = std::move(r.x);
    } else {
      mu_out = c;
      f_out = f_c;
      seed_out = std::move(r.x);
    }
  }
  return 0.5 * (mu_in + mu_out);
}

namespace {

// The lower (i = 0) or upper (i = 1) end of profile_ci_mu's interval.
tl_core::Result<double> profile_end(const ObjectiveFunction& f, std::span<const Bound> bounds,
                                    const std::vector<double>& x_hat, double f_min, double t, double sigma0,
                                    double eps_max, std::size_t i) {
  // The objective is half a chi-square, so a rise of t there is t/2 here: at 95% z = 1.96, t =
  // 3.84 and the target is f_min + 1.92.
  const double target = f_min + 0.5 * t;
  const double step = std::max(sigma0, 0.001);
  return find_profile_bound(f, bounds, gvm_optimizer(), x_hat, f_min, i == 0 ? -1 : 1, step, target, eps_max);
}

}  // namespace

tl_core::Result<std::pair<double, double>> profile_ci_mu(const ObjectiveFunction& f, std::span<const Bound> bounds,
                                                         const std::vector<double>& x_hat, double f_min, double t,
                                                         double sigma0, double eps_max,
                                                         const std::function<void()>& alongside, bool fork) {
  // When forked, the pair is isolated: a waiting thread runs only the other end, never an
  // unrelated task of an enclosing loop, which would hold this interval up behind it.
  std::optional<tl_core::Result<double>> ends[2];
  // The two end jobs write separate slots of ends, so they need no lock; the slots are read once
  // fork_join has returned.
  fork_join(
      alongside ? 3 : 2,
      [&](std::size_t i) {
        if (i == 2) {
          alongside();
          return;
        }
        ends[i].emplace(profile_end(f, bounds, x_hat, f_min, t, sigma0, eps_max, i));
      },
      fork);
  // When both ends failed, the lower one's error is the one returned.
  const double lower = TL_TRY(std::move(*ends[0]));
  const double upper = TL_TRY(std::move(*ends[1]));
  return std::pair{lower, upper};
}

// 16 measurements with 128 parameters give 2048 and fork; 16 with 127 give 2032 and do not.
bool profile_ends_worth_forking(std::size_t n, std::size_t n_params) {
  // An evaluation costs about n * n_params products; an end takes some hundred evaluations.
  return n * n_params >= 2048;
}

// Members are built in the order the class declares them, so prepared_ is in place before the
// objective, the bounds and the records are made from it. The parameter has been moved from by
// then and must not be read. For ci_level = 0.95, z_ is the normal quantile at 0.975, about 1.96.
NumericalGvmRun::NumericalGvmRun(PreparedSpec prepared, double ci_level)
    : prepared_(std::move(prepared)),
      ci_level_(ci_level),
      objective_(prepared_),
      bounds_(prepared_.bounds()),
      z_(tl_support::special::normal_quantile(0.5 * (1.0 + ci_level))),
      eps_max_(max_error_on_error(*prepared_.shared)),
      records_(prepared_) {}

bool NumericalGvmRun::worth_forking() const {
  return profile_ends_worth_forking(static_cast<std::size_t>(prepared_.observations.size()),
                                    prepared_.shared->n_params);
}

// The Result is stored on failure too, so that finish can return its error.
bool NumericalGvmRun::fit() {
  fitted_.emplace(numerical_gvm_fit(prepared_, objective_, bounds_));
  return fitted_->has_value();
}

// The two interval ends (the lower one first in order) and the validity and Bartlett records,
// which need only the fit (all but the Bartlett sigma_star, the interval's half-width scaled,
// set once the ends are known).
void NumericalGvmRun::job(std::size_t i) {
  if (i >= jobs() || !fitted()) return;
  const PreparedSpecShared& sh = *prepared_.shared;
  const NumericalGvmFit& f = **fitted_;
  if (i >= 2) {
    records_.run(i - 2, f.state, gvm_fit_chi2(sh, f.optimization.fval));
    return;
  }
  ends_[i].emplace(
      profile_end(objective_, bounds_, f.optimization.x, f.optimization.fval, z_ * z_, sh.sigma_total, eps_max_, i));
}

tl_core::Result<MeasurementCombinationResult> NumericalGvmRun::finish() {
  if (!fitted_) return tl_core::computation_error("numerical gamma-variance fit did not run");
  if (!*fitted_) return tl_core::fail(std::move(*fitted_).error());
  // The ends that did not run (a fork of fewer threads), here.
  for (std::size_t i = 0; i < 2; ++i) {
    // Has to come before the fit is moved out below, since job reads it from fitted_.
    if (!ends_[i]) job(i);
  }
  const NumericalGvmFit fit = std::move(**fitted_);
  const PreparedSpecShared& sh = *prepared_.shared;
  const std::vector<double>& x_hat = fit.optimization.x;
  const double f_min = fit.optimization.fval;
  const double lower = TL_TRY(std::move(*ends_[0]));
  const double upper = TL_TRY(std::move(*ends_[1]));
  GvmResultInput in;
  in.mu_hat = x_hat[0];
  in.lower = lower;
  in.upper = upper;
  in.chi2 = gvm_fit_chi2(sh, f_min);
  in.gof_method = "profile_penalty_proxy";
  in.converged = fit.optimization.converged;
  in.optimizer = {"numerical_profile_gvm", fit.optimization.n_iter, fit.optimization.n_fev, fit.optimization.n_gev,
                  fit.optimization.message};
  GvmFitRecords done = records_.finish(fit.state, in.chi2);
  return gvm_result(prepared_, ci_level_, std::move(in), fit.state, std::move(done));
}

tl_core::Result<MeasurementCombinationResult> numerical_gvm_result(PreparedSpec prepared, double ci_level) {
  // The fit, then its jobs as one fork-join.
  NumericalGvmRun run(std::move(prepared), ci_level);
  if (run.fit()) fork_join(run.jobs(), [&](std::size_t i) { run.job(i); }, run.worth_forking());
  return run.finish();
}

}  // namespace tl_inference::measurement_combine
