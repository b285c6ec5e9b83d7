#include "inference/risk/evt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "compute/simd.hpp"
#include "core/checks.hpp"

namespace tl_inference::evt {

namespace {

constexpr double kHuge = std::numeric_limits<double>::max();
// Below this |xi| the Gumbel / exponential limit is used.
constexpr double kXiLimit = 1e-8;
// The xi-derivative at the limit is a central difference of the general branch at +-kXiStep.
constexpr double kXiStep = 1e-5;
// Observations are taken in blocks: the logarithms of a block are one vectorised call.
constexpr std::size_t kBlock = 256;

double scale_of(double log_sigma) { return std::exp(std::clamp(log_sigma, -700.0, 700.0)); }
bool usable_scale(double sigma) { return std::isfinite(sigma) && sigma != 0.0; }

Status check_lengths(std::span<const double> params, std::span<double> grad, std::size_t dim) {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), dim, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_length({}, "gradient", grad.size(), dim, tl_core::LengthText::Bare));
  return {};
}

// One block of t = 1 + a: false when some t <= 0 (outside the support), else lt = ln t taken
// as log1p(a) (the vectorised log of t plus the rounding of 1 + a): near xi = 0 the terms of
// order 1/xi and 1/xi² cancel, and log(t) alone would lose every digit of the difference.
bool log1p_block(const double* a, std::size_t m, double* t, double* lt, double* inv_t) {
  bool inside = true;
  for (std::size_t k = 0; k < m; ++k) {
    t[k] = 1.0 + a[k];
    inside &= t[k] > 0.0 || std::isnan(t[k]);
  }
  if (!inside) return false;
  (void)tl_compute::simd::log_lanes(std::span<const double>(t, m), std::span<double>(lt, m));
  for (std::size_t k = 0; k < m; ++k) {
    inv_t[k] = 1.0 / t[k];
    lt[k] += (a[k] - (t[k] - 1.0)) * inv_t[k];
  }
  return true;
}

// GEV general branch (xi != 0): the nll, or kHuge outside the support; with grad, also the
// gradient (all zeros outside the support).
double gev_general(std::span<const double> x, double mu, double log_sigma, double sigma, double xi, double* grad) {
  const double n = static_cast<double>(x.size());
  const double inv_xi = 1.0 / xi;
  const double inv_xi2 = inv_xi * inv_xi;
  const double inv_sigma = 1.0 / sigma;
  double z[kBlock], a[kBlock], t[kBlock], lt[kBlock], inv_t[kBlock];
  double s = 0.0, sr = 0.0, szr = 0.0, sx = 0.0;
  for (std::size_t b = 0; b < x.size(); b += kBlock) {
    const std::size_t m = std::min(kBlock, x.size() - b);
    const double* xb = x.data() + b;
    for (std::size_t k = 0; k < m; ++k) {
      z[k] = (xb[k] - mu) * inv_sigma;
      a[k] = xi * z[k];
    }
    if (!log1p_block(a, m, t, lt, inv_t)) {
      if (grad != nullptr) grad[0] = grad[1] = grad[2] = 0.0;
      return kHuge;
    }
    for (std::size_t k = 0; k < m; ++k) {
      const double tp = std::exp(-lt[k] * inv_xi);  // t^(-1/xi)
      s += tp + (1.0 + inv_xi) * lt[k];
      if (grad != nullptr) {
        const double zt = z[k] * inv_t[k];
        const double r = ((1.0 + inv_xi) - tp * inv_xi) * inv_t[k];
        sr += r;
        szr += z[k] * r;
        sx += (1.0 + inv_xi) * zt - lt[k] * inv_xi2 + tp * (lt[k] * inv_xi2 - zt * inv_xi);
      }
    }
  }
  if (grad != nullptr) {
    grad[0] = (-xi / sigma) * sr;
    grad[1] = n - xi * szr;
    grad[2] = sx;
  }
  return n * log_sigma + s;
}

