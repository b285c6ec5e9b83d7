// Single-dose central-compartment concentrations in closed form: one compartment with
// first-order absorption, two and three compartments after an IV bolus or an oral dose.
// The forms are templates over the scalar (double, or Dual for exact parameter gradients);
// exponents and coefficients are prepared once per parameter vector, the exponentials per
// time.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "inference/pk/dual.hpp"

namespace tl_inference::pk {

// Roots of the monic cubic x^3 + a2 x^2 + a1 x + a0, descending (one real root: three times).
std::array<double, 3> solve_cubic(double a2, double a1, double a0);

// ---- one compartment, oral ----------------------------------------------------------------

// The likelihood form: ka (D F / V) e^(-ke t) phi, phi = t when |ka - ke| < 1e-10.
inline double conc_oral_1cpt(double dose, double f, double cl, double v, double ka, double t) {
  const double ke = cl / v;
  const double delta = ka - ke;
  const double phi = std::fabs(delta) < 1e-10 ? t : -std::expm1(-delta * t) / delta;
  return ka * (dose * f / v) * std::exp(-ke * t) * phi;
}

struct ConcGrad1 {
  double c, dcl, dv, dka;
};

// Concentration and its partial derivatives in (cl, v, ka); near ka = ke the averaged rate
// and central differences (step 1e-6) of the likelihood form.
ConcGrad1 conc_oral_and_grad(double dose, double f, double cl, double v, double ka, double t);

// ---- sums of exponentials -------------------------------------------------------------------

// sum_k c[k] e^(-lam[k] t) over the first n terms.
template <class T, std::size_t K>
struct ExpSum {
  std::array<T, K> c{};
  std::array<T, K> lam{};
  std::size_t n = 0;

