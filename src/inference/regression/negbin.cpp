/*
 * Evaluates the negative-binomial cost and its gradient over count data, with the dispersion
 * carried as theta = 1 / exp(log_alpha). Creation hands the design, counts and offset to CountData
 * and passes on its error if that fails; evaluations then walk the rows through the linear
 * predictor held there. nll and grad_nll apply the same clamps to eta and log_alpha, so a change
 * to one must be matched in the other. The dispersion stays the last entry in names, scales,
 * bounds, start values and gradient.
 */
#include "inference/regression/negbin.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checks.hpp"
#include "support/special.hpp"

namespace tl_inference::regression {

namespace {
// exp(700) is about 1e304 and still finite in a double; exp overflows just above 709.
constexpr double kEtaClamp = 700.0;
constexpr double kLogAlphaLo = -10.0;
constexpr double kLogAlphaHi = 8.0;
constexpr double kNonFiniteValue = 1e300;
}  // namespace

Result<NegativeBinomialRegressionModel> NegativeBinomialRegressionModel::create(
    tl_core::RowMajorView x, std::vector<std::uint64_t> y, bool include_intercept,
    std::optional<std::vector<double>> offset) {
  auto d = CountData::create(std::move(x), std::move(y), include_intercept, std::move(offset));
  if (!d) return tl_core::fail(std::move(d).error());
  return NegativeBinomialRegressionModel(std::move(*d));
}

std::vector<std::string> NegativeBinomialRegressionModel::parameter_names() const {
  auto names = coefficient_names(data_.x.p, data_.include_intercept);
  names.emplace_back("log_alpha");
  return names;
}

std::vector<double> NegativeBinomialRegressionModel::parameter_scales() const {
  std::vector<double> s = coefficient_scales(data_.x, data_.include_intercept);
  s.push_back(1.0);
  return s;
}

tl_core::Bounds NegativeBinomialRegressionModel::parameter_bounds() const {
  const double inf = std::numeric_limits<double>::infinity();
  tl_core::Bounds b(dim(), {-inf, inf});
  b.back() = {kLogAlphaLo, kLogAlphaHi};
  return b;
}

std::vector<double> NegativeBinomialRegressionModel::parameter_init() const {
  std::vector<double> init = data_.coefficient_init();
  const double m = data_.mean_count();
  double ss = 0.0;
  for (std::uint64_t v : data_.y) {
    const double dv = static_cast<double>(v) - m;
    ss += dv * dv;
  }
  const double var = ss / static_cast<double>(std::max<std::size_t>(data_.y.size(), 1));
  // Solves var = m + alpha * m^2 for alpha: m = 2 and var = 6 give (6 - 2) / 4 = 1, so log_alpha
  // starts at 0. When var is at or below m the quotient has no finite log, hence the 1e-6 floor; a
  // zero mean would divide by zero and takes 0.2.
  const double alpha0 = (std::isfinite(m) && m > 0.0 && std::isfinite(var)) ? std::max((var - m) / (m * m), 1e-6) : 0.2;
  init.push_back(std::clamp(std::log(alpha0), kLogAlphaLo, kLogAlphaHi));
  return init;
}

Result<double> NegativeBinomialRegressionModel::nll(std::span<const double> params) const {
  // Non-finite parameters are answered before the length is looked at.
  if (!all_finite(params)) return kNonFiniteValue;
  TL_TRY_VOID(tl_core::check_parameter_count({}, params.size(), dim()));
  const double theta = 1.0 / std::exp(std::clamp(params.back(), kLogAlphaLo, kLogAlphaHi));
  const double lg_theta = tl_support::special::lgamma(theta);
  const double log_theta = std::log(theta);
  double ll = 0.0;
  for (std::size_t i = 0; i < data_.x.n; ++i) {
    const double eta = std::clamp(data_.eta(i, params), -kEtaClamp, kEtaClamp);
    const double mu = std::exp(eta);
    const double y = static_cast<double>(data_.y[i]);
    const double log_tm = std::log(theta + mu);
    ll += tl_support::special::lgamma(theta + y) - lg_theta + theta * (log_theta - log_tm) + y * (eta - log_tm);
  }
  const double v = -ll;
  return std::isfinite(v) ? v : kNonFiniteValue;
}

Status NegativeBinomialRegressionModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  std::fill(grad.begin(), grad.end(), 0.0);
  if (!all_finite(params)) return {};
  TL_TRY_VOID(tl_core::check_parameter_count({}, params.size(), dim()));
  const double lambda = params.back();
  const double theta = 1.0 / std::exp(std::clamp(lambda, kLogAlphaLo, kLogAlphaHi));
  const double log_theta = std::log(theta);
  const double psi_theta = tl_support::special::digamma(theta);
  const bool ic = data_.include_intercept;
  const std::size_t d = ic ? 1 : 0;
  double la_sum = 0.0;
  for (std::size_t i = 0; i < data_.x.n; ++i) {
    const double mu = std::exp(std::clamp(data_.eta(i, params), -kEtaClamp, kEtaClamp));
    const double y = static_cast<double>(data_.y[i]);
    const double tm = theta + mu;
    // The row's cost differentiated by eta: theta = 1, mu = 1 and y = 3 give 1 * 4 / 2 - 3 = -1,
    // so raising eta lowers the cost.
    const double u = mu * (theta + y) / tm - y;
    if (ic) grad[0] += u;
    const double* row = data_.x.row(i);
    for (std::size_t j = 0; j < data_.x.p; ++j) grad[d + j] += u * row[j];
    // The row's log-likelihood differentiated by theta. As theta = exp(-log_alpha), the chain rule
    // brings a factor -theta, whose minus cancels the one from negating the log-likelihood, so
    // theta * t is added.
    const double t =
        log_theta + tl_support::special::digamma(theta + y) - psi_theta + 1.0 - std::log(tm) - (theta + y) / tm;
    if (std::isfinite(t)) la_sum += theta * t;
  }
  const std::size_t last = dim() - 1;
  for (std::size_t k = 0; k < last; ++k) {
    if (!std::isfinite(grad[k])) grad[k] = 0.0;
  }
  // At or beyond either bound the clamp holds theta constant, so the slope in log_alpha is set to
  // zero.
  const bool interior = lambda > kLogAlphaLo && lambda < kLogAlphaHi;
  grad[last] = (interior && std::isfinite(la_sum)) ? la_sum : 0.0;
  return {};
}

}  // namespace tl_inference::regression
