/*
 * Evaluates negative log-likelihoods and their gradients for times known exactly or only up to a
 * right, left or interval bound, under exponential, Weibull, Weibull regression and log-normal
 * models. A model's create passes its input through IntervalRows::create, which validates and
 * copies it, so nll and grad_nll only check the arguments of the call and then loop over the
 * stored rows. Positive parameters arrive as logarithms, and gradients are taken with respect to
 * those logarithms. The two Weibull models share one pair of row functions and differ only in
 * where the log-scale comes from. Probabilities that vanish are floored in the value, and the
 * gradient code has matching guards, so the two must be changed together.
 */
#include "inference/survival/interval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checks.hpp"
#include "inference/survival/parametric.hpp"
#include "support/numeric.hpp"
#include "support/numtext.hpp"
#include "support/text.hpp"

namespace tl_inference::survival {

namespace {

// Lowest log-probability a censored exponential or Weibull row can contribute, so one impossible
// row costs 300 instead of making the whole sum infinite. Exact rows are not floored.
constexpr double kLogFloor = -300.0;
// About e^-300.9: a probability difference at most this contributes no gradient.
constexpr double kTinyProb = 2e-131;
// Floor of the log-normal model, applied to the probability before the logarithm: ln(1e-300) is
// about -690.8, so a floored row weighs more there than under kLogFloor.
constexpr double kProbFloor = 1e-300;
// Above this survival, 1 - S is formed as -expm1(-H) for the gradient of a left-censored row.
constexpr double kNearOne = 0.999999999999999;

// max(x, -300); NaN passes through.
inline double log_floor(double x) noexcept { return x < kLogFloor ? kLogFloor : x; }
// max(p, 1e-300) with NaN counted as below the floor.
inline double pfloor(double p) noexcept { return p >= kProbFloor ? p : kProbFloor; }

// A zero time gets minus infinity explicitly. Code that multiplies such a logarithm by a hazard or
// density of 0 would get NaN, which is why the gradients test for a zero lower time first.
inline double log_or_minus_inf(double t) { return t > 0.0 ? std::log(t) : -std::numeric_limits<double>::infinity(); }

// r = S/(1 - S) of a left-censored row at cumulative hazard h; 0 (no gradient) when 1 - S is
// below kTinyProb, where the row's term sits on its floor.
inline double left_ratio(double s, double h) noexcept {
  // With h = 1e-16, exp(-h) rounds to 1 and 1 - s would be 0, while expm1 keeps 1e-16. The ratio
  // is then about 1e16, and the caller's product h·r comes out near its limit of 1.
  const double one_minus = s > kNearOne ? -std::expm1(-h) : 1.0 - s;
  // The test is needed only in this branch: when s is at most kNearOne, 1 - s is about 1e-15 or
  // more, far above kTinyProb. It also covers h = 0, which would divide by zero.
  if (s > kNearOne && !(one_minus > kTinyProb)) return 0.0;
  return s / one_minus;
}

// ---- the Weibull family: one row at log-scale L -----------------------------------------

inline double weibull_row_ll(CensoringType kind, double t_l, double a_l, double a_u, double log_k, double k,
                             double scale) noexcept {
  // The cumulative hazard at a time with logarithm a is H = exp(k·(a - scale)), and survival is
  // exp(-H). scale is already a logarithm, so no division or power of the raw time is needed.
  switch (kind) {
    case CensoringType::Exact: {
      const double u = a_l - scale;
      // Log density, the log hazard minus H. With k = 2, scale = 0 and t = 1, u is 0 and the row
      // gives ln 2 - 1, about -0.307.
      return (log_k - scale) + (k - 1.0) * u - std::exp(k * u);
    }
    case CensoringType::Right:
      // Survival at time 0 is 1, so the row carries no information, and the minus infinity held in
      // a_l stays out of the product.
      return t_l == 0.0 ? 0.0 : -std::exp(k * (a_l - scale));
    case CensoringType::Left:
      return log_floor(std::log1p(-std::exp(-std::exp(k * (a_u - scale)))));
    case CensoringType::Interval: {
      const double h_u = std::exp(k * (a_u - scale));
      // An interval starting at 0 has S(lower) = 1 and reduces to the left-censored term.
      if (t_l == 0.0) return log_floor(std::log1p(-std::exp(-h_u)));
      const double h_l = std::exp(k * (a_l - scale));
      // ln(S_l - S_u) with S_l factored out. For H_l = 1 and H_u = 2 it is ln(1 - e^-1) - 1 =
      // -1.459, the logarithm of 0.3679 - 0.1353.
      return log_floor(std::log1p(-std::exp(h_l - h_u)) - h_l);
    }
  }
  return 0.0;
}

// Adds the row's contributions to ∂nll/∂log_k (dk) and returns its ∂nll/∂L.
inline double weibull_row_grad(CensoringType kind, double t_l, double a_l, double a_u, double k, double scale,
                               double& dk) noexcept {
  // Both derivatives follow from H = exp(k·u): ∂H/∂log_k = u·k·H and ∂H/∂L = -k·H. dk is added to,
  // not set, so the caller must zero it before the first row; the other derivative is returned
  // because the regression model still has to multiply it by the covariates.
  switch (kind) {
    case CensoringType::Exact: {
      const double u = a_l - scale;
      const double h = std::exp(k * u);
      dk += -((k * u + 1.0) - u * k * h);
      // Zero when the time equals the scale (h = 1), although dk still changes by -1 for such a
      // row.
      return -k * (h - 1.0);
    }
    case CensoringType::Right: {
      // Without this exit u would be minus infinity and h zero, and their product NaN would spoil
      // dk for the whole sum.
      if (t_l == 0.0) return 0.0;
      const double u = a_l - scale;
      const double h = std::exp(k * u);
      dk += u * k * h;
      return -k * h;
    }
    case CensoringType::Left: {
      const double u = a_u - scale;
      const double h = std::exp(k * u);
      // r is the derivative of ln(1 - exp(-h)) with respect to h; the chain rule through h gives
      // the two lines below.
      const double r = left_ratio(std::exp(-h), h);
      dk += -u * k * h * r;
      return k * h * r;
    }
    case CensoringType::Interval: {
      const double u_u = a_u - scale;
      const double h_u = std::exp(k * u_u);
      const double s_u = std::exp(-h_u);
      // Handled before u_l is formed, since a zero lower time would give minus infinity times 0
      // there. Once exp(-h_u) rounds to 1 the row adds no gradient, in step with its floored value
      // in weibull_row_ll.
      if (t_l == 0.0) {
        const double one_minus = 1.0 - s_u;
        if (one_minus <= kTinyProb) return 0.0;
        const double r = s_u / one_minus;
        dk += -u_u * k * h_u * r;
        return k * h_u * r;
      }
      const double u_l = a_l - scale;
      const double h_l = std::exp(k * u_l);
      const double s_l = std::exp(-h_l);
      const double d = s_l - s_u;
      // Guards the divisions by d when both survivals underflow or coincide. dk is left untouched
      // too, so the row drops out of both derivatives.
      if (d <= kTinyProb) return 0.0;
      dk += -(u_u * k * h_u * s_u - u_l * k * h_l * s_l) / d;
      return -(k * h_l * s_l - k * h_u * s_u) / d;
    }
  }
  return 0.0;
}

}  // namespace

Result<IntervalRows> IntervalRows::create(std::span<const double> time_lower, std::span<const double> time_upper,
                                          std::span<const CensoringType> censor_type, bool with_logs) {
  // Validation comes before any copying, and the loops in the models rely on it instead of
  // checking rows again.
  TL_TRY_VOID(validate_interval_data(time_lower, time_upper, censor_type));
  IntervalRows r;
  r.time_lower.assign(time_lower.begin(), time_lower.end());
  r.time_upper.assign(time_upper.begin(), time_upper.end());
  r.censor_type.assign(censor_type.begin(), censor_type.end());
  // The log vectors stay empty unless requested, so a model that reads log_lower or log_upper must
  // pass true. Computing them here saves a logarithm per row in each evaluation.
  if (with_logs) {
    r.log_lower.resize(r.size());
    r.log_upper.resize(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      r.log_lower[i] = log_or_minus_inf(r.time_lower[i]);
      r.log_upper[i] = log_or_minus_inf(r.time_upper[i]);
    }
  }
  return r;
}

// ---- exponential -------------------------------------------------------------------------

Result<IntervalCensoredExponentialModel> IntervalCensoredExponentialModel::create(
    std::span<const double> time_lower, std::span<const double> time_upper,
    std::span<const CensoringType> censor_type) {
  // The exponential terms use the times themselves, so no logarithms are stored.
  return IntervalCensoredExponentialModel(TL_TRY(IntervalRows::create(time_lower, time_upper, censor_type, false)));
}

Result<double> IntervalCensoredExponentialModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 1, tl_core::LengthText::Bare));
  const double log_rate = params[0];
  const double lambda = std::exp(log_rate);
  CompensatedSum ll;
  // The cumulative hazard is λ·t. Left-censored rows use only the upper time, exact and
  // right-censored rows only the lower one.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const double x_l = lambda * rows_.time_lower[i];
    switch (rows_.censor_type[i]) {
      case CensoringType::Exact:
        ll.add(log_rate - x_l);
        break;
      case CensoringType::Right:
        ll.add(-x_l);
        break;
      case CensoringType::Left:
        ll.add(log_floor(std::log1p(-std::exp(-lambda * rows_.time_upper[i]))));
        break;
      case CensoringType::Interval:
        // Needs no separate case for a zero lower time: x_l is then 0 and the expression becomes
        // the left-censored one.
        ll.add(log_floor(std::log1p(-std::exp(x_l - lambda * rows_.time_upper[i])) - x_l));
        break;
    }
  }
  return -ll.value();
}

Status IntervalCensoredExponentialModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), 1));
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 1, tl_core::LengthText::Bare));
  // The derivative is with respect to log λ, and x = λ·t is its own derivative in log λ. An exact
  // row at t = 4 with λ = 0.5 has x = 2 and adds -(1 - 2) = 1.
  const double lambda = std::exp(params[0]);
  double g = 0.0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const double x_l = lambda * rows_.time_lower[i];
    switch (rows_.censor_type[i]) {
      case CensoringType::Exact:
        g += -(1.0 - x_l);
        break;
      case CensoringType::Right:
        g += x_l;
        break;
      case CensoringType::Left: {
        const double x_u = lambda * rows_.time_upper[i];
        g += -x_u * left_ratio(std::exp(-x_u), x_u);
        break;
      }
      case CensoringType::Interval: {
        const double x_u = lambda * rows_.time_upper[i];
        const double s_l = std::exp(-x_l);
        const double s_u = std::exp(-x_u);
        const double d = s_l - s_u;
        // For λ = 1 and the interval from 1 to 2 this adds -(2·0.1353 - 0.3679)/0.2325, about
        // 0.418. A difference at or below kTinyProb has a logarithm under the -300 floor, where
        // the value is constant, so it adds nothing.
        if (d > kTinyProb) g += -(x_u * s_u - x_l * s_l) / d;
        break;
      }
    }
  }
  grad[0] = g;
  return {};
}

