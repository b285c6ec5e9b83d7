/*
 * Fills out with e^x or e^x - 1 for x.size() elements, taking the AVX2 path when wide() holds and
 * a scalar loop otherwise. Neither path compares the span lengths, so out being long enough is the
 * caller's duty.
 */
#include "compute/exp_lanes.hpp"

#include <cmath>
#include <cstring>

namespace tl_compute::simd {

namespace {

#if TL_HAVE_AVX2_LANES
TL_TARGET_PUSH_AVX2
template <__m256d (*F)(__m256d)>
void apply4(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, F(_mm256_loadu_pd(x + i)));
  // The last one to three values go through a zero-padded buffer, so nothing past x or out is
  // touched. With n = 6, two real results are copied back and two padding results dropped.
  if (i < n) {
    double in[4] = {0.0, 0.0, 0.0, 0.0}, res[4];
    std::memcpy(in, x + i, (n - i) * sizeof(double));
    _mm256_storeu_pd(res, F(_mm256_loadu_pd(in)));
    std::memcpy(out + i, res, (n - i) * sizeof(double));
  }
}
void exp4(const double* x, double* out, std::size_t n) { apply4<_ZGVdN4v_exp>(x, out, n); }
void expm14(const double* x, double* out, std::size_t n) { apply4<_ZGVdN4v_expm1>(x, out, n); }
TL_TARGET_POP
#endif

}  // namespace

void exp_lanes(std::span<const double> x, std::span<double> out) {
#if TL_HAVE_AVX2_LANES
  if (lanes::wide()) return exp4(x.data(), out.data(), x.size());
#endif
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = std::exp(x[i]);
}

void expm1_lanes(std::span<const double> x, std::span<double> out) {
#if TL_HAVE_AVX2_LANES
  if (lanes::wide()) return expm14(x.data(), out.data(), x.size());
#endif
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = std::expm1(x[i]);
}

}  // namespace tl_compute::simd
