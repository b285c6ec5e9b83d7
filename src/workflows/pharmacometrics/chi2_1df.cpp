/*
 * Computes the chi-square tail as erfc(sqrt(x / 2)) and inverts it by bisection over the same
 * approximation, so the two functions agree.
 */
#include "workflows/pharmacometrics/chi2_1df.hpp"

#include <cmath>

namespace tl_inference::scm {

namespace {

double erfc_approx(double z) {
  const double t = 1.0 / (1.0 + 0.47047 * z);
  return t * (0.3480242 + t * (-0.0958798 + 0.7478556 * t)) * std::exp(-z * z);
}

}  // namespace

double chi2_sf_1df(double x) {
  if (x <= 0.0) return 1.0;
  const double erf = 1.0 - erfc_approx(std::sqrt(x / 2.0));
  return 1.0 - erf;
}

double chi2_critical_1df(double alpha) {
  double lo = 0.0, hi = 30.0;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2.0;
    const double cdf = mid <= 0.0 ? 0.0 : 1.0 - erfc_approx(std::sqrt(mid / 2.0));
    // The cdf rises with mid, so halving keeps the root bracketed; a root beyond 30 ends at 30.
    if (cdf < 1.0 - alpha) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2.0;
}

}  // namespace tl_inference::scm
