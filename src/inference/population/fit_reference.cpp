// The reference FOCE/FOCEI fit of the one-compartment oral model: an EM-like
// phase of at most 20 outer iterations and, when it has not converged, a damped Newton phase
// on the Laplace objective over (ln theta, ln omega, ln sigma); then the covariance step.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "inference/population/covariance_driver.hpp"
#include "inference/population/driver.hpp"
#include "inference/population/estimator.hpp"
#include "inference/population/models.hpp"
#include "support/pool.hpp"

namespace tl_inference::foce {

namespace {

using detail::Etas;
using detail::Population;
using Oral1 = SingleDoseModel<CompartmentModel::Oral1>;
using Problem1 = detail::Problem<Oral1>;

// The Newton phase's objective: packed x = (ln theta, ln omega_sd, residual magnitudes when
// estimated), the residual error kind fixed, the eta cache the warm starts.
class NestedOfv {
 public:
  NestedOfv(const Problem1& pr, const pk::ErrorModel& em, bool estimate_sigma, std::size_t max_inner)
      : pr_(&pr), base_(em), estimate_sigma_(estimate_sigma), max_inner_(max_inner) {}

  std::vector<double> pack(const Population& pop) const {
    std::vector<double> x;
    for (const double t : pop.theta) x.push_back(std::log(t));
    for (const double s : pop.omega.sds()) x.push_back(std::log(s));
    if (estimate_sigma_) {
      const pk::ErrorModel& em = pop.error_model;
      x.push_back(std::log(em.a));
      if (em.kind == pk::ErrorModelKind::Combined) x.push_back(std::log(em.b));
      if (em.kind == pk::ErrorModelKind::Power) x.push_back(em.b);
    }
    return x;
  }

  tl_core::Result<Population> unpack(std::span<const double> x) const {
    Population pop;
    for (std::size_t k = 0; k < 3; ++k) pop.theta.push_back(std::exp(x[k]));
    const double sd[3] = {std::exp(x[3]), std::exp(x[4]), std::exp(x[5])};
    pop.omega = TL_TRY(OmegaMatrix::from_diagonal(sd));
    pop.error_model = base_;
    if (estimate_sigma_) {
      pop.error_model.a = std::exp(x[6]);
      if (base_.kind == pk::ErrorModelKind::Combined) pop.error_model.b = std::exp(x[7]);
      if (base_.kind == pk::ErrorModelKind::Power) pop.error_model.b = x[7];
    }
    return pop;
  }

  // The Laplace objective at each point, every one started from `cache`; the modes of the
  // last point replace the cache when `update` is set (one point then).
  std::vector<double> evaluate(const std::vector<std::vector<double>>& points, Etas& cache, bool update) const {
    std::vector<std::optional<Population>> pops;
    for (const auto& x : points) {
      bool ok = true;
      for (const double v : x) ok = ok && std::isfinite(v) && std::fabs(v) <= 20.0;
      std::optional<Population> pop;
      if (ok) {
        if (auto u = unpack(x)) pop = std::move(*u);
      }
      pops.push_back(std::move(pop));
    }
    // One task per (point, subject), point-major, each point reduced over its subjects in order.
    // The fit has three effects, so a task searches in a local array and allocates nothing.
    const std::size_t n_points = points.size(), n_active = pr_->active.size();
    std::vector<double> log_dets(n_points, 0.0);
    for (std::size_t q = 0; q < n_points; ++q) {
      if (pops[q]) log_dets[q] = pops[q]->omega.log_det();
    }
    const bool keep = update && !points.empty() && pops.back();
    // Every task of a point with a population writes its term, and only those are read.
    std::vector<double>& terms = terms_;
    terms.resize(n_points * n_active);
    std::vector<double> modes(keep ? 3 * n_active : 0);
    detail::for_each_job(n_points * n_active, [&](std::size_t job) {
      const std::size_t q = job / n_active, a = job % n_active, s = pr_->active[a];
      if (!pops[q]) return;
      const PopulationPoint pt = pops[q]->point(pr_->lloq);
      auto obj = pr_->objective(s, pt);
      double eta[3] = {cache[s][0], cache[s][1], cache[s][2]};
      EtaCurvature at_mode;
      search_mode(obj, std::span<double>(eta), max_inner_, &at_mode);
      terms[job] = ofv_term(obj, std::span<const double>(eta), log_dets[q], true, &at_mode);
      if (keep && q + 1 == n_points) std::copy(eta, eta + 3, modes.begin() + 3 * a);
    });
    // Each point's sum in subject order; the points' sums side by side on the pool when there
    // are several (a gradient's or a Hessian's points).
    std::vector<double> values(n_points, kOfvUnavailable);
    const auto sum_point = [&](std::size_t q) {
      if (!pops[q]) return;
      double sum = 0.0;
      for (std::size_t a = 0; a < n_active; ++a) sum += terms[q * n_active + a];
      values[q] = std::isfinite(sum) ? sum : kOfvUnavailable;
    };
    if (n_points > 1) {
      detail::for_each_job(n_points, sum_point);
    } else {
      for (std::size_t q = 0; q < n_points; ++q) sum_point(q);
    }
    if (keep) {
      for (std::size_t a = 0; a < n_active; ++a) {
        std::copy(modes.begin() + 3 * a, modes.begin() + 3 * a + 3, cache[pr_->active[a]].begin());
      }
    }
    return values;
  }