double gpd_general(std::span<const double> y, double log_sigma, double sigma, double xi, double* grad) {
  const double n = static_cast<double>(y.size());
  const double inv_xi = 1.0 / xi;
  const double c = 1.0 + inv_xi;
  const double inv_sigma = 1.0 / sigma;
  double z[kBlock], a[kBlock], t[kBlock], lt[kBlock], inv_t[kBlock];
  double s = 0.0, gs = 0.0, gx = 0.0;
  for (std::size_t b = 0; b < y.size(); b += kBlock) {
    const std::size_t m = std::min(kBlock, y.size() - b);
    const double* yb = y.data() + b;
    for (std::size_t k = 0; k < m; ++k) {
      z[k] = yb[k] * inv_sigma;
      a[k] = xi * z[k];
    }
    if (!log1p_block(a, m, t, lt, inv_t)) {
      if (grad != nullptr) grad[0] = grad[1] = 0.0;
      return kHuge;
    }
    for (std::size_t k = 0; k < m; ++k) {
      s += lt[k];
      if (grad != nullptr) {
        const double zt = z[k] * inv_t[k];
        gs += zt;
        gx += c * zt - lt[k] * inv_xi * inv_xi;
      }
    }
  }
  if (grad != nullptr) {
    grad[0] = n - xi * c * gs;
    grad[1] = gx;
  }
  return n * log_sigma + c * s;
}

// The value and, with grad, the gradient of either model at a checked parameter vector.
double gev_eval(std::span<const double> x, std::span<const double> params, double* grad) {
  const double mu = params[0];
  const double log_sigma = params[1];
  const double xi = params[2];
  const double sigma = scale_of(log_sigma);
  if (!usable_scale(sigma)) {
    if (grad != nullptr) grad[0] = grad[1] = grad[2] = 0.0;
    return kHuge;
  }
  if (std::fabs(xi) >= kXiLimit) return gev_general(x, mu, log_sigma, sigma, xi, grad);
  const double n = static_cast<double>(x.size());
  double s = 0.0, gm = 0.0, gs = 0.0;
  for (double v : x) {
    const double z = (v - mu) / sigma;
    const double e = std::exp(-z);
    s += z + e;
    gm += 1.0 - e;
    gs += z * (e - 1.0);
  }
  if (grad != nullptr) {
    grad[0] = -gm / sigma;
    grad[1] = n + gs;
    grad[2] = (gev_general(x, mu, log_sigma, sigma, kXiStep, nullptr) -
               gev_general(x, mu, log_sigma, sigma, -kXiStep, nullptr)) /
              (2.0 * kXiStep);
  }
  return n * log_sigma + s;
}

double gpd_eval(std::span<const double> y, double sum_y, std::span<const double> params, double* grad) {
  const double log_sigma = params[0];
  const double xi = params[1];
  const double sigma = scale_of(log_sigma);
  if (!usable_scale(sigma)) {
    if (grad != nullptr) grad[0] = grad[1] = 0.0;
    return kHuge;
  }
  if (std::fabs(xi) >= kXiLimit) return gpd_general(y, log_sigma, sigma, xi, grad);
  const double n = static_cast<double>(y.size());
  if (grad != nullptr) {
    grad[0] = n - sum_y / sigma;
    grad[1] =
        (gpd_general(y, log_sigma, sigma, kXiStep, nullptr) - gpd_general(y, log_sigma, sigma, -kXiStep, nullptr)) /
        (2.0 * kXiStep);
  }
  return n * log_sigma + sum_y / sigma;
}

// The start scale of the GEV (method of moments of the Gumbel distribution) and the sample
// mean: sigma0 = sd · √6 / π, with 1e-10 in place of the sd of data without spread. Both are
// taken on x / max|x|, so that no sum or square overflows or underflows.
struct GevStart {
  double mean, sigma0;
};

GevStart gev_start(std::span<const double> x) {
  double m = 0.0;
  for (double v : x) m = std::max(m, std::fabs(v));
  if (!(m > 0.0)) m = 1.0;
  const double n = static_cast<double>(x.size());
  double mean = 0.0;
  for (double v : x) mean += v / m;
  mean /= n;
  double var = 0.0;
  for (double v : x) var += (v / m - mean) * (v / m - mean);
  var /= n;
  const double sd = m * std::sqrt(var);
  return {m * mean, (sd > 0.0 ? sd : 1e-10) * 2.449489742783178 / std::numbers::pi};
}

// Bounds and starts follow the data's units: log sigma within kLogSigmaReach of the log of
// the start scale, the GEV location within the data's range widened by kLocationReach start
// scales, so that data × k has the bounds and the start of the data, mapped.
constexpr double kLogSigmaReach = 10.0;
constexpr double kLocationReach = 10.0;
constexpr double kXiBound = 5.0;

}  // namespace

// ---- GEV -----------------------------------------------------------------------------------

Result<GevModel> GevModel::create(std::vector<double> data) {
  if (data.empty()) return tl_core::validation_error("data must be non-empty");
  for (double v : data)
    if (!std::isfinite(v)) return tl_core::validation_error("data must be finite");
  GevModel m;
  m.data_ = std::move(data);
  return m;
}

