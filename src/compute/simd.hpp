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

// delta[i] += histosys delta of bin i for the coordinate alpha, with up = hi - nominal and
// down = nominal - lo.
//   code0:  alpha * up (alpha >= 0), alpha * down (alpha < 0)
//   code2:  alpha * (hi - lo) / 2 + w * ((hi + lo) / 2 - nominal), w = alpha^2 on |alpha| <= 1,
//           2 alpha - 1 above, -1 - 2 alpha below
//   code4p: alpha * up above 1, alpha * down below -1, else
//           alpha * (up + down) / 2 + alpha^2 (alpha^2 (3 alpha^2 - 10) + 15) * (up - down) / 16
tl_core::Status histosys_code0_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                double alpha);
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

}  // namespace tl_compute::simd
