/*
 * Evaluates two log-link regressions and their gradients, with shared helpers for the design,
 * names, bounds and starts. Creation checks the responses, then builds a design that already holds
 * any intercept column, so the predictor is always called with its own intercept switched off. The
 * parameter vector is one coefficient per design column followed by the log of the scale, k + 1
 * entries in all. Both evaluators turn that vector into a scale and a mean per row through the
 * same clamped exponential, and both gradients accumulate row by row into a zeroed buffer.
 */
#include "inference/regression/gamma_tweedie.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checks.hpp"
#include "support/numeric.hpp"
#include "support/special.hpp"

namespace tl_inference::tweedie {

namespace {

constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kLn2Pi = 1.8378770664093453;
// exp(±700) is about 1e±304, still a finite, normal double, so a clamped mean or scale can be
// divided by.
constexpr double kExpClamp = 700.0;

// exp of the argument clamped to [−700, 700]; a NaN argument stays NaN.
double clamped_exp(double v) {
  if (v > kExpClamp) v = kExpClamp;
  if (v < -kExpClamp) v = -kExpClamp;
  return std::exp(v);
}

// Clamped exponentials are finite and positive, so for them this test comes down to catching NaN.
bool invalid_scale(double s) { return std::isnan(s) || s == std::numeric_limits<double>::infinity() || s == 0.0; }

// Shared construction: y has been checked by the caller.
Result<DenseX> design(tl_core::RowMajorView x, std::size_t y_len, bool include_intercept) {
  const std::size_t n = x.rows();
  std::size_t k = x.cols();
  if (include_intercept) ++k;
  // The stored shape, with the ones column counted in k, is checked before either builder runs.
  TL_TRY_VOID(regression::validate_xy_dims(n, k, n * k, y_len));
  if (include_intercept) return DenseX::from_nonempty_rows_with_ones(x);
  return DenseX::from_nonempty_rows(x);
}

std::vector<std::string> names(std::size_t k, bool include_intercept, const char* scale) {
  std::vector<std::string> out;
  out.reserve(k + 1);
  std::size_t j = 0;
  if (include_intercept) {
    out.emplace_back("intercept");
    j = 1;
  }
  // j counts design columns while b numbers the slopes from 0: k = 3 with an intercept gives
  // intercept, beta_0, beta_1, then the scale name.
  for (std::size_t b = 0; j < k; ++j, ++b) out.push_back("beta_" + std::to_string(b));
  out.emplace_back(scale);
  return out;
}

std::vector<double> scales(const DenseX& x) {
  // The ones column is already part of x, so false avoids counting the intercept twice; the entry
  // added below belongs to the log scale and brings the length to k + 1.
  std::vector<double> s = tl_inference::regression::coefficient_scales(x, false);
  s.push_back(1.0);
  return s;
}

// (-20, 20) per coefficient keeps each term of the log-linear predictor within exp(±20) on a
// column of unit size; a column in smaller units (a width w > 1) needs the coefficient w times
// as large for the same term, so its bound widens to 20·w. Columns of unit size or more, and
// the intercept, keep (-20, 20). (-10, 10) for the dispersion.
tl_core::Bounds bounds(const DenseX& x) {
  const std::size_t k = x.p;
  tl_core::Bounds b(k + 1, {-20.0, 20.0});
  const std::vector<double>& widths = *x.widths;
  // A column without a recorded width keeps the default ±20.
  for (std::size_t j = 0; j < k && j < widths.size(); ++j) {
    const double wide = tl_support::widened_bound(20.0, widths[j]);
    b[j] = {-wide, wide};
  }
  b[k] = {-10.0, 10.0};
  return b;
}

std::vector<double> init(std::size_t k, bool include_intercept, double mean) {
  std::vector<double> v(k + 1, 0.0);
  // With the slopes at 0, this makes the starting mean of every row equal the given mean, e.g. ln
  // 4 ≈ 1.386 for 4. The floor keeps the logarithm finite.
  if (include_intercept) v[0] = std::log(std::max(mean, 1e-10));
  return v;
}

}  // namespace

// ---- Gamma ------------------------------------------------------------------------------

Result<GammaRegressionModel> GammaRegressionModel::create(tl_core::RowMajorView x, std::vector<double> y,
                                                          bool include_intercept) {
  for (double v : y)
    if (!(std::isfinite(v) && v > 0.0))
      return tl_core::validation_error("Gamma GLM: y must be strictly positive and finite");
  auto dx = design(std::move(x), y.size(), include_intercept);
  if (!dx) return tl_core::fail(std::move(dx).error());
  GammaRegressionModel m;
  m.x_ = std::move(*dx);
  m.y_ = std::move(y);
  m.include_intercept_ = include_intercept;
  return m;
}

std::vector<std::string> GammaRegressionModel::parameter_names() const {
  return names(x_.p, include_intercept_, "log_alpha");
}
tl_core::Bounds GammaRegressionModel::parameter_bounds() const { return bounds(x_); }
std::vector<double> GammaRegressionModel::parameter_scales() const { return scales(x_); }
std::vector<double> GammaRegressionModel::parameter_init() const {
  double sum = 0.0;
  for (double v : y_) sum += v;
  return init(x_.p, include_intercept_, sum / static_cast<double>(y_.size()));
}

Result<double> GammaRegressionModel::nll(std::span<const double> params) const {
  const std::size_t k = x_.p;
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), k + 1, tl_core::LengthText::Bare));
  const double ell = params[k];
  const double alpha = clamped_exp(ell);
  if (invalid_scale(alpha)) return kMaxDouble;
  const double lg = tl_support::special::lgamma(alpha);
  double sum = 0.0;
  for (std::size_t i = 0; i < x_.n; ++i) {
    // Passing false matters: params[0] already multiplies the ones column, and true would add it
    // again and shift the slopes by one.
    const double eta = regression::linear_predictor(x_, i, params, false);
    const double mu = clamped_exp(eta);
    if (invalid_scale(mu)) return kMaxDouble;
    const double y = y_[i];
    // Negative log density with shape α and rate α/μ, where eta and ell stand in for ln μ and ln
    // α. With α = 1, μ = 1 and y = 2 the terms reduce to y/μ = 2, the exponential case.
    sum += lg + alpha * y / mu + alpha * eta - alpha * ell - (alpha - 1.0) * std::log(y);
  }
  return sum;
}

