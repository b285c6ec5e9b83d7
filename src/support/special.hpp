// Special functions through Boost.Math with a policy that never throws and never touches
// errno: domain errors give NaN, poles and overflow give the signed infinity or NaN as
// noted per function. Every function is thread-safe. Use these instead of <cmath>'s
// lgamma (which writes the global signgam) and instead of Boost calls with the default,
// throwing policy.
#pragma once

#include <boost/math/policies/policy.hpp>

namespace tl_support::special {

// The no-throw error policy; pass it to any other Boost.Math function or distribution.
using Policy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::denorm_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::rounding_error<boost::math::policies::ignore_error>,
    boost::math::policies::indeterminate_result_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false>>;

// log|Gamma(x)|; +inf at 0, the negative integers and +-inf.
double lgamma(double x);
// Gamma'(x)/Gamma(x); NaN at 0 and the negative integers.
double digamma(double x);

double erf(double x);
double erfc(double x);
// Inverses; erf_inv(+-1) = +-inf, erfc_inv(0) = inf, erfc_inv(2) = -inf, NaN outside.
double erf_inv(double p);
double erfc_inv(double q);

// Regularised incomplete gamma functions P(a, x) and Q(a, x) = 1 - P(a, x); a > 0, x >= 0.
double gamma_p(double a, double x);
double gamma_q(double a, double x);

// Complete beta function B(a, b) and the regularised incomplete beta I_x(a, b) and its
// complement 1 - I_x(a, b); a, b > 0, 0 <= x <= 1.
double beta(double a, double b);
double ibeta(double a, double b, double x);
double ibetac(double a, double b, double x);
// The x with I_x(a, b) = p (the Beta(a, b) quantile); 0 at p = 0, 1 at p = 1, NaN for a or b
// not positive or p outside [0, 1].
double ibeta_inv(double a, double b, double p);

// Standard normal distribution; normal_quantile(0) = -inf, normal_quantile(1) = inf.
double normal_cdf(double x);
double normal_quantile(double p);

// Student's t distribution with df > 0 degrees of freedom.
double student_t_cdf(double x, double df);
double student_t_quantile(double p, double df);

// Fixed-accuracy approximations of the standard normal quantile, kept where a result is defined
// by them: Abramowitz and Stegun 26.2.23 (absolute error below 4.5e-4) and Acklam's rational
// approximation without a refinement step (relative error below 1.2e-9). Both give -inf at
// p <= 0, +inf at p >= 1 and NaN for NaN.
double as_normal_quantile(double p) noexcept;
double acklam_normal_quantile(double p) noexcept;

}  // namespace tl_support::special