// ---- Weibull -----------------------------------------------------------------------------

Result<IntervalCensoredWeibullModel> IntervalCensoredWeibullModel::create(std::span<const double> time_lower,
                                                                          std::span<const double> time_upper,
                                                                          std::span<const CensoringType> censor_type) {
  // The Weibull row functions work on log time, so the logarithms are requested.
  return IntervalCensoredWeibullModel(TL_TRY(IntervalRows::create(time_lower, time_upper, censor_type, true)));
}

Result<double> IntervalCensoredWeibullModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 2, tl_core::LengthText::Bare));
  // params holds log_k and then the log-scale. The second goes to the row function as it is; only
  // the shape is exponentiated.
  const double log_k = params[0];
  const double k = std::exp(log_k);
  CompensatedSum ll;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    ll.add(weibull_row_ll(rows_.censor_type[i], rows_.time_lower[i], rows_.log_lower[i], rows_.log_upper[i], log_k, k,
                          params[1]));
  }
  return -ll.value();
}

Status IntervalCensoredWeibullModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), 2));
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 2, tl_core::LengthText::Bare));
  const double k = std::exp(params[0]);
  double dk = 0.0;
  double dl = 0.0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // One call feeds both sums: dk through the reference, dl through the return value.
    dl += weibull_row_grad(rows_.censor_type[i], rows_.time_lower[i], rows_.log_lower[i], rows_.log_upper[i], k,
                           params[1], dk);
  }
  grad[0] = dk;
  grad[1] = dl;
  return {};
}

// ---- Weibull AFT -------------------------------------------------------------------------