Status GammaRegressionModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  const std::size_t k = x_.p;
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), k + 1, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), k + 1));
  std::fill(grad.begin(), grad.end(), 0.0);
  const double ell = params[k];
  const double alpha = clamped_exp(ell);
  // The gradient is already zeroed, so a NaN scale reports success with a flat gradient, matching
  // the constant that nll returns.
  if (invalid_scale(alpha)) return {};
  const double psi = tl_support::special::digamma(alpha);
  for (std::size_t i = 0; i < x_.n; ++i) {
    const double eta = regression::linear_predictor(x_, i, params, false);
    const double mu = clamped_exp(eta);
    if (invalid_scale(mu)) continue;
    const double y = y_[i];
    const double w = y / mu;
    const double* row = x_.row(i);
    // Derivative with respect to eta, zero when μ = y. For α = 2, y = 6, μ = 3 it is 2·(1 − 2) =
    // −2, so a descent step raises the mean.
    const double g_eta = alpha * (1.0 - w);
    for (std::size_t j = 0; j < k; ++j) grad[j] += g_eta * row[j];
    // Derivative with respect to ln α, hence the leading factor α; the −1 comes from
    // differentiating α·ell, in which both factors depend on ell.
    grad[k] += alpha * (psi + w + eta - ell - 1.0 - std::log(y));
  }
  return {};
}

// ---- Tweedie ----------------------------------------------------------------------------

Result<TweedieRegressionModel> TweedieRegressionModel::create(tl_core::RowMajorView x, std::vector<double> y,
                                                              bool include_intercept, double p) {
  // The interval is open because 1 − p and 2 − p are both divisors later; the negated test also
  // rejects NaN.
  if (!(p > 1.0 && p < 2.0)) return tl_core::validation_error("Tweedie power p must be in (1, 2)");
  for (double v : y)
    if (!(std::isfinite(v) && v >= 0.0))
      return tl_core::validation_error("Tweedie GLM: y must be non-negative and finite");
  auto dx = design(std::move(x), y.size(), include_intercept);
  if (!dx) return tl_core::fail(std::move(dx).error());
  TweedieRegressionModel m;
  m.x_ = std::move(*dx);
  m.y_ = std::move(y);
  m.include_intercept_ = include_intercept;
  m.p_ = p;
  return m;
}

