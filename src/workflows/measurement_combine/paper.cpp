/*
 * Fits the gamma-variance model with n thetas per systematic, one for each measurement, and finds
 * the interval of mu on that objective. The parameter vector holds mu, then for each systematic
 * its thetas followed by its log scale. The analytic solver supplies warm starts for the fit and
 * for the two ends; they are starting points, as the fit and the ends are still computed on the
 * objective here. numerical_paper_gvm_result_with_warm_start sets the order: guide, fit, then both
 * ends and the records in one fork.
 */
#include "workflows/measurement_combine/paper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "support/special.hpp"
#include "workflows/measurement_combine/analytic.hpp"
#include "workflows/measurement_combine/closed_form.hpp"
#include "workflows/measurement_combine/fan_out.hpp"
#include "workflows/measurement_combine/gvm_result.hpp"
#include "workflows/measurement_combine/validity.hpp"

namespace tl_inference::measurement_combine {

namespace {

// Limit of a theta in either direction. init_params_from_profiled_state clamps to the same 50 as a
// literal, so the two have to change together.
constexpr double kThetaBound = 50.0;
// Holds a variance scale between 1e-6 and 1e6, the range to which a warm start's scales are
// clamped as well.
constexpr double kLogScaleBound = 13.815510557964274;  // ln 1e6

}  // namespace

// Lays out the parameters. With n = 3 and two systematics, mu is 0, the first thetas are 1 to 3
// with their log scale at 4, the second 5 to 7 with theirs at 8, and n_params_ is 9.
PaperMeasurementCombineObjective::PaperMeasurementCombineObjective(const PreparedSpec& prepared) : prepared_(prepared) {
  const PreparedSpecShared& sh = *prepared.shared;
  const auto n = static_cast<std::size_t>(prepared.observations.size());
  std::size_t start = 1;
  for (const SystematicPrepared& s : sh.systematics) {
    theta_ranges_.emplace_back(start, start + n);
    log_scale_indices_.push_back(start + n);
    start += n + 1;
    // A rank-deficient correlation lets theta vary within a subspace, and its matrix times its
    // pseudo-inverse projects onto that. Symmetrizing removes rounding asymmetry, which matters
    // because the gradient applies this same matrix where the transpose is due. A full-rank
    // systematic gets an empty entry, so that projectors_ stays indexed by s.
    if (s.rank < n) {
      projectors_.emplace_back(symmetrize_matrix(s.corr_regularized * s.corr_pinv));
    } else {
      projectors_.emplace_back();
    }
  }
  n_params_ = start;
}

std::vector<double> PaperMeasurementCombineObjective::search_scales() const {
  const PreparedSpecShared& sh = *prepared_.shared;
  std::vector<double> scales(n_params_, 1.0);
  for (std::size_t s = 0; s < sh.systematics.size(); ++s) {
    // An error-on-error of 0.1 gives a scale of 0.2, and one of 0.5 or more gives 1. The small
    // scale matches how tightly the penalty then holds the log scale around 0.
    scales[log_scale_indices_[s]] = std::min(2.0 * sh.systematics[s].error_on_error, 1.0);
  }
  return scales;
}

std::vector<Bound> PaperMeasurementCombineObjective::bounds() const {
  const PreparedSpecShared& sh = *prepared_.shared;
  // Each entry starts with mu's bounds; the loops below replace all but index 0.
  std::vector<Bound> b(n_params_, {sh.mu_lower_bound, sh.mu_upper_bound});
  for (const auto& [lo, hi] : theta_ranges_) {
    for (std::size_t i = lo; i < hi; ++i) b[i] = {-kThetaBound, kThetaBound};
  }
  for (std::size_t i : log_scale_indices_) b[i] = {-kLogScaleBound, kLogScaleBound};
  return b;
}

// The theta that the prediction sees: the deviation from aux_mean projected onto the correlation's
// span, with the mean added back. Parts of x outside the span change neither the residual nor the
// penalty, so the raw thetas are not unique there, while this vector is.
Eigen::VectorXd PaperMeasurementCombineObjective::effective_theta(std::size_t s, std::span<const double> x) const {
  const auto [lo, hi] = theta_ranges_[s];
  const Eigen::Map<const Eigen::VectorXd> th(x.data() + lo, static_cast<Eigen::Index>(hi - lo));
  if (!projectors_[s]) return th;
  const double u = prepared_.shared->systematics[s].aux_mean;
  Eigen::VectorXd out = *projectors_[s] * (th.array() - u).matrix();
  out.array() += u;
  return out;
}

// Value and gradient in one pass over x, sharing the residual and the products with corr_pinv.
// grad must have room for n_params_ entries, and all of them are written. The work vectors are
// four slices of n from one scratch buffer.
tl_core::Result<double> PaperMeasurementCombineObjective::compute_value_and_gradient(std::span<const double> x,
                                                                                     std::span<double> grad) const {
  if (x.size() != n_params_) {
    return tl_core::validation_error("paper objective parameter length mismatch: got=" + std::to_string(x.size()) +
                                     " expected=" + std::to_string(n_params_));
  }
  const PreparedSpecShared& sh = *prepared_.shared;
  const Eigen::Index n = prepared_.observations.size();
  return scratch_.with(static_cast<std::size_t>(4 * n), [&](std::span<double> buf) -> tl_core::Result<double> {
    Eigen::Map<Eigen::VectorXd> r(buf.data(), n);
    Eigen::Map<Eigen::VectorXd> w(buf.data() + n, n);
    Eigen::Map<Eigen::VectorXd> d(buf.data() + 2 * n, n);
    Eigen::Map<Eigen::VectorXd> q(buf.data() + 3 * n, n);
    // The residual is observations - mu - the sum of magnitudes * theta. It has to be complete
    // over all systematics before w is formed, because the theta gradients further down use w.
    r = prepared_.observations.array() - x[0];
    for (std::size_t s = 0; s < sh.systematics.size(); ++s) {
      const SystematicPrepared& sp = sh.systematics[s];
      const Eigen::Map<const Eigen::VectorXd> th(x.data() + theta_ranges_[s].first, n);
      if (projectors_[s]) {
        d = th.array() - sp.aux_mean;
        q.noalias() = *projectors_[s] * d;
        r.array() -= sp.magnitudes.array() * (q.array() + sp.aux_mean);
      } else {
        r.array() -= sp.magnitudes.array() * th.array();
      }
    }
    w.noalias() = sh.fixed_precision * r;
    double value = 0.5 * r.dot(w);
    // The residual falls by 1 in each measurement when mu rises by 1, so the derivative of 0.5 *
    // r'Wr is minus the sum of W r.
    grad[0] = -w.sum();
    for (std::size_t s = 0; s < sh.systematics.size(); ++s) {
      const SystematicPrepared& sp = sh.systematics[s];
      const std::size_t lo = theta_ranges_[s].first;
      const Eigen::Map<const Eigen::VectorXd> th(x.data() + lo, n);
      Eigen::Map<Eigen::VectorXd> g(grad.data() + lo, n);
      const double lam = x[log_scale_indices_[s]];
      // lam is the log of the variance scale tau. expm1 keeps the digits of exp(-lam) - 1 near lam
      // = 0, where em1 + lam is only about lam^2 / 2 and is then multiplied by a: for lam = 0.1
      // and an error-on-error of 0.1, a = 25 and the term is 25 * 0.00484 = 0.121.
      const double inv_tau = std::exp(-lam);
      const double em1 = std::expm1(-lam);
      // Divides by the square of error_on_error, so a systematic in this objective needs a
      // non-zero one.
      const double a = 0.25 / (sp.error_on_error * sp.error_on_error);
      const double half_r = 0.5 * static_cast<double>(sp.rank);
      d = th.array() - sp.aux_mean;
      // q is the gradient of big_q with respect to theta. Both have to be taken here, since d is
      // overwritten for the data term below.
      q.noalias() = sp.corr_pinv * d;
      const double big_q = 0.5 * d.dot(q);
      // A_s + B_s lambda less its value a at tau = 1, as in the whitened objective.
      value += big_q * inv_tau + a * (em1 + lam) + half_r * lam;
      // d = m .* w, pulled back onto the span when the correlation is rank-deficient.
      d = sp.magnitudes.cwiseProduct(w);
      // The data term reaches theta through the projector, so its gradient passes through the
      // projector too. q comes out of corr_pinv and lies in the span already, so it is added as it
      // is.
      if (projectors_[s]) {
        g.noalias() = -(*projectors_[s] * d);
      } else {
        g = -d;
      }
      g += q * inv_tau;
      // The derivative of the penalty in lam: -big_q / tau from the first term, a * (1 -
      // exp(-lam)) = -a * em1 from the second and half the rank from the third. At lam = 0 it is
      // half_r - big_q.
      grad[log_scale_indices_[s]] = half_r - big_q * inv_tau - a * em1;
    }
    return value;
  });
}

// eval, gradient and value_and_gradient all go through this one cache. eval passes an empty
// gradient span with want_grad false, so the span must not be written in that case.
tl_core::Result<double> PaperMeasurementCombineObjective::cached(std::span<const double> x, std::span<double> grad,
                                                                 bool want_grad) const {
  return cache_.get(x, grad, want_grad, n_params_,
                    [&](std::span<const double> p, std::span<double> g) { return compute_value_and_gradient(p, g); });
}

tl_core::Result<double> PaperMeasurementCombineObjective::eval(std::span<const double> x) const {
  return cached(x, {}, false);
}

tl_core::Status PaperMeasurementCombineObjective::gradient(std::span<const double> x, std::span<double> grad) const {
  TL_TRY(cached(x, grad, true));
  return {};
}

tl_inference::optimizer::ValueAndGradient PaperMeasurementCombineObjective::value_and_gradient(
    std::span<const double> x, std::span<double> grad) const {
  // A failed computation is carried by the value; the second member is left at its default.
  return {cached(x, grad, true), {}};
}

std::size_t PaperMeasurementCombineObjective::n_computations() const { return cache_.n_computations(); }

// Turns a state from the analytic profile into a start vector in this layout. The state must have
// one theta vector of length n and one variance scale per systematic, otherwise a validation error
// is returned. Values are clamped into the ranges of bounds(), so that a start beyond them is
// moved to the nearest limit.
tl_core::Result<std::vector<double>> PaperMeasurementCombineObjective::init_params_from_profiled_state(
    const ProfiledGvmState& state, double mu) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  const std::size_t k = sh.systematics.size();
  if (state.thetas.size() != k || state.variance_scales.size() != k) {
    return tl_core::validation_error("paper warm-start state does not match the prepared systematics layout");
  }
  const auto n = static_cast<std::size_t>(prepared_.observations.size());
  std::vector<double> x(n_params_, 0.0);
  // std::clamp keeps a NaN as it is.
  x[0] = std::clamp(mu, sh.mu_lower_bound, sh.mu_upper_bound);
  for (std::size_t s = 0; s < k; ++s) {
    const Eigen::VectorXd& th = state.thetas[s];
    if (static_cast<std::size_t>(th.size()) != n) {
      return tl_core::validation_error("paper warm-start theta length mismatch for systematic '" +
                                       sh.systematics[s].name + "': got=" + std::to_string(th.size()) +
                                       " expected=" + std::to_string(n));
    }
    const std::size_t lo = theta_ranges_[s].first;
    for (std::size_t i = 0; i < n; ++i) x[lo + i] = std::clamp(th[static_cast<Eigen::Index>(i)], -50.0, 50.0);
    const double v = state.variance_scales[s];
    // A scale of 1 becomes 0, and one of 1e9 is cut to 1e6 and becomes 13.8.
    x[log_scale_indices_[s]] = std::isnan(v) ? std::log(1e-12) : std::log(std::clamp(v, 1e-6, 1e6));
  }
  return x;
}

