/*
 * Solves monic cubics and evaluates one- and three-compartment concentrations at a single time.
 * The one-compartment oral function returns the value with its derivatives in cl, v and ka; the
 * three-compartment ones build a prepared curve from the rates and call it once at t.
 */
#include "inference/pk/closed_form.hpp"

#include <algorithm>
#include <cmath>

namespace tl_inference::pk {

// Real roots of x³ + a2·x² + a1·x + a0, largest first, found by removing the square term with x =
// y - a2/3. For (-6, 11, -6), p = -1, q = 0 and shift = -2 give 3, 2, 1.
std::array<double, 3> solve_cubic(double a2, double a1, double a0) {
  const double p = a1 - a2 * a2 / 3.0;
  const double q = a0 + (a2 * (a2 * (a2 + a2)) / 27.0 - a2 * a1 / 3.0);
  const double shift = a2 / 3.0;
  if (4.0 * p * p * p + 27.0 * q * q <= 0.0) {
    const double m = std::sqrt(std::fmax(-p / 3.0, 0.0));
    // A triple root; returning here avoids dividing by m³ near zero.
    if (m < 1e-15) return {-shift, -shift, -shift};
    // Rounding can push the ratio just past ±1, where acos gives NaN.
    const double c = std::clamp(-q / (2.0 * m * m * m), -1.0, 1.0);
    const double th = std::acos(c);
    std::array<double, 3> r = {2.0 * m * std::cos(th / 3.0) - shift,
                               2.0 * m * std::cos((th + 6.283185307179586) / 3.0) - shift,
                               2.0 * m * std::cos((th + 12.566370614359172) / 3.0) - shift};
    std::sort(r.begin(), r.end(), [](double x, double y) { return x > y; });
    return r;
  }
  // One real root, repeated in all three slots; the complex pair is not reported.
  const double w = std::sqrt(std::fmax(p * p * p / 27.0 + q * q / 4.0, 0.0));
  const double r = std::cbrt(-q / 2.0 + w) + std::cbrt(-q / 2.0 - w) - shift;
  return {r, r, r};
}

ConcGrad1 conc_oral_and_grad(double dose, double f, double cl, double v, double ka, double t) {
  const double h = dose * f / v;
  const double ke = cl / v;
  const double delta = ka - ke;
  if (std::fabs(delta) >= 1e-8) {
    const double ea = std::exp(-ka * t), ee = std::exp(-ke * t);
    const double big = ee - ea;
    const double u = ka / delta;
    const double d2 = delta * delta;
    // Derivative in ke, reused by the chain rule: ke = cl/v, so cl contributes 1/v and v
    // contributes -ke/v, besides the 1/v in h.
    const double dke = h * (ka / d2 * big - u * t * ee);
    return {h * u * big, dke / v, -(h / v) * u * big - (ke / v) * dke, h * (u * t * ea - ke / d2 * big)};
  }
  // When ka and ke nearly coincide, dividing by delta breaks down, so the value uses the limit
  // h·k·t·exp(-k·t) at their mean.
  const double kbar = (ka + ke) * 0.5;
  constexpr double s = 1e-6;
  const auto c = [&](double c_cl, double c_v, double c_ka) { return conc_oral_1cpt(dose, f, c_cl, c_v, c_ka, t); };
  return {t * h * kbar * std::exp(-kbar * t), (c(cl + s, v, ka) - c(cl - s, v, ka)) / 2e-6,
          (c(cl, v + s, ka) - c(cl, v - s, ka)) / 2e-6, (c(cl, v, ka + s) - c(cl, v, ka - s)) / 2e-6};
}

double conc_iv_3cpt_macro(double dose, double t, double cl, double v1, double q2, double v2, double q3, double v3) {
  return prepare_3cpt_iv(dose, v1, three_cpt_rates(cl, v1, q2, v2, q3, v3))(t);
}

double conc_oral_3cpt(const ThreeCptRates<double>& rates, double dose, double f, double v1, double ka, double t) {
  return prepare_3cpt_oral(dose, f, v1, ka, rates)(t);
}

double conc_oral_3cpt_macro(double dose, double t, double cl, double v1, double q2, double v2, double q3, double v3,
                            double ka) {
  // The 1.0 is f: the whole dose is absorbed.
  return conc_oral_3cpt(three_cpt_rates(cl, v1, q2, v2, q3, v3), dose, 1.0, v1, ka, t);
}

}  // namespace tl_inference::pk
