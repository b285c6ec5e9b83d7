// Big-endian arrays decoded a vector at a time (SSE2 on x86-64): each function decodes the
// leading whole vectors of its m values and returns how many it decoded, leaving the rest to
// the caller's scalar loop. Every value is converted exactly as the scalar conversion would
// (float and int32 to double are exact). Without SSE2 they decode nothing.
#pragma once

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tl_compute::simd::big_endian {

#ifdef __SSE2__
namespace detail {
// Byte order reversal of the four 32-bit (two 64-bit) lanes with SSE2 alone.
inline __m128i bswap_bytes16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }
inline __m128i bswap32x4(__m128i v) {
  v = bswap_bytes16(v);
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
}
inline __m128i bswap64x2(__m128i v) {
  v = bswap_bytes16(v);
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3)), _MM_SHUFFLE(0, 1, 2, 3));
}
}  // namespace detail
#endif

// dst[i] = the big-endian double at src + 8 i.
inline std::uint64_t f64_to_double(double* __restrict dst, const std::uint8_t* __restrict src,
                                   std::uint64_t m) noexcept {
  std::uint64_t i = 0;
#ifdef __SSE2__
  for (; i + 2 <= m; i += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), detail::bswap64x2(v));
  }
#else
  (void)dst, (void)src, (void)m;
#endif
  return i;
}

// dst[i] = the big-endian float at src + 4 i, widened.
inline std::uint64_t f32_to_double(double* __restrict dst, const std::uint8_t* __restrict src,
                                   std::uint64_t m) noexcept {
  std::uint64_t i = 0;
#ifdef __SSE2__
  for (; i + 4 <= m; i += 4) {
    const __m128i v = detail::bswap32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i)));
    const __m128 f = _mm_castsi128_ps(v);
    _mm_storeu_pd(dst + i, _mm_cvtps_pd(f));
    _mm_storeu_pd(dst + i + 2, _mm_cvtps_pd(_mm_movehl_ps(f, f)));
  }
#else
  (void)dst, (void)src, (void)m;
#endif
  return i;
}

// dst[i] = the big-endian signed 32-bit integer at src + 4 i, as a double.
inline std::uint64_t i32_to_double(double* __restrict dst, const std::uint8_t* __restrict src,
                                   std::uint64_t m) noexcept {
  std::uint64_t i = 0;
#ifdef __SSE2__
  for (; i + 4 <= m; i += 4) {
    const __m128i v = detail::bswap32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i)));
    _mm_storeu_pd(dst + i, _mm_cvtepi32_pd(v));
    _mm_storeu_pd(dst + i + 2, _mm_cvtepi32_pd(_mm_srli_si128(v, 8)));
  }
#else
  (void)dst, (void)src, (void)m;
#endif
  return i;
}

// out[i] = the big-endian unsigned 32-bit integer at p + 4 i, widened.
inline std::uint64_t u32_to_u64(std::uint64_t* out, const std::uint8_t* p, std::uint64_t n) noexcept {
  std::uint64_t i = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i v = detail::bswap32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi32(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 2), _mm_unpackhi_epi32(v, zero));
  }
#else
  (void)out, (void)p, (void)n;
#endif
  return i;
}

}  // namespace tl_compute::simd::big_endian