// The objective is built here for its layout alone. A state that does not fit it gives no guide,
// and a guide made this way has no seeds for the ends, so these are searched from the fit.
std::optional<PaperWarmStartGuide> paper_warm_start_from_profiled_state(const PreparedSpec& prepared,
                                                                        const ProfiledGvmState& state, double mu) {
  const PaperMeasurementCombineObjective f(prepared);
  auto x = f.init_params_from_profiled_state(state, mu);
  if (!x) return std::nullopt;
  return PaperWarmStartGuide{std::move(*x), std::nullopt, std::nullopt};
}

// Builds a guide from the analytic profile: its minimum starts the fit, and its own interval ends
// seed the two end searches. No result here is an error. Whatever cannot be computed is left out,
// first the seeds and then the whole guide.
std::optional<PaperWarmStartGuide> default_numerical_paper_warm_start(const PaperMeasurementCombineObjective& objective,
                                                                      double ci_level) {
  const PreparedSpec& prepared = objective.prepared();
  const PreparedSpecShared& sh = *prepared.shared;
  const auto n = static_cast<std::size_t>(prepared.observations.size());
  const std::size_t k = sh.n_systematics;
  // The division tests for overflow before n * k is formed, and k != 0 protects the division. 64
  // measurements with 32 systematics reach 2048 and get no guide.
  if ((k != 0 && n > SIZE_MAX / k) || n * k >= 2048) return std::nullopt;
  // Written as a negation so that a NaN level is refused too.
  if (!(ci_level > 0.0 && ci_level < 1.0)) return std::nullopt;
  const AnalyticPerturbativeSolver solver(prepared, 1);
  const auto point = minimize_analytic_profile(solver, sh.mu_lower_bound, sh.mu_upper_bound);
  if (!point) return std::nullopt;
  auto start = objective.init_params_from_profiled_state(point->state, point->mu);
  if (!start) return std::nullopt;
  PaperWarmStartGuide guide{std::move(*start), std::nullopt, std::nullopt};
  // When the thetas fail the validity check, the analytic minimum still serves as a start, but its
  // ends are not used as seeds.
  if (!ensure_perturbative_validity(sh, point->state.thetas)) return guide;
  const double z = tl_support::special::normal_quantile(0.5 * (1.0 + ci_level));
  // This level belongs to the analytic profile. find_profile_bound_paper evaluates the seed again
  // against the target of its own objective, so an inexact end costs steps and not accuracy.
  const double target = point->value + 0.5 * z * z;
  const double step = std::max(sh.sigma_total, 0.001);
  // One end of the analytic interval as a start vector with its mu. A failure leaves that end
  // without a seed and does not affect the other.
  auto seed = [&](double direction) -> std::optional<std::pair<std::vector<double>, double>> {
    AnalyticProfilePoint last;
    const auto mu = find_analytic_profile_bound(solver, point->mu, direction, step, target, point->value, &last);
    if (!mu) return std::nullopt;
    // The search usually ends on a point it evaluated: its state is that of the end.
    if (!(last.mu == *mu && !last.state.thetas.empty())) {
      auto p = solver.profile_at_mu_raw(*mu);
      if (!p) return std::nullopt;
      last = std::move(*p);
    }
    auto x = objective.init_params_from_profiled_state(last.state, *mu);
    if (!x) return std::nullopt;
    return std::pair{std::move(*x), *mu};
  };
  guide.lower_seed = seed(-1.0);
  guide.upper_seed = seed(1.0);
  return guide;
}

