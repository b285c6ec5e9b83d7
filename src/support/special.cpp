#include "support/special.hpp"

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

double lgamma(double x) {
  if (std::isnan(x)) return x;
  if (std::isinf(x) || (x <= 0.0 && x == std::floor(x))) return kInf;
  return boost::math::lgamma(x, Policy());
}

double digamma(double x) {
  if (std::isnan(x) || (x <= 0.0 && x == std::floor(x))) return kNaN;
  if (x == kInf) return kInf;
  return boost::math::digamma(x, Policy());
}

double erf(double x) { return boost::math::erf(x, Policy()); }
double erfc(double x) { return boost::math::erfc(x, Policy()); }

double erf_inv(double p) {
  if (!(p >= -1.0 && p <= 1.0)) return kNaN;
  if (p == 1.0) return kInf;
  if (p == -1.0) return -kInf;
  return boost::math::erf_inv(p, Policy());
}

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

double normal_cdf(double x) {
  if (std::isnan(x)) return x;
  return 0.5 * erfc(-x / std::numbers::sqrt2);
}

double normal_quantile(double p) {
  if (!(p >= 0.0 && p <= 1.0)) return kNaN;
  return -std::numbers::sqrt2 * erfc_inv(2.0 * p);
}

double student_t_cdf(double x, double df) {
  if (std::isnan(x) || !(df > 0.0)) return kNaN;
  if (x == kInf) return 1.0;
  if (x == -kInf) return 0.0;
  if (df == kInf) return normal_cdf(x);
  return boost::math::cdf(boost::math::students_t_distribution<double, Policy>(df), x);
}

double student_t_quantile(double p, double df) {
  if (!(p >= 0.0 && p <= 1.0) || !(df > 0.0)) return kNaN;
  if (p == 0.0) return -kInf;
  if (p == 1.0) return kInf;
  if (df == kInf) return normal_quantile(p);
  return boost::math::quantile(boost::math::students_t_distribution<double, Policy>(df), p);
}

}  // namespace tl_support::special
