// Residual error models and the treatment of observations below the LLOQ: the per-observation
// likelihood terms (without the 0.5 ln 2pi constant) and their slopes in the prediction.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tl_inference::pk {

enum class ErrorModelKind : std::uint8_t { Additive, Proportional, Combined, Exponential, Power };

// One tagged value: `a` and `b` are the variant's fields in their declared order
// (sigma; sigma_prop; sigma_add, sigma_prop; sigma_exp; sigma_power, exponent).
struct ErrorModel {
  ErrorModelKind kind = ErrorModelKind::Additive;
  double a = 0.05;
  double b = 0.0;

  static ErrorModel additive(double sigma) { return {ErrorModelKind::Additive, sigma, 0.0}; }
  static ErrorModel proportional(double sigma_prop) { return {ErrorModelKind::Proportional, sigma_prop, 0.0}; }
  static ErrorModel combined(double sigma_add, double sigma_prop) {
    return {ErrorModelKind::Combined, sigma_add, sigma_prop};
  }
  static ErrorModel exponential(double sigma_exp) { return {ErrorModelKind::Exponential, sigma_exp, 0.0}; }
  static ErrorModel power(double sigma_power, double exponent) {
    return {ErrorModelKind::Power, sigma_power, exponent};
  }

  tl_core::Status validate() const;

  // Gaussian family only (not Exponential): V(f) and dV/df. Inline: the population fits call
  // the variance and the observation term once per observation and evaluation.
  double variance(double f) const {
    switch (kind) {
      case ErrorModelKind::Additive:
        return a * a;
      case ErrorModelKind::Proportional:
        return (a * f) * (a * f);
      case ErrorModelKind::Combined:
        return a * a + (b * f) * (b * f);
      case ErrorModelKind::Power: {
        const double s = a * std::pow(std::fmax(f, 1e-30), b);
        return s * s;
      }
      case ErrorModelKind::Exponential:
        break;
    }
    return NAN;
  }
  double variance_slope(double f) const;

  // ln y + (ln y - ln f)^2 / (2 s^2) + ln s (1e12 for y <= 0 or f <= 0) for Exponential,
  // else 0.5 r^2 / V + 0.5 ln V.
  double observation_nll(double y, double f) const {
    if (kind == ErrorModelKind::Exponential) {
      if (y <= 0.0 || f <= 0.0) return 1e12;
      const double ly = std::log(y);
      const double d = ly - std::log(f);
      return std::log(a) + (ly + d * d * 0.5 / (a * a));
    }
    const double v = variance(f);
    const double r = y - f;
    return r * (r * 0.5) / v + 0.5 * std::log(v);
  }
  double censored_nll(double lloq, double f) const;
  double observation_slope(double y, double f) const;
  double censored_slope(double lloq, double f) const;
};

enum class LloqPolicy : std::uint8_t { Ignore, ReplaceHalf, Censored };

// The error model and LLOQ handling a model applies to each observation.
struct ObservationRule {
  ErrorModel error_model;
  std::optional<double> lloq;
  LloqPolicy policy = LloqPolicy::Censored;

  bool skipped(double y) const { return lloq && y < *lloq && policy == LloqPolicy::Ignore; }
  // The NLL contribution of observation y at prediction f (0 for a skipped observation).
  double term(double y, double f) const;
  // d term / d f (0 for a skipped observation).
  double slope(double y, double f) const;
};

// Standard normal distribution function as 0.5 erfc(-z / sqrt 2).
double normal_cdf(double z);

// "additive", "proportional", "combined", "exponential", "power" (ASCII case-insensitive);
// the error carries the message alone.
tl_core::Result<ErrorModel> parse_error_model(std::string_view name, double sigma, std::optional<double> sigma_add);
// "ignore", "replace_half", "censored".
tl_core::Result<LloqPolicy> parse_lloq_policy(std::string_view name);

// Lower-cases ASCII A-Z only.
std::string ascii_lower(std::string_view s);

}  // namespace tl_inference::pk