// The start is the guide's if there is one, else the analytic minimum, else the fixed-variance mu
// with thetas and log scales at 0.
tl_core::Result<NumericalGvmFit> numerical_paper_gvm_fit(const PreparedSpecShared& shared,
                                                         const PaperMeasurementCombineObjective& objective,
                                                         std::span<const Bound> bounds,
                                                         const PaperWarmStartGuide* guide) {
  const PreparedSpec& prepared = objective.prepared();
  std::optional<std::vector<double>> candidate;
  if (guide) {
    candidate = guide->start_params;
  } else if (auto point = minimize_analytic_profile(prepared, shared.mu_lower_bound, shared.mu_upper_bound)) {
    if (auto x = objective.init_params_from_profiled_state(point->state, point->mu)) candidate = std::move(*x);
  }
  // Solved even when a candidate exists, so a failure here ends the fit in either case.
  const FixedVarianceSolution fv = TL_TRY(fixed_variance_solution(prepared));
  std::vector<double> x0;
  if (candidate) {
    x0 = std::move(*candidate);
  } else {
    x0.assign(objective.n_params(), 0.0);
    x0[0] = fv.mu_hat;
  }
  // A start vector of the wrong length is refused by the optimizer; the search scales need
  // the objective's own length.
  const std::vector<double> scales =
      x0.size() == objective.n_params() ? objective.search_scales() : std::vector<double>{};
  NumericalGvmFit fit;
  fit.optimization = TL_TRY(gvm_optimizer().minimize(objective, x0, bounds, scales));
  const std::vector<double>& x = fit.optimization.x;
  for (std::size_t s = 0; s < shared.systematics.size(); ++s) {
    // The state holds the projected thetas, not the raw entries of x, which may carry parts
    // outside the span.
    Eigen::VectorXd theta = objective.effective_theta(s, x);
    fit.state.variance_scales.push_back(std::exp(x[objective.log_scale_indices()[s]]));
    fit.state.theta_l2_norms.push_back(theta.norm());
    fit.state.thetas.push_back(std::move(theta));
  }
  return fit;
}

