// The HistFactory kernels: histosys delta updates, the normsys code4 polynomials and the
// fused passes that add a sample's yields (base + histosys deltas, times its factors) to the
// bin means, a channel at a time, with their reverse for the gradient. Pure functions over
// spans; no allocation. The lane passes run with the instruction set of compute/lanes.hpp
// (AVX2 when the processor has it, chosen at run time); every element gets the same value
// with either set.
//
// Every slice of one call must have the same length; a mismatch is a validation error.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "compute/simd.hpp"
#include "core/error.hpp"

namespace tl_translate::pyhf::model::kernels {

using tl_compute::simd::Slice;

// delta[i] += histosys delta of bin i for the coordinate alpha, with up = hi - nominal and
// down = nominal - lo.
//   code0:  alpha * up (alpha >= 0), alpha * down (alpha < 0)
//   code2:  alpha * (hi - lo) / 2 + w * ((hi + lo) / 2 - nominal), w = alpha^2 on |alpha| <= 1,
//           2 alpha - 1 above, -1 - 2 alpha below
//   code4p: alpha * up above 1, alpha * down below -1, else
//           alpha * (up + down) / 2 + alpha^2 (alpha^2 (3 alpha^2 - 10) + 15) * (up - down) / 16
tl_core::Status histosys_code0_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                double alpha);

// A histosys weight of the formulas above and its slope in alpha.
struct HistosysWeight {
  double w;
  double dw;
};
// code2's w.
inline HistosysWeight histosys_code2_weight(double alpha) {
  if (std::fabs(alpha) <= 1.0) return {alpha * alpha, 2.0 * alpha};
  if (alpha > 1.0) return {2.0 * alpha - 1.0, 2.0};
  return {-1.0 - 2.0 * alpha, -2.0};
}
// code4p's polynomial alpha^2 (alpha^2 (3 alpha^2 - 10) + 15), used on |alpha| <= 1.
inline HistosysWeight histosys_code4p_poly(double alpha) {
  const double a2 = alpha * alpha;
  return {a2 * (a2 * (3.0 * a2 - 10.0) + 15.0), alpha * (a2 * (18.0 * a2 - 40.0) + 30.0)};
}
tl_core::Status histosys_code2_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                double alpha);
tl_core::Status histosys_code4p_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                 double alpha);

// The histosys formulas above on template differences computed once as those formulas
// compute them (code2: a = hi - lo, b = (hi + lo) / 2 - nominal; code4p inside |alpha| <= 1:
// a = up + down, b = up - down; linear: a = up or down), with the formulas' remaining
// operations in their order, so that every value is the same:
//   Code2   delta[i] += (alpha * a[i]) * 0.5 + c * b[i]              (c = w)
//   Poly    delta[i] += (alpha * a[i]) * 0.5 + (c * b[i]) * 0.0625   (c = p)
//   Linear  delta[i] += alpha * a[i]                                  (b unused)
enum class ShiftForm : std::uint8_t { Code2, Poly, Linear };
tl_core::Status shifted_delta_accumulate(std::span<double> delta, ShiftForm form, Slice a, Slice b, double alpha,
                                         double c);
// The adjoint terms of alpha for the same forms, from the bins' adjoints dy and the sample's
// factors fac: with y = dy[i] * fac[i], row[i] = 0 where y is 0 (its slope may be infinite),
// else y times the slope a[i] * 0.5 + dw * b[i] (Code2), a[i] * 0.5 + dw * (b[i] * 0.0625)
// (Poly) or a[i] (Linear).
tl_core::Status shifted_slope_row(std::span<double> row, ShiftForm form, Slice dy, Slice fac, Slice a, Slice b,
                                  double dw);

// A sample's yields with a factor of scale * gamma[i] on the bins i < gamma.size() and scale
// on the rest, keeping what the reverse pass reads: with v[i] = base[i] + delta[i] (base[i]
// when delta is empty) and f[i] that factor, out[i] += v[i] * f[i], bd[i] = v[i], fac[i] = f[i]
// (the values of simd::accumulate_yields_gamma, or of simd::accumulate_yields with a uniform
// scale when gamma is empty, and of the separate copies of v and f).
tl_core::Status sample_yields_keep(std::span<double> out, Slice base, Slice delta, Slice gamma, double scale,
                                   std::span<double> bd, std::span<double> fac);

