/*
 * Evaluates negative log-likelihoods and gradients of three right-censored survival models, with
 * the normal functions the log-normal one needs. Each create checks the rows once and stores what
 * later evaluations read: two totals for the exponential model, log times and 0/1 flags for the
 * other two. An event row contributes its log density, a censored row its log survival
 * probability. Gradients are with respect to the parameters as passed, logarithms included, and
 * grad is written after the checks have passed, so an error leaves it unchanged.
 */
#include "inference/survival/parametric.hpp"

#include <algorithm>
#include <cmath>

#include "core/checks.hpp"
#include "support/special.hpp"

namespace tl_inference::survival {

// Uses erfc directly because 1 - normal_cdf(z) loses the upper tail: at z = 10 the cdf rounds to 1
// and the difference to 0, while the true value is about 7.6e-24.
double normal_sf(double z) noexcept { return 0.5 * tl_support::special::erfc(z / kSqrt2); }
double normal_cdf(double z) noexcept { return 0.5 * tl_support::special::erfc(-z / kSqrt2); }
double normal_pdf(double z) noexcept { return std::exp(-z * z / 2.0) * kInvSqrt2Pi; }

namespace {

// Keeps log(0) and division by zero out of the censored log-normal terms. One censored row
// therefore adds at most about 690.8 to the nll; the floor takes over just above z = 37.
constexpr double kProbFloor = 1e-300;

// max(p, 1e-300) with NaN counted as below the floor.
inline double pfloor(double p) noexcept { return p >= kProbFloor ? p : kProbFloor; }

// Logarithms of strictly positive times; `what` names the model in the zero-time message.
Status log_positive_times(std::span<const double> times, const char* what, std::vector<double>& out) {
  for (double t : times) {
    if (t == 0.0) return tl_core::validation_error(std::string(what) + " requires times > 0");
  }
  out.resize(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) out[i] = std::log(times[i]);
  return {};
}

// The Weibull formulas multiply by the flag, so a stored 2 would count one event twice; each
// nonzero value becomes 1.
std::vector<std::uint8_t> flags(std::span<const std::uint8_t> events) {
  std::vector<std::uint8_t> out(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) out[i] = events[i] != 0 ? 1 : 0;
  return out;
}

}  // namespace

// ---- exponential -------------------------------------------------------------------------

Result<ExponentialSurvivalModel> ExponentialSurvivalModel::create(std::span<const double> times,
                                                                  std::span<const std::uint8_t> events) {
  TL_TRY_VOID(check_right_censored(times, events.size()));
  double total = 0.0;
  double d = 0.0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    total += times[i];
    if (events[i] != 0) d += 1.0;
  }
  return ExponentialSurvivalModel(total, d);
}

Result<double> ExponentialSurvivalModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 1, tl_core::LengthText::Bare));
  const double log_rate = params[0];
  TL_TRY_VOID(tl_core::check_finite({}, "log_rate", log_rate, tl_core::FiniteText::MustBe));
  // An event at t contributes log_rate - rate·t and a censored row -rate·t, so the sum over rows
  // needs just the two stored totals.
  return std::exp(log_rate) * total_time_ - log_rate * n_events_;
}

Status ExponentialSurvivalModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), 1));
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 1, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_finite({}, "log_rate", params[0], tl_core::FiniteText::MustBe));
  // Zero where rate = events / total time: with 2 events over a total time of 10, a rate of 0.2
  // gives 0.2·10 - 2 = 0.
  grad[0] = std::exp(params[0]) * total_time_ - n_events_;
  return {};
}

// ---- Weibull -----------------------------------------------------------------------------

Result<WeibullSurvivalModel> WeibullSurvivalModel::create(std::span<const double> times,
                                                          std::span<const std::uint8_t> events) {
  TL_TRY_VOID(check_right_censored(times, events.size()));
  WeibullSurvivalModel m;
  TL_TRY_VOID(log_positive_times(times, "weibull", m.log_times_));
  m.times_.assign(times.begin(), times.end());
  m.events_ = flags(events);
  return m;
}