Result<IntervalCensoredWeibullAftModel> IntervalCensoredWeibullAftModel::create(
    std::span<const double> time_lower, std::span<const double> time_upper, std::span<const CensoringType> censor_type,
    tl_core::RowMajorView covariates) {
  // The interval data are checked first, so their errors take precedence over those of the
  // covariates, and n is known when the row counts are compared.
  IntervalRows rows = TL_TRY(IntervalRows::create(time_lower, time_upper, censor_type, true));
  const std::size_t n = rows.size();
  const std::size_t p = covariates.cols();
  if (p == 0) return tl_core::validation_error("covariates must have at least 1 column");
  TL_TRY_VOID(tl_core::check_rectangular(covariates, "covariates"));
  if (covariates.rows() != n) {
    // The product is formed in 128 bits so that the message shows the true count even where n·p
    // would wrap in size_t.
    const unsigned __int128 expected = static_cast<unsigned __int128>(n) * p;
    return tl_core::validation_error("covariates length mismatch: expected " + std::to_string(n) + "\u00d7" +
                                     std::to_string(p) + "=" + tl_support::text::u128_decimal(expected) + ", got " +
                                     std::to_string(covariates.rows() * p));
  }
  TL_TRY_VOID(tl_core::check_finite({}, "covariates", covariates.values()));
  // The model owns this copy and nll and grad_nll read it, so the caller's matrix need not outlive
  // create. centre_columns has to run before x is moved into the model.
  tl_core::RowMajorMatrix x{{covariates.values().begin(), covariates.values().end()}, n, p, {}};
  std::vector<double> widths = tl_support::centre_columns(x.values, n, p);
  return IntervalCensoredWeibullAftModel(std::move(rows), std::move(x), std::move(widths));
}

std::vector<std::string> IntervalCensoredWeibullAftModel::parameter_names() const {
  std::vector<std::string> names{"log_k"};
  // The order is that of params: log_k at index 0, then beta j at index j.
  for (std::size_t j = 1; j <= covariates_.cols; ++j) names.push_back("beta" + std::to_string(j));
  return names;
}

tl_core::Bounds IntervalCensoredWeibullAftModel::parameter_bounds() const {
  tl_core::Bounds b(dim(), {-30.0, 30.0});
  // Holds the shape between e^-10, about 4.5e-5, and e^10, about 22026.
  b[0] = {-10.0, 10.0};
  for (std::size_t j = 0; j < widths_.size() && j + 1 < b.size(); ++j) {
    const double wide = tl_support::widened_bound(30.0, widths_[j]);
    // Index 0 belongs to log_k, so the bound for column j goes to j + 1.
    b[j + 1] = {-wide, wide};
  }
  return b;
}

std::vector<double> IntervalCensoredWeibullAftModel::parameter_scales() const {
  // log_k has unit scale; the column widths follow in coefficient order.
  std::vector<double> s{1.0};
  s.insert(s.end(), widths_.begin(), widths_.end());
  return s;
}

Result<double> IntervalCensoredWeibullAftModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), dim(), tl_core::LengthText::Bare));
  const double log_k = params[0];
  const double k = std::exp(log_k);
  const std::size_t p = covariates_.cols;
  CompensatedSum ll;
  for (std::size_t i = 0; i < covariates_.rows; ++i) {
    const double* row = covariates_.values.data() + i * p;
    // eta takes the place of the log-scale and has no intercept. The stored row (0.5, -1) with
    // coefficients (2, 0.25) gives 0.75, a scale of about 2.12, and a row of zeros gives scale 1.
    double eta = 0.0;
    for (std::size_t j = 0; j < p; ++j) eta += row[j] * params[1 + j];
    ll.add(weibull_row_ll(rows_.censor_type[i], rows_.time_lower[i], rows_.log_lower[i], rows_.log_upper[i], log_k, k,
                          eta));
  }
  return -ll.value();
}

Status IntervalCensoredWeibullAftModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), dim(), tl_core::LengthText::Bare));
  const double k = std::exp(params[0]);
  const std::size_t p = covariates_.cols;
  // The loop below accumulates into grad, so whatever the caller left there must be cleared first.
  std::fill(grad.begin(), grad.end(), 0.0);
  double dk = 0.0;
  for (std::size_t i = 0; i < covariates_.rows; ++i) {
    const double* row = covariates_.values.data() + i * p;
    double eta = 0.0;
    for (std::size_t j = 0; j < p; ++j) eta += row[j] * params[1 + j];
    const double g =
        weibull_row_grad(rows_.censor_type[i], rows_.time_lower[i], rows_.log_lower[i], rows_.log_upper[i], k, eta, dk);
    // By the chain rule a coefficient's derivative is ∂nll/∂eta times its covariate, so a zero g,
    // as from a floored row, lets the pass over the columns be skipped. dk was already updated
    // inside the call.
    if (g != 0.0) {
      for (std::size_t j = 0; j < p; ++j) grad[1 + j] += g * row[j];
    }
  }
  grad[0] = dk;
  return {};
}

