// Internal: the per-iteration steps of the FOCE-family drivers as templates over the structural model. Every
// per-subject computation runs on the worker pool and is reduced in subject order, so results do not depend on the
// thread count.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "inference/pk/error_model.hpp"
#include "inference/population/dense.hpp"
#include "inference/population/objective.hpp"
#include "inference/population/omega.hpp"
#include "inference/population/omega_rules.hpp"
#include "inference/population/population_data.hpp"
#include "inference/population/records.hpp"
#include "support/pool.hpp"

namespace tl_inference::foce::detail {

using Etas = std::vector<std::vector<double>>;

// The data side of a fit: the model closure, the subjects, their dose entries, the LLOQ and
// the subjects that have observations.
template <class Model>
struct Problem {
  const Model* model = nullptr;
  const std::vector<SubjectObservations>* subjects = nullptr;
  std::span<const double> doses;
  std::optional<double> lloq;
  std::vector<std::size_t> active;
  // The leading theta entries that are typical values (> 0, moved on the log scale); those
  // after them (covariate coefficients) take any sign.
  std::size_t n_positive = std::numeric_limits<std::size_t>::max();

  Problem(const Model& m, const std::vector<SubjectObservations>& s, std::span<const double> d, std::optional<double> l)
      : model(&m), subjects(&s), doses(d), lloq(l) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!s[i].empty()) active.push_back(i);
    }
  }

  SubjectObjective<Model> objective(std::size_t s, const PopulationPoint& pt) const {
    return SubjectObjective<Model>(*model, (*subjects)[s], pt, doses[s]);
  }
};

// The population values a fit moves.
struct Population {
  std::vector<double> theta;
  OmegaMatrix omega;
  pk::ErrorModel error_model;

  PopulationPoint point(std::optional<double> lloq) const { return {theta, &omega, &error_model, lloq}; }
};

// A state a fit visited, with the objective reported there.
struct Visited {
  Population pop;
  Etas eta;
  double ofv = kOfvUnavailable;
};

// f(k) for every active subject k (an index into Problem::active), on the pool, in order: on
// the team the fit holds open when there is one, else as one parallel loop.
template <class F>
auto over_subjects(std::size_t n, F&& f) {
  if (tl_support::pool::Team* team = tl_support::pool::current_team()) return team->map(n, f);
  return tl_support::pool::parallel_map(n, std::forward<F>(f));
}

// g(k) for k in [0, n), as over_subjects, for loops that leave their results in place.
template <class F>
void for_each_job(std::size_t n, F&& f) {
  if (tl_support::pool::Team* team = tl_support::pool::current_team()) {
    team->for_index(n, f);
    return;
  }
  tl_support::pool::parallel_for_index(n, std::forward<F>(f));
}

inline double sum_in_order(const std::vector<double>& terms) {
  double s = 0.0;
  for (const double t : terms) s += t;
  return s;
}

// Each task searches from its subject's mode in place (the search optimize_eta runs on a copy),
// so no mode goes through the calling thread.
template <class Model>
void update_modes(const Problem<Model>& pr, const Population& pop, Etas& eta, std::size_t max_inner) {
  const PopulationPoint pt = pop.point(pr.lloq);
  (void)over_subjects(pr.active.size(), [&](std::size_t k) {
    const std::size_t s = pr.active[k];
    auto obj = pr.objective(s, pt);
    search_mode(obj, std::span<double>(eta[s]), max_inner);
    return true;
  });
}

// The reported objective at fixed modes.
template <class Model>
double compute_ofv(const Problem<Model>& pr, const Population& pop, const Etas& eta, bool interaction) {
  const PopulationPoint pt = pop.point(pr.lloq);
  const double ld = pop.omega.log_det();
  const auto terms = over_subjects(pr.active.size(), [&](std::size_t k) {
    const std::size_t s = pr.active[k];
    auto obj = pr.objective(s, pt);
    return ofv_term(obj, eta[s], ld, interaction);
  });
  return sum_in_order(terms);
}

