/*
 * Turns one observation and its prediction into a negative log-likelihood term and the derivative
 * of that term in the prediction. ObservationRule chooses the case: a value at or above the LLOQ,
 * or any value when no LLOQ is set, uses the observation formulas, and a lower one goes where the
 * policy sends it. term and slope branch alike, so a change to one must be mirrored in the other
 * or the gradient stops matching the objective. The parsers only map names to models and policies;
 * the ranges of the sigmas are checked by validate.
 */
#include "inference/pk/error_model.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "support/special.hpp"

namespace tl_inference::pk {

namespace {

// Must equal the literal floor in ErrorModel::variance, or the Power slope no longer belongs to
// the Power variance.
constexpr double kPredFloor = 1e-30;
// Keeps the logarithm finite and caps a censored term at -ln(1e-300), about 690.8.
constexpr double kProbFloor = 1e-300;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310007;

// max(P, floor) where a NaN probability gives the floor.
double floored(double p) { return std::fmax(p, kProbFloor); }

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Infinite and NaN arguments are answered before erfc is called, so the result there does not
// depend on its handling of them. z = 0 gives 0.5 * erfc(0) = 0.5.
double normal_cdf(double z) {
  const double a = -z / kSqrt2;
  if (std::isnan(a)) return a;
  if (a == INFINITY) return 0.0;
  if (a == -INFINITY) return 1.0;
  return 0.5 * tl_support::special::erfc(a);
}

tl_core::Status ErrorModel::validate() const {
  switch (kind) {
    case ErrorModelKind::Additive:
      TL_TRY_VOID(tl_core::check_positive_finite({}, "sigma", a));
      break;
    case ErrorModelKind::Proportional:
      TL_TRY_VOID(tl_core::check_positive_finite({}, "sigma_prop", a));
      break;
    case ErrorModelKind::Combined:
      TL_TRY_VOID(tl_core::check_positive_finite({}, "sigma_add", a));
      TL_TRY_VOID(tl_core::check_positive_finite({}, "sigma_prop", b));
      break;
    case ErrorModelKind::Exponential:
      TL_TRY_VOID(tl_core::check_positive_finite({}, "sigma_exp", a));
      break;
    case ErrorModelKind::Power:
      TL_TRY_VOID(tl_core::check_positive_finite({}, "sigma_power", a));
      // The exponent may be zero or negative, so only finiteness is required, unlike the sigmas.
      if (!std::isfinite(b)) return tl_core::validation_error("power exponent must be finite");
      break;
  }
  return {};
}

// Differentiates variance(f) case by case: Combined with b = 0.1 at f = 50 gives 2 * 0.01 * 50 =
// 1. Exponential has no variance on this scale and yields NaN, so callers must handle that kind
// first.
double ErrorModel::variance_slope(double f) const {
  switch (kind) {
    case ErrorModelKind::Additive:
      return 0.0;
    case ErrorModelKind::Proportional:
      return 2.0 * a * a * f;
    case ErrorModelKind::Combined:
      return 2.0 * b * b * f;
    case ErrorModelKind::Power:
      // From V = a^2 f^(2b); with b = 1 this reduces to the Proportional slope 2 a^2 f.
      return 2.0 * b * a * a * std::pow(std::fmax(f, kPredFloor), 2.0 * b - 1.0);
    case ErrorModelKind::Exponential:
      break;
  }
  return NAN;
}

// Uses -ln of the probability that an observation falls below the LLOQ, with z taken on the log
// scale for Exponential. At f = lloq, z is 0 and the term is ln 2, about 0.693.
double ErrorModel::censored_nll(double lloq, double f) const {
  double z;
  if (kind == ErrorModelKind::Exponential) {
    z = (std::log(std::fmax(lloq, kPredFloor)) - std::log(std::fmax(f, kPredFloor))) / a;
  } else {
    z = (lloq - f) / std::sqrt(variance(f));
  }
  return -std::log(floored(normal_cdf(z)));
}

double ErrorModel::observation_slope(double y, double f) const {
  if (kind == ErrorModelKind::Exponential) {
    // observation_nll returns a constant for these inputs, so its derivative is 0.
    if (y <= 0.0 || f <= 0.0) return 0.0;
    return -(std::log(y) - std::log(f)) / (a * a * f);
  }
  const double v = variance(f);
  const double dv = variance_slope(f);
  const double r = y - f;
  // Derivative of r^2 / (2V) + 0.5 ln V, where r falls as f rises. With a constant variance dv is
  // 0 and -r / V remains: r = 2 and V = 4 give -0.5.
  return (1.0 - r * r / v) * (dv / v * 0.5) - r / v;
}

double ErrorModel::censored_slope(double lloq, double f) const {
  double z, dz;
  if (kind == ErrorModelKind::Exponential) {
    const double g = std::fmax(f, kPredFloor);
    z = (std::log(std::fmax(lloq, kPredFloor)) - std::log(g)) / a;
    dz = -1.0 / (a * g);
  } else if (kind == ErrorModelKind::Additive) {
    const double s = std::fabs(a);
    z = (lloq - f) / s;
    dz = -1.0 / s;
  } else {
    const double s = std::sqrt(variance(f));
    const double dv = variance_slope(f);
    z = (lloq - f) / s;
    // Quotient rule on (lloq - f) / s, where s itself changes with f at the rate 0.5 dv / s.
    dz = ((lloq - f) * (-0.5 * dv / s) - s) / (s * s);
  }
  // Same floor as in censored_nll, so the division below stays defined. At z = -40 the exponential
  // underflows to 0 and the slope vanishes, in line with a term that has reached its cap.
  const double p = floored(normal_cdf(z));
  return std::exp(-z * z / 2.0) / (-kSqrt2Pi) / p * dz;
}

double ObservationRule::term(double y, double f) const {
  // An observation equal to the LLOQ counts as measured.
  if (!lloq || y >= *lloq) return error_model.observation_nll(y, f);
  switch (policy) {
    case LloqPolicy::Ignore:
      return 0.0;
    case LloqPolicy::ReplaceHalf:
      return error_model.observation_nll(*lloq * 0.5, f);
    case LloqPolicy::Censored:
      break;
  }
  // The limit is passed instead of y, so the value recorded for a censored observation has no
  // influence.
  return error_model.censored_nll(*lloq, f);
}

double ObservationRule::slope(double y, double f) const {
  if (!lloq || y >= *lloq) return error_model.observation_slope(y, f);
  switch (policy) {
    case LloqPolicy::Ignore:
      return 0.0;
    case LloqPolicy::ReplaceHalf:
      return error_model.observation_slope(*lloq * 0.5, f);
    case LloqPolicy::Censored:
      break;
  }
  return error_model.censored_slope(*lloq, f);
}

tl_core::Result<ErrorModel> parse_error_model(std::string_view name, double sigma, std::optional<double> sigma_add) {
  const std::string n = ascii_lower(name);
  if (n == "additive") return ErrorModel::additive(sigma);
  if (n == "proportional") return ErrorModel::proportional(sigma);
  if (n == "combined") {
    if (!sigma_add) return tl_core::validation_error("sigma_add is required for combined error model");
    // sigma is the proportional part here, so the arguments change places: the model stores the
    // additive part first.
    return ErrorModel::combined(*sigma_add, sigma);
  }
  if (n == "exponential") return ErrorModel::exponential(sigma);
  // sigma_add is reused as the exponent; without it the exponent is 1.
  if (n == "power") return ErrorModel::power(sigma, sigma_add.value_or(1.0));
  return tl_core::validation_error(
      "error_model must be 'additive', 'proportional', 'combined', 'exponential', or 'power'");
}

tl_core::Result<LloqPolicy> parse_lloq_policy(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (n == "ignore") return LloqPolicy::Ignore;
  if (n == "replace_half") return LloqPolicy::ReplaceHalf;
  if (n == "censored") return LloqPolicy::Censored;
  return tl_core::validation_error("Invalid lloq_policy: expected 'ignore', 'replace_half', or 'censored'");
}

}  // namespace tl_inference::pk
