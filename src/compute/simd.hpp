// Inner loops of the binned Poisson likelihood: reductions of the per-bin Poisson terms
// and element-wise histosys delta updates. Pure functions over spans; no allocation.
//
// Poisson term of bin i: t(i) = nu + obs_mask * (ln_factorial - k * ln nu), with
// nu = expected[i], k = observed[i], ln_factorial[i] = lnGamma(k + 1) (0 for k = 0) and
// obs_mask[i] = 1 where k > 0, else 0. The vector kernels keep four lanes (bin index mod 4)
// over the full blocks of four bins, combine them as (s0 + s1) + (s2 + s3), then add the
// remaining bins in order; the Kahan variants compensate every lane, fold the lanes by one
// compensated sum over (-c0, s0, -c1, s1, -c2, s2, -c3, s3) and add the tail compensated.
//
// Every slice of one call must have the same length; a mismatch is a validation error.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace tl_compute::simd {

using Slice = std::span<const double>;

tl_core::Result<double> poisson_nll_simd(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask);
tl_core::Result<double> poisson_nll_simd_kahan(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask);
// As poisson_nll_simd, but blocks whose four masks are 0 take no logarithm, and within a
// mixed block only the lanes with a non-zero mask do.
tl_core::Result<double> poisson_nll_simd_sparse(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask);
// One plain sum in bin order; the logarithm only where the mask is non-zero.
tl_core::Result<double> poisson_nll_scalar_sparse(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask);
tl_core::Result<double> poisson_nll_simd_sparse_kahan(Slice expected, Slice observed, Slice ln_factorial,
                                                      Slice obs_mask);

// Instruction set of the lane code: the portable two-lane form (SSE2 on x86-64) or four lanes
// with AVX2 and FMA, chosen at load when the processor has them. set_lane_isa returns false
// (and changes nothing) when the processor lacks the set; it serves tests and benchmarks.
// Element-wise kernels give the same values with either; the fast-log sums may differ in
// the last bits.
enum class LaneIsa : std::uint8_t { Portable = 0, Avx2Fma = 1 };
LaneIsa lane_isa() noexcept;
bool set_lane_isa(LaneIsa isa) noexcept;

// out[i] = natural logarithm of x[i], vectorised, within 1 ulp of std::log for every double:
// subnormals included, 1 -> +0, +-0 -> -inf, negative -> NaN, +inf -> +inf, NaN -> NaN.
tl_core::Status log_lanes(Slice x, std::span<double> out);

// Sums of the same Poisson terms for the "fast" mode, with the logarithm of log_lanes and
// lanes as wide as the instruction set allows: agree with poisson_nll_simd and
// poisson_nll_simd_sparse to rounding, not bit for bit. The sparse form takes no logarithm
// where the mask is 0 (such a bin adds nu) and none at all in blocks whose masks are all 0;
// the dense form expects every mask to be 1.
tl_core::Result<double> poisson_nll_fastlog(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask);
tl_core::Result<double> poisson_nll_fastlog_sparse(Slice expected, Slice observed, Slice ln_factorial,
                                                   Slice obs_mask);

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

// delta[i] += alpha * shift[i].
tl_core::Status axpy_accumulate(std::span<double> delta, Slice shift, double alpha);
// delta[i] += c1 * s[i] + c2 * t[i].
tl_core::Status two_term_accumulate(std::span<double> delta, Slice s, Slice t, double c1, double c2);
// v[i] = scale * x[i].
tl_core::Status scaled_copy(std::span<double> v, Slice x, double scale);
// v[i] *= x[i].
tl_core::Status multiply_in_place(std::span<double> v, Slice x);
// Sums of products (two-lane partial sums, then combined).
tl_core::Result<double> dot(Slice a, Slice b);
tl_core::Result<double> dot3(Slice a, Slice b, Slice c);
// out[i] += (a[i] * b[i]) * s.
tl_core::Status accumulate_product(std::span<double> out, Slice a, Slice b, double s);
// out[i] = a[i] * b[i].
tl_core::Status product(std::span<double> out, Slice a, Slice b);
// out[i] += (base[i] + delta[i]) * (scale * g[i]) for i < g.size(), and
// (base[i] + delta[i]) * scale beyond; an empty delta counts as 0.
tl_core::Status accumulate_yields_gamma(std::span<double> out, Slice base, Slice delta, Slice g, double scale);
// v[i] *= s.
tl_core::Status scale_in_place(std::span<double> v, double s);
// out[i] += (base[i] + delta[i]) * factor[i]; an empty delta counts as 0 (the sum is then
// base[i] alone) and an empty factor as `scale` for every bin.
tl_core::Status accumulate_yields(std::span<double> out, Slice base, Slice delta, Slice factor, double scale);

// Floors the bin means in place: v[i] = max(v[i], floor), then 0 where mask[i] == 0 (mask
// empty: no masking). Returns false when some v[i] is infinite or NaN (v is then not
// meaningful).
tl_core::Result<bool> clamp_means(std::span<double> v, double floor, Slice mask);
// Adjoints of the Poisson terms with respect to the bin means nu: out[i] = 1 - k_pos[i] / nu[i]
// (k_pos the count where positive, else 0), and 0 where nu[i] is NaN or below floor or
// mask[i] == 0 (mask empty: no masking).
tl_core::Status mean_adjoints(std::span<double> out, Slice nu, Slice k_pos, double floor, Slice mask);

// ---- fused per-sample kernels ----------------------------------------------------------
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

}  // namespace tl_compute::simd
