// Vectorised exponentials over spans from the C library's vector math functions (libmvec):
// four lanes with AVX2 when the lane instruction set in use is Avx2Fma, else the scalar
// std::exp and std::expm1 (bit for bit). The vector forms (exp, expm1, log, pow) stay within
// 4 ulp of the scalar ones.
#pragma once

#include <span>

#include "compute/lanes.hpp"

#if TL_HAVE_AVX2_LANES
// The four-lane forms themselves, for kernels compiled in an AVX2 region (TL_TARGET_PUSH_AVX2).
TL_TARGET_PUSH_AVX2
extern "C" __m256d _ZGVdN4v_exp(__m256d);
extern "C" __m256d _ZGVdN4v_expm1(__m256d);
extern "C" __m256d _ZGVdN4v_log(__m256d);
extern "C" __m256d _ZGVdN4vv_pow(__m256d, __m256d);
TL_TARGET_POP
// The eight-lane forms, for kernels compiled in an AVX-512 region (TL_TARGET_PUSH_AVX512).
TL_TARGET_PUSH_AVX512
extern "C" __m512d _ZGVeN8v_exp(__m512d);
extern "C" __m512d _ZGVeN8v_expm1(__m512d);
extern "C" __m512d _ZGVeN8v_log(__m512d);
extern "C" __m512d _ZGVeN8vv_pow(__m512d, __m512d);
TL_TARGET_POP
#endif

namespace tl_compute::simd {

// out[i] = e^x[i] for i < x.size(); out must hold at least x.size() values.
void exp_lanes(std::span<const double> x, std::span<double> out);
// out[i] = e^x[i] - 1, accurate near 0.
void expm1_lanes(std::span<const double> x, std::span<double> out);

}  // namespace tl_compute::simd