// ---- log-normal --------------------------------------------------------------------------

Result<IntervalCensoredLogNormalModel> IntervalCensoredLogNormalModel::create(
    std::span<const double> time_lower, std::span<const double> time_upper,
    std::span<const CensoringType> censor_type) {
  return IntervalCensoredLogNormalModel(TL_TRY(IntervalRows::create(time_lower, time_upper, censor_type, true)));
}

Result<double> IntervalCensoredLogNormalModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 2, tl_core::LengthText::Bare));
  const double mu = params[0];
  const double sigma = std::exp(params[1]);
  const double log_sigma = std::log(sigma);
  // exp overflows to infinity for a parameter of 800 and underflows to 0 for -800. The flag is
  // consulted only at exact rows, where such a sigma ends the evaluation with an error.
  const bool sigma_ok = sigma > 0.0 && std::isfinite(sigma);
  CompensatedSum ll;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const double z_l = (rows_.log_lower[i] - mu) / sigma;
    switch (rows_.censor_type[i]) {
      case CensoringType::Exact:
        if (!sigma_ok) {
          return tl_core::validation_error("sigma must be finite and > 0, got " + tl_support::fmt_float(sigma));
        }
        // Normal log density of ln t; the last term, -ln t, converts it to a density of t itself.
        ll.add(-z_l * z_l / 2.0 - log_sigma - kHalfLog2Pi - rows_.log_lower[i]);
        break;
      case CensoringType::Right:
        // The upper tail is asked for directly, because 1 - cdf would round to 0 for large z_l.
        ll.add(std::log(pfloor(normal_sf(z_l))));
        break;
      case CensoringType::Left:
        ll.add(std::log(pfloor(normal_cdf((rows_.log_upper[i] - mu) / sigma))));
        break;
      case CensoringType::Interval:
        ll.add(std::log(pfloor(normal_cdf((rows_.log_upper[i] - mu) / sigma) - normal_cdf(z_l))));
        break;
    }
  }
  return -ll.value();
}

Status IntervalCensoredLogNormalModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), 2));
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 2, tl_core::LengthText::Bare));
  const double mu = params[0];
  const double sigma = std::exp(params[1]);
  // Derivatives are with respect to mu and log sigma, using ∂z/∂mu = -1/sigma and ∂z/∂log sigma =
  // -z.
  const double inv_sigma = 1.0 / sigma;
  double g_mu = 0.0;
  double g_s = 0.0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const double z_l = (rows_.log_lower[i] - mu) * inv_sigma;
    const bool lower_zero = rows_.time_lower[i] == 0.0;
    switch (rows_.censor_type[i]) {
      case CensoringType::Exact:
        g_mu += -z_l / sigma;
        g_s += -(z_l * z_l - 1.0);
        break;
      case CensoringType::Right: {
        // z_l is minus infinity here and the density 0, so -z_l·r would be NaN; the true
        // contribution is 0.
        if (lower_zero) break;
        const double r = normal_pdf(z_l) / pfloor(normal_sf(z_l));
        g_mu += -r / sigma;
        g_s += -z_l * r;
        break;
      }
      case CensoringType::Left:
      case CensoringType::Interval: {
        const double z_u = (rows_.log_upper[i] - mu) * inv_sigma;
        const double phi_u = normal_pdf(z_u);
        // With a zero lower time the lower CDF is 0, so the interval is treated as left-censored,
        // which also avoids the NaN from z_l·phi_l.
        if (rows_.censor_type[i] == CensoringType::Left || lower_zero) {
          const double f = pfloor(normal_cdf(z_u));
          g_mu += phi_u / (sigma * f);
          g_s += z_u * phi_u / f;
        } else {
          const double phi_l = normal_pdf(z_l);
          // For z from -1 to 1 the densities cancel and g_mu gains 0, while g_s gains
          // 2·0.242/0.683, about 0.709. The floor keeps the divisor above zero.
          const double d = pfloor(normal_cdf(z_u) - normal_cdf(z_l));
          g_mu += (phi_u - phi_l) / (sigma * d);
          g_s += (z_u * phi_u - z_l * phi_l) / d;
        }
        break;
      }
    }
  }
  grad[0] = g_mu;
  grad[1] = g_s;
  return {};
}

}  // namespace tl_inference::survival
