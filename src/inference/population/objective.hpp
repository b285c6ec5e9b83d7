// One subject's inner problem: the individual objective of its random
// effects in the full and the reduced (FOCE) form, its central-difference eta-Hessian, the
// damped Newton search for its mode and its term of the objective function value. Templates
// over the structural model, which predicts all of a subject's times at once:
//   model.predict(theta, eta, dose_entry, times, out)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "inference/pk/error_model.hpp"
#include "inference/population/dense.hpp"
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

template <class Model>
class SubjectObjective {
 public:
  SubjectObjective(const Model& model, const SubjectObservations& obs, const PopulationPoint& pop, double dose)
      : model_(&model), obs_(&obs), pop_(pop), dose_(dose), pred_(obs.size()) {}

  std::size_t n_obs() const { return obs_->size(); }
  const PopulationPoint& population() const { return pop_; }

  // The terms of the full objective: one per observation (censored below the LLOQ), then
  // 0.5 eta^T Omega^-1 eta; out has n_obs() + 1 entries.
  void full_terms(std::span<const double> eta, std::span<double> out) {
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
    model_->predict(pop_.theta, eta, dose_, std::span<const double>(obs_->t), std::span<double>(pred_));
    const pk::ErrorModel& em = *pop_.error_model;
    for (std::size_t i = 0; i < pred_.size(); ++i) {
      const double p = std::fmax(pred_[i], 1e-30);
      const double r = obs_->y[i] - p;
      out[i] = 0.5 * (r * r) / reduced_variance(em, p);
    }
    out[pred_.size()] = 0.5 * pop_.omega->inv_quadratic(eta);
  }

  static constexpr bool kExtended = requires(const Model& m, std::span<const double> a, std::span<long double> o) {
    m.predict_extended(a, a, 0.0, a, o);
  };

  // full_terms in extended precision (models with predict_extended only); a censored term is
  // computed in double.
  void full_terms_extended(std::span<const double> eta, std::span<long double> out)
    requires kExtended
  {
    using L = long double;
    pred_ext_.resize(pred_.size());
    model_->predict_extended(pop_.theta, eta, dose_, std::span<const double>(obs_->t),
                             std::span<long double>(pred_ext_));
    const pk::ErrorModel& em = *pop_.error_model;
    const L a = em.a, b = em.b;
    // The additive variance is one constant: its logarithm once.
    const L half_log_additive = em.kind == pk::ErrorModelKind::Additive ? L(0.5) * std::log(a * a) : L(0);
    for (std::size_t i = 0; i < pred_ext_.size(); ++i) {
      const L p = pred_ext_[i] < L(1e-30) || std::isnan(pred_ext_[i]) ? L(1e-30) : pred_ext_[i];
      const double y = obs_->y[i];
      if (pop_.lloq && y < *pop_.lloq) {
        out[i] = em.censored_nll(*pop_.lloq, static_cast<double>(p));
        continue;
      }
      if (em.kind == pk::ErrorModelKind::Exponential) {
        if (y <= 0.0) {
          out[i] = 1e12;
          continue;
        }
        const L ly = std::log(L(y));
        const L d = ly - std::log(p);
        out[i] = std::log(a) + (ly + d * d * L(0.5) / (a * a));
        continue;
      }
      L v;
      switch (em.kind) {
        case pk::ErrorModelKind::Additive:
          v = a * a;
          break;
        case pk::ErrorModelKind::Proportional:
          v = (a * p) * (a * p);
          break;
        case pk::ErrorModelKind::Combined:
          v = a * a + (b * p) * (b * p);
          break;
        default: {
          const L sd = a * std::pow(p, b);
          v = sd * sd;
        }
      }
      const L r = L(y) - p;
      out[i] =
          r * (r * L(0.5)) / v + (em.kind == pk::ErrorModelKind::Additive ? half_log_additive : L(0.5) * std::log(v));
    }
    // 0.5 eta^T Omega^-1 eta by forward substitution in extended precision.
    const Matrix& l = pop_.omega->chol();
    const std::size_t n = pop_.omega->n();
    z_ext_.resize(n);
    L q = 0;
    for (std::size_t i = 0; i < n; ++i) {
      L s = eta[i];
      for (std::size_t k = 0; k < i; ++k) s -= L(l[i][k]) * z_ext_[k];
      z_ext_[i] = s / L(l[i][i]);
      q += z_ext_[i] * z_ext_[i];
    }
    out[pred_ext_.size()] = L(0.5) * q;
  }