// The residual-error estimate at the modes.
template <class Model>
pk::ErrorModel estimate_sigma_mle_generic(const Problem<Model>& pr, std::span<const double> theta, const Etas& eta,
                                          const pk::ErrorModel& current) {
  // The predictions on the pool into one table (subject k's from offset[k]), the sums in
  // observation order.
  const std::size_t na = pr.active.size();
  std::vector<std::size_t> offset(na + 1, 0);
  for (std::size_t k = 0; k < na; ++k) offset[k + 1] = offset[k] + (*pr.subjects)[pr.active[k]].size();
  std::vector<double> preds(offset[na]);
  (void)over_subjects(na, [&](std::size_t k) {
    const std::size_t s = pr.active[k];
    const SubjectObservations& obs = (*pr.subjects)[s];
    pr.model->predict(theta, eta[s], pr.doses[s], obs.t, std::span<double>(preds.data() + offset[k], obs.size()));
    return true;
  });
  double sum_add = 0.0, sum_prop = 0.0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < na; ++k) {
    const SubjectObservations& obs = (*pr.subjects)[pr.active[k]];
    const double* pred = preds.data() + offset[k];
    for (std::size_t i = 0; i < obs.size(); ++i) {
      const double p = std::fmax(pred[i], 1e-30);
      const double r = obs.y[i] - p;
      sum_add += r * r;
      sum_prop += (r / p) * (r / p);
      ++n;
    }
  }
  return sigma_from_residuals(current, sum_add, sum_prop, n);
}

// The reference fit's estimate: the generic one over the one-compartment oral closed form.
inline pk::ErrorModel estimate_sigma_mle_1cpt(const Problem<SingleDoseModel<CompartmentModel::Oral1>>& pr,
                                              std::span<const double> theta, const Etas& eta,
                                              const pk::ErrorModel& current) {
  return estimate_sigma_mle_generic(pr, theta, eta, current);
}

// Centres the typical values on the mean modes of the first n effects that have one.
template <class Model>
void centre_theta(const Problem<Model>& pr, std::vector<double>& theta, Etas& eta, std::size_t n_eta,
                  const std::vector<bool>* fixed = nullptr) {
  const std::size_t na = pr.active.size();
  if (na == 0 || n_eta == 0) return;
  for (std::size_t j = 0; j < n_eta && j < theta.size(); ++j) {
    if (fixed != nullptr && j < fixed->size() && (*fixed)[j]) continue;
    double sum = 0.0;
    for (const std::size_t s : pr.active) sum += eta[s][j];
    const double m = sum / static_cast<double>(na);
    if (std::fabs(m) > 1e-10) {
      theta[j] = theta[j] * std::exp(m);
      for (auto& e : eta) e[j] -= m;
    }
  }
}

// The Omega candidate from the modes and the inverted full Hessians at the current values.
// (omega_candidate over the modes and the inverted Hessians.) Each task leaves its subject's
// terms in a row of one table: the lower triangle of eta eta^T, 1 when its Hessian inverted
// (else 0), then the lower triangle of the inverse; the calling thread adds the rows up in
// subject order as omega_candidate does.
template <class Model>
OmegaMatrix mode_omega_candidate(const Problem<Model>& pr, const Population& pop, const Etas& eta) {
  const PopulationPoint pt = pop.point(pr.lloq);
  const std::size_t n = pop.omega.n(), na = pr.active.size();
  if (na == 0) return pop.omega;
  const std::size_t tri = n * (n + 1) / 2, width = 2 * tri + 1;
  std::vector<double> rows(na * width);
  (void)over_subjects(na, [&](std::size_t k) {
    const std::size_t s = pr.active[k];
    auto obj = pr.objective(s, pt);
    const std::optional<Matrix> h_inv = invert_matrix(full_hessian(obj, eta[s]));
    const std::vector<double>& e = eta[s];
    double* row = rows.data() + k * width;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) *row++ = e[i] * e[j];
    }
    *row++ = h_inv ? 1.0 : 0.0;
    if (h_inv) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) *row++ = (*h_inv)[i][j];
      }
    }
    return true;
  });
  Matrix sum(n, std::vector<double>(n, 0.0));
  for (std::size_t k = 0; k < na; ++k) {
    const double* row = rows.data() + k * width;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) sum[i][j] += *row++;
    }
    if (*row++ != 0.0) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) sum[i][j] += *row++;
      }
    }
  }
  return omega_candidate_from_sum(std::move(sum), na, pop.omega);
}

