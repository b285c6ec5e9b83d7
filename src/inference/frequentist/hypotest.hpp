// Asymptotic CLs tests of the parameter of interest with the q̃μ statistic, and the upper
// limits built on them (bracket and bisection, or a scan with linear interpolation). The
// templates are defined in hypotest_impl.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/frequentist/asymptotics.hpp"

namespace tl_inference::hypotest {

using mle::MaximumLikelihoodEstimator;

// One conditional fit at a tested value.
struct QmuFit {
  double q_mu = 0.0;
  double nll_mu = 0.0;
  std::uint64_t n_iter = 0;
  bool converged = false;
};

struct HypotestResult {
  double mu_test = 0.0;
  double cls = 0.0;
  double clsb = 0.0;
  double clb = 0.0;
  double teststat = 0.0;
  double q_mu = 0.0;
  double q_mu_a = 0.0;
  double mu_hat = 0.0;
};

struct UpperLimitsResult {
  double obs_limit = 0.0;
  asymptotics::Band exp_limits{};
};

struct UpperLimitsScanResult {
  std::vector<double> mu_values;
  std::vector<double> cls_obs;
  std::vector<asymptotics::Band> cls_exp;
  double obs_limit = 0.0;
  asymptotics::Band exp_limits{};
};

// Most points a limit scan accepts.
inline constexpr std::size_t kMaxScanPoints = 10000;

// A copy of the model whose parameter `index` has init, lower and upper bound equal to value.
template <class M>
M with_parameter_fixed(const M& model, std::size_t index, double value);

// One conditional fit of `model` at mu_test (a copy with the POI fixed, started from its
// inits) and the one-sided statistic against the given free-fit values. Non-convergence is
// logged and the best point found is used.
template <class M>
tl_core::Result<QmuFit> qmu_like_with_free(const MaximumLikelihoodEstimator& mle, const M& model, std::size_t poi_index,
                                           double nll_hat, double mu_hat, double mu_test);

// The part of an asymptotic test that does not depend on the tested value: free fits to the
// observed data and to the Asimov data set built from the background-only nuisance values.
template <class M>
struct AsymptoticCLsContext {
  M model;
  M asimov_model;
  std::size_t poi_index = 0;
  double nll_hat = 0.0;
  double mu_hat = 0.0;
  double nll_hat_asimov = 0.0;
  double mu_hat_asimov = 0.0;

  static tl_core::Result<AsymptoticCLsContext> build(const MaximumLikelihoodEstimator& mle, const M& model);
  // The same, keeping the model given rather than a copy of it.
  static tl_core::Result<AsymptoticCLsContext> build(const MaximumLikelihoodEstimator& mle, M&& model);

  tl_core::Result<HypotestResult> hypotest_qtilde(const MaximumLikelihoodEstimator& mle, double mu_test) const;

  // Observed CLs at mu and the expected band at mu.
  tl_core::Result<double> observed_cls(const MaximumLikelihoodEstimator& mle, double mu) const;
  tl_core::Result<asymptotics::Band> expected_cls_band(const MaximumLikelihoodEstimator& mle, double mu) const;

  // Observed limit at confidence level 1 − alpha by bracketing and bisection.
  tl_core::Result<double> upper_limit_qtilde(const MaximumLikelihoodEstimator& mle, std::size_t max_iter, double alpha,
                                             double lo, double hi, double rtol) const;
  // Observed limit and the five expected limits (band order), each its own search.
  tl_core::Result<UpperLimitsResult> upper_limits_qtilde_bisection(const MaximumLikelihoodEstimator& mle,
                                                                   std::size_t max_iter, double alpha, double lo,
                                                                   double hi, double rtol) const;
  // Observed and expected CLs on a grid (warm-started conditional fits) and the limits by
  // linear interpolation of the scanned curves. The grid holds 2 to kMaxScanPoints finite
  // values (each costs two fits).
  tl_core::Result<UpperLimitsScanResult> upper_limits_qtilde_linear_scan_result(const MaximumLikelihoodEstimator& mle,
                                                                                std::span<const double> scan,
                                                                                double alpha) const;
};

// The x where the sampled curve ys(xs) crosses y0: the first bracketing segment is
// interpolated linearly; a curve that never reaches y0 gives its end point (logged); a curve with
// no monotone crossing falls back to the first sign change (logged) or the closest point.
tl_core::Result<double> interp_limit(std::span<const double> xs, std::span<const double> ys, double y0);

}  // namespace tl_inference::hypotest