// One additive term of a sample's delta: ca * a[i] + cb * b[i], or ca * a[i] alone when b is
// empty (a histosys with its coefficients for the current coordinate).
struct DeltaTerm {
  Slice a;
  Slice b;
  double ca = 0.0;
  double cb = 0.0;
};
// At most this many terms, all with or all without b, go through one pass.
inline constexpr std::size_t kMaxFusedTerms = 4;

// delta[i] = t0[i] + t1[i] + ... (overwrite) or delta[i] += t0[i] + t1[i] + ..., each term
// added in order. At most kMaxFusedTerms terms, all of one form.
tl_core::Status accumulate_delta_terms(std::span<double> delta, std::span<const DeltaTerm> terms, bool overwrite);

// One sample's contribution to the bin means, in one pass over the bins:
//   d[i]   = delta[i] (if given) + t0[i] + t1[i] + ..., the terms added in order; without a
//            delta and without terms there is no d and the additive part is base[i] alone
//   out[i] += (base[i] + d[i]) * (scale * gamma[i])   (gamma empty: * scale)
// bd, when not empty, receives base[i] + d[i]. gamma is empty or as long as base. At most
// kMaxFusedTerms terms, all of one form.
tl_core::Status accumulate_sample_yields(std::span<double> out, Slice base, Slice delta,
                                         std::span<const DeltaTerm> terms, Slice gamma, double scale,
                                         std::span<double> bd);

// accumulate_sample_yields for the last sample of a group of means (without bd), finishing
// them: afterwards out[i] = max(out[i], floor), or 0 when keep is false. Returns false when
// some out[i] was infinite or NaN before (out is then not meaningful).
tl_core::Result<bool> accumulate_sample_yields_floor(std::span<double> out, Slice base, Slice delta,
                                                     std::span<const DeltaTerm> terms, Slice gamma, double scale,
                                                     double floor, bool keep);

// Normsys code4 polynomials inside |alpha| < 1: out[i] = 1 + c1 a + c2 a^2 + ... + c6 a^6 with
// a = alpha[i], the powers by repeated multiplication and the terms added in order. coeffs
// holds per block of four factors their coefficients interleaved (c1 of the four, c2 of the
// four, ...), 24 per block, the last block padded; out may be alpha itself.
tl_core::Status normsys_polys(Slice alpha, Slice coeffs, std::span<double> out);

// One sample of a channel pass: its base yields, its per-bin factor (empty: none), its
// uniform scale, its delta terms (any number, of either form, in modifier order) and, when
// not empty, where its base + delta goes.
struct SampleTerms {
  Slice base;
  Slice gamma;
  double scale = 1.0;
  std::span<const DeltaTerm> terms;
  std::span<double> bd;
};

// The samples of one channel added to out in order, each exactly as accumulate_delta_terms
// (groups of at most kMaxFusedTerms terms of one form into delta) followed by
// accumulate_sample_yields would add it; with finish, the last sample's pass also floors the
// means as accumulate_sample_yields_floor does (bd must then be empty for every sample).
// delta is scratch, at least as long as out. Returns false when finish found a mean that was
// infinite or NaN.
tl_core::Result<bool> channel_yields(std::span<double> out, std::span<const SampleTerms> samples,
                                     std::span<double> delta, bool finish, double floor, bool keep);

// Reverse of accumulate_sample_yields for the bin-mean adjoints dy: with
// e[i] = dy[i] * (scale * gamma[i]) (gamma empty: dy[i] * scale), dots[2t] = sum e * a_t and
// dots[2t + 1] = sum e * b_t (0 without b). When bd is not empty it also returns
// w = sum dy * bd * gamma (sum dy * bd without gamma), the adjoint of the uniform factor, and
// adds dy[i] * bd[i] * scale to grad_gamma[i] (as long as gamma). Every sum keeps two lanes
// over the pairs of bins and adds the odd last bin after combining them.
tl_core::Result<double> sample_yields_reverse(Slice dy, Slice bd, Slice gamma, double scale,
                                              std::span<double> grad_gamma, std::span<const DeltaTerm> terms,
                                              std::span<double> dots);

}  // namespace tl_translate::pyhf::model::kernels
