// A small forward-mode dual number with N directional derivatives: the closed forms are
// written once over the scalar type and give exact partial derivatives with the same branch
// decisions as the plain evaluation.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace tl_inference::pk {

// Seed input k with variable(x, k) and use plain constants elsewhere; d[k] of the final result is
// then the partial derivative in that input. v is computed exactly as double arithmetic would
// compute it, and d follows by the chain rule.
template <std::size_t N>
struct Dual {
  double v = 0.0;
  std::array<double, N> d{};

  Dual() = default;
  // Leaves d at zero, as a constant has no derivative in any input.
  Dual(double value) : v(value) {}  // NOLINT: constants convert implicitly
  // k must be below N, because the array index is not checked.
  static Dual variable(double value, std::size_t k) {
    Dual x(value);
    x.d[k] = 1.0;
    return x;
  }
};

// The two overloads let code templated on the scalar read the plain number, for example to choose
// a branch, whichever type it runs with.
inline double value_of(double x) { return x; }
template <std::size_t N>
double value_of(const Dual<N>& x) {
  return x.v;
}

template <std::size_t N>
Dual<N> operator+(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v + b.v);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = a.d[k] + b.d[k];
  return r;
}
template <std::size_t N>
Dual<N> operator-(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v - b.v);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = a.d[k] - b.d[k];
  return r;
}
template <std::size_t N>
Dual<N> operator-(const Dual<N>& a) {
  Dual<N> r(-a.v);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = -a.d[k];
  return r;
}
template <std::size_t N>
Dual<N> operator*(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v * b.v);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = a.d[k] * b.v + a.v * b.d[k];
  return r;
}
// Writes the quotient rule as (a' - q b') / b to reuse q. For a = 6 and b = 2, both with
// derivative 1, q is 3 and the derivative is (1 - 3) / 2 = -1.
template <std::size_t N>
Dual<N> operator/(const Dual<N>& a, const Dual<N>& b) {
  const double q = a.v / b.v;
  Dual<N> r(q);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = (a.d[k] - q * b.d[k]) / b.v;
  return r;
}
// A constant shift leaves the derivatives alone, so a is copied and only v changes.
template <std::size_t N>
Dual<N> operator+(const Dual<N>& a, double b) {
  Dual<N> r = a;
  r.v += b;
  return r;
}
template <std::size_t N>
Dual<N> operator+(double a, const Dual<N>& b) {
  return b + a;
}
template <std::size_t N>
Dual<N> operator-(const Dual<N>& a, double b) {
  Dual<N> r = a;
  r.v -= b;
  return r;
}
template <std::size_t N>
Dual<N> operator-(double a, const Dual<N>& b) {
  Dual<N> r(a - b.v);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = -b.d[k];
  return r;
}
template <std::size_t N>
Dual<N> operator*(const Dual<N>& a, double b) {
  Dual<N> r(a.v * b);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = a.d[k] * b;
  return r;
}
template <std::size_t N>
Dual<N> operator*(double a, const Dual<N>& b) {
  return b * a;
}
template <std::size_t N>
Dual<N> operator/(const Dual<N>& a, double b) {
  Dual<N> r(a.v / b);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = a.d[k] / b;
  return r;
}
// Promotes a to a dual with zero derivatives, so the general quotient yields -q b' / b: 1 / b at b
// = 2 has slope -0.25.
template <std::size_t N>
Dual<N> operator/(double a, const Dual<N>& b) {
  return Dual<N>(a) / b;
}

template <std::size_t N>
Dual<N> exp(const Dual<N>& a) {
  const double e = std::exp(a.v);
  Dual<N> r(e);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = e * a.d[k];
  return r;
}
// std::expm1 keeps the digits that exp(a) - 1 loses near zero. The derivative is exp(a) itself,
// hence the separate e.
template <std::size_t N>
Dual<N> expm1(const Dual<N>& a) {
  Dual<N> r(std::expm1(a.v));
  const double e = std::exp(a.v);
  for (std::size_t k = 0; k < N; ++k) r.d[k] = e * a.d[k];
  return r;
}
template <std::size_t N>
Dual<N> sqrt(const Dual<N>& a) {
  const double s = std::sqrt(a.v);
  Dual<N> r(s);
  // Finite only for a positive radicand: a = 9 with derivative 6 gives 6 / (2 * 3) = 1.
  for (std::size_t k = 0; k < N; ++k) r.d[k] = a.d[k] / (2.0 * s);
  return r;
}
// max(x, 0) for a radicand: the zero branch is a constant.
template <std::size_t N>
Dual<N> clamp_nonneg(const Dual<N>& a) {
  // A NaN also fails this test and becomes 0, as std::fmax makes it in the double overload.
  return a.v > 0.0 ? a : Dual<N>(0.0);
}
inline double clamp_nonneg(double a) { return std::fmax(a, 0.0); }

}  // namespace tl_inference::pk
