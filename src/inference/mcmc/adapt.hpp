// Warm-up tuning shared by the Hamiltonian samplers: the initial step-size search, step-size
// dual averaging, and metric estimation over a schedule of warm-up windows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/traits.hpp"
#include "inference/mcmc/hmc.hpp"
#include "inference/mcmc/posterior.hpp"
#include "support/rng.hpp"

namespace tl_inference::adapt {

using hmc::Metric;
using hmc::MetricKind;

struct WelfordVariance {
  std::vector<double> mean;
  std::vector<double> m2;
  std::uint64_t count = 0;

  WelfordVariance() = default;
  explicit WelfordVariance(std::size_t n) : mean(n, 0.0), m2(n, 0.0) {}

  void update(std::span<const double> x);
  // n variances: ones with fewer than two samples, else m2/(count-1) floored at 1e-10.
  std::vector<double> variance() const;
  void reset();
};

struct WelfordCovariance {
  std::vector<double> mean;
  std::vector<double> m2;  // n·n co-moment sums, row by row
  std::uint64_t dim = 0;
  std::uint64_t count = 0;

  WelfordCovariance() = default;
  explicit WelfordCovariance(std::size_t n) : mean(n, 0.0), m2(n * n, 0.0), dim(n), delta_old_(n, 0.0) {}

  void update(std::span<const double> x);
  // n×n sample covariance row by row; absent with fewer than two samples.
  std::optional<std::vector<double>> covariance() const;
  void reset();

 private:
  std::vector<double> delta_old_;  // scratch of update
};

// Half-open windows [start, end) of warm-up iteration indices: an initial buffer, doubling
// slow windows, a terminal buffer (a single window below 50 iterations).
std::vector<std::pair<std::uint64_t, std::uint64_t>> warmup_windows(std::uint64_t n_warmup);

// Lower Cholesky factor of r·C + 1e-3·(1 - r)·I with r = count/(count + 5), row by row;
// absent when the regularised matrix is not positive definite.
std::optional<std::vector<double>> regularized_cholesky(std::span<const double> cov, std::size_t n,
                                                        std::uint64_t count);

class WindowedAdaptation {
 public:
  WindowedAdaptation(std::size_t dim, std::uint64_t n_warmup, MetricKind metric_kind, double target_accept,
                     double init_step_size);

  // Records warm-up iteration `iteration` (0-based, in order) at `position` with acceptance
  // statistic accept_prob. True exactly when the metric was just replaced.
  bool update(std::uint64_t iteration, std::span<const double> position, double accept_prob);

  // Restarts the dual averaging at a new step size (after a metric change).
  void restart(double step_size);

  double step_size() const { return std::exp(log_step_size); }
  double final_step_size() const { return std::exp(log_step_size_bar); }

  WelfordVariance variance;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  std::optional<WelfordCovariance> covariance;
  Metric metric;
  double target_accept;
  double log_step_size;
  double log_step_size_bar;
  double h_bar = 0.0;
  double mu;
  double gamma = 0.05;
  double t0 = 10.0;
  double kappa = 0.75;
  std::uint64_t adapt_iteration = 0;
  std::uint64_t window_index = 0;
};

// A first step size whose one-step acceptance sits near 0.5. Never fails: 0.01 when the
// start cannot be evaluated, 0.001 when no probe gives a finite energy.
template <tl_core::LogDensityModel M>
double find_reasonable_step_size(posterior::Target<M>& target, std::span<const double> position, const Metric& metric,
                                 tl_support::ChaCha12Rng& rng) {
  hmc::LeapfrogIntegrator<M> integrator(metric, target, 1.0);
  auto init = integrator.init_state(std::vector<double>(position.begin(), position.end()));
  if (!init) return 0.01;
  hmc::HmcState state = std::move(*init);
  integrator.metric.sample_momentum_into(rng, state.momentum);
  const double h0 = integrator.hamiltonian(state);
  hmc::HmcState trial = state;
  // Acceptance of one step of size eps from the start, or nothing when the step is invalid.
  auto probe = [&](double eps) -> std::optional<double> {
    trial.position = state.position;
    trial.momentum = state.momentum;
    trial.gradient = state.gradient;
    trial.potential = state.potential;
    if (!integrator.step_impl(trial, eps)) return std::nullopt;
    const double h1 = integrator.hamiltonian(trial);
    const double a = std::exp(h0 - h1);
    if (!std::isfinite(a)) return std::nullopt;
    return std::fmin(a, 1.0);
  };
  double eps = 1.0;
  std::optional<double> a0 = probe(eps);
  if (!a0) {
    eps = 0.01;
    a0 = probe(eps);
  }
  if (!a0) {
    eps = 0.001;
    a0 = probe(eps);
  }
  if (!a0) return 0.001;
  const bool up = *a0 > 0.5;
  const double factor = up ? 2.0 : 0.5;
  for (int k = 0; k < 50; ++k) {
    const double next = eps * factor;
    if (!(next >= 1e-10 && next <= 1000.0)) break;
    const auto a = probe(next);
    if (!a) break;
    if (up ? *a < 0.5 : *a > 0.5) break;
    eps = next;
  }
  return std::fmin(std::fmax(eps, 1e-8), 1000.0);
}

}  // namespace tl_inference::adapt