std::vector<std::string> TweedieRegressionModel::parameter_names() const {
  return names(x_.p, include_intercept_, "log_phi");
}
tl_core::Bounds TweedieRegressionModel::parameter_bounds() const { return bounds(x_); }
std::vector<double> TweedieRegressionModel::parameter_scales() const { return scales(x_); }
std::vector<double> TweedieRegressionModel::parameter_init() const {
  double sum = 0.0;
  std::size_t count = 0;
  for (double v : y_)
    if (v > 0.0) {
      sum += v;
      ++count;
    }
  // Zeros are left out of the mean: {0, 0, 2, 4} gives 3. If all responses are zero, 1 is used and
  // the intercept starts at ln 1 = 0.
  return init(x_.p, include_intercept_, count > 0 ? sum / static_cast<double>(count) : 1.0);
}

Result<double> TweedieRegressionModel::nll(std::span<const double> params) const {
  const std::size_t k = x_.p;
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), k + 1, tl_core::LengthText::Bare));
  const double ell = params[k];
  const double phi = clamped_exp(ell);
  if (invalid_scale(phi)) return kMaxDouble;
  const double p = p_;
  const double one_m_p = 1.0 - p;
  const double two_m_p = 2.0 - p;
  const double prod = one_m_p * two_m_p;
  double sum = 0.0;
  for (std::size_t i = 0; i < x_.n; ++i) {
    const double mu = clamped_exp(regression::linear_predictor(x_, i, params, false));
    if (invalid_scale(mu)) return kMaxDouble;
    const double y = y_[i];
    if (y > 0.0) {
      // Unit deviance, which is 0 at μ = y. With p = 1.5, y = 4, μ = 1 it is 2·(−8 + 8 + 2) = 4;
      // prod is negative throughout the allowed range of p.
      const double d =
          2.0 * (std::pow(y, two_m_p) / prod - y * std::pow(mu, one_m_p) / one_m_p + std::pow(mu, two_m_p) / two_m_p);
      // The second part is ½·ln(2πφ·y^p), with ell used as ln φ.
      sum += d / (2.0 * phi) + 0.5 * (kLn2Pi + ell + p * std::log(y));
    } else {
      // A zero needs its own branch, as ln y is infinite there. Its probability is exp(−λ) with λ
      // = μ^(2−p) / (φ·(2−p)); p = 1.5, μ = 4, φ = 2 gives λ = 2.
      sum += std::pow(mu, two_m_p) / (phi * two_m_p);
    }
  }
  return sum;
}

Status TweedieRegressionModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  const std::size_t k = x_.p;
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), k + 1, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), k + 1));
  std::fill(grad.begin(), grad.end(), 0.0);
  const double phi = clamped_exp(params[k]);
  if (invalid_scale(phi)) return {};
  const double p = p_;
  const double one_m_p = 1.0 - p;
  const double two_m_p = 2.0 - p;
  const double prod = one_m_p * two_m_p;
  for (std::size_t i = 0; i < x_.n; ++i) {
    const double mu = clamped_exp(regression::linear_predictor(x_, i, params, false));
    if (invalid_scale(mu)) continue;
    const double y = y_[i];
    const double* row = x_.row(i);
    // This holds for zeros too: at y = 0 it becomes μ^(2−p)/φ, the derivative of λ with respect to
    // the linear predictor.
    const double g_eta = std::pow(mu, one_m_p) * (mu - y) / phi;
    for (std::size_t j = 0; j < k; ++j) grad[j] += g_eta * row[j];
    if (y > 0.0) {
      const double d =
          2.0 * (std::pow(y, two_m_p) / prod - y * std::pow(mu, one_m_p) / one_m_p + std::pow(mu, two_m_p) / two_m_p);
      // Derivative with respect to ln φ: the ½·ell term gives 0.5, and d/(2φ) changes sign because
      // it scales as 1/φ. For a zero response below, λ does the same.
      grad[k] += 0.5 - d / (2.0 * phi);
    } else {
      grad[k] -= std::pow(mu, two_m_p) / (phi * two_m_p);
    }
  }
  return {};
}

}  // namespace tl_inference::tweedie