Result<double> WeibullSurvivalModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 2, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params, tl_core::FiniteText::MustBe));
  const double log_k = params[0];
  const double log_lambda = params[1];
  const double k = std::exp(log_k);
  CompensatedSum ll;
  for (std::size_t i = 0; i < log_times_.size(); ++i) {
    const double u = log_times_[i] - log_lambda;
    const double h = std::exp(k * u);
    const double d = events_[i];
    // h is the cumulative hazard (t/λ)^k, and the bracket is the log hazard, which counts for
    // events alone. With k = 1, λ = 1 and an event at t = 2, the bracket is 0 and the row adds -2.
    ll.add(d * (log_k - log_lambda + (k - 1.0) * u) - h);
  }
  return -ll.value();
}

Status WeibullSurvivalModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), 2));
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 2, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params, tl_core::FiniteText::MustBe));
  const double k = std::exp(params[0]);
  const double log_lambda = params[1];
  double g_k = 0.0;
  double g_l = 0.0;
  for (std::size_t i = 0; i < log_times_.size(); ++i) {
    const double u = log_times_[i] - log_lambda;
    const double h = std::exp(k * u);
    const double d = events_[i];
    // g_k and g_l sum derivatives of the log-likelihood and are negated at the end. The extra
    // factor k comes from differentiating by log_k instead of k.
    g_k += d * (k * u + 1.0) - u * k * h;
    g_l += k * (h - d);
  }
  grad[0] = -g_k;
  grad[1] = -g_l;
  return {};
}

// ---- log-normal --------------------------------------------------------------------------

Result<LogNormalAftModel> LogNormalAftModel::create(std::span<const double> times,
                                                    std::span<const std::uint8_t> events) {
  TL_TRY_VOID(check_right_censored(times, events.size()));
  LogNormalAftModel m;
  TL_TRY_VOID(log_positive_times(times, "lognormal", m.log_times_));
  m.times_.assign(times.begin(), times.end());
  m.events_ = flags(events);
  return m;
}

namespace {

Result<double> lognormal_sigma(std::span<const double> params) {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 2, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params, tl_core::FiniteText::MustBe));
  const double sigma = std::exp(params[1]);
  // A finite log_sigma can still leave the range of a double: 800 overflows to infinity and -800
  // underflows to 0, and both nll and grad_nll divide by sigma.
  if (!(sigma > 0.0) || !std::isfinite(sigma)) return tl_core::validation_error("sigma must be finite and > 0");
  return sigma;
}

}  // namespace

Result<double> LogNormalAftModel::nll(std::span<const double> params) const {
  const double sigma = TL_TRY(lognormal_sigma(params));
  const double mu = params[0];
  const double log_sigma = std::log(sigma);
  CompensatedSum ll;
  for (std::size_t i = 0; i < log_times_.size(); ++i) {
    const double z = (log_times_[i] - mu) / sigma;
    if (events_[i] != 0) {
      // The last term turns the density of ln T into that of T. It does not depend on the
      // parameters, so grad_nll has no counterpart for it.
      ll.add(-z * z / 2.0 - log_sigma - kHalfLog2Pi - log_times_[i]);
    } else {
      ll.add(std::log(pfloor(normal_sf(z))));
    }
  }
  return -ll.value();
}

Status LogNormalAftModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), 2));
  const double sigma = TL_TRY(lognormal_sigma(params));
  const double mu = params[0];
  double g_mu = 0.0;
  double g_s = 0.0;
  for (std::size_t i = 0; i < log_times_.size(); ++i) {
    const double z = (log_times_[i] - mu) / sigma;
    if (events_[i] != 0) {
      // Unlike the Weibull sums, these are already derivatives of the nll, so no sign flip
      // follows. They use dz/dmu = -1/sigma and dz/dlog_sigma = -z.
      g_mu += -z / sigma;
      g_s += -(z * z - 1.0);
    } else {
      // r is the derivative of -log S(z) with respect to z; the floor keeps the quotient finite
      // when S(z) underflows to 0.
      const double r = normal_pdf(z) / pfloor(normal_sf(z));
      g_mu += -r / sigma;
      g_s += -z * r;
    }
  }
  grad[0] = g_mu;
  grad[1] = g_s;
  return {};
}

}  // namespace tl_inference::survival
