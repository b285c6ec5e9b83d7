// One subject's inner problem: the individual objective of its random
// effects in the full and the reduced (FOCE) form, its central-difference eta-Hessian, the
// damped Newton search for its mode and its term of the objective function value. Templates
// over the structural model, which predicts all of a subject's times at once:
//   model.predict(theta, eta, dose_entry, times, out)
// A model that also gives the predictions' eta-derivatives (model.jets, three effects) gets
// its gradients and eta-Hessians in closed form; every other model takes them by differences.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "inference/pk/error_model.hpp"
#include "inference/population/dense.hpp"
#include "inference/population/models.hpp"
#include "inference/population/omega.hpp"
#include "inference/population/population_data.hpp"

namespace tl_inference::foce {

inline constexpr double kLn2Pi = 1.8378770664093453;

// The population values a subject's objective is evaluated at (all borrowed).
struct PopulationPoint {
  std::span<const double> theta;
  const OmegaMatrix* omega = nullptr;
  const pk::ErrorModel* error_model = nullptr;
  std::optional<double> lloq;
};

// The residual variance of the reduced objective: the Gaussian variance, and p^2 expm1(s^2)
// for the exponential model.
inline double reduced_variance(const pk::ErrorModel& em, double p) {
  if (em.kind == pk::ErrorModelKind::Exponential) return p * p * std::expm1(em.a * em.a);
  return em.variance(p);
}

// The objective with its gradient and Hessian (row-major) at one eta of three effects.
struct EtaCurvature {
  bool valid = false;
  double f = 0.0;
  double grad[3] = {0.0, 0.0, 0.0};
  double hess[9] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
};

// First and second derivatives of one observation's term in its prediction p (p > 1e-30).
struct TermSlopes {
  double d1 = 0.0;
  double d2 = 0.0;
};

// V, dV/dp and d2V/dp2 of the Gaussian variances; the exponential model's reduced variance
// p^2 expm1(s^2) where `reduced` is set.
inline void variance_slopes(const pk::ErrorModel& em, double p, bool reduced, double& v, double& v1, double& v2) {
  const double a = em.a, b = em.b;
  switch (em.kind) {
    case pk::ErrorModelKind::Additive:
      v = a * a;
      v1 = v2 = 0.0;
      return;
    case pk::ErrorModelKind::Proportional:
      v = (a * p) * (a * p);
      v1 = 2.0 * a * a * p;
      v2 = 2.0 * a * a;
      return;
    case pk::ErrorModelKind::Combined:
      v = a * a + (b * p) * (b * p);
      v1 = 2.0 * b * b * p;
      v2 = 2.0 * b * b;
      return;
    case pk::ErrorModelKind::Power: {
      const double sd = a * std::pow(p, b);
      v = sd * sd;
      v1 = 2.0 * b * v / p;
      v2 = 2.0 * b * (2.0 * b - 1.0) * v / (p * p);
      return;
    }
    case pk::ErrorModelKind::Exponential: {
      const double c = reduced ? std::expm1(a * a) : NAN;
      v = p * p * c;
      v1 = 2.0 * p * c;
      v2 = 2.0 * c;
      return;
    }
  }
}

// 0.5 r^2 / V (+ 0.5 ln V in the full objective), r = y - p.
inline TermSlopes gaussian_slopes(const pk::ErrorModel& em, double y, double p, bool reduced) {
  double v = 0.0, v1 = 0.0, v2 = 0.0;
  variance_slopes(em, p, reduced, v, v1, v2);
  const double w = 1.0 / v, r = y - p, rw = r * w;
  TermSlopes s;
  s.d1 = -rw - 0.5 * rw * rw * v1;
  s.d2 = w + 2.0 * rw * w * v1 - 0.5 * rw * rw * v2 + rw * rw * w * v1 * v1;
  if (!reduced) {
    s.d1 += 0.5 * v1 * w;
    s.d2 += 0.5 * v2 * w - 0.5 * v1 * v1 * w * w;
  }
  return s;
}

// The terms of the full objective: -ln max(Phi(z), 1e-300) below the LLOQ (flat where the floor
// holds), the log-normal term of the exponential model (flat for y <= 0), else the Gaussian one.
inline TermSlopes full_slopes(const pk::ErrorModel& em, double y, double p, std::optional<double> lloq) {
  const bool exponential = em.kind == pk::ErrorModelKind::Exponential;
  if (lloq && y < *lloq) {
    double z, z1, z2;
    if (exponential) {
      z = (std::log(std::fmax(*lloq, 1e-30)) - std::log(p)) / em.a;
      z1 = -1.0 / (em.a * p);
      z2 = 1.0 / (em.a * p * p);
    } else {
      double v = 0.0, v1 = 0.0, v2 = 0.0;
      variance_slopes(em, p, false, v, v1, v2);
      const double sd = std::sqrt(v), s1 = 0.5 * v1 / sd, s2 = 0.5 * v2 / sd - 0.25 * v1 * v1 / (sd * v);
      z = (*lloq - p) / sd;
      z1 = -(1.0 + z * s1) / sd;
      z2 = -(2.0 * z1 * s1 + z * s2) / sd;
    }
    const double cdf = pk::normal_cdf(z);
    if (!(cdf >= 1e-300)) return {};
    const double mills = std::exp(-0.5 * z * z) / 2.5066282746310007 / cdf;
    return {-mills * z1, mills * (z + mills) * z1 * z1 - mills * z2};
  }
  if (exponential) {
    if (y <= 0.0) return {};
    const double d = std::log(y) - std::log(p), a2 = em.a * em.a;
    return {-d / (a2 * p), (1.0 + d) / (a2 * p * p)};
  }
  return gaussian_slopes(em, y, p, false);
}

// Adds one term's derivatives in eta through its prediction's jet to the packed g and h.
inline void add_term(const PredictionJet& j, const TermSlopes& s, double* g, double* h) {
  const double a0 = s.d2 * j.grad[0], a1 = s.d2 * j.grad[1], a2 = s.d2 * j.grad[2];
  g[0] += s.d1 * j.grad[0];
  g[1] += s.d1 * j.grad[1];
  g[2] += s.d1 * j.grad[2];
  h[0] += a0 * j.grad[0] + s.d1 * j.hess[0];
  h[1] += a1 * j.grad[0] + s.d1 * j.hess[1];
  h[2] += a1 * j.grad[1] + s.d1 * j.hess[2];
  h[3] += a2 * j.grad[0] + s.d1 * j.hess[3];
  h[4] += a2 * j.grad[1] + s.d1 * j.hess[4];
  h[5] += a2 * j.grad[2] + s.d1 * j.hess[5];
}

template <class Model>
class SubjectObjective {
 public:
  SubjectObjective(const Model& model, const SubjectObservations& obs, const PopulationPoint& pop, double dose)
      : model_(&model), obs_(&obs), pop_(pop), dose_(dose) {}

