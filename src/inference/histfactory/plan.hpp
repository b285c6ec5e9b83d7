// Internal: what the prepared likelihood precomputes per modifier and per sample (the fused
// kernel plans of PreparedModel). Only the model's own files read these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "inference/histfactory/interpolation.hpp"
#include "inference/histfactory/model.hpp"

namespace tl_translate::pyhf::model::detail {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// What the prepared path precomputes per modifier: normsys coefficients, the first index of
// a per-bin modifier whose gamma indices are consecutive, and the offset of a histosys
// modifier's precomputed template combinations. `shifts` (unfused preparations only) is the
// offset of a histosys's template differences, each computed as the per-bin formulas compute
// it, so that those formulas read them instead of recomputing them:
//   code4p  hi - nominal, nominal - lo, their sum, their difference (4 slices)
//   code2   hi - lo, (hi + lo) / 2 - nominal (2 slices)
//   code0   hi - nominal, nominal - lo (2 slices)
struct ModifierPlan {
  NormsysCoeffs normsys{};
  std::size_t gamma_start = kNone;
  std::size_t histo = kNone;
  std::size_t shifts = kNone;
};
// A uniform factor of a sample: the parameter itself (normfactor, lumi) or its normsys
// factor.
struct ScalarFactor {
  std::size_t param = 0;
  bool normsys = false;
  bool poly = false;  // code4 normsys with hi, lo > 0 on the plain coordinate
  std::uint8_t code = 0;
  double hi = 1.0;
  double lo = 1.0;
  NormsysCoeffs coeffs{};
  ConstraintTerm term{};
};
// A histosys of a fused sample of n bins: `inner` is the offset of the two slices used on
// |alpha| <= 1 (code4p) or everywhere (other codes) in the fused-sample data, `outer` that of
// the code4p up and down slices among the template combinations.
struct HistoPlan {
  std::size_t param = 0;
  std::uint8_t code = 0;
  std::size_t n = 0;
  std::size_t inner = 0;
  std::size_t outer = 0;
};
// How the prepared path evaluates one sample. A `fused` sample has nominal base yields,
// every index in range, precomputed histosys combinations, and as multiplicative modifiers
// uniform factors followed by at most one per-bin factor of consecutive gammas covering
// its bins; its yields come from one fused kernel pass. Any other sample takes the general
// per-modifier path.
struct SamplePlan {
  bool fused = false;
  std::size_t n = 0;
  std::size_t base = 0;  // offset of the base yields in the fused-sample data
  std::size_t scalars_begin = 0;
  std::size_t scalars_end = 0;
  std::size_t histos_begin = 0;
  std::size_t histos_end = 0;
  std::size_t gamma_start = kNone;
  bool shifted = false;  // some histosys of this (general-path) sample has template differences
};

// A histosys on its template differences (ModifierPlan::shifts, n bins) at alpha: the kernel
// form with its slices, the coefficient of the second slice in the delta (c) and its slope
// in alpha (dw).
struct ShiftedHistosys {
  kernels::ShiftForm form;
  std::span<const double> a;
  std::span<const double> b;
  double c;
  double dw;
};
inline ShiftedHistosys shifted_histosys(const double* shifts, std::size_t n, double alpha, std::uint8_t code) {
  using F = kernels::ShiftForm;
  if (code == kHistosysCode2) {
    const auto [w, dw] = kernels::histosys_code2_weight(alpha);
    return {F::Code2, {shifts, n}, {shifts + n, n}, w, dw};
  }
  if (code == kHistosysCode4p && !(alpha > 1.0 || alpha < -1.0)) {
    const auto [p, dp] = kernels::histosys_code4p_poly(alpha);
    return {F::Poly, {shifts + 2 * n, n}, {shifts + 3 * n, n}, p, dp};
  }
  // code0, and code4p beyond +-1: the up shift from alpha = 0 (code4p: beyond 1) on.
  return {F::Linear, {alpha >= 0.0 ? shifts : shifts + n, n}, {}, 0.0, 0.0};
}
}  // namespace tl_translate::pyhf::model::detail
