// Internal: the Newton phase of the FOCE-family fits, a damped Newton search on the Laplace
// objective over (ln theta, the free entries of Omega's Cholesky factor, residual magnitudes),
// every subject's mode re-searched at each point from a cache of warm starts. Templates over
// the structural model, so the reference fit and the generic driver run the same phase.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "inference/population/driver.hpp"
#include "support/cancel.hpp"

namespace tl_inference::foce::detail {

// The Newton phase's objective: packed x = (ln theta (a covariate coefficient, which may take
// either sign, as it stands), the free entries of Omega's Cholesky factor (ln of a diagonal
// entry, an off-diagonal entry as it stands), residual magnitudes when estimated), the residual
// error kind fixed, the eta cache the warm starts. Carrying the whole
// factor keeps the correlations the earlier iterations found. A fixed effect keeps its given
// standard deviation and no covariance, so its row and column of the factor are not packed;
// under `diagonal` only the diagonal is.
template <class Model>
class NestedOfv {
 public:
  // The most (point, subject) tasks one pass over the pool takes.
  static constexpr std::size_t kMaxJobs = std::size_t{1} << 18;

  NestedOfv(const Problem<Model>& pr, const pk::ErrorModel& em, bool estimate_sigma, std::size_t max_inner,
            std::size_t n_theta, std::size_t n_eta, const std::vector<bool>& fixed,
            std::span<const double> fixed_variances, bool diagonal)
      : pr_(&pr),
        base_(em),
        estimate_sigma_(estimate_sigma),
        max_inner_(max_inner),
        n_theta_(n_theta),
        n_eta_(n_eta),
        fixed_sd_(n_eta, 0.0) {
    for (std::size_t i = 0; i < n_eta; ++i) {
      const bool fixed_i = i < fixed.size() && fixed[i];
      if (fixed_i) fixed_sd_[i] = std::sqrt(fixed_variances[i]);
      for (std::size_t l = 0; l <= i; ++l) {
        const bool fixed_l = l < fixed.size() && fixed[l];
        if (!fixed_i && !fixed_l && (l == i || !diagonal)) entries_.push_back({i, l});
      }
    }
  }

  std::vector<double> pack(const Population& pop) const {
    std::vector<double> x;
    for (std::size_t k = 0; k < pop.theta.size(); ++k) {
      x.push_back(k < pr_->n_positive ? std::log(pop.theta[k]) : pop.theta[k]);
    }
    const Matrix& l = pop.omega.chol();
    for (const auto& [i, k] : entries_) x.push_back(i == k ? std::log(l[i][i]) : l[i][k]);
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
    for (std::size_t k = 0; k < n_theta_; ++k) pop.theta.push_back(k < pr_->n_positive ? std::exp(x[k]) : x[k]);
    Matrix l(n_eta_, std::vector<double>(n_eta_, 0.0));
    for (std::size_t i = 0; i < n_eta_; ++i) l[i][i] = fixed_sd_[i];
    std::size_t at = n_theta_;
    for (const auto& [i, k] : entries_) {
      l[i][k] = i == k ? std::exp(x[at]) : x[at];
      ++at;
    }
    pop.omega = TL_TRY(OmegaMatrix::from_cholesky(std::move(l)));
    pop.error_model = base_;
    if (estimate_sigma_) {
      pop.error_model.a = std::exp(x[at]);
      if (base_.kind == pk::ErrorModelKind::Combined) pop.error_model.b = std::exp(x[at + 1]);
      if (base_.kind == pk::ErrorModelKind::Power) pop.error_model.b = x[at + 1];
    }
    return pop;
  }