  std::size_t n_obs() const { return obs_->size(); }
  const PopulationPoint& population() const { return pop_; }

  // Allocates the buffers full() uses, so that its first call allocates nothing.
  void size_buffers() {
    pred_.resize(obs_->size());
    terms_.resize(obs_->size() + 1);
  }

  // The terms of the full objective: one per observation (censored below the LLOQ), then
  // 0.5 eta^T Omega^-1 eta; out has n_obs() + 1 entries.
  void full_terms(std::span<const double> eta, std::span<double> out) {
    pred_.resize(obs_->size());
    model_->predict(pop_.theta, eta, dose_, std::span<const double>(obs_->t), std::span<double>(pred_));
    const pk::ErrorModel& em = *pop_.error_model;
    for (std::size_t i = 0; i < pred_.size(); ++i) {
      const double p = std::fmax(pred_[i], 1e-30);
      const double y = obs_->y[i];
      out[i] = (pop_.lloq && y < *pop_.lloq) ? em.censored_nll(*pop_.lloq, p) : em.observation_nll(y, p);
    }
    out[pred_.size()] = 0.5 * pop_.omega->inv_quadratic(eta);
  }

  // The terms of the reduced objective: 0.5 (y - p)^2 / V with the reduced variance, then the
  // same penalty.
  void reduced_terms(std::span<const double> eta, std::span<double> out) {
    pred_.resize(obs_->size());
    model_->predict(pop_.theta, eta, dose_, std::span<const double>(obs_->t), std::span<double>(pred_));
    const pk::ErrorModel& em = *pop_.error_model;
    for (std::size_t i = 0; i < pred_.size(); ++i) {
      const double p = std::fmax(pred_[i], 1e-30);
      const double r = obs_->y[i] - p;
      out[i] = 0.5 * (r * r) / reduced_variance(em, p);
    }
    out[pred_.size()] = 0.5 * pop_.omega->inv_quadratic(eta);
  }

