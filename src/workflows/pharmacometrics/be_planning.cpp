#include "workflows/pharmacometrics/be_planning.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "support/numtext.hpp"
#include "support/special.hpp"

namespace tl_inference::bioequivalence {
namespace {

namespace sp = tl_support::special;
using tl_core::validation_error;

constexpr std::uint64_t kMaxSampleSize = 100000;

// 16-point Gauss-Legendre rule on [-1, 1]: nodes x >= 0 and their weights.
constexpr std::array<double, 8> kNodes = {
    0.0950125098376374401853193, 0.2816035507792589132304605, 0.4580167776572273863424194, 0.6178762444026437484466718,
    0.7554044083550030338951012, 0.8656312023878317438804679, 0.9445750230732325760779884, 0.9894009349916499325961542};
constexpr std::array<double, 8> kWeights = {
    0.1894506104550684962853967, 0.1826034150449235888667637, 0.1691565193950025381893121, 0.1495959888165767320815017,
    0.1246289712555338720524763, 0.0951585116824927848099251, 0.0622535239386478928628438, 0.0271524594117540948517806};
constexpr int kPanels = 8;

// lgamma(x) - [(x - 1/2) ln x - x + ln(2 pi) / 2], by its asymptotic series for large x so
// that the density's constant keeps its precision at large degrees of freedom.
double stirling_correction(double x) {
  if (x < 10.0) return sp::lgamma(x) - ((x - 0.5) * std::log(x) - x + 0.5 * std::log(2.0 * std::numbers::pi));
  const double r = 1.0 / x, r2 = r * r;
  return r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 * (1.0 / 1260.0 - r2 / 1680.0)));
}

struct DesignConstants {
  std::uint64_t min_n;
  double variance_factor;
  double df;
  const char* min_message;
};

DesignConstants design_constants(BeDesign design, std::uint64_t n) {
  const double nd = static_cast<double>(n);
  switch (design) {
    case BeDesign::Crossover2x2:
      return {3, 2.0 / nd, nd - 2.0, "2x2 crossover requires n_total >= 3"};
    case BeDesign::Crossover3x3:
      return {4, 4.0 / (3.0 * nd), nd - 3.0, "3x3 crossover requires n_total >= 4"};
    case BeDesign::Parallel:
      break;
  }
  return {4, 4.0 / nd, nd - 2.0, "parallel design requires n_total >= 4"};
}

// The power integral. f(u) = 2 (nu/2)^(nu/2) u^(nu-1) exp(-nu u^2 / 2) / Gamma(nu/2) is
// written around u = 1 + e as K + nu (log1p(e) - e - e^2/2) - log1p(e), which keeps its
// precision where f is concentrated at large nu. Beyond u* = (dU - dL) / (2t) the bracket is
// negative (no power), so the range ends there; below and above, f is cut where it is
// below 1e-19 of its mass (Wilson-Hilferty bounds at +-9 standard deviations). The
// integrand is analytic on that range, so a composite Gauss-Legendre rule converges fast.
double tost_power(double nu, double t, double d_upper, double d_lower) {
  const double u_star = (d_upper - d_lower) / (2.0 * t);
  if (!(u_star > 0.0)) return 0.0;
  const double a = 2.0 / (9.0 * nu);
  const double w_lo = 1.0 - a - 9.0 * std::sqrt(a);
  const double w_hi = 1.0 - a + 9.0 * std::sqrt(a);
  const double lo = w_lo > 0.0 ? std::pow(w_lo, 1.5) : 0.0;
  const double hi = std::min(std::pow(w_hi, 1.5), u_star);
  if (!(hi > lo)) return 0.0;
  const double x = 0.5 * nu;
  const double k =
      std::numbers::ln2 + 0.5 * std::log(x) - 0.5 * std::log(2.0 * std::numbers::pi) - stirling_correction(x);
  const auto term = [&](double u) {
    if (!(u > 0.0)) return 0.0;
    const double e = u - 1.0;
    const double l1p = std::log1p(e);
    const double log_f = k + nu * (l1p - e - 0.5 * e * e) - l1p;
    const double bracket = sp::normal_cdf(d_upper - t * u) - sp::normal_cdf(d_lower + t * u);
    return bracket > 0.0 ? std::exp(log_f) * bracket : 0.0;
  };
  const double h = (hi - lo) / kPanels;
  double sum = 0.0;
  for (int p = 0; p < kPanels; ++p) {
    const double mid = lo + (p + 0.5) * h;
    double panel = 0.0;
    for (std::size_t i = 0; i < kNodes.size(); ++i)
      panel += kWeights[i] * (term(mid - 0.5 * h * kNodes[i]) + term(mid + 0.5 * h * kNodes[i]));
    sum += 0.5 * h * panel;
  }
  return std::clamp(sum, 0.0, 1.0);
}

std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

}  // namespace

tl_core::Status validate_power_config(const BePowerConfig& c) {
  if (!(c.alpha > 0.0 && c.alpha < 1.0)) return validation_error("alpha must be in (0, 1)");
  if (!(c.target_power > 0.0 && c.target_power < 1.0)) return validation_error("target_power must be in (0, 1)");
  if (!(c.cv > 0.0)) return validation_error("cv must be positive");
  if (!(c.gmr > 0.0)) return validation_error("gmr must be positive");
  if (!(c.lower > 0.0 && c.lower < c.upper)) return validation_error("limits must satisfy 0 < lower < upper");
  return {};
}

tl_core::Result<double> be_power(std::uint64_t n_total, const BePowerConfig& config) {
  TL_TRY_VOID(validate_power_config(config));
  if (n_total < 2) return validation_error("n_total must be at least 2");
  const DesignConstants dc = design_constants(config.design, n_total);
  if (n_total < dc.min_n) return validation_error(dc.min_message);
  const double sigma2 = std::log1p(config.cv * config.cv);
  const double sd = std::sqrt(sigma2) * std::sqrt(dc.variance_factor);
  const double d_upper = (std::log(config.upper) - std::log(config.gmr)) / sd;
  const double d_lower = (std::log(config.lower) - std::log(config.gmr)) / sd;
  const double t = sp::student_t_quantile(1.0 - config.alpha, dc.df);
  return tost_power(dc.df, t, d_upper, d_lower);
}

tl_core::Result<BeSampleSizeResult> be_sample_size(const BePowerConfig& config) {
  TL_TRY_VOID(validate_power_config(config));
  const std::uint64_t s = config.design == BeDesign::Crossover3x3 ? 3 : 2;
  std::uint64_t n = 2 * s;
  while (n <= kMaxSampleSize) {
    const double p = TL_TRY(be_power(n, config));
    if (p >= config.target_power) {
      BeSampleSizeResult r;
      r.n_per_sequence = (n + s - 1) / s;
      r.n_total = s * r.n_per_sequence;
      r.achieved_power = TL_TRY(be_power(r.n_total, config));
      return r;
    }
    n += n < 50 ? 2 : n < 200 ? 4 : 10;
  }
  return tl_core::computation_error("sample size exceeds " + std::to_string(kMaxSampleSize) +
                                    " without reaching target power " + tl_support::fmt_float(config.target_power) +
                                    "; the design may be infeasible with CV=" + fixed(config.cv, 2) +
                                    " and GMR=" + fixed(config.gmr, 4));
}

}  // namespace tl_inference::bioequivalence