// One damped gradient step on theta at fixed modes and the Omega candidate at the incoming
// theta.
template <class Model>
std::pair<std::vector<double>, OmegaMatrix> outer_step_generic(const Problem<Model>& pr, const Population& pop,
                                                               const Etas& eta) {
  const std::vector<double>& theta = pop.theta;
  const std::size_t n = theta.size();
  const double ld = pop.omega.log_det();
  const double n_eta = static_cast<double>(pop.omega.n());
  const std::size_t n_pos = std::min(pr.n_positive, n);
  const auto valid = [n_pos](const std::vector<double>& th) {
    for (std::size_t j = 0; j < th.size(); ++j) {
      if (!std::isfinite(th[j]) || (j < n_pos && th[j] <= 0.0)) return false;
    }
    return true;
  };
  // Point 0 is theta, 2j + 1 and 2j + 2 are theta +- 1e-7 e_j.
  std::vector<std::vector<double>> points(2 * n + 1, theta);
  for (std::size_t j = 0; j < n; ++j) {
    points[2 * j + 1][j] = theta[j] + 1e-7;
    points[2 * j + 2][j] = theta[j] - 1e-7;
  }
  std::vector<char> ok(points.size());
  for (std::size_t p = 0; p < points.size(); ++p) ok[p] = valid(points[p]) ? 1 : 0;
  // One task per (subject, point), reduced over the subjects in order.
  struct Term {
    double f = 0.0;
    std::optional<Matrix> h_inv;
  };
  const std::size_t n_points = points.size(), n_active = pr.active.size();
  const auto jobs = over_subjects(n_active * n_points, [&](std::size_t job) {
    const std::size_t s = pr.active[job / n_points], p = job % n_points;
    Term out;
    if (!ok[p]) return out;
    const PopulationPoint pt{points[p], &pop.omega, &pop.error_model, pr.lloq};
    auto obj = pr.objective(s, pt);
    const double f = obj.full(eta[s]);
    const Matrix h = full_hessian(obj, eta[s]);
    out.f = 2.0 * f + ld + log_det(h) - n_eta * kLn2Pi;
    if (p == 0) out.h_inv = invert_matrix(h);
    return out;
  });
  std::vector<double> fval(n_points, kOfvUnavailable);
  for (std::size_t p = 0; p < n_points; ++p) {
    if (!ok[p]) continue;
    double sum = 0.0;
    for (std::size_t a = 0; a < n_active; ++a) sum += jobs[a * n_points + p].f;
    fval[p] = sum;
  }
  const auto objective = [&](const std::vector<double>& th) {
    if (!valid(th)) return kOfvUnavailable;
    const PopulationPoint pt{th, &pop.omega, &pop.error_model, pr.lloq};
    const auto terms = over_subjects(pr.active.size(), [&](std::size_t k) {
      const std::size_t s = pr.active[k];
      auto obj = pr.objective(s, pt);
      const double f = obj.full(eta[s]);
      return 2.0 * f + ld + log_det(full_hessian(obj, eta[s])) - n_eta * kLn2Pi;
    });
    return sum_in_order(terms);
  };
  const double f0 = fval[0];
  std::vector<double> g(n);
  double norm2 = 0.0, abs_sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    g[j] = (fval[2 * j + 1] - fval[2 * j + 2]) / 2e-7;
    norm2 += g[j] * g[j];
    abs_sum += std::fabs(theta[j]);
  }
  double alpha = 0.01 * abs_sum / (std::fmax(std::sqrt(norm2), 1e-12) * static_cast<double>(n));
  std::vector<double> theta_new = theta;
  std::vector<double> trial(n);
  for (int t = 0; t < 15; ++t) {
    for (std::size_t j = 0; j < n; ++j) {
      trial[j] = theta[j] - alpha * g[j];
      if (j < n_pos) trial[j] = std::fmax(trial[j], 1e-6);
    }
    if (objective(trial) < f0) {
      theta_new = trial;
      break;
    }
    alpha *= 0.5;
  }
  std::vector<std::vector<double>> modes;
  std::vector<std::optional<Matrix>> h_inv;
  for (std::size_t k = 0; k < pr.active.size(); ++k) {
    modes.push_back(eta[pr.active[k]]);
    h_inv.push_back(jobs[k * n_points].h_inv);
  }
  return {std::move(theta_new), omega_candidate(modes, h_inv, pop.omega)};
}

}  // namespace tl_inference::foce::detail