  static constexpr bool kAnalytic = requires(const Model& m, std::span<const double> a) {
    { m.jets(a, a, 0.0).at(0.0) } -> std::same_as<PredictionJet>;
  };

  // Whether the closed-form derivatives apply at this eta: a model with jets, three effects.
  bool analytic(std::span<const double> eta) const { return kAnalytic && eta.size() == 3 && pop_.omega->n() == 3; }

  // The full objective (the value full() gives, from the same terms in the same order) with its
  // gradient and Hessian in closed form.
  void full_curvature(std::span<const double> eta, EtaCurvature& out)
    requires kAnalytic
  {
    const auto jets = model_->jets(pop_.theta, eta, dose_);
    const pk::ErrorModel& em = *pop_.error_model;
    double s = 0.0;
    double g[3] = {0.0, 0.0, 0.0}, h[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < obs_->size(); ++i) {
      const PredictionJet j = jets.at(obs_->t[i]);
      const double p = std::fmax(j.value, 1e-30);
      const double y = obs_->y[i];
      s += (pop_.lloq && y < *pop_.lloq) ? em.censored_nll(*pop_.lloq, p) : em.observation_nll(y, p);
      if (j.value > 1e-30) add_term(j, full_slopes(em, y, p, pop_.lloq), g, h);
    }
    out.f = s + 0.5 * pop_.omega->inv_quadratic(eta);
    finish_curvature(eta, g, h, out);
  }

  // The Hessian of the reduced objective in closed form (row-major, 3 x 3).
  void reduced_curvature(std::span<const double> eta, EtaCurvature& out)
    requires kAnalytic
  {
    const auto jets = model_->jets(pop_.theta, eta, dose_);
    const pk::ErrorModel& em = *pop_.error_model;
    double g[3] = {0.0, 0.0, 0.0}, h[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < obs_->size(); ++i) {
      const PredictionJet j = jets.at(obs_->t[i]);
      if (j.value > 1e-30) add_term(j, gaussian_slopes(em, obs_->y[i], j.value, true), g, h);
    }
    out.f = NAN;
    finish_curvature(eta, g, h, out);
  }

  // The full individual objective: the sum of its terms in order.
  double full(std::span<const double> eta) {
    const std::size_t n = obs_->size();
    terms_.resize(n + 1);
    full_terms(eta, terms_);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += terms_[i];
    return s + terms_[n];
  }

 private:
  const Model* model_;
  const SubjectObservations* obs_;
  PopulationPoint pop_;
  double dose_;
  std::vector<double> pred_;
  std::vector<double> terms_;

