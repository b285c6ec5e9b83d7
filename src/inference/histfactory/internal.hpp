// Internal to the HistFactory model's own files: message helpers, the lnGamma table, the
// index checks and the small record queries every evaluation path shares. Not part of the
// model's interface (model.hpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "inference/histfactory/model.hpp"
#include "support/numtext.hpp"
#include "support/special.hpp"

namespace tl_translate::pyhf::model::detail {

// Message text from its pieces; doubles in the shortest form that reads back (one formatter
// for every message).
template <class T>
void append_piece(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    tl_support::append_float(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else {
    out += v;
  }
}

template <class... Ts>
std::string cat(const Ts&... parts) {
  std::string out;
  (append_piece(out, parts), ...);
  return out;
}

inline double ln_gamma(double x) { return tl_support::special::lgamma(x); }

// lnGamma(k + 1), from a table for small whole k (the same values the routine gives).
double ln_factorial_of(double k);

std::unexpected<tl_core::Error> length_mismatch(std::size_t expected, std::size_t got);
// The plain likelihood and the gradients refuse non-finite parameters: a NaN would
// otherwise be floored into a finite, meaningless value.
Status require_finite(std::span<const double> x);
std::unexpected<tl_core::Error> gamma_error(const char* kind, std::size_t idx, std::size_t len);
std::unexpected<tl_core::Error> param_error(const char* kind, std::size_t idx, std::size_t len);

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The constraint term of parameter idx (the default term beyond the parameters).
inline const ConstraintTerm& term_of(const HistFactoryModel& m, std::size_t idx) {
  static const ConstraintTerm kDefault{};
  return idx < m.parameters.size() ? m.parameters[idx].constraint_term : kDefault;
}

inline const TemplateMorphing* first_morphing(const ModelSample& s) {
  for (const auto& mod : s.modifiers) {
    if (const auto* tm = std::get_if<TemplateMorphing>(&mod)) return tm;
  }
  return nullptr;
}

[[gnu::always_inline]] inline std::pair<double, double> horner(const std::vector<double>& coeffs, double theta) {
  double v = 0.0;
  double d = 0.0;
  for (auto it = coeffs.rbegin(); it != coeffs.rend(); ++it) {
    d = d * theta + v;
    v = v * theta + *it;
  }
  return {v, d};
}

// Bins of the largest channel.
std::size_t max_bins(const HistFactoryModel& m);
// Modifiers of the sample that has the most.
std::size_t max_modifiers(const HistFactoryModel& m);
// The ShapeSys modifier an auxiliary constraint points at, or null.
const ShapeSys* aux_shapesys(const ModelChannel& ch, const AuxiliaryPoissonConstraint& aux);

// Poisson term of a mean floored at 1e-10 (NaN counting as the floor).
inline double poisson_term(double lambda_raw, double a, double lnf) {
  const double lam = std::fmax(lambda_raw, kMeanFloor);
  return a > 0.0 ? (lam - a * std::log(lam)) + lnf : lam;
}

// Poisson-type constraint terms without cancellation. The direct forms (τγ − a·ln(τγ) +
// lnΓ(a + 1) for an auxiliary count a, κv − κ·ln v + const for a Gamma constraint) add terms
// of the order of τ up to a result of order one: at τ ≈ 10^11 they lose twelve digits and
// jump by 2^-10 when γ moves by 1e-8, which no minimiser survives. Written as
// a·(d − ln(1 + d)) + c(a), d the relative deviation of the mean from the count, every piece
// has the size of the result.

// d − ln(1 + d) for d > −1; its series Σ (−d)^k / k from k = 2 where the logarithm would
// cancel (|d| < 0.1: terms through k = 20 leave a relative error below 1e-19).
inline double dev_minus_log1p(double d) {
  if (std::abs(d) < 0.1) {
    double s = 1.0 / 20.0;
    for (int k = 19; k >= 2; --k) s = 1.0 / k - d * s;
    return d * d * s;
  }
  return d - std::log1p(d);
}

// c(a) = a − a·ln a + lnΓ(a + 1) (0 for a <= 0); Stirling's series from a = 10 on, where the
// direct form would cancel.
double poisson_constant(double a);

// −ln Pois(k | mu) for a count whose direct form overflows (k·ln mu or lnΓ(k + 1) beyond the
// double range, where the direct sum would be inf − inf): k·(d − ln(1 + d)) + c(k) with
// d = mu/k − 1, every piece of the result's size (+inf where the result itself overflows).
inline double large_count_term(double mu, double k) { return k * dev_minus_log1p(mu / k - 1.0) + poisson_constant(k); }

// sum + (mu − k·ln mu + lnΓ(k + 1)) for a count k > 0, in the order the NLL paths sum; the
// form above where a piece overflows.
inline double add_main_term(double sum, double mu, double k, double k_ln_mu, double lnf) {
  if (std::isfinite(k_ln_mu) && std::isfinite(lnf)) [[likely]]
    return ((sum + mu) - k_ln_mu) + lnf;
  return sum + large_count_term(mu, k);
}

struct TermSlope {
  double value;
  double slope;  // derivative in the parameter
};

// −ln Pois(a | τ·γ) (constant c = poisson_constant(a)) and its derivative in γ. The mean is
// floored at kMeanFloor (NaN counting as the floor), where the slope is 0.
inline TermSlope aux_poisson(double tau, double gamma, double a, double c) {
  const double lam = tau * gamma;
  const bool floored = !(lam >= kMeanFloor);
  if (!(a > 0.0)) return floored ? TermSlope{kMeanFloor, 0.0} : TermSlope{lam, tau};
  if (floored) {
    const double r = kMeanFloor / a;
    return {a * (r - 1.0 - std::log(r)) + c, 0.0};
  }
  // With the count at tau (the nominal auxiliary datum) tau / a is exactly 1 and d is γ − 1.
  const double d = std::fma(gamma, tau / a, -1.0);
  return {a * dev_minus_log1p(d) + c, a * d / gamma};
}

// The Gamma constraint of relative width r: kappa·(v − 1 − ln v) + gamma_constant(r),
// kappa = 1 / r², v the parameter floored at kMeanFloor (no slope below it).
inline TermSlope gamma_constraint(double kappa, double constant, double x) {
  if (!(x >= kMeanFloor)) return {kappa * dev_minus_log1p(kMeanFloor - 1.0) + constant, 0.0};
  const double d = x - 1.0;
  return {kappa * dev_minus_log1p(d) + constant, kappa * d / x};
}

// Which constraint term a parameter receives: Gaussian (centre and width present, width > 0,
// kind neither Gamma with r > 0 nor Uniform nor NoSys) or Gamma (r > 0); with the Gamma
// term's constant kappa − (kappa + 1) ln kappa + lnGamma(kappa + 1), kappa = 1 / r^2, in the
// form of gamma_constraint.
bool gaussian_term(const Parameter& p);
inline bool gamma_term(const Parameter& p) {
  return p.constraint_term.kind == ConstraintTerm::Kind::Gamma && p.constraint_term.rel_uncertainty > 0.0;
}
double gamma_constant(double r);

// A scratch shorter than the model needs (n_main main bins, b bins per channel).
Status check_scratch(const NllScratch& s, std::size_t n_main, std::size_t b);

}  // namespace tl_translate::pyhf::model::detail
