#include "workflows/pharmacometrics/be_planning.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "core/checks.hpp"
#include "support/numtext.hpp"
#include "support/special.hpp"

namespace tl_inference::bioequivalence {
namespace {

namespace sp = tl_support::special;
using tl_core::validation_error;

constexpr std::uint64_t kMaxSampleSize = 100000;

// Gauss-Legendre rules on [-1, 1], nodes x >= 0 and their weights: 16 points for the composite
// rule of the power, 32 points for the one-panel rule that screens the sizes of a search.
struct HalfRule16 {
  static constexpr std::array<double, 8> nodes = {0.0950125098376374401853193, 0.2816035507792589132304605,
                                                  0.4580167776572273863424194, 0.6178762444026437484466718,
                                                  0.7554044083550030338951012, 0.8656312023878317438804679,
                                                  0.9445750230732325760779884, 0.9894009349916499325961542};
  static constexpr std::array<double, 8> weights = {0.1894506104550684962853967, 0.1826034150449235888667637,
                                                    0.1691565193950025381893121, 0.1495959888165767320815017,
                                                    0.1246289712555338720524763, 0.0951585116824927848099251,
                                                    0.0622535239386478928628438, 0.0271524594117540948517806};
};
struct HalfRule32 {
  static constexpr std::array<double, 16> nodes = {
      0.04830766568773831623481257, 0.1444719615827964934851864, 0.2392873622521370745446032,
      0.3318686022821276497799168,  0.4213512761306353453641194, 0.5068999089322293900237475,
      0.5877157572407623290407455,  0.6630442669302152009751152, 0.7321821187402896803874267,
      0.7944837959679424069630973,  0.849367613732569970133693,  0.8963211557660521239653072,
      0.9349060759377396891709191,  0.9647622555875064307738119, 0.985611511545268335400175,
      0.9972638618494815635449811};
  static constexpr std::array<double, 16> weights = {
      0.09654008851472780056676483, 0.095638720079274859419082,   0.09384439908080456563918024,
      0.09117387869576388471286858, 0.08765209300440381114277146, 0.08331192422694675522219907,
      0.07819389578707030647174092, 0.07234579410884850622539936, 0.06582222277636184683765006,
      0.05868409347853554714528364, 0.05099805926237617619616324, 0.04283589802222668065687865,
      0.03427386291302143310268773, 0.02539206530926205945575259, 0.01627439473090567060517056,
      0.007018610009470096600407064};
};
constexpr int kPanels = 8;
constexpr int kMaxPanels = 4096;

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
struct PowerIntegral {
  double nu = 0.0, t = 0.0, d_upper = 0.0, d_lower = 0.0;
  double lo = 0.0, hi = 0.0;  // the range; empty (power 0) unless hi > lo
  double k = 0.0;             // log of the density's constant

  bool empty() const { return !(hi > lo); }

  double term(double u) const {
    if (!(u > 0.0)) return 0.0;
    const double e = u - 1.0;
    const double l1p = std::log1p(e);
    const double log_f = k + nu * (l1p - e - 0.5 * e * e) - l1p;
    const double bracket = sp::normal_cdf(d_upper - t * u) - sp::normal_cdf(d_lower + t * u);
    return bracket > 0.0 ? std::exp(log_f) * bracket : 0.0;
  }

  // Gauss-Legendre rule Rule on `panels` equal panels of the range, clamped to [0, 1].
  template <class Rule>
  double integrate(int panels) const {
    if (empty()) return 0.0;
    const double h = (hi - lo) / panels;
    double sum = 0.0;
    for (int p = 0; p < panels; ++p) {
      const double mid = lo + (p + 0.5) * h;
      double panel = 0.0;
      for (std::size_t i = 0; i < Rule::nodes.size(); ++i)
        panel += Rule::weights[i] * (term(mid - 0.5 * h * Rule::nodes[i]) + term(mid + 0.5 * h * Rule::nodes[i]));
      sum += 0.5 * h * panel;
    }
    return std::clamp(sum, 0.0, 1.0);
  }