  // Adds the penalty's gradient Omega^-1 eta and Hessian Omega^-1 = L^-T L^-1 to the data
  // part (g, h packed).
  void finish_curvature(std::span<const double> eta, const double* g, const double* h, EtaCurvature& out) const {
    const Matrix& l = pop_.omega->chol();
    double m[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};  // L^-1
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t i = c; i < 3; ++i) {
        double v = i == c ? 1.0 : 0.0;
        for (std::size_t k = c; k < i; ++k) v -= l[i][k] * m[k][c];
        m[i][c] = v / l[i][i];
      }
    }
    double inv[3][3];
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        double w = 0.0;
        for (std::size_t k = i; k < 3; ++k) w += m[k][i] * m[k][j];
        inv[i][j] = inv[j][i] = w;
        out.hess[i * 3 + j] = out.hess[j * 3 + i] = h[i * (i + 1) / 2 + j] + w;
      }
    }
    for (std::size_t i = 0; i < 3; ++i)
      out.grad[i] = g[i] + (inv[i][0] * eta[0] + inv[i][1] * eta[1] + inv[i][2] * eta[2]);
    out.valid = true;
  }
};

// Central second differences with step 1e-5 (divisors h*h and 4*h*h), evaluated in a fixed
// order. `terms(eta, out)` writes the objective's terms (their sum is the objective);
// the differences are taken term by term and then summed, which is the same expression in
// exact arithmetic and keeps the rounding of the whole objective out of the divided
// differences. An empty eta gives an empty matrix.
template <class Terms>
Matrix eta_hessian(Terms&& terms, std::span<const double> eta, std::size_t n_terms) {
  const std::size_t n = eta.size();
  if (n == 0) return {};
  constexpr double h = 1e-5;
  constexpr double h2 = h * h;
  constexpr double h4 = 4.0 * h * h;
  std::vector<double> w(eta.begin(), eta.end());
  const std::span<const double> ws(w);
  std::vector<double> t0(n_terms), a(n_terms), b(n_terms), c(n_terms), d(n_terms);
  terms(ws, std::span<double>(t0));
  Matrix hess(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = eta[i] + h;
    terms(ws, std::span<double>(a));
    w[i] = eta[i] - h;
    terms(ws, std::span<double>(b));
    w[i] = eta[i];
    double sum = 0;
    for (std::size_t k = 0; k < n_terms; ++k) sum += (a[k] - 2.0 * t0[k]) + b[k];
    hess[i][i] = sum / h2;
    for (std::size_t j = i + 1; j < n; ++j) {
      w[i] = eta[i] + h;
      w[j] = eta[j] + h;
      terms(ws, std::span<double>(a));
      w[j] = eta[j] - h;
      terms(ws, std::span<double>(b));
      w[i] = eta[i] - h;
      w[j] = eta[j] + h;
      terms(ws, std::span<double>(c));
      w[j] = eta[j] - h;
      terms(ws, std::span<double>(d));
      w[i] = eta[i];
      w[j] = eta[j];
      double cross = 0;
      for (std::size_t k = 0; k < n_terms; ++k) cross += a[k] - b[k] - c[k] + d[k];
      hess[i][j] = hess[j][i] = cross / h4;
    }
  }
  return hess;
}

inline Matrix to_matrix(const EtaCurvature& c) {
  return {{c.hess[0], c.hess[1], c.hess[2]}, {c.hess[3], c.hess[4], c.hess[5]}, {c.hess[6], c.hess[7], c.hess[8]}};
}

// The eta-Hessian of the full objective: in closed form where the model gives derivatives,
// else by the central differences above.
template <class Model>
Matrix full_hessian(SubjectObjective<Model>& obj, std::span<const double> eta) {
  if constexpr (SubjectObjective<Model>::kAnalytic) {
    if (obj.analytic(eta)) {
      EtaCurvature c;
      obj.full_curvature(eta, c);
      return to_matrix(c);
    }
  }
  return eta_hessian([&](std::span<const double> e, std::span<double> out) { obj.full_terms(e, out); }, eta,
                     obj.n_obs() + 1);
}