  double laplace_ofv(const std::vector<double>& x, Etas& cache) const { return evaluate({x}, cache, true)[0]; }

  // Central differences (step h) of the objective at each centre, all from `cache`, which is
  // left as it was.
  std::vector<std::vector<double>> gradients(const std::vector<std::vector<double>>& centres, double h,
                                             Etas& cache) const {
    std::vector<std::vector<double>> points;
    for (const auto& c : centres) {
      for (std::size_t i = 0; i < c.size(); ++i) {
        std::vector<double> xp = c, xm = c;
        xp[i] += h;
        xm[i] -= h;
        points.push_back(std::move(xp));
        points.push_back(std::move(xm));
      }
    }
    const std::vector<double> v = evaluate(points, cache, false);
    std::vector<std::vector<double>> out;
    std::size_t q = 0;
    for (const auto& c : centres) {
      std::vector<double> g(c.size());
      for (std::size_t i = 0; i < c.size(); ++i, q += 2) g[i] = (v[q] - v[q + 1]) / (2.0 * h);
      out.push_back(std::move(g));
    }
    return out;
  }

 private:
  const Problem1* pr_;
  pk::ErrorModel base_;
  bool estimate_sigma_;
  std::size_t max_inner_;
  // The terms of the last evaluation, point-major; kept so that each evaluation reuses them.
  mutable std::vector<double> terms_;
};

bool fixed_flag(const std::vector<bool>& fixed, std::size_t j) { return j < fixed.size() && fixed[j]; }

void zero_fixed(Etas& eta, const std::vector<bool>& fixed) {
  for (auto& e : eta) {
    for (std::size_t j = 0; j < e.size(); ++j) {
      if (fixed_flag(fixed, j)) e[j] = 0.0;
    }
  }
}

tl_core::Result<FoceResult> fit_oral_reference(const FoceConfig& cfg, const PopulationData& data,
                                               double bioavailability, std::span<const double> doses,
                                               const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                               OmegaMatrix omega);

}  // namespace

tl_core::Result<FoceResult> FoceEstimator::fit_1cpt_oral_correlated(const PopulationData& data, double bioavailability,
                                                                    std::span<const double> doses,
                                                                    const pk::ErrorModel& error_model,
                                                                    std::span<const double> theta_init,
                                                                    OmegaMatrix omega) const {
  const FoceConfig& cfg = config;
  if (theta_init.size() != 3) return tl_core::validation_error("theta_init must have 3 elements");
  if (omega.n() != 3) return tl_core::validation_error("omega must be 3×3");
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(validate_doses(doses, data.n_subjects));
  TL_TRY_VOID(error_model.validate());
  if (cfg.lloq && (!std::isfinite(*cfg.lloq) || *cfg.lloq < 0.0)) {
    return tl_core::validation_error("config.lloq must be finite and >= 0");
  }
  // The fit holds the pool's threads as one team for its passes over the subjects.
  std::optional<tl_core::Result<FoceResult>> out;
  tl_support::pool::with_team([&](tl_support::pool::Team&) {
    out.emplace(fit_oral_reference(cfg, data, bioavailability, doses, error_model, theta_init, std::move(omega)));
  });
  return std::move(*out);
}

namespace {

tl_core::Result<FoceResult> fit_oral_reference(const FoceConfig& cfg, const PopulationData& data,
                                               double bioavailability, std::span<const double> doses,
                                               const pk::ErrorModel& error_model, std::span<const double> theta_init,
                                               OmegaMatrix omega) {
  const auto subjects = group_by_subject(data.times, data.y, data.subject_idx, data.n_subjects);
  const Oral1 model{bioavailability};
  const Problem1 pr(model, subjects, doses, cfg.lloq);
  const Matrix m_init = omega.to_matrix();
  std::vector<double> v_init(3);
  for (std::size_t i = 0; i < 3; ++i) v_init[i] = m_init[i][i];
  Population pop{std::vector<double>(theta_init.begin(), theta_init.end()), std::move(omega), error_model};
  const auto omega_rules = [&](OmegaMatrix& om) {
    apply_omega_fixed_matrix(om, m_init, cfg.omega_fixed);
    if (cfg.diagonal_omega) enforce_diagonal_omega(om);
  };
  omega_rules(pop.omega);
  Etas eta(data.n_subjects, std::vector<double>(3, 0.0));
  double prev = kOfvUnavailable, ofv = kOfvUnavailable;
  bool converged = false, finished = cfg.max_outer_iter == 0;
  std::size_t n_iter = 0;

  const std::size_t em_iters = std::min<std::size_t>(cfg.max_outer_iter, 20);
  for (std::size_t k = 0; k < em_iters && !finished; ++k) {
    detail::update_modes(pr, pop, eta, cfg.max_inner_iter);
    zero_fixed(eta, cfg.omega_fixed);
    detail::centre_theta(pr, pop.theta, eta, 3, &cfg.omega_fixed);
    if (cfg.estimate_sigma) {
      pop.error_model = blend_sigma(pop.error_model, detail::estimate_sigma(pr, pop.theta, eta, pop.error_model));
    }
    const OmegaMatrix candidate = detail::mode_omega_candidate(pr, pop, eta);
    const double w = cfg.omega_damping * std::fmin(static_cast<double>(k) / 10.0, 1.0);
    if (auto b = damped_omega_blend(pop.omega, candidate, w, cfg.omega_max_ratio, v_init)) pop.omega = std::move(*b);
    omega_rules(pop.omega);
    ofv = detail::compute_ofv(pr, pop, eta, cfg.interaction);
    n_iter = k + 1;
    if (k > 0 && (std::fabs(prev - ofv) < cfg.tol ||
                  (prev != 0.0 && !std::isnan(prev) && std::fabs((prev - ofv) / prev) < cfg.rel_tol))) {
      converged = true;
      finished = true;
      break;
    }
    prev = ofv;
  }

  if (!finished && cfg.max_outer_iter > 20) {
    const std::size_t budget = cfg.max_outer_iter - 20;
    const NestedOfv nested(pr, pop.error_model, cfg.estimate_sigma, cfg.max_inner_iter);
    Etas cache = eta;
    std::vector<double> x = nested.pack(pop);
    double f_prev = nested.laplace_ofv(x, cache);
    std::size_t gradients_taken = 0;
    bool newton_converged = false;
    for (std::size_t r = 0; r < budget && !newton_converged; ++r) {
      std::vector<double> g = nested.gradients({x}, 1e-4, cache)[0];
      for (std::size_t j = 0; j < 3; ++j) {
        if (fixed_flag(cfg.omega_fixed, j) && 3 + j < g.size()) g[3 + j] = 0.0;
      }
      ++gradients_taken;
      double norm2 = 0.0;
      for (const double v : g) norm2 += v * v;
      if (std::sqrt(norm2) < 1e-4) {
        newton_converged = true;
        break;
      }
      const std::size_t p = x.size();
      std::vector<std::vector<double>> centres;
      for (std::size_t j = 0; j < p; ++j) {
        std::vector<double> xp = x, xm = x;
        xp[j] += 1e-3;
        xm[j] -= 1e-3;
        centres.push_back(std::move(xp));
        centres.push_back(std::move(xm));
      }
      const auto gs = nested.gradients(centres, 1e-4, cache);
      Matrix h(p, std::vector<double>(p));
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t i = 0; i < p; ++i) h[j][i] = (gs[2 * j][i] - gs[2 * j + 1][i]) / 2e-3;
      }
      for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = i + 1; j < p; ++j) h[i][j] = h[j][i] = (h[i][j] + h[j][i]) / 2.0;
      }
      for (std::size_t i = 0; i < p; ++i) h[i][i] += 0.01 * std::fmax(std::fabs(h[i][i]), 1.0);
      const std::vector<double> d = solve_linear(h, g);
      const double f0 = nested.laplace_ofv(x, cache);
      double step = 1.0;
      bool accepted = false;
      std::vector<double> x_new(p);
      for (int t = 0; t < 15; ++t) {
        for (std::size_t i = 0; i < p; ++i) {
          x_new[i] = std::clamp(x[i] + std::clamp(-step * d[i], -0.5, 0.5), -20.0, 20.0);
        }
        if (nested.laplace_ofv(x_new, cache) < f0) {
          accepted = true;
          break;
        }
        step *= 0.5;
      }
      if (!accepted) {
        newton_converged = true;
        break;
      }
      x = x_new;
      const double f = nested.laplace_ofv(x, cache);
      const double change = std::fabs(f - f_prev);
      const double rel = std::fabs(f_prev) > 1e-10 ? change / std::fabs(f_prev) : change;
      if (change < cfg.tol || rel < cfg.rel_tol) {
        newton_converged = true;
        break;
      }
      f_prev = f;
    }
    converged = newton_converged;
    n_iter = newton_converged ? 20 + gradients_taken : cfg.max_outer_iter;
    pop = TL_TRY(nested.unpack(x));
    omega_rules(pop.omega);
    eta = std::move(cache);
    detail::update_modes(pr, pop, eta, cfg.max_inner_iter);
    zero_fixed(eta, cfg.omega_fixed);
    ofv = detail::compute_ofv(pr, pop, eta, cfg.interaction);
  }

  FoceResult r;
  r.covariance_step = detail::covariance_step(pr, pop, eta, cfg.interaction, cfg.max_inner_iter);
  r.omega = pop.omega.sds();
  r.correlation = pop.omega.correlation();
  r.sigma = first_parameter(pop.error_model);
  r.sigma_init = first_parameter(error_model);
  r.theta = std::move(pop.theta);
  r.omega_matrix = std::move(pop.omega);
  r.eta = std::move(eta);
  r.ofv = ofv;
  r.n_iter = n_iter;
  r.converged = converged;
  return r;
}

}  // namespace

}  // namespace tl_inference::foce