  // The full individual objective: the sum of its terms in order.
  double full(std::span<const double> eta) {
    terms_.resize(pred_.size() + 1);
    full_terms(eta, terms_);
    double s = 0.0;
    for (std::size_t i = 0; i < pred_.size(); ++i) s += terms_[i];
    return s + terms_[pred_.size()];
  }

 private:
  const Model* model_;
  const SubjectObservations* obs_;
  PopulationPoint pop_;
  double dose_;
  std::vector<double> pred_;
  std::vector<double> terms_;
  std::vector<long double> pred_ext_, z_ext_;
};

// Central second differences with step 1e-5 (divisors h*h and 4*h*h), evaluated in a fixed
// order. `terms(eta, out)` writes the objective's terms (their sum is the objective);
// the differences are taken term by term and then summed, which is the same expression in
// exact arithmetic and keeps the rounding of the whole objective out of the divided
// differences. An empty eta gives an empty matrix.
template <class T = double, class Terms>
Matrix eta_hessian(Terms&& terms, std::span<const double> eta, std::size_t n_terms) {
  const std::size_t n = eta.size();
  if (n == 0) return {};
  constexpr double h = 1e-5;
  constexpr double h2 = h * h;
  constexpr double h4 = 4.0 * h * h;
  std::vector<double> w(eta.begin(), eta.end());
  const std::span<const double> ws(w);
  std::vector<T> t0(n_terms), a(n_terms), b(n_terms), c(n_terms), d(n_terms);
  terms(ws, std::span<T>(t0));
  Matrix hess(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = eta[i] + h;
    terms(ws, std::span<T>(a));
    w[i] = eta[i] - h;
    terms(ws, std::span<T>(b));
    w[i] = eta[i];
    T sum = 0;
    for (std::size_t k = 0; k < n_terms; ++k) sum += (a[k] - T(2) * t0[k]) + b[k];
    hess[i][i] = static_cast<double>(sum / T(h2));
    for (std::size_t j = i + 1; j < n; ++j) {
      w[i] = eta[i] + h;
      w[j] = eta[j] + h;
      terms(ws, std::span<T>(a));
      w[j] = eta[j] - h;
      terms(ws, std::span<T>(b));
      w[i] = eta[i] - h;
      w[j] = eta[j] + h;
      terms(ws, std::span<T>(c));
      w[j] = eta[j] - h;
      terms(ws, std::span<T>(d));
      w[i] = eta[i];
      w[j] = eta[j];
      T cross = 0;
      for (std::size_t k = 0; k < n_terms; ++k) cross += a[k] - b[k] - c[k] + d[k];
      hess[i][j] = hess[j][i] = static_cast<double>(cross / T(h4));
    }
  }
  return hess;
}

template <class Model>
Matrix full_hessian(SubjectObjective<Model>& obj, std::span<const double> eta) {
  return eta_hessian([&](std::span<const double> e, std::span<double> out) { obj.full_terms(e, out); }, eta,
                     obj.n_obs() + 1);
}

// The full Hessian of the objective function value's curvature term: in extended precision
// where the model offers it.
template <class Model>
Matrix ofv_full_hessian(SubjectObjective<Model>& obj, std::span<const double> eta) {
  if constexpr (SubjectObjective<Model>::kExtended) {
    return eta_hessian<long double>(
        [&](std::span<const double> e, std::span<long double> out) { obj.full_terms_extended(e, out); }, eta,
        obj.n_obs() + 1);
  } else {
    return full_hessian(obj, eta);
  }
}