template <class Model>
Matrix reduced_hessian(SubjectObjective<Model>& obj, std::span<const double> eta) {
  if constexpr (SubjectObjective<Model>::kAnalytic) {
    if (obj.analytic(eta)) {
      EtaCurvature c;
      obj.reduced_curvature(eta, c);
      return to_matrix(c);
    }
  }
  return eta_hessian([&](std::span<const double> e, std::span<double> out) { obj.reduced_terms(e, out); }, eta,
                     obj.n_obs() + 1);
}

namespace detail {

// Scratch of the mode search: on the stack for the usual few effects.
class SearchScratch {
 public:
  explicit SearchScratch(std::size_t n) : n_(n) {
    const std::size_t need = 3 * n + 2 * n * n + kDenseWork(n);
    if (need > kStack) heap_.resize(need);
    double* base = heap_.empty() ? stack_ : heap_.data();
    direction = base;
    trial = base + n;
    grad = base + 2 * n;
    hess = base + 3 * n;
    shifted = hess + n * n;
    work = shifted + n * n;
  }
  std::size_t n() const { return n_; }

  double* direction;
  double* trial;
  double* grad;
  double* hess;
  double* shifted;
  double* work;

 private:
  static constexpr std::size_t kStack = 320;
  std::size_t n_;
  double stack_[kStack];
  std::vector<double> heap_;
};

// One move of the mode search from eta with the gradient and Hessian in the scratch: the Newton
// direction only when the Hessian is positive definite; otherwise, or when none of the five
// steps 1, 1/2, ..., 1/16 lowers f, the directions of H + mu I for mu = mu0 10^m (m = 0..9,
// mu0 = 1e-3 max(1, max|H_jj|), indefinite shifts skipped), first decrease wins.
// `lower(trial)` evaluates a trial and says whether f(trial) < f(eta); an accepted trial
// becomes eta.
template <class Lower>
bool newton_move(std::span<double> eta, SearchScratch& s, Lower&& lower) {
  const std::size_t n = s.n();
  const auto try_direction = [&] {
    double step = 1.0;
    for (int k = 0; k < 5; ++k) {
      for (std::size_t j = 0; j < n; ++j) s.trial[j] = eta[j] - step * s.direction[j];
      if (lower(std::span<const double>(s.trial, n))) {
        for (std::size_t j = 0; j < n; ++j) eta[j] = s.trial[j];
        return true;
      }
      step *= 0.5;
    }
    return false;
  };
  bool moved = false;
  if (is_positive_definite(s.hess, n, s.work)) {
    solve_linear(s.hess, s.grad, n, s.direction, s.work);
    moved = try_direction();
  }
  if (!moved) {
    double largest = 0.0;
    for (std::size_t j = 0; j < n; ++j) largest = std::fmax(largest, std::fabs(s.hess[j * n + j]));
    const double mu0 = 1e-3 * std::fmax(1.0, largest);
    for (std::size_t j = 0; j < n * n; ++j) s.shifted[j] = s.hess[j];
    for (int m = 0; m < 10 && !moved; ++m) {
      const double mu = mu0 * std::pow(10.0, m);
      for (std::size_t j = 0; j < n; ++j) s.shifted[j * n + j] = s.hess[j * n + j] + mu;
      if (!is_positive_definite(s.shifted, n, s.work)) continue;
      solve_linear(s.shifted, s.grad, n, s.direction, s.work);
      moved = try_direction();
    }
  }
  return moved;
}

}  // namespace detail