// For finding a bracket, where it is enough to know on which side of the target a point lies;
// hence the loose tolerance and the low iteration limit.
LbfgsbOptimizer paper_bracket_optimizer() {
  LbfgsbOptimizer o;
  o.max_iter = 500;
  o.tol = 1e-5;
  o.m = 5;
  o.smooth_bounds = false;
  o.line_search_preset = 1;
  return o;
}

// For narrowing the bracket, where the value itself is compared with the target to within 1e-7.
LbfgsbOptimizer paper_refine_optimizer() {
  LbfgsbOptimizer o;
  o.max_iter = 2000;
  o.tol = 1e-7;
  o.m = 10;
  o.smooth_bounds = false;
  o.line_search_preset = 2;
  return o;
}

// Like find_profile_bound, but tries the seed's mu first and uses a loose optimizer for the
// bracket and a tighter one to narrow it. x_hat, mu_hat and f_hat must belong to the same minimum,
// and bounds must not be empty.
tl_core::Result<ProfileBoundResult> find_profile_bound_paper(
    const PaperMeasurementCombineObjective& objective, std::span<const Bound> bounds, const LbfgsbOptimizer& bracket,
    const LbfgsbOptimizer& refine, std::vector<double> x_hat, double mu_hat, double f_hat, int direction, double step,
    double target, const std::optional<std::pair<std::vector<double>, double>>& seed) {
  const double lo = bounds[0].first, hi = bounds[0].second;
  const double eps_max = max_error_on_error(*objective.prepared().shared);
  const double gap = std::max(target - f_hat, 0.0);
  const double s0 = std::max(step, 0.001);
  double stride = std::max(1.5 * s0 * std::sqrt(2.0 * gap), s0);
  double mu_in = mu_hat, f_in = f_hat;
  std::vector<double> seed_in = std::move(x_hat);
  double mu_out = mu_in, f_out = f_in;
  std::vector<double> seed_out;
  bool crossed = false;

  if (seed) {
    const double s_mu = std::clamp(seed->second, lo, hi);
    // A seed on the wrong side of mu_hat, or on it, is ignored, as it could not be an end in this
    // direction.
    if (direction * (s_mu - mu_hat) > 1e-12) {
      OptimizationResult r = TL_TRY(profile_at_mu_with_optimizer(objective, bounds, seed->first, bracket, s_mu));
      // At or above the target the seed is the outer end, with mu_hat as the inner one, and no
      // steps are needed. Below it, the seed becomes the inner end and the next step is as long as
      // its distance from mu_hat: with mu_hat = 1 and a seed at 1.5 the next trial is at 2.
      if (r.fval >= target) {
        mu_out = s_mu;
        f_out = r.fval;
        seed_out = std::move(r.x);
        crossed = true;
      } else {
        mu_in = s_mu;
        f_in = r.fval;
        seed_in = std::move(r.x);
        stride = std::max(std::abs(s_mu - mu_hat), s0);
      }
    }
  }
  if (!crossed) {
    // Steps accumulate from the inner point and double after every point below the target.
    double mu_try = mu_in;
    for (int i = 0; i < 40; ++i) {
      // From 0 with a stride of 0.3 the trials are 0.3, 0.9 and 2.1, where find_profile_bound
      // would try 0.3, 0.6 and 1.2.
      mu_try = std::clamp(mu_in + direction * stride, lo, hi);
      OptimizationResult r = TL_TRY(profile_at_mu_with_optimizer(objective, bounds, seed_in, bracket, mu_try));
      if (r.fval >= target) {
        mu_out = mu_try;
        f_out = r.fval;
        seed_out = std::move(r.x);
        crossed = true;
        break;
      }
      // mu no longer moves, so it is on its bound below the target, and that bound becomes the
      // end.
      if (std::abs(mu_try - mu_in) < 1e-12) break;
      mu_in = mu_try;
      f_in = r.fval;
      seed_in = std::move(r.x);
      stride *= 2.0;
    }
    if (!crossed || mu_try == mu_in) return ProfileBoundResult{mu_try};
  }

  // The bracket's values come from the loose optimizer; the points tried from here on are fitted
  // with the tighter one.
  return ProfileBoundResult{TL_TRY(refine_profile_bound(objective, bounds, refine, f_hat, target, step, eps_max, mu_in,
                                                        f_in, std::move(seed_in), mu_out, f_out, std::move(seed_out)))};
}