template <class Model>
Matrix reduced_hessian(SubjectObjective<Model>& obj, std::span<const double> eta) {
  return eta_hessian([&](std::span<const double> e, std::span<double> out) { obj.reduced_terms(e, out); }, eta,
                     obj.n_obs() + 1);
}

// The mode of the full objective by damped Newton steps (with a
// safeguard): gradient by central differences (step 1e-7); the Newton direction only when the
// Hessian is positive definite; otherwise, or when none of the five steps 1, 1/2, ..., 1/16
// lowers f, the directions of H + mu I for mu = mu0 10^m (m = 0..9, mu0 = 1e-3 max(1, max|H_jj|),
// indefinite shifts skipped), first decrease wins. An iteration that moves nothing would repeat
// itself, so the search ends there.
template <class Model>
std::vector<double> optimize_eta(SubjectObjective<Model>& obj, std::span<const double> start, std::size_t max_iter) {
  std::vector<double> eta(start.begin(), start.end());
  const std::size_t n = eta.size();
  if (max_iter == 0) return eta;
  std::vector<double> g(n), work(n), trial(n);
  const auto f = [&](const std::vector<double>& e) { return obj.full(std::span<const double>(e)); };
  for (std::size_t iter = 0; iter < max_iter; ++iter) {
    work = eta;
    double norm2 = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      work[j] = eta[j] + 1e-7;
      const double fp = f(work);
      work[j] = eta[j] - 1e-7;
      const double fm = f(work);
      work[j] = eta[j];
      g[j] = (fp - fm) / 2e-7;
      norm2 += g[j] * g[j];
    }
    if (std::sqrt(norm2) < 1e-6) return eta;
    const Matrix hess = full_hessian(obj, eta);
    const double f0 = f(eta);
    const auto try_direction = [&](const std::vector<double>& d) {
      double step = 1.0;
      for (int k = 0; k < 5; ++k) {
        for (std::size_t j = 0; j < n; ++j) trial[j] = eta[j] - step * d[j];
        if (f(trial) < f0) {
          eta = trial;
          return true;
        }
        step *= 0.5;
      }
      return false;
    };
    bool moved = is_positive_definite(hess) && try_direction(solve_linear(hess, g));
    if (!moved) {
      double largest = 0.0;
      for (std::size_t j = 0; j < n; ++j) largest = std::fmax(largest, std::fabs(hess[j][j]));
      const double mu0 = 1e-3 * std::fmax(1.0, largest);
      Matrix shifted = hess;
      for (int m = 0; m < 10 && !moved; ++m) {
        const double mu = mu0 * std::pow(10.0, m);
        for (std::size_t j = 0; j < n; ++j) shifted[j][j] = hess[j][j] + mu;
        if (!is_positive_definite(shifted)) continue;
        moved = try_direction(solve_linear(shifted, g));
      }
    }
    if (!moved) return eta;
  }
  return eta;
}

// n_i ln 2pi + ln|Omega| + 2 f(eta_hat) + ln det H - n_eta ln 2pi, H the Hessian of the full
// objective (interaction) or of the reduced one. `extended` takes the full Hessian in extended
// precision where the model offers it (the reported objective and the covariance step); the
// Newton phase's many evaluations keep double precision.
template <class Model>
double ofv_term(SubjectObjective<Model>& obj, std::span<const double> eta_hat, double log_det_omega, bool interaction,
                bool extended = true) {
  const double f_hat = obj.full(eta_hat);
  const Matrix h = !interaction ? reduced_hessian(obj, eta_hat)
                   : extended   ? ofv_full_hessian(obj, eta_hat)
                                : full_hessian(obj, eta_hat);
  const double n_eta = static_cast<double>(obj.population().omega->n());
  return static_cast<double>(obj.n_obs()) * kLn2Pi + log_det_omega + 2.0 * f_hat + log_det(h) - n_eta * kLn2Pi;
}

}  // namespace tl_inference::foce
