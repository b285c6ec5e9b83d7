// Generic vectorised kernels: reductions of the per-bin Poisson terms of a binned likelihood,
// the vectorised logarithm, and element-wise products and sums over slices. Pure functions
// over spans; no allocation.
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

// Instruction set of the lane code: the portable two-lane form (SSE2 on x86-64), four lanes
// with AVX2 and FMA, or those with AVX-512 besides, where the few kernels that have eight-lane
// forms take them (every other kernel runs its AVX2 form); the widest the processor has is
// chosen at load. set_lane_isa returns false (and changes nothing) when the processor lacks the
// set; it serves tests and benchmarks. Element-wise kernels give the same values with any;
// the fast-log sums and the eight-lane forms may differ in the last bits.
enum class LaneIsa : std::uint8_t { Portable = 0, Avx2Fma = 1, Avx512 = 2 };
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
tl_core::Result<double> poisson_nll_fastlog_sparse(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask);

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

}  // namespace tl_compute::simd