std::vector<std::string> GevModel::parameter_names() const { return {"mu", "log_sigma", "xi"}; }

tl_core::Bounds GevModel::parameter_bounds() const {
  const GevStart st = gev_start(data_);
  const auto [lo, hi] = std::minmax_element(data_.begin(), data_.end());
  const double log_sigma0 = std::log(st.sigma0);
  return {{*lo - kLocationReach * st.sigma0, *hi + kLocationReach * st.sigma0},
          {log_sigma0 - kLogSigmaReach, log_sigma0 + kLogSigmaReach},
          {-kXiBound, kXiBound}};
}

std::vector<double> GevModel::parameter_scales() const { return {gev_start(data_).sigma0, 1.0, 1.0}; }

std::vector<double> GevModel::parameter_init() const {
  const GevStart st = gev_start(data_);
  return {st.mean - 0.5772 * st.sigma0, std::log(st.sigma0), 0.1};
}

Result<double> GevModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 3, tl_core::LengthText::Bare));
  return gev_eval(data_, params, nullptr);
}

Status GevModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(check_lengths(params, grad, 3));
  gev_eval(data_, params, grad.data());
  return {};
}

Result<double> GevModel::nll_and_grad(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(check_lengths(params, grad, 3));
  return gev_eval(data_, params, grad.data());
}

Result<double> GevModel::return_level(std::span<const double> params, double return_period) {
  if (params.size() != 3) return tl_core::validation_error("params must have length 3");
  // NaN is refused with the same message.
  if (!(return_period > 1.0)) return tl_core::validation_error("return_period must be > 1");
  const double mu = params[0];
  const double sigma = scale_of(params[1]);
  const double xi = params[2];
  const double yp = -std::log((return_period - 1.0) / return_period);
  if (std::fabs(xi) < kXiLimit) return mu - sigma * std::log(yp);
  return mu + (sigma / xi) * std::expm1(-xi * std::log(yp));
}

// ---- GPD -----------------------------------------------------------------------------------

Result<GpdModel> GpdModel::create(std::vector<double> exceedances) {
  if (exceedances.empty()) return tl_core::validation_error("exceedances must be non-empty");
  double sum = 0.0;
  for (double v : exceedances) {
    if (!(std::isfinite(v) && v > 0.0))
      return tl_core::validation_error("exceedances must be strictly positive and finite");
    sum += v;
  }
  GpdModel m;
  m.y_ = std::move(exceedances);
  m.sum_y_ = sum;
  return m;
}

std::vector<std::string> GpdModel::parameter_names() const { return {"log_sigma", "xi"}; }

tl_core::Bounds GpdModel::parameter_bounds() const {
  const double log_sigma0 = parameter_init()[0];
  return {{log_sigma0 - kLogSigmaReach, log_sigma0 + kLogSigmaReach}, {-kXiBound, kXiBound}};
}

std::vector<double> GpdModel::parameter_init() const {
  // The mean of the excesses, summed as y / n where the plain sum overflows, and never below
  // the smallest excess (where it underflows), so that its logarithm is finite.
  const double n = static_cast<double>(y_.size());
  double mean = sum_y_ / n;
  if (!std::isfinite(mean)) {
    mean = 0.0;
    for (double v : y_) mean += v / n;
  }
  return {std::log(std::max(mean, *std::min_element(y_.begin(), y_.end()))), 0.1};
}

Result<double> GpdModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), 2, tl_core::LengthText::Bare));
  return gpd_eval(y_, sum_y_, params, nullptr);
}

Status GpdModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(check_lengths(params, grad, 2));
  gpd_eval(y_, sum_y_, params, grad.data());
  return {};
}

Result<double> GpdModel::nll_and_grad(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(check_lengths(params, grad, 2));
  return gpd_eval(y_, sum_y_, params, grad.data());
}

Result<double> GpdModel::quantile(std::span<const double> params, double p) {
  if (params.size() != 2) return tl_core::validation_error("params must have length 2");
  if (!(p > 0.0 && p < 1.0)) return tl_core::validation_error("p must be in (0, 1)");
  const double sigma = scale_of(params[0]);
  const double xi = params[1];
  if (std::fabs(xi) < kXiLimit) return -sigma * std::log(1.0 - p);
  return (sigma / xi) * std::expm1(-xi * std::log1p(-p));
}

}  // namespace tl_inference::evt