// The mode of the full objective by damped Newton steps (with a safeguard, detail::newton_move),
// in place from the eta given: gradient and Hessian in closed form where the model gives
// derivatives, else the gradient by central differences (step 1e-7) and the Hessian by
// eta_hessian. The search stops when the gradient norm is below 1e-6, and at an iteration that
// moves nothing (it would repeat itself). Where `at_mode` is given and the closed forms apply,
// it receives the objective and its curvature at the final eta (the search has them already);
// that path allocates nothing.
template <class Model>
void search_mode(SubjectObjective<Model>& obj, std::span<double> eta, std::size_t max_iter,
                 EtaCurvature* at_mode = nullptr) {
  const std::size_t n = eta.size();
  if (max_iter == 0) return;
  detail::SearchScratch s(n);
  if constexpr (SubjectObjective<Model>::kAnalytic) {
    if (obj.analytic(eta)) {
      EtaCurvature cur, next;
      obj.full_curvature(eta, cur);
      for (std::size_t iter = 0; iter < max_iter; ++iter) {
        const double norm2 = cur.grad[0] * cur.grad[0] + cur.grad[1] * cur.grad[1] + cur.grad[2] * cur.grad[2];
        if (std::sqrt(norm2) < 1e-6) break;
        for (std::size_t j = 0; j < 3; ++j) s.grad[j] = cur.grad[j];
        for (std::size_t j = 0; j < 9; ++j) s.hess[j] = cur.hess[j];
        const double f0 = cur.f;
        const bool moved = detail::newton_move(eta, s, [&](std::span<const double> trial) {
          obj.full_curvature(trial, next);
          return next.f < f0;
        });
        if (!moved) break;
        cur = next;
      }
      if (at_mode != nullptr) *at_mode = cur;
      return;
    }
  }
  std::vector<double> work(n);
  const auto f = [&](std::span<const double> e) { return obj.full(e); };
  for (std::size_t iter = 0; iter < max_iter; ++iter) {
    std::copy(eta.begin(), eta.end(), work.begin());
    double norm2 = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      work[j] = eta[j] + 1e-7;
      const double fp = f(work);
      work[j] = eta[j] - 1e-7;
      const double fm = f(work);
      work[j] = eta[j];
      s.grad[j] = (fp - fm) / 2e-7;
      norm2 += s.grad[j] * s.grad[j];
    }
    if (std::sqrt(norm2) < 1e-6) return;
    const Matrix hess = full_hessian(obj, eta);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) s.hess[i * n + j] = hess[i][j];
    }
    const double f0 = f(eta);
    if (!detail::newton_move(eta, s, [&](std::span<const double> trial) { return f(trial) < f0; })) return;
  }
}

// search_mode from `start`, returning the mode.
template <class Model>
std::vector<double> optimize_eta(SubjectObjective<Model>& obj, std::span<const double> start, std::size_t max_iter,
                                 EtaCurvature* at_mode = nullptr) {
  std::vector<double> eta(start.begin(), start.end());
  search_mode(obj, std::span<double>(eta), max_iter, at_mode);
  return eta;
}

// n_i ln 2pi + ln|Omega| + 2 f(eta_hat) + ln det H - n_eta ln 2pi, H the Hessian of the full
// objective (interaction) or of the reduced one. `at_mode`, when valid, holds f and the full
// curvature at eta_hat (from optimize_eta).
template <class Model>
double ofv_term(SubjectObjective<Model>& obj, std::span<const double> eta_hat, double log_det_omega, bool interaction,
                const EtaCurvature* at_mode = nullptr) {
  const double n_eta = static_cast<double>(obj.population().omega->n());
  const double base = static_cast<double>(obj.n_obs()) * kLn2Pi + log_det_omega;
  if constexpr (SubjectObjective<Model>::kAnalytic) {
    if (obj.analytic(eta_hat)) {
      EtaCurvature full;
      if (at_mode != nullptr && at_mode->valid) {
        full = *at_mode;
      } else {
        obj.full_curvature(eta_hat, full);
      }
      EtaCurvature reduced;
      if (!interaction) obj.reduced_curvature(eta_hat, reduced);
      double work[kDenseWork(3)];
      const double ld = log_det(interaction ? full.hess : reduced.hess, 3, work);
      return base + 2.0 * full.f + ld - n_eta * kLn2Pi;
    }
  }
  const double f_hat = obj.full(eta_hat);
  const Matrix h = interaction ? full_hessian(obj, eta_hat) : reduced_hessian(obj, eta_hat);
  return base + 2.0 * f_hat + log_det(h) - n_eta * kLn2Pi;
}

}  // namespace tl_inference::foce