  // The Laplace objective at each point, every one started from `cache`; the modes of the
  // last point replace the cache when `update` is set (one point then).
  std::vector<double> evaluate(const std::vector<std::vector<double>>& points, Etas& cache, bool update) const {
    // One task per (point, subject), point-major, each point reduced over its subjects in order;
    // each task searches its mode in its own slice of one buffer the objective keeps. The points go
    // in blocks of at most kMaxJobs tasks, so that the buffers stay bounded whatever the number of
    // subjects and of packed entries (a curvature step has 4 p^2 points).
    const std::size_t n_points = points.size(), n_active = pr_->active.size(), q = n_eta_;
    const std::size_t per_block = std::max<std::size_t>(kMaxJobs / std::max<std::size_t>(n_active, 1), 1);
    std::vector<double> values(n_points, kOfvUnavailable);
    std::vector<std::optional<Population>> pops;
    std::vector<double> log_dets;
    std::vector<double>& terms = terms_;
    std::vector<double>& etas = etas_;
    for (std::size_t p0 = 0; p0 < n_points; p0 += per_block) {
      // A stop request leaves the remaining points unavailable; the phase then returns.
      if (tl_support::cancel::requested()) break;
      const std::size_t count = std::min(per_block, n_points - p0);
      pops.assign(count, std::nullopt);
      log_dets.assign(count, 0.0);
      for (std::size_t k = 0; k < count; ++k) {
        const std::vector<double>& x = points[p0 + k];
        bool ok = true;
        for (const double v : x) ok = ok && std::isfinite(v) && std::fabs(v) <= 20.0;
        if (!ok) continue;
        if (auto u = unpack(x)) {
          log_dets[k] = u->omega.log_det();
          pops[k] = std::move(*u);
        }
      }
      // Every task of a point with a population writes its term, and only those are read.
      terms.resize(count * n_active);
      etas.resize(count * n_active * q);
      for_each_job(count * n_active, [&](std::size_t job) {
        const std::size_t k = job / n_active, a = job % n_active, s = pr_->active[a];
        if (!pops[k]) return;
        const PopulationPoint pt = pops[k]->point(pr_->lloq);
        auto obj = pr_->objective(s, pt);
        const std::span<double> eta(etas.data() + job * q, q);
        std::copy(cache[s].begin(), cache[s].begin() + static_cast<std::ptrdiff_t>(q), eta.begin());
        EtaCurvature at_mode;
        search_mode(obj, eta, max_inner_, &at_mode);
        terms[job] = ofv_term(obj, std::span<const double>(eta), log_dets[k], true, &at_mode);
      });
      // Each point's sum in subject order; the points' sums side by side on the pool when there
      // are several (a gradient's or a Hessian's points).
      const auto sum_point = [&](std::size_t k) {
        if (!pops[k]) return;
        double sum = 0.0;
        for (std::size_t a = 0; a < n_active; ++a) sum += terms[k * n_active + a];
        values[p0 + k] = std::isfinite(sum) ? sum : kOfvUnavailable;
      };
      if (count > 1) {
        for_each_job(count, sum_point);
      } else {
        sum_point(0);
      }
      // The modes of the last point replace the cache when asked.
      if (update && p0 + count == n_points && pops[count - 1]) {
        const double* last = etas.data() + (count - 1) * n_active * q;
        for (std::size_t a = 0; a < n_active; ++a) {
          std::copy(last + a * q, last + (a + 1) * q, cache[pr_->active[a]].begin());
        }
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
    std::size_t p = 0;
    for (const auto& c : centres) {
      std::vector<double> g(c.size());
      for (std::size_t i = 0; i < c.size(); ++i, p += 2) g[i] = (v[p] - v[p + 1]) / (2.0 * h);
      out.push_back(std::move(g));
    }
    return out;
  }

 private:
  const Problem<Model>* pr_;
  pk::ErrorModel base_;
  bool estimate_sigma_;
  std::size_t max_inner_;
  std::size_t n_theta_;
  std::size_t n_eta_;
  // The fixed effects' standard deviations (0 for a free effect), and the packed factor entries
  // (row, column) in order.
  std::vector<double> fixed_sd_;
  std::vector<std::pair<std::size_t, std::size_t>> entries_;
  // The terms and the modes of the last evaluation, point-major; kept so that each evaluation
  // reuses them.
  mutable std::vector<double> terms_;
  mutable std::vector<double> etas_;
};

struct NewtonOutcome {
  bool converged = false;
  std::size_t gradients_taken = 0;
};

// At most `budget` quasi-Newton iterations from pop with the modes `eta` as warm starts: the
// central-difference gradient; a stop when its norm is < 1e-4; the curvature from differences
// of gradients (symmetrised, with a 1 % ridge) at the start, whenever a step fails and to
// confirm a small change, BFGS updates in between; a line search of 15 halvings of steps capped at 0.5 per entry that
// accepts only a lower objective, along the Newton direction and then along the gradient scaled
// by the curvature's diagonal (neither found: the phase ends converged); and a stop when the
// objective changes by less than tol (or rel_tol relatively) on a step from fresh curvature.
// pop and eta end at the last accepted point.
template <class Model>
tl_core::Result<NewtonOutcome> newton_phase(const NestedOfv<Model>& nested, const FoceConfig& cfg, std::size_t budget,
                                            Population& pop, Etas& eta) {
  NewtonOutcome out;
  std::vector<double> x = nested.pack(pop);
  const std::size_t p = x.size();
  double f_prev = nested.laplace_ofv(x, eta);
  // Central differences of the gradient at x (the BFGS updates refine them).
  const auto curvature = [&] {
    std::vector<std::vector<double>> centres;
    for (std::size_t j = 0; j < p; ++j) {
      std::vector<double> xp = x, xm = x;
      xp[j] += 1e-3;
      xm[j] -= 1e-3;
      centres.push_back(std::move(xp));
      centres.push_back(std::move(xm));
    }
    const auto gs = nested.gradients(centres, 1e-4, eta);
    Matrix h(p, std::vector<double>(p));
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t i = 0; i < p; ++i) h[j][i] = (gs[2 * j][i] - gs[2 * j + 1][i]) / 2e-3;
    }
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t j = i + 1; j < p; ++j) h[i][j] = h[j][i] = (h[i][j] + h[j][i]) / 2.0;
    }
    for (std::size_t i = 0; i < p; ++i) h[i][i] += 0.01 * std::fmax(std::fabs(h[i][i]), 1.0);
    return h;
  };
  Matrix h;
  bool fresh = false;
  std::vector<double> g, x_new(p);
  for (std::size_t r = 0; r < budget && !out.converged; ++r) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    if (g.empty()) g = nested.gradients({x}, 1e-4, eta)[0];
    ++out.gradients_taken;
    double norm2 = 0.0;
    for (const double v : g) norm2 += v * v;
    if (std::sqrt(norm2) < 1e-4) {
      out.converged = true;
      break;
    }
    if (h.empty()) {
      h = curvature();
      fresh = true;
    }
    // The objective at x afresh, which also leaves its modes in the cache.
    const double f0 = nested.laplace_ofv(x, eta);
    const auto line_search = [&](const std::vector<double>& d) {
      double step = 1.0;
      for (int t = 0; t < 15; ++t) {
        for (std::size_t i = 0; i < p; ++i) {
          x_new[i] = std::clamp(x[i] + std::clamp(-step * d[i], -0.5, 0.5), -20.0, 20.0);
        }
        if (nested.laplace_ofv(x_new, eta) < f0) return true;
        step *= 0.5;
      }
      return false;
    };
    bool accepted = line_search(solve_linear(h, g));
    if (!accepted && !fresh) {
      h = curvature();
      fresh = true;
      accepted = line_search(solve_linear(h, g));
    }
    // Where the curvature is indefinite the Newton direction can climb; the gradient scaled by
    // the curvature's diagonal then goes downhill.
    if (!accepted) {
      std::vector<double> d(p);
      for (std::size_t i = 0; i < p; ++i) d[i] = g[i] / std::fmax(std::fabs(h[i][i]), 1.0);
      accepted = line_search(d);
    }
    if (!accepted) {
      out.converged = true;
      break;
    }
    const bool from_fresh = fresh;
    const double f = nested.laplace_ofv(x_new, eta);
    std::vector<double> g_new = nested.gradients({x_new}, 1e-4, eta)[0];
    // BFGS: the curvature along the step from the change of the gradient, kept positive definite.
    std::vector<double> s(p), y(p), hs(p, 0.0);
    double sy = 0.0, shs = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      s[i] = x_new[i] - x[i];
      y[i] = g_new[i] - g[i];
      sy += s[i] * y[i];
    }
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t j = 0; j < p; ++j) hs[i] += h[i][j] * s[j];
      shs += s[i] * hs[i];
    }
    if (sy > 1e-10 * std::sqrt(norm2) && shs > 0.0) {
      for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) h[i][j] += y[i] * y[j] / sy - hs[i] * hs[j] / shs;
      }
    }
    fresh = false;
    x = x_new;
    g = std::move(g_new);
    const double change = std::fabs(f - f_prev);
    const double rel = std::fabs(f_prev) > 1e-10 ? change / std::fabs(f_prev) : change;
    if (change < cfg.tol || rel < cfg.rel_tol) {
      // A short step on updated curvature need not be near the minimum: only one taken with the
      // curvature afresh ends the phase.
      if (from_fresh) {
        out.converged = true;
        break;
      }
      h.clear();
    }
    f_prev = f;
  }
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();
  pop = TL_TRY(nested.unpack(x));
  return out;
}

}  // namespace tl_inference::foce::detail
