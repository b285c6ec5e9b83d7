// Conditional-volatility fits of one return series by maximum likelihood: GARCH(1,1),
// GJR-GARCH(1,1), EGARCH(1,1), and the basic stochastic-volatility model through its
// log-chi-square linearisation and the Kalman filter.
//
// Each objective is the negative log-likelihood with the value 1e30 wherever the parameters
// are invalid (the box bounds cannot express the persistence limits); the fit minimises it
// from a data-driven start and re-evaluates the likelihood at the optimum, so a limit that
// no point satisfies surfaces there as the fit's error.
//
// The fits minimise on the series divided by its standard deviation s and map the optimum
// back, so that a series in other units (returns as fractions rather than percent) gives the
// same fit: data × k gives the same alpha, beta, gamma and phi, omega · k² (EGARCH: omega +
// 2 ln k · (1 − beta); SV: mu + 2 ln k) and the log-likelihood − n · ln k (SV: unchanged).
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "inference/timeseries/kalman.hpp"

namespace tl_inference::timeseries::volatility {

using optimizer::LbfgsbOptimizer;
using optimizer::OptimizationResult;

inline constexpr double kPenalty = 1e30;

// ---- GARCH(1,1) and GJR-GARCH(1,1) -----------------------------------------------------------

struct Garch11Config {
  std::optional<std::array<double, 4>> init;  // [mu, omega, alpha, beta]
  LbfgsbOptimizer optimizer;
  double alpha_beta_max = 0.999;  // strict upper limit of alpha + beta
  double min_var = 1e-18;
};

struct GjrGarch11Config {
  std::optional<std::array<double, 5>> init;  // [mu, omega, alpha, gamma, beta]
  LbfgsbOptimizer optimizer;
  double persistence_max = 0.999;  // strict upper limit of alpha + beta + gamma/2
  double min_var = 1e-18;
};

struct Garch11Fit {
  std::vector<double> conditional_variance;
  OptimizationResult optimization;
  double mu = 0.0, omega = 0.0, alpha = 0.0, beta = 0.0;
  double log_likelihood = 0.0;
};

struct GjrGarch11Fit {
  std::vector<double> conditional_variance;
  OptimizationResult optimization;
  double mu = 0.0, omega = 0.0, alpha = 0.0, gamma = 0.0, beta = 0.0;
  double log_likelihood = 0.0;
};

tl_core::Result<std::pair<double, std::vector<double>>> garch11_loglik(std::span<const double> ys,
                                                                       std::span<const double> params,
                                                                       double alpha_beta_max, double min_var);
tl_core::Result<std::pair<double, std::vector<double>>> gjr_garch11_loglik(std::span<const double> ys,
                                                                           std::span<const double> params,
                                                                           double persistence_max, double min_var);

namespace detail {
// The value and analytic gradient of the last point evaluated: the optimizer asks for the
// gradient at the point it has just evaluated, and one pass yields both.
class GradCache {
 public:
  bool get(std::span<const double> x, std::span<double> grad) const;
  void put(std::span<const double> x, std::span<const double> grad) const;

 private:
  mutable std::mutex mu_;
  mutable std::array<double, 5> x_{};
  mutable std::array<double, 5> g_{};
  mutable std::size_t n_ = 0;
};
}  // namespace detail

class Garch11Objective final : public optimizer::ObjectiveFunction {
 public:
  Garch11Objective(std::vector<double> ys, double alpha_beta_max, double min_var);
  tl_core::Result<double> eval(std::span<const double> x) const override;
  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override;

 private:
  std::vector<double> ys_;
  bool series_valid_;  // non-empty and finite (checked once: the likelihood checks it first)
  double limit_, min_var_;
  detail::GradCache cache_;
};

class GjrGarch11Objective final : public optimizer::ObjectiveFunction {
 public:
  GjrGarch11Objective(std::vector<double> ys, double persistence_max, double min_var)
      : ys_(std::move(ys)), limit_(persistence_max), min_var_(min_var) {}
  tl_core::Result<double> eval(std::span<const double> x) const override;
  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override;

 private:
  std::vector<double> ys_;
  double limit_, min_var_;
  detail::GradCache cache_;
};

tl_core::Result<Garch11Fit> garch11_fit(std::span<const double> ys, const Garch11Config& config);
tl_core::Result<GjrGarch11Fit> gjr_garch11_fit(std::span<const double> ys, const GjrGarch11Config& config);

// ---- EGARCH(1,1) ---------------------------------------------------------------------------

struct Egarch11Config {
  std::optional<std::array<double, 5>> init;  // [mu, omega, alpha, gamma, beta]
  LbfgsbOptimizer optimizer;
};

struct Egarch11Fit {
  std::vector<double> conditional_variance;
  OptimizationResult optimization;
  double mu = 0.0, omega = 0.0, alpha = 0.0, gamma = 0.0, beta = 0.0;
  double log_likelihood = 0.0;
};

tl_core::Result<std::pair<double, std::vector<double>>> egarch11_loglik(std::span<const double> ys,
                                                                        std::span<const double> params);

class Egarch11Objective final : public optimizer::ObjectiveFunction {
 public:
  explicit Egarch11Objective(std::vector<double> ys) : ys_(std::move(ys)) {}
  tl_core::Result<double> eval(std::span<const double> x) const override;
  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override;

 private:
  std::vector<double> ys_;
  detail::GradCache cache_;
};

tl_core::Result<Egarch11Fit> egarch11_fit(std::span<const double> ys, const Egarch11Config& config);

// ---- stochastic volatility (log-chi-square) ----------------------------------------------

// -(mean of ln z²) for standard normal z: Euler's constant plus ln 2.
inline constexpr double kLogChi2Shift = 1.2703628454614782;
// Variance of ln z²: π²/2.
inline constexpr double kLogChi2Var = 4.934802200544679;

struct SvLogChi2Config {
  std::optional<std::array<double, 3>> init;  // [mu, phi, sigma]
  LbfgsbOptimizer optimizer;
  double log_eps = 1e-12;  // relative to the series' variance: x = ln(y² + log_eps · s²)
};

struct SvLogChi2Fit {
  std::vector<double> smoothed_h;
  std::vector<double> smoothed_sigma;
  OptimizationResult optimization;
  double mu = 0.0, phi = 0.0, sigma = 0.0;
  double log_likelihood = 0.0;
};

class SvLogChi2Objective final : public optimizer::ObjectiveFunction {
 public:
  // x: the transformed series ln(y² + log_eps) + kLogChi2Shift.
  SvLogChi2Objective(std::vector<double> x, double log_eps) : x_(std::move(x)), log_eps_(log_eps) {}

  struct Loglik {
    kalman::KalmanModel model;
    std::vector<Eigen::VectorXd> observations;  // [x_t - mu]
    double log_likelihood;
  };
  // The AR(1)-plus-noise model at params, its observations and the filter's log-likelihood.
  tl_core::Result<Loglik> loglik(std::span<const double> params) const;

  tl_core::Result<double> eval(std::span<const double> x) const override;

  const std::vector<double>& series() const { return x_; }

 private:
  // The same checks and value as loglik, without building the model or the observations.
  tl_core::Result<double> quasi_loglik(std::span<const double> params) const;
  std::vector<double> x_;
  double log_eps_;
};

tl_core::Result<SvLogChi2Fit> sv_logchi2_fit(std::span<const double> ys, const SvLogChi2Config& config);

}  // namespace tl_inference::timeseries::volatility