tl_core::Result<std::pair<double, double>> profile_ci_mu_paper(const PaperMeasurementCombineObjective& objective,
                                                               std::span<const Bound> bounds,
                                                               const std::vector<double>& x_hat,
                                                               const PaperWarmStartGuide* guide, double f_hat, double t,
                                                               const std::function<void()>& alongside) {
  const double target = f_hat + 0.5 * t;
  const double step = std::max(objective.prepared().shared->sigma_total, 0.001);
  const LbfgsbOptimizer bracket = paper_bracket_optimizer();
  const LbfgsbOptimizer refine = paper_refine_optimizer();
  // Stands in for the seeds when there is no guide, so that both ends are then searched by steps
  // alone.
  static const std::optional<std::pair<std::vector<double>, double>> kNoSeed;
  std::optional<tl_core::Result<ProfileBoundResult>> ends[2];
  fork_join(alongside ? 3 : 2, [&](std::size_t i) {
    if (i == 2) {
      alongside();
      return;
    }
    const auto& seed = guide ? (i == 0 ? guide->lower_seed : guide->upper_seed) : kNoSeed;
    ends[i].emplace(find_profile_bound_paper(objective, bounds, bracket, refine, x_hat, x_hat[0], f_hat,
                                             i == 0 ? -1 : 1, step, target, seed));
  });
  const ProfileBoundResult lower = TL_TRY(std::move(*ends[0]));
  const ProfileBoundResult upper = TL_TRY(std::move(*ends[1]));
  return std::pair{lower.bound, upper.bound};
}