  // The power: panels of 16 points, 8 of them while the range spans at most 64 fall widths 1/t
  // of the bracket (every design of ordinary size and alpha), else as many as keep each panel
  // within 8 widths, up to kMaxPanels: with 8 panels a span of 128-256 widths (CV below about
  // 0.003 at n 5-6 and alpha below 1e-4) was off by up to 4.5e-4.
  int panels() const {
    const double span = t * (hi - lo);
    if (!(span > 64.0)) return kPanels;
    return static_cast<int>(std::min(std::ceil(span / 8.0), static_cast<double>(kMaxPanels)));
  }
  double power() const { return integrate<HalfRule16>(panels()); }
};

PowerIntegral power_integral(double nu, double t, double d_upper, double d_lower) {
  PowerIntegral pi{.nu = nu, .t = t, .d_upper = d_upper, .d_lower = d_lower};
  const double u_star = (d_upper - d_lower) / (2.0 * t);
  if (!(u_star > 0.0)) return pi;
  const double a = 2.0 / (9.0 * nu);
  const double w_lo = 1.0 - a - 9.0 * std::sqrt(a);
  const double w_hi = 1.0 - a + 9.0 * std::sqrt(a);
  pi.lo = w_lo > 0.0 ? std::pow(w_lo, 1.5) : 0.0;
  pi.hi = std::min(std::pow(w_hi, 1.5), u_star);
  if (pi.empty()) return pi;
  const double x = 0.5 * nu;
  pi.k = std::numbers::ln2 + 0.5 * std::log(x) - 0.5 * std::log(2.0 * std::numbers::pi) - stirling_correction(x);
  return pi;
}

// The integral at total size n; the config is valid and n at least the design's minimum.
PowerIntegral power_integral_at(std::uint64_t n, const BePowerConfig& config) {
  const DesignConstants dc = design_constants(config.design, n);
  const double sigma2 = std::log1p(config.cv * config.cv);
  const double sd = std::sqrt(sigma2) * std::sqrt(dc.variance_factor);
  const double d_upper = (std::log(config.upper) - std::log(config.gmr)) / sd;
  const double d_lower = (std::log(config.lower) - std::log(config.gmr)) / sd;
  const double t = sp::student_t_quantile(1.0 - config.alpha, dc.df);
  return power_integral(dc.df, t, d_upper, d_lower);
}

// Screening of the sizes a search passes: one panel of 32 points over the same range. While
// the range spans at most kScreenSpan fall widths 1/t of the bracket, this coarse value stays
// far within kScreenMargin of the power (largest difference 2.2e-8 in 6e6 random cases over
// nu 1..1e5, CV 0.002..3, GMR 0.75..1.35, alpha 1e-6..0.6; beyond a span of 32 it reaches
// 5e-2), so a coarse value below target - kScreenMargin shows that the power is below the
// target without computing it. Every other size has its power computed, so the search stops
// where the power of each size would stop it and returns that same power.
constexpr double kScreenSpan = 16.0;
constexpr double kScreenMargin = 1e-3;

bool below_target(const PowerIntegral& pi, double target) {
  if (pi.empty()) return true;  // power 0; the target is positive
  if (!(pi.t * (pi.hi - pi.lo) <= kScreenSpan)) return false;
  return pi.integrate<HalfRule32>(1) < target - kScreenMargin;
}

std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

}  // namespace

tl_core::Status validate_power_config(const BePowerConfig& c) {
  TL_TRY_VOID(tl_core::check_open_interval({}, "alpha", c.alpha, 0.0, 1.0));
  TL_TRY_VOID(tl_core::check_open_interval({}, "target_power", c.target_power, 0.0, 1.0));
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
  return power_integral_at(n_total, config).power();
}

tl_core::Result<BeSampleSizeResult> be_sample_size(const BePowerConfig& config) {
  TL_TRY_VOID(validate_power_config(config));
  const std::uint64_t s = config.design == BeDesign::Crossover3x3 ? 3 : 2;
  // The first size is at least every design's minimum, so no power below can fail.
  std::uint64_t n = 2 * s;
  while (n <= kMaxSampleSize) {
    const PowerIntegral pi = power_integral_at(n, config);
    if (!below_target(pi, config.target_power)) {
      const double p = pi.power();
      if (p >= config.target_power) {
        BeSampleSizeResult r;
        r.n_per_sequence = (n + s - 1) / s;
        r.n_total = s * r.n_per_sequence;
        r.achieved_power = r.n_total == n ? p : power_integral_at(r.n_total, config).power();
        return r;
      }
    }
    n += n < 50 ? 2 : n < 200 ? 4 : 10;
  }
  return tl_core::computation_error("sample size exceeds " + std::to_string(kMaxSampleSize) +
                                    " without reaching target power " + tl_support::fmt_float(config.target_power) +
                                    "; the design may be infeasible with CV=" + fixed(config.cv, 2) +
                                    " and GMR=" + fixed(config.gmr, 4));
}

}  // namespace tl_inference::bioequivalence