  void add(const T& coef, const T& rate) {
    c[n] = coef;
    lam[n] = rate;
    ++n;
  }
  T operator()(double t) const {
    using std::exp;
    T sum(0.0);
    for (std::size_t k = 0; k < n; ++k) sum = sum + c[k] * exp(lam[k] * (-t));
    return sum;
  }
};

// ---- two compartments --------------------------------------------------------------------

template <class T>
struct TwoCptRates {
  T k21, alpha, beta;
};

template <class T>
TwoCptRates<T> two_cpt_rates(const T& cl, const T& v1, const T& v2, const T& q) {
  using std::sqrt;
  const T k10 = cl / v1, k12 = q / v1, k21 = q / v2;
  const T s = k21 + (k10 + k12);
  const T disc = sqrt(clamp_nonneg(s * s - 4.0 * k10 * k21));
  return {k21, (s + disc) * 0.5, (s - disc) * 0.5};
}

// IV bolus: (D/V1)(A e^(-alpha t) + B e^(-beta t)); one exponential at (alpha+beta)/2 when
// |alpha - beta| < 1e-12 (or always, with `mono`).
template <class T>
ExpSum<T, 3> prepare_2cpt_iv(double dose, const T& cl, const T& v1, const T& v2, const T& q, bool mono = false) {
  const auto r = two_cpt_rates(cl, v1, v2, q);
  const T scale = dose / v1;
  ExpSum<T, 3> out;
  if (mono || std::fabs(value_of(r.alpha) - value_of(r.beta)) < 1e-12) {
    out.add(scale, (r.alpha + r.beta) * 0.5);
    return out;
  }
  const T ab = r.alpha - r.beta;
  out.add(scale * ((r.alpha - r.k21) / ab), r.alpha);
  out.add(scale * ((r.k21 - r.beta) / ab), r.beta);
  return out;
}

// Smallest magnitude among |alpha - beta| and the oral denominators (the gradient's switch).
template <class T>
double two_cpt_oral_gap(const TwoCptRates<T>& r, double ka) {
  const double a = value_of(r.alpha), b = value_of(r.beta);
  const double da = (b - a) * (ka - a), db = (a - b) * (ka - b), dk = (a - ka) * (b - ka);
  return std::fmin(std::fmin(std::fabs(a - b), std::fabs(da)), std::fmin(std::fabs(db), std::fabs(dk)));
}

// Oral: G (e^(-alpha t)(k21 - alpha)/d_alpha + e^(-beta t)(k21 - beta)/d_beta
// + e^(-ka' t)(k21 - ka')/d_k), ka' = 1.00000001 ka when a denominator is below 1e-12.
template <class T>
ExpSum<T, 3> prepare_2cpt_oral(double dose, double f, const T& cl, const T& v1, const T& v2, const T& q, const T& ka) {
  const auto r = two_cpt_rates(cl, v1, v2, q);
  const T g = dose * (ka * f) / v1;
  T da = (r.beta - r.alpha) * (ka - r.alpha);
  T db = (r.alpha - r.beta) * (ka - r.beta);
  T dk = (r.alpha - ka) * (r.beta - ka);
  T kap = ka;
  if (std::fmin(std::fabs(value_of(dk)), std::fmin(std::fabs(value_of(da)), std::fabs(value_of(db)))) < 1e-12) {
    kap = ka * 1.00000001;
    da = (r.beta - r.alpha) * (kap - r.alpha);
    db = (r.alpha - r.beta) * (kap - r.beta);
    dk = (r.alpha - kap) * (r.beta - kap);
  }
  ExpSum<T, 3> out;
  out.add(g * ((r.k21 - r.alpha) / da), r.alpha);
  out.add(g * ((r.k21 - r.beta) / db), r.beta);
  out.add(g * ((r.k21 - kap) / dk), kap);
  return out;
}

// ---- three compartments ------------------------------------------------------------------

template <class T>
struct ThreeCptRates {
  T k21, k31, l1, l2, l3;
};

inline double lift_root(double lam, double, double, double) { return lam; }
// The root as a dual: d lambda = -(dK/dtheta) / K'(lambda), 0 where |K'| < 1e-30.
template <std::size_t N>
Dual<N> lift_root(double lam, const Dual<N>& a2, const Dual<N>& a1, const Dual<N>& a0) {
  Dual<N> r(lam);
  const double kp = 3.0 * lam * lam + 2.0 * a2.v * lam + a1.v;
  if (std::fabs(kp) < 1e-30) return r;
  for (std::size_t k = 0; k < N; ++k) r.d[k] = -(lam * lam * a2.d[k] + lam * a1.d[k] + a0.d[k]) / kp;
  return r;
}

template <class T>
ThreeCptRates<T> three_cpt_rates(const T& cl, const T& v1, const T& q2, const T& v2, const T& q3, const T& v3) {
  const T k10 = cl / v1, k12 = q2 / v1, k21 = q2 / v2, k13 = q3 / v1, k31 = q3 / v3;
  const T a2 = -((((k10 + k12) + k21) + k13) + k31);
  const T a1 = k12 * k31 + (k21 * k13 + (k21 * k31 + (k10 * k21 + k10 * k31)));
  const T a0 = -(k31 * (k10 * k21));
  const auto roots = solve_cubic(value_of(a2), value_of(a1), value_of(a0));
  return {k21, k31, lift_root(roots[0], a2, a1, a0), lift_root(roots[1], a2, a1, a0), lift_root(roots[2], a2, a1, a0)};
}

template <class T>
struct Products3 {
  T p1, p2, p3;
  double smallest() const {
    return std::fmin(std::fabs(value_of(p1)), std::fmin(std::fabs(value_of(p2)), std::fabs(value_of(p3))));
  }
};
template <class T>
Products3<T> products3(const T& l1, const T& l2, const T& l3) {
  return {(l2 - l1) * (l3 - l1), (l1 - l2) * (l3 - l2), (l1 - l3) * (l2 - l3)};
}

// The gradient switch of the IV form: the smallest |P_i|.
template <class T>
double three_cpt_iv_gap(const ThreeCptRates<T>& r) {
  return products3(value_of(r.l1), value_of(r.l2), value_of(r.l3)).smallest();
}
// ... of the oral form: also |ka - lambda_i|.
template <class T>
double three_cpt_oral_gap(const ThreeCptRates<T>& r, double ka) {
  const double l1 = value_of(r.l1), l2 = value_of(r.l2), l3 = value_of(r.l3);
  return std::fmin(products3(l1, l2, l3).smallest(),
                   std::fmin(std::fabs(ka - l1), std::fmin(std::fabs(ka - l2), std::fabs(ka - l3))));
}

// IV bolus: (D/V1) sum_i (k21 - l_i)(k31 - l_i)/P_i e^(-l_i t).
template <class T>
ExpSum<T, 3> prepare_3cpt_iv(double dose, const T& v1, const ThreeCptRates<T>& r) {
  T l1 = r.l1, l2 = r.l2, l3 = r.l3;
  auto p = products3(l1, l2, l3);
  if (p.smallest() < 1e-12) {
    l1 = l1 * 1.00000001;
    l2 = l2 * 0.99999999;
    p = products3(l1, l2, l3);
  }
  const T scale = dose / v1;
  ExpSum<T, 3> out;
  out.add(scale * ((r.k21 - l1) * (r.k31 - l1) / p.p1), l1);
  out.add(scale * ((r.k21 - l2) * (r.k31 - l2) / p.p2), l2);
  out.add(scale * ((r.k21 - l3) * (r.k31 - l3) / p.p3), l3);
  return out;
}

// Oral: (D F ka / V1) sum_i (k21 - l_i)(k31 - l_i)/P_i/(ka' - l_i) (e^(-l_i t) - e^(-ka' t)).
template <class T>
struct Oral3 {
  std::array<T, 3> w{};
  std::array<T, 3> lam{};
  T kap{};
  T operator()(double t) const {
    using std::exp;
    const T ek = exp(kap * (-t));
    T sum(0.0);
    for (std::size_t i = 0; i < 3; ++i) sum = sum + w[i] * (exp(lam[i] * (-t)) - ek);
    return sum;
  }
};

template <class T>
Oral3<T> prepare_3cpt_oral(double dose, double f, const T& v1, const T& ka, const ThreeCptRates<T>& r) {
  T l1 = r.l1, l2 = r.l2, l3 = r.l3, kap = ka;
  auto p = products3(l1, l2, l3);
  const double small = std::fmin(
      p.smallest(),
      std::fmin(std::fabs(value_of(ka - l1)), std::fmin(std::fabs(value_of(ka - l2)), std::fabs(value_of(ka - l3)))));
  if (small < 1e-12) {
    l1 = l1 * 1.00000002;
    l2 = l2 * 0.99999998;
    l3 = l3 * 1.00000001;
    kap = ka * 1.00000003;
    p = products3(l1, l2, l3);
  }
  const T pref = dose * f * ka / v1;
  Oral3<T> out;
  out.kap = kap;
  out.lam = {l1, l2, l3};
  out.w[0] = pref * ((r.k21 - l1) * (r.k31 - l1) / p.p1 / (kap - l1));
  out.w[1] = pref * ((r.k21 - l2) * (r.k31 - l2) / p.p2 / (kap - l2));
  out.w[2] = pref * ((r.k21 - l3) * (r.k31 - l3) / p.p3 / (kap - l3));
  return out;
}

double conc_iv_3cpt_macro(double dose, double t, double cl, double v1, double q2, double v2, double q3, double v3);
double conc_oral_3cpt(const ThreeCptRates<double>& rates, double dose, double f, double v1, double ka, double t);
double conc_oral_3cpt_macro(double dose, double t, double cl, double v1, double q2, double v2, double q3, double v3,
                            double ka);

}  // namespace tl_inference::pk