tl_core::Result<MeasurementCombinationResult> numerical_paper_gvm_result_with_warm_start(
    PreparedSpec prepared, const PaperWarmStartGuide* guide, double ci_level) {
  const PreparedSpecShared& sh = *prepared.shared;
  const PaperMeasurementCombineObjective objective(prepared);
  const std::vector<Bound> bounds = objective.bounds();
  // Declared outside the branch because guide may point into it until the ends have been searched.
  std::optional<PaperWarmStartGuide> own;
  // If no guide can be built, guide stays null and numerical_paper_gvm_fit looks for the analytic
  // minimum itself.
  if (!guide) {
    own = default_numerical_paper_warm_start(objective, ci_level);
    if (own) guide = &*own;
  }
  const NumericalGvmFit fit = TL_TRY(numerical_paper_gvm_fit(sh, objective, bounds, guide));
  const std::vector<double>& x_hat = fit.optimization.x;
  const double f_hat = fit.optimization.fval;
  const double z = tl_support::special::normal_quantile(0.5 * (1.0 + ci_level));
  const double chi2 = gvm_fit_chi2(sh, f_hat);
  std::optional<GvmFitRecords> records;
  // The records need the fit but not the ends, so they run beside the two searches. The lambda
  // writes nothing but records, which is read after the fork has ended. For a level of 0.9, z =
  // 1.645 and the target is f_hat + 1.353.
  const auto [lower, upper] = TL_TRY(profile_ci_mu_paper(objective, bounds, x_hat, guide, f_hat, z * z, [&] {
    records.emplace(gvm_fit_records(prepared, fit.state, chi2));
  }));
  GvmResultInput in;
  in.mu_hat = x_hat[0];
  in.lower = lower;
  in.upper = upper;
  in.chi2 = chi2;
  in.gof_method = "profile_penalty_proxy_paper_theta";
  in.converged = fit.optimization.converged;
  in.optimizer = {"numerical_profile_gvm_original_theta", fit.optimization.n_iter, fit.optimization.n_fev,
                  fit.optimization.n_gev, fit.optimization.message};
  return gvm_result(prepared, ci_level, std::move(in), fit.state, std::move(*records));
}

}  // namespace tl_inference::measurement_combine
