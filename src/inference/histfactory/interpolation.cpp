/*
 * Normsys and histosys interpolation at one coordinate, as thin wrappers that keep only the value
 * of the value-and-slope formulas in the header, plus the coefficients those formulas need.
 */
#include "inference/histfactory/interpolation.hpp"

namespace tl_translate::pyhf::model {

namespace detail {

void code4_coefficients(double hi, double lo, double a[6]) {
  const double lhi = std::log(hi);
  const double llo = std::log(lo);
  // The six right-hand sides: value minus 1, slope and curvature of hi^alpha at alpha = 1 and of
  // lo^-alpha at alpha = -1. The polynomial matches all of them, so the factor joins the
  // exponentials smoothly.
  const double b1 = hi - 1.0;
  const double b2 = lo - 1.0;
  const double b3 = hi * lhi;
  const double b4 = -lo * llo;
  const double b5 = hi * lhi * lhi;
  const double b6 = lo * llo * llo;
  a[0] = (15.0 * b1 - 15.0 * b2 - 7.0 * b3 - 7.0 * b4 + b5 - b6) / 16.0;
  a[1] = (24.0 * b1 + 24.0 * b2 - 9.0 * b3 + 9.0 * b4 + b5 + b6) / 16.0;
  a[2] = (-5.0 * b1 + 5.0 * b2 + 5.0 * b3 + 5.0 * b4 - b5 + b6) / 8.0;
  a[3] = (-12.0 * b1 - 12.0 * b2 + 7.0 * b3 - 7.0 * b4 - b5 - b6) / 8.0;
  a[4] = (3.0 * b1 - 3.0 * b2 - 3.0 * b3 - 3.0 * b4 + b5 - b6) / 16.0;
  a[5] = (8.0 * b1 + 8.0 * b2 - 5.0 * b3 + 5.0 * b4 + b5 + b6) / 16.0;
}

NormsysCoeffs normsys_coeffs(double hi, double lo) {
  NormsysCoeffs c{};
  // Otherwise c stays zero, which is harmless: normsys_value_slope takes its linear branch for
  // such hi or lo before it looks at the cache.
  if (hi > 0.0 && lo > 0.0) {
    c.ln_hi = std::log(hi);
    c.ln_lo = std::log(lo);
    code4_coefficients(hi, lo, c.a);
  }
  return c;
}

}  // namespace detail

using namespace detail;

double normsys_code4(double alpha, double hi, double lo) { return normsys_value_slope(alpha, hi, lo, kNormsysCode4).v; }

double normsys_factor(double alpha, double hi, double lo, std::uint8_t interp_code) {
  return normsys_value_slope(alpha, hi, lo, interp_code).v;
}

double histosys_delta(double alpha, double lo, double nominal, double hi, std::uint8_t interp_code) {
  return histosys_terms(alpha, lo, nominal, hi, interp_code).v;
}

double normsys_alpha(double theta, const ConstraintTerm& term) { return alpha_value_slope(theta, term).v; }

}  // namespace tl_translate::pyhf::model
