// Internal: the interpolation formulas of the modifiers with their slopes, the one definition
// behind the public normsys_code4 / normsys_factor / histosys_delta / normsys_alpha, the
// plain and prepared likelihoods and the fused gradient (the tape records the same
// formulas node by node).
#pragma once

#include <cmath>
#include <cstdint>

#include "inference/histfactory/kernels.hpp"
#include "inference/histfactory/model.hpp"

namespace tl_translate::pyhf::model::detail {

struct ValSlope {
  double v;
  double d;
};

inline ValSlope normsys_linear(double alpha, double hi, double lo) {
  if (alpha >= 0.0) return {1.0 + alpha * (hi - 1.0), hi - 1.0};
  return {1.0 + alpha * (1.0 - lo), 1.0 - lo};
}

// Coefficients a1..a6 of the code4 polynomial.
void code4_coefficients(double hi, double lo, double a[6]);

// Parameter-independent part of one normsys interpolation (code4 coefficients a1..a6 and
// the logarithms of hi and lo), computed once per modifier by the prepared path and when
// needed by the plain path (same values).
struct NormsysCoeffs {
  double a[6];
  double ln_hi;
  double ln_lo;
};
NormsysCoeffs normsys_coeffs(double hi, double lo);

[[gnu::always_inline]] inline ValSlope normsys_value_slope(double alpha, double hi, double lo, std::uint8_t code,
                                                           const NormsysCoeffs* cached = nullptr) {
  if (hi <= 0.0 || lo <= 0.0) return normsys_linear(alpha, hi, lo);
  if (code != kNormsysCode4 || std::fabs(alpha) >= 1.0) {
    const double l = cached ? (alpha >= 0.0 ? cached->ln_hi : cached->ln_lo) : std::log(alpha >= 0.0 ? hi : lo);
    const double v = std::exp(std::fabs(alpha) * l);
    return {v, alpha >= 0.0 ? v * l : -v * l};
  }
  double local[6];
  const double* a = local;
  if (cached) {
    a = cached->a;
  } else {
    code4_coefficients(hi, lo, local);
  }
  double pw[7];
  pw[0] = 1.0;
  pw[1] = alpha;
#pragma GCC unroll 5
  for (int k = 2; k <= 6; ++k) pw[k] = pw[k - 1] * alpha;
  double v = 1.0;
  double d = 0.0;
#pragma GCC unroll 6
  for (int k = 1; k <= 6; ++k) {
    v += a[k - 1] * pw[k];
    d += static_cast<double>(k) * a[k - 1] * pw[k - 1];
  }
  return {v, d};
}

// The factor alone (the same operations as the value of normsys_value_slope).
[[gnu::always_inline]] inline double normsys_value(double alpha, double hi, double lo, std::uint8_t code,
                                                   const NormsysCoeffs* cached) {
  if (hi <= 0.0 || lo <= 0.0) return normsys_linear(alpha, hi, lo).v;
  if (code != kNormsysCode4 || std::fabs(alpha) >= 1.0) {
    const double l = cached ? (alpha >= 0.0 ? cached->ln_hi : cached->ln_lo) : std::log(alpha >= 0.0 ? hi : lo);
    return std::exp(std::fabs(alpha) * l);
  }
  double local[6];
  const double* a = local;
  if (cached) {
    a = cached->a;
  } else {
    code4_coefficients(hi, lo, local);
  }
  double pw = alpha;
  double v = 1.0;
#pragma GCC unroll 6
  for (int k = 1; k <= 6; ++k) {
    v += a[k - 1] * pw;
    pw *= alpha;
  }
  return v;
}

[[gnu::always_inline]] inline ValSlope alpha_value_slope(double theta, const ConstraintTerm& term) {
  const double r = term.rel_uncertainty;
  if (term.kind == ConstraintTerm::Kind::Gamma && r > 0.0) return {(theta - 1.0) / r, 1.0 / r};
  if (term.kind == ConstraintTerm::Kind::LogNormal && r > 0.0) {
    const double l = std::log1p(r);
    const double e = std::exp(theta * std::log(1.0 + r));
    return {(e - 1.0) / r, e * l / r};
  }
  return {theta, 1.0};
}

// Histosys delta of one bin, its slope in alpha and its slope in the base yield (the
// templates held constant).
struct HistoTerms {
  double v;
  double d_alpha;
  double d_base;
};
// The part of a histosys interpolation that depends on alpha alone: which formula applies
// (linear in the up or the down shift, code2, or code4p's polynomial) and its weights.
struct HistoWeights {
  enum class Kind : std::uint8_t { Up, Down, Code2, Poly };
  Kind kind;
  double alpha;
  double w;   // code2's w or code4p's polynomial p
  double dw;  // its slope in alpha
};

[[gnu::always_inline]] inline HistoWeights histosys_weights(double alpha, std::uint8_t code) {
  using K = HistoWeights::Kind;
  if (code == kHistosysCode2) {
    const auto [w, dw] = kernels::histosys_code2_weight(alpha);
    return {K::Code2, alpha, w, dw};
  }
  if (code == kHistosysCode4p) {
    if (alpha > 1.0) return {K::Up, alpha, 0.0, 0.0};
    if (alpha < -1.0) return {K::Down, alpha, 0.0, 0.0};
    const auto [p, dp] = kernels::histosys_code4p_poly(alpha);
    return {K::Poly, alpha, p, dp};
  }
  return {alpha >= 0.0 ? K::Up : K::Down, alpha, 0.0, 0.0};
}

[[gnu::always_inline]] inline HistoTerms histosys_terms(const HistoWeights& k, double lo, double nominal, double hi) {
  const double alpha = k.alpha;
  switch (k.kind) {
    case HistoWeights::Kind::Code2: {
      const double s = (hi - lo) * 0.5;
      const double a = (hi + lo) * 0.5 - nominal;
      return {alpha * (hi - lo) * 0.5 + k.w * a, s + k.dw * a, -k.w};
    }
    case HistoWeights::Kind::Poly: {
      const double up = hi - nominal;
      const double down = nominal - lo;
      const double s = (up + down) * 0.5;
      const double a = (up - down) * 0.0625;
      return {alpha * (up + down) * 0.5 + k.w * (up - down) * 0.0625, s + k.dw * a, -0.125 * k.w};
    }
    case HistoWeights::Kind::Up:
      return {alpha * (hi - nominal), hi - nominal, -alpha};
    case HistoWeights::Kind::Down:
      break;
  }
  return {alpha * (nominal - lo), nominal - lo, alpha};
}

[[gnu::always_inline]] inline HistoTerms histosys_terms(double alpha, double lo, double nominal, double hi,
                                                        std::uint8_t code) {
  return histosys_terms(histosys_weights(alpha, code), lo, nominal, hi);
}

}  // namespace tl_translate::pyhf::model::detail
