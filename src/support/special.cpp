/*
 * Wraps Boost.Math and a few closed formulas as plain double functions that settle the awkward
 * inputs themselves. Most wrappers test the domain first, return NaN or the limiting infinity or
 * probability for the edges, and pass what is left to Boost with the shared Policy. The normal
 * functions are built on the erfc pair, and the Student t functions fall back on the normal ones
 * for infinite df. The last two quantiles use fixed rational formulas and no Boost.
 */
#include "support/special.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace tl_support::special {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// The test x == floor(x) picks out whole numbers, so -2 gives +inf here while -2.5 goes on to
// Boost, which returns the logarithm of the absolute value.
double lgamma(double x) {
  if (std::isnan(x)) return x;
  if (std::isinf(x) || (x <= 0.0 && x == std::floor(x))) return kInf;
  return boost::math::lgamma(x, Policy());
}

double digamma(double x) {
  // Negative infinity also ends here, because floor leaves it unchanged and it counts as a whole
  // number; only +inf reaches the next test.
  if (std::isnan(x) || (x <= 0.0 && x == std::floor(x))) return kNaN;
  if (x == kInf) return kInf;
  return boost::math::digamma(x, Policy());
}

double erf(double x) { return boost::math::erf(x, Policy()); }
double erfc(double x) { return boost::math::erfc(x, Policy()); }

double erf_inv(double p) {
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected
  // together with values outside the range.
  if (!(p >= -1.0 && p <= 1.0)) return kNaN;
  if (p == 1.0) return kInf;
  if (p == -1.0) return -kInf;
  return boost::math::erf_inv(p, Policy());
}

// Taking q = 1 - p directly keeps very small tails: q = 1e-20 is an ordinary double, whereas 1 -
// 1e-20 rounds to 1 and erf_inv would return infinity.
double erfc_inv(double q) {
  if (!(q >= 0.0 && q <= 2.0)) return kNaN;
  if (q == 0.0) return kInf;
  if (q == 2.0) return -kInf;
  return boost::math::erfc_inv(q, Policy());
}

double gamma_p(double a, double x) {
  if (!(a > 0.0) || !(x >= 0.0)) return kNaN;
  if (x == kInf) return 1.0;
  return boost::math::gamma_p(a, x, Policy());
}

double gamma_q(double a, double x) {
  if (!(a > 0.0) || !(x >= 0.0)) return kNaN;
  if (x == kInf) return 0.0;
  return boost::math::gamma_q(a, x, Policy());
}

double beta(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) return kNaN;
  return boost::math::beta(a, b, Policy());
}

double ibeta(double a, double b, double x) {
  if (!(a > 0.0) || !(b > 0.0) || !(x >= 0.0 && x <= 1.0)) return kNaN;
  return boost::math::ibeta(a, b, x, Policy());
}

double ibetac(double a, double b, double x) {
  if (!(a > 0.0) || !(b > 0.0) || !(x >= 0.0 && x <= 1.0)) return kNaN;
  return boost::math::ibetac(a, b, x, Policy());
}

double ibeta_inv(double a, double b, double p) {
  if (!(a > 0.0) || !(b > 0.0) || !(p >= 0.0 && p <= 1.0)) return kNaN;
  // The ends have exact answers, so they are settled before the root-finder runs.
  if (p == 0.0) return 0.0;
  if (p == 1.0) return 1.0;
  // Boost's root-finder raises some failures under its default policy whatever policy the
  // caller gives (a lost bracket for a or b near 1e17); they become NaN here.
  try {
    return boost::math::ibeta_inv(a, b, p, Policy());
  } catch (...) {
    return kNaN;
  }
}

double normal_cdf(double x) {
  if (std::isnan(x)) return x;
  // Uses erfc rather than 1 + erf because the sum would cancel in the lower tail: at x = -10 it
  // rounds to 0, while erfc keeps a value near 7.6e-24.
  return 0.5 * erfc(-x / std::numbers::sqrt2);
}

double normal_quantile(double p) {
  if (!(p >= 0.0 && p <= 1.0)) return kNaN;
  // Inverts normal_cdf. The infinities come from erfc_inv: p = 0 asks for erfc_inv(0) = inf and
  // the minus sign turns it into -inf, and p = 1 gives +inf the same way.
  return -std::numbers::sqrt2 * erfc_inv(2.0 * p);
}

double student_t_cdf(double x, double df) {
  if (std::isnan(x) || !(df > 0.0)) return kNaN;
  if (x == kInf) return 1.0;
  if (x == -kInf) return 0.0;
  // With infinite degrees of freedom the t distribution is the standard normal.
  if (df == kInf) return normal_cdf(x);
  return boost::math::cdf(boost::math::students_t_distribution<double, Policy>(df), x);
}

double student_t_quantile(double p, double df) {
  if (!(p >= 0.0 && p <= 1.0) || !(df > 0.0)) return kNaN;
  if (p == 0.0) return -kInf;
  if (p == 1.0) return kInf;
  if (df == kInf) return normal_quantile(p);
  try {  // as ibeta_inv: the root-finder may raise whatever the policy
    return boost::math::quantile(boost::math::students_t_distribution<double, Policy>(df), p);
  } catch (...) {
    return kNaN;
  }
}

double as_normal_quantile(double h) noexcept {
  if (std::isnan(h)) return h;
  if (h <= 0.0) return -std::numeric_limits<double>::infinity();
  if (h >= 1.0) return std::numeric_limits<double>::infinity();
  // Pins the median to exactly 0 instead of whatever residue the fit leaves there.
  if (std::fabs(h - 0.5) < 1e-15) return 0.0;
  // The fit covers one tail, so h is folded onto the smaller side and the sign is restored at the
  // end. For h = 0.025, t is about 2.7162 and z about 1.9604, so the result is -1.9604.
  const double q = std::min(h, 1.0 - h);
  const double t = std::sqrt(-2.0 * std::log(q));
  const double z =
      t - (2.515517 + 0.802853 * t + 0.010328 * t * t) / (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  return h < 0.5 ? -z : z;
}

double acklam_normal_quantile(double p) noexcept {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549671010245138e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  constexpr double p_low = 0.02425;
  constexpr double p_high = 1.0 - p_low;
  // Lower-tail branch, negative for small p. The upper tail reuses it by symmetry: p = 0.99
  // becomes -tail(sqrt(-2 log 0.01)). Coefficients run from the highest power down, as Horner's
  // scheme needs.
  const auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  if (std::isnan(p)) return p;
  if (p <= 0.0) return -std::numeric_limits<double>::infinity();
  if (p >= 1.0) return std::numeric_limits<double>::infinity();
  if (p < p_low) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= p_high) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

}  // namespace tl_support::special
